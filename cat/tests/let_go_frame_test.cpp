// A crash while the session's key may be on a CAT radio: the process writes the transport's
// PTT-off frame to the radio's port before the fatal signal ends it, and nothing when the
// session is not keyed. The process crashes in a child, the radio's end of the port is a
// pseudo-terminal's master here.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/last_words.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace corvat::cat::let_go_frame_test {
namespace {

const LineControl no_modem_lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };

// Everything the radio's end holds once the process on the port's end has gone.
std::string drained(int master) {
  std::string got;
  char buffer[256];
  while (::poll(std::array<::pollfd, 1>{{{master, POLLIN, 0}}}.data(), 1, 0) > 0) {
    const auto n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LastWords, ACrashWritesTheKeyedRadiosPttOff) {
  struct Case {
    const char* what;
    int signal;
    std::string armed;  // the PTT-off command set for the let-go, empty when unkeyed
    std::string written;
  };
  const Case cases[] = {
      {"keyed, SIGABRT", SIGABRT, "RX", "RX;"},
      {"keyed, SIGSEGV", SIGSEGV, "RX", "RX;"},
      {"not keyed", SIGABRT, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Pty pty;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      boost::asio::io_context io;
      auto port = open_serial(io.get_executor(), pty.slave_path(), {.baud = 9600, .lines = no_modem_lines});
      if (!port) ::_exit(2);
      auto transport = KenwoodTransport::from_port(io.get_executor(), *port, base::default_clock());
      const std::span command(reinterpret_cast<const std::uint8_t*>(c.armed.data()), c.armed.size());
      transport.write_at_let_go(command);
      base::install_last_words();
      ::raise(c.signal);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(drained(pty.master()), c.written);
  }
}

}  // namespace
}  // namespace corvat::cat::let_go_frame_test
