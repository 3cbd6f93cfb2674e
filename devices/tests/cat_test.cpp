// Opening a CAT radio's transceiver: the retries on a missing port (manual clock), a radio
// that never answers, and the host serial provider's branch.
#include "corvat/devices/cat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/cat/byte_pipe.hpp"
#include "corvat/cat/serial.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/devices/serial_host.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace corvat::devices::cat_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Baud is left at the entry's default, so the rates the tests expect come from the model: 38400
// for the FT-991A, 19200 for the IC-7300. A test that wants another rate sets entry.baud itself.
config::TraditionalCfg serial_entry(config::CatModel model, std::string port) {
  config::TraditionalCfg entry;
  entry.id = "rig";
  entry.model = model;
  entry.port = std::move(port);
  return entry;
}

// Pseudo-terminals have no modem lines.
cat::LineControl no_lines() {
  return [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
}

// Five attempts have four pauses between them, 4 x 200 ms = 800 ms, and no pause follows the last
// one. The manual clock carries these waits, so the exact figure can be checked.
TEST(OpenTransceiver, AMissingPortGetsFiveAttempts200msApartThenOneErrorLine) {
  struct Case {
    SerialPortLister ports;
    std::string listing;
  };
  // An empty list and a lister that fails must give the operator the same hint. Found ports are
  // listed by path in the lister's order, joined with a comma.
  const std::vector<Case> cases = {
      {[] { return std::expected<std::vector<SerialPortInfo>, std::string>(std::vector<SerialPortInfo>{}); },
       "(none detected — is the radio connected and powered on?)"},
      {[] { return std::expected<std::vector<SerialPortInfo>, std::string>(std::unexpected(std::string("no udev"))); },
       "(none detected — is the radio connected and powered on?)"},
      {[] {
         return std::expected<std::vector<SerialPortInfo>, std::string>(
             std::vector<SerialPortInfo>{{"/dev/ttyUSB0", true}, {"/dev/ttyACM1", true}});
       },
       "/dev/ttyUSB0, /dev/ttyACM1"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh context, clock and capture, so the line counts below start from zero.
    asio::io_context io;
    base::ManualClock clock(io);
    base::log::Capture capture;
    const auto start = clock.now();
    auto rig = testing::run_with<CatOpenResult>(
        clock, io, open_transceiver(serial_entry(config::CatModel::Ft991a, "/dev/corvat-no-such-rig"),
                                    CatOpenOptions{&clock, no_lines(), c.ports}));
    EXPECT_FALSE(rig);
    EXPECT_EQ(clock.now() - start, 800ms);
    EXPECT_EQ(capture.count("CAT: opening FT-991A (CAT) on /dev/corvat-no-such-rig @ 38400 baud"), 1u);
    EXPECT_EQ(capture.count("; retrying in 200ms"), 4u);
    // Attempt 4 is the last one followed by a retry; the fifth failure ends in the error line
    // counted next.
    EXPECT_TRUE(capture.contains("CAT: open attempt 4 on /dev/corvat-no-such-rig failed ("));
    const auto errors = capture.count("CAT: can't open FT-991A (CAT) port /dev/corvat-no-such-rig: ");
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(capture.count("Serial ports available now: " + c.listing), 1u) << c.listing;
    // Linux names its USB serial devices ttyUSB/ttyACM, not "usbmodem".
    EXPECT_EQ(capture.count("usbmodem"), 0u);
    EXPECT_EQ(capture.count("a /dev/serial/by-id/ path stays the same"), 1u);
  }
}

// A port someone holds is there: the operator is told who holds it, not that the device is
// missing. The holder is this process (another session's radio) or another program.
TEST(OpenTransceiver, APortHeldByOthersIsReportedInUseNotMissing) {
  struct Case {
    bool held_here;
    std::string said;
  };
  const std::vector<Case> cases = {
      {true, "The port is in use by another session of this proxy on that radio"},
      {false, "The port is in use by another program"},
  };
  for (const auto& c : cases) {
    testing::Pty pty;
    // Declared outside the branch so that the descriptor, and with it the lock, lasts until the
    // end of this round. Inside the branch it would close before open_transceiver runs.
    std::optional<cat::SerialFd> ours;
    pid_t holder = -1;
    if (c.held_here) {
      auto held = cat::open_tty(pty.slave_path(), 4800, no_lines());
      ASSERT_TRUE(held) << held.error().description;
      ours = std::move(*held);
    } else {
      // The pipe is the child's signal that it holds the lock; without it the parent could reach
      // the port first.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      holder = ::fork();
      ASSERT_GE(holder, 0);
      // The child takes its own descriptor and lock, then sleeps in pause() until killed. It
      // leaves through _exit so that it never returns into the test runner or flushes output
      // buffers copied from the parent.
      if (holder == 0) {
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
      }
      char byte = 0;
      // Blocks until the child's byte arrives, which is written only after flock succeeded.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      ::close(ready[1]);
    }
    asio::io_context io;
    base::ManualClock clock(io);
    base::log::Capture capture;
    auto rig = testing::run_with<CatOpenResult>(
        clock, io, open_transceiver(serial_entry(config::CatModel::Ft991a, pty.slave_path()),
                                    CatOpenOptions{&clock, no_lines()}));
    // The guard matters: holder stays -1 when this process holds the port, and kill(-1, SIGKILL)
    // would signal every process the user may signal. Waiting reaps the child, so no zombie is
    // left behind.
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    EXPECT_FALSE(rig);
    EXPECT_EQ(capture.count(": Unable to acquire exclusive lock on serial port. " + c.said), 1u) << c.said;
    EXPECT_FALSE(capture.contains("isn't present")) << c.said;
  }
}

// The client is told why its radio did not open, not only that it did not: here the port is
// held by another session of this proxy.
TEST(OpenCat, TheClientsTextCarriesTheCause) {
  testing::Pty pty;
  // Must stay alive until open_cat has returned, since it is what keeps the port locked.
  auto held = cat::open_tty(pty.slave_path(), 4800, no_lines());
  ASSERT_TRUE(held) << held.error().description;
  asio::io_context io;
  base::ManualClock clock(io);
  auto opened = testing::run_with<OpenResult>(
      clock, io, open::open_cat(serial_entry(config::CatModel::Ft991a, pty.slave_path()), clock));
  ASSERT_FALSE(opened);
  // Opening words and cause are checked separately, leaving the wording between them free to
  // change.
  const auto said = "could not open FT-991A (CAT) on " + pty.slave_path() + ": ";
  EXPECT_TRUE(opened.error().starts_with(said)) << opened.error();
  EXPECT_NE(opened.error().find("The port is in use by another session of this proxy on that radio"), std::string::npos)
      << opened.error();
}

// Runs on the default clock instead of a manual one, so the driver's waits for an answer pass in
// real time before the open succeeds.
TEST(OpenTransceiver, AnFt991aThatNeverAnswersStillOpens) {
  testing::Pty pty;  // nothing answers on the other end
  std::vector<std::uint8_t> heard;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto entry = serial_entry(config::CatModel::Ft991a, pty.slave_path());
    entry.baud = 4800;
    base::log::Capture capture;
    CatOpenOptions options{&base::default_clock(), no_lines()};
    auto rig = co_await open_transceiver(entry, std::move(options));
    // EXPECT with a check below, because ASSERT expands to a plain return, which a coroutine can't
    // contain.
    EXPECT_TRUE(rig);
    EXPECT_TRUE(capture.contains("@ 4800 baud"));
    if (rig) {
      EXPECT_EQ(std::string((*rig)->capabilities().name), "Yaesu FT-991A");
    }
  }());
  // "AI0;" went out although nothing answered it.
  std::array<char, 64> buffer{};
  // What the driver wrote is still queued on the master side after the rig is gone. A failed read
  // gives -1, which the check below turns into an empty string instead of a huge length.
  const auto n = ::read(pty.master(), buffer.data(), buffer.size());
  EXPECT_EQ(std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "AI0;");
}

