/*
 * Tests that probing a serial port names the attached radio and its baud rate, and gives no result
 * for unknown or silent ones. Simulated radios sit behind in-memory pipes or a pseudo-terminal,
 * and a replaced ProbeEnv open function tells the simulator the host rate on each attempt and
 * records it. The pipe tests run on a manual clock, so reply windows can be compared to the exact
 * millisecond. Other tests pin the order of control line changes and writes, the rule that ends a
 * reply window, and the log output for a missing device.
 */
#include "corvat/cat/detect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "detect_exchange.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::detect::detect_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;

// Every open gets a fresh pipe whose far end the simulated radio serves at that rate.
struct SimulatedPort {
  testing::SerialSim& radio;
  std::vector<std::uint32_t> opened;

  // The returned open function captures this, so the SimulatedPort must stay in place and outlive
  // the probe that uses the environment.
  ProbeEnv env(base::Clock& clock) {
    ProbeEnv env;
    env.open = [this](const asio::any_io_executor& ex, const std::string&,
                      std::uint32_t baud) -> std::expected<std::shared_ptr<SerialPort>, SerialError> {
      // The simulator needs the new rate before it is served, because it compares that rate with
      // its own answer_at to decide whether to reply.
      radio.set_host_baud(baud);
      opened.push_back(baud);
      auto [near, far] = byte_pipe();
      // The far end is served by a detached coroutine on the probe's own executor, so probe and
      // radio take turns on one io_context and need no locking.
      asio::co_spawn(ex, test::serve(far, radio), asio::detached);
      return near;
    };
    env.clock = &clock;
    return env;
  }
};

struct DetectCase {
  const char* name;
  std::function<std::unique_ptr<testing::SerialSim>()> radio;
  // An empty value means the probe must finish without identifying anything.
  std::optional<AutodetectResult> expected;
  // Counts the rates tried up to and including the one that succeeded. A failed identification
  // uses up all six.
  std::size_t opens;
};

TEST(Autodetect, IdentifiesTheRadioAndItsRate) {
  using Civ = testing::CivRadioSim;
  using Kenwood = testing::KenwoodRadioSim;
  // The open counts pin the order of rates: 19200 is found on the first open, 38400 on the second,
  // 9600 on the third, 115200 on the fourth and 4800 on the fifth. The two rows with id 020 differ
  // in their version text, which shows that the id alone does not settle the match.
  const std::vector<DetectCase> cases = {
      {"FTDX10 at 38400", [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "0761", .answer_at = 38400}); },
       AutodetectResult{"ftdx10", 38400}, 2},
      {"FT-991A", [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "0670", .answer_at = 19200}); },
       AutodetectResult{"ft991a", 19200}, 1},
      {"FX-4CR", [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "021", .answer_at = 4800}); },
       AutodetectResult{"fx4cr", 4800}, 5},
      {"QMX",
       [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "020", .version = "qmx 1_02", .answer_at = 9600}); },
       AutodetectResult{"qmx", 9600}, 3},
      {"020 without QMX in its version",
       [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "020", .version = "1_02", .answer_at = 19200}); },
       std::nullopt, 6},
      {"IC-7300 echoing the bus", [] { return std::make_unique<Civ>(Civ::Config{.address = 0x94, .echo = true}); },
       AutodetectResult{"ic7300", 19200}, 1},
      {"IC-705 at 115200",
       [] { return std::make_unique<Civ>(Civ::Config{.address = 0xA4, .echo = true, .answer_at = 115200}); },
       AutodetectResult{"x6100", 115200}, 4},
      {"G90", [] { return std::make_unique<Civ>(Civ::Config{.address = 0x70}); }, AutodetectResult{"g90", 19200}, 1},
      {"unknown CI-V address", [] { return std::make_unique<Civ>(Civ::Config{.address = 0x88}); }, std::nullopt, 6},
      {"silent port", [] { return std::make_unique<Kenwood>(Kenwood::Config{.id = "0761", .answer_at = 1200}); },
       std::nullopt, 6},
  };
  for (const auto& c : cases) {
    // Each row gets its own loop, clock and port, so elapsed time and the list of opened rates
    // start afresh.
    asio::io_context io;
    base::ManualClock clock(io);
    auto radio = c.radio();
    SimulatedPort port{*radio, {}};
    const auto start = clock.now();
    auto found = testing::run_with<std::optional<AutodetectResult>>(clock, io, probe_port("/dev/sim", port.env(clock)));
    EXPECT_EQ(found, c.expected) << c.name;
    EXPECT_EQ(port.opened.size(), c.opens) << c.name;
    if (std::string_view(c.name) == "silent port") {
      EXPECT_EQ(clock.now() - start, 3600ms) << c.name << ": two silent 300 ms windows at each of six rates";
    }
  }
}

// A port that notes its line changes and its writes, in order.
class NotingPort final : public SerialPort {
 public:
  // The notes are held by reference because each open creates a new NotingPort. All of them append
  // to the caller's one list, which must outlive them.
  NotingPort(std::shared_ptr<SerialPort> inner, std::vector<std::string>& notes)
      : inner_(std::move(inner)), notes_(notes) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> into) override {
    return inner_->read(into);
  }
  asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t> bytes) override {
    // This is a plain function that returns the inner awaitable, so the note is made when write is
    // called, not when the result is awaited.
    notes_.push_back("write");
    return inner_->write(bytes);
  }
  std::expected<void, std::error_code> set_dtr(bool level) override {
    notes_.push_back(fmt::format("DTR={}", level));
    return inner_->set_dtr(level);
  }
  std::expected<void, std::error_code> set_rts(bool level) override {
    notes_.push_back(fmt::format("RTS={}", level));
    return inner_->set_rts(level);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<SerialPort> inner_;
  std::vector<std::string>& notes_;
};

