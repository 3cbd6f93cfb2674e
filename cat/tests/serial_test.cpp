#include "corvat/cat/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/keying.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace corvat::cat::serial_test {
namespace {

// Another program opening the port now: 0 when it may, else the errno it gets.
int another_program_opens(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Pseudo-terminals have no modem lines.
const LineControl no_modem_lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };

// One of our ways of holding a port, and letting it go again.
struct Holding {
  const char* name;
  std::function<std::function<void()>(const std::string& path, boost::asio::io_context& io)> hold;
};

const Holding holdings[] = {
    {"open_tty, dropped",
     [](const std::string& path, boost::asio::io_context&) -> std::function<void()> {
       auto fd = std::make_shared<std::expected<SerialFd, SerialError>>(open_tty(path, 9600, no_modem_lines));
       EXPECT_TRUE(*fd) << fd->error().description;
       return [fd] { *fd = SerialFd(); };
     }},
    {"open_serial, closed while still referenced",
     [](const std::string& path, boost::asio::io_context& io) -> std::function<void()> {
       auto port = open_serial(io.get_executor(), path, {.baud = 19200, .lines = no_modem_lines});
       EXPECT_TRUE(port) << port.error().description;
       auto kept = port ? *port : nullptr;
       return [kept] {
         if (kept) kept->close();
       };
     }},
    {"open_serial, dropped",
     [](const std::string& path, boost::asio::io_context& io) -> std::function<void()> {
       auto port = open_serial(io.get_executor(), path, {.baud = 19200, .lines = no_modem_lines});
       EXPECT_TRUE(port) << port.error().description;
       auto kept = std::make_shared<std::shared_ptr<SerialPort>>(port ? *port : nullptr);
       return [kept] { kept->reset(); };
     }},
    {"keying line, dropped",
     [](const std::string& path, boost::asio::io_context&) -> std::function<void()> {
       auto key = std::make_shared<std::optional<KeyLine>>();
       auto opened = KeyLine::open(path, ControlLine::Rts, no_modem_lines);
       EXPECT_TRUE(opened) << opened.error();
       if (opened) key->emplace(std::move(*opened));
       return [key] { key->reset(); };
     }},
};

// What the master end of a pseudo-terminal (the radio) has to read now, waiting up to a second
// for the first byte.
std::string radio_reads(int master) {
  std::string got;
  pollfd ready{master, POLLIN, 0};
  while (::poll(&ready, 1, got.empty() ? 1000 : 0) == 1 && (ready.revents & POLLIN) != 0) {
    char buffer[64];
    const auto n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A session letting the port go may leave its last words (a PTT off) not yet read by the
// radio when the next session opens the port: that open clears stale answers the radio sent
// before it, not what the earlier holder sent the radio.
TEST(SerialPortHandOver, TheEarlierHoldersLastBytesReachTheRadioAndItsStaleAnswersDoNot) {
  for (const auto& holding : holdings) {
    if (std::string(holding.name).starts_with("keying")) continue;
    SCOPED_TRACE(holding.name);
    testing::Pty pty;
    boost::asio::io_context io;
    {
      auto old = open_tty(pty.slave_path(), 9600, no_modem_lines);
      ASSERT_TRUE(old) << old.error().description;
      ASSERT_EQ(::write(old->get(), "TX0;", 4), 4);
    }
    ASSERT_EQ(::write(pty.master(), "FA014074000;", 12), 12);  // the answer to an old poll
    auto let_go = holding.hold(pty.slave_path(), io);
    EXPECT_EQ(radio_reads(pty.master()), "TX0;");
    let_go();
    auto next = open_tty(pty.slave_path(), 9600, no_modem_lines);
    ASSERT_TRUE(next) << next.error().description;
    char buffer[16];
    EXPECT_LT(::read(next->get(), buffer, sizeof buffer), 0) << "the stale answer was kept";
  }
}

TEST(SerialPortExclusive, HeldAgainstOthersAndFreeForThemOnceLetGo) {
  CORVAT_RUN_UNPRIVILEGED("SerialPortExclusive.HeldAgainstOthersAndFreeForThemOnceLetGo");
  for (const auto& holding : holdings) {
    SCOPED_TRACE(holding.name);
    testing::Pty pty;
    boost::asio::io_context io;
    auto let_go = holding.hold(pty.slave_path(), io);
    EXPECT_EQ(another_program_opens(pty.slave_path()), EBUSY) << "held for exclusive use";
    auto second = open_tty(pty.slave_path(), 9600, no_modem_lines);
    EXPECT_FALSE(second) << "held for exclusive use";
    let_go();
    EXPECT_EQ(another_program_opens(pty.slave_path()), 0) << "the tty was left in exclusive mode";
    auto again = open_tty(pty.slave_path(), 9600, no_modem_lines);
    EXPECT_TRUE(again) << again.error().description;
  }
}

TEST(SerialPortExclusive, APortLockedByAnotherProgramIsRefusedAndLeftAsItWas) {
  CORVAT_RUN_UNPRIVILEGED("SerialPortExclusive.APortLockedByAnotherProgramIsRefusedAndLeftAsItWas");
  testing::Pty pty;
  // A program that locks the port as we do but leaves the tty shareable.
  const int other = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  auto tty = open_tty(pty.slave_path(), 9600, no_modem_lines);
  ASSERT_FALSE(tty);
  EXPECT_EQ(tty.error().kind, SerialError::Kind::Io);
  EXPECT_EQ(tty.error().description, "Unable to acquire exclusive lock on serial port");
  boost::asio::io_context io;
  auto port = open_serial(io.get_executor(), pty.slave_path(), {.baud = 19200, .lines = no_modem_lines});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().description, "Unable to acquire exclusive lock on serial port");
  auto key = KeyLine::open(pty.slave_path(), ControlLine::Dtr, no_modem_lines);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "open keying port " + pty.slave_path() + ": Unable to acquire exclusive lock on serial port");

  EXPECT_EQ(another_program_opens(pty.slave_path()), 0) << "a refused open left the tty in exclusive mode";
  ::close(other);
  EXPECT_EQ(another_program_opens(pty.slave_path()), 0);
}

}  // namespace
}  // namespace corvat::cat::serial_test