// A provider with two phases: it refuses each open until the test clears refuse, then hands out
// one end of an in-memory pipe.
class RefusingProvider final : public serial_host::SerialProvider {
 public:
  std::vector<std::pair<std::string, std::string>> list_ports() override {
    return {{"usb:1", "QMX+ USB"}, {"usb:2", "CP2102"}};
  }
  std::expected<std::shared_ptr<cat::SerialPort>, cat::SerialError> open_port(const std::string&, std::uint32_t baud,
                                                                              std::uint32_t, std::uint32_t) override {
    // Counted before the refusal, so refused opens show up too and a retry can't go unnoticed.
    ++opens;
    last_baud = baud;
    if (refuse) return std::unexpected(cat::SerialError{cat::SerialError::Kind::Io, "permission not granted"});
    auto [near, far] = cat::byte_pipe();
    // Keeps the far end alive for as long as the provider, beyond this call.
    far_ends.push_back(far);
    return std::shared_ptr<cat::SerialPort>(near);
  }
  std::vector<std::shared_ptr<cat::PipeEnd>> far_ends;
  int opens = 0;
  std::uint32_t last_baud = 0;
  bool refuse = true;
};

TEST(OpenTransceiver, AHostProviderGetsOneTryAndOnlyCivRadiosGoThroughIt) {
  auto provider = std::make_shared<RefusingProvider>();
  serial_host::install_provider(provider);
  // The installed provider would outlast this test; the destructor removes it however the test
  // body is left.
  struct Uninstall {
    ~Uninstall() { serial_host::install_provider(nullptr); }
  } uninstall;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    base::log::Capture capture;
    auto refused = co_await open_transceiver(serial_entry(config::CatModel::Ic7300, "usb:1"));
    EXPECT_FALSE(refused);
    // One call only: the five attempts made on a local port don't apply here.
    EXPECT_EQ(provider->opens, 1);
    EXPECT_EQ(provider->last_baud, 19200u);
    EXPECT_TRUE(capture.contains("CAT: opening IC-7300 (CAT) via the host serial provider on 'usb:1' @ 19200 baud"));
    EXPECT_TRUE(capture.contains(
        "CAT: can't open IC-7300 (CAT) on 'usb:1': permission not granted. Devices visible now: QMX+ USB, CP2102"));

    // Drops the first radio's lines so that they can't satisfy or spoil the checks on the second.
    capture.clear();
    provider->refuse = false;
    auto qmx = co_await open_transceiver(serial_entry(config::CatModel::Qmx, "usb:1"));
    EXPECT_FALSE(qmx);
    // The count rises to 2 with the provider now willing, so the port was opened and the failure
    // comes from the radio model, not from a refusal.
    EXPECT_EQ(provider->opens, 2);
    EXPECT_TRUE(capture.contains("CAT: QMX+ (CAT) can't be driven through a host serial provider yet"));
    EXPECT_FALSE(capture.contains("CAT: opening QMX+ (CAT) on"));
  }());
}

}  // namespace
}  // namespace corvat::devices::cat_test