TEST(Autodetect, BothControlLinesAreClearedBeforeTheFirstProbe) {
  // A radio keyed by DTR or RTS must not transmit while it is being identified.
  asio::io_context io;
  base::ManualClock clock(io);
  testing::CivRadioSim radio({.address = 0x94, .echo = true});
  SimulatedPort simulated{radio, {}};
  std::vector<std::string> notes;
  ProbeEnv env = simulated.env(clock);
  // The init-capture copies the simulated open function before env.open is overwritten. Calling
  // env.open from inside the lambda would instead call the lambda itself without end.
  env.open = [&, open = env.open](const asio::any_io_executor& ex, const std::string& path,
                                  std::uint32_t baud) -> std::expected<std::shared_ptr<SerialPort>, SerialError> {
    auto port = open(ex, path, baud);
    if (!port) return port;
    return std::make_shared<NotingPort>(*port, notes);
  };
  auto found = testing::run_with<std::optional<AutodetectResult>>(clock, io, probe_port("/dev/sim", env));
  EXPECT_EQ(found, (AutodetectResult{"ic7300", 19200}));
  // Must stop the test on failure, since the next line forms an iterator three elements in.
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(std::vector(notes.begin(), notes.begin() + 3), (std::vector<std::string>{"DTR=false", "RTS=false", "write"}));
}

TEST(Autodetect, ReplyWindow) {
  struct Arrival {
    std::chrono::milliseconds at;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string collected;
    std::chrono::milliseconds ends_at;
  };
  // Silence before the first byte does not end the window early, so the empty case lasts the full
  // 300 ms. In the trickle the gaps are 100 and 110 ms, and "gh" at 310 ms misses the deadline. In
  // the last case 10 + 120 gives 130 ms, so "cd" at 140 ms is too late.
  const std::vector<Case> cases = {
      {"silence", {}, "", 300ms},
      {"trickle with gaps under 120 ms runs to the deadline",
       {{50ms, "ab"}, {150ms, "cd"}, {260ms, "ef"}, {310ms, "gh"}}, "abcdef", 300ms},
      {"120 ms of silence ends the window", {{10ms, "ab"}, {140ms, "cd"}}, "ab", 130ms},
  };
  for (const auto& c : cases) {
    test::PipeRig rig;
    Bytes got;
    auto elapsed = 0ms;
    testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto start = rig.clock.now();
      // The lambda takes parameters rather than captures because the closure is a temporary that
      // is gone once co_spawn returns, while parameters live in the coroutine frame. The
      // referenced rig and arrivals outlast the run.
      asio::co_spawn(
          ex,
          [](test::PipeRig& rig, const std::vector<Arrival>& arrivals,
             base::Clock::time_point start) -> asio::awaitable<void> {
            // Nothing is sent until the request has been written, so the bytes count as a reply to
            // it.
            co_await rig.next_write();
            for (const auto& a : arrivals) {
              // Waits for an absolute time measured from start, so delays do not add up from one
              // chunk to the next.
              co_await rig.clock.sleep_until(start + a.at);
              const Bytes chunk(a.bytes.begin(), a.bytes.end());
              co_await rig.reply(chunk);
            }
          }(rig, c.arrivals, start),
          asio::detached);
      PortReader reader(rig.near, ex, read_chunk);
      got = co_await exchange(*rig.near, reader, as_bytes("ID;"), rig.clock);
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.now() - start);
      rig.near->close();
    });
    EXPECT_EQ(as_text(got), c.collected) << c.name;
    EXPECT_EQ(elapsed, c.ends_at) << c.name;
  }
}

TEST(AutodetectOnPty, FindsAnFtdx10AtItsRate) {
  testing::Pty pty;
  testing::KenwoodRadioSim radio({.id = "0761", .answer_at = 38400});
  radio.attach(pty.master());
  ProbeEnv env;
  std::vector<std::uint32_t> opened;
  env.open = [&](const asio::any_io_executor& ex, const std::string& path, std::uint32_t baud) {
    // A pseudo-terminal passes bytes whatever the line speed, so the simulator has to be told the
    // rate for a mismatch to have any effect.
    radio.set_host_baud(baud);
    opened.push_back(baud);
    SerialOptions options;
    options.baud = baud;
    return open_serial(ex, path, options);
  };
  auto found = testing::run_awaitable(probe_port(pty.slave_path(), env));
  EXPECT_EQ(found, (AutodetectResult{"ftdx10", 38400}));
  EXPECT_EQ(opened, (std::vector<std::uint32_t>{19200, 38400}));
}

TEST(AutodetectOnPty, MissingPortCostsOneDebugLinePerRate) {
  base::log::Capture capture;
  // Without an environment argument the probe uses its default one, so this goes through the real
  // open call.
  auto found = testing::run_awaitable(probe_port("/dev/corvat-no-such-port"));
  EXPECT_FALSE(found);
  const auto records = capture.records();
  std::vector<std::string> lines;
  // Keeps only the detector's own records, so logging from other targets cannot change the count.
  for (const auto& r : records)
    if (r.target == "corvat_cat::detect") lines.push_back(r.message);
  // Guards the indexing below. Checking the first and last lines also fixes 19200 and 57600 as the
  // ends of the rate order.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "detect: open /dev/corvat-no-such-port@19200 failed: No such file or directory (os error 2)");
  EXPECT_EQ(lines[5], "detect: open /dev/corvat-no-such-port@57600 failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvat::cat::detect::detect_test
