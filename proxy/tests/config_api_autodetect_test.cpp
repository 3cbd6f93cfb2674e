/*
 * Runs the search for radios on serial ports against a made-up host and checks which ports are
 * probed, in what order, and what is reported for the rest. FakeHost supplies the callbacks in an
 * AutodetectEnv; run_awaitable drives the coroutine to its end, and the tests then compare the
 * returned rows with the host's list of probed ports and the captured log. Time is a manual clock
 * that moves when a probe runs, so a 20 s budget costs no waiting; one test uses real timers
 * instead. The HTTP handler is tested over the same fake host.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config_api/config_api_internal.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"
#include "config_api/sound_devices.hpp"
#include "test_support.hpp"

namespace corvat::proxy::config_api::config_api_autodetect_test {
namespace {

using namespace std::chrono_literals;

// Comparing the JSON text checks order, port, model and baud in one step, and shows that missing
// values are written as null.
std::string rows(const std::vector<AutodetectEntry>& found) { return base::json::to_json(found); }

// A host whose probes each take `probe_time` on the manual clock; the radio on ttyUSB1
// answers at 38400.
struct FakeHost {
  base::ManualClock clock;
  std::vector<std::string> probed;
  std::vector<SerialPortInfo> ports;
  std::chrono::seconds probe_time = 8s;

  // The enumerate and probe callbacks hold this, and the clock is passed by address, so the host
  // must outlive each run of the returned env. Ports and probe_time are read at the time of the
  // call, so a test may still change them after env() has returned.
  AutodetectEnv env() {
    return AutodetectEnv{
        .enumerate = [this] { return std::expected<std::vector<SerialPortInfo>, std::string>(ports); },
        .probe = [this](std::string port) -> boost::asio::awaitable<std::optional<detect::Detected>> {
          // Recorded before the answer is known, so the list shows each probe that was started,
          // with or without a result.
          probed.push_back(port);
          // This stands in for the time a probe takes: the clock jumps and nothing sleeps.
          clock.advance(probe_time);
          if (port == "/dev/ttyUSB1") co_return detect::Detected{"ftdx10", 38400};
          co_return std::nullopt;
        },
        .in_use = [](const std::string& port) { return port == "/dev/ttyACM9"; },
        .clock = &clock,
        .budget = 20s,
    };
  }
};

TEST(ConfigApiAutodetect, UsbPortsFirstWithinTheBudget) {
  FakeHost host;
  host.ports = {{"/dev/ttyS0", false}, {"/dev/ttyUSB0", true}, {"/dev/ttyUSB1", true},
                {"/dev/ttyACM0", true}, {"/dev/ttyACM1", true}};
  // The capture has to exist before the run, or the budget message would be logged with nobody
  // counting it.
  base::log::Capture capture;
  auto found = corvat::testing::run_awaitable(run_autodetect(host.env()));
  // Probes start at 0 s, 8 s and 16 s; the third runs to its end, the fourth would start at 24 s.
  EXPECT_EQ(rows(found),
            R"([{"port":"/dev/ttyUSB0","model":null,"baud":null},)"
            R"({"port":"/dev/ttyUSB1","model":"ftdx10","baud":38400},)"
            R"({"port":"/dev/ttyACM0","model":null,"baud":null},)"
            R"({"port":"/dev/ttyACM1","model":null,"baud":null}])");
  // ttyACM1 has a row above but is not in this list: a port skipped for lack of time is still
  // reported, with null model and baud. ttyS0 is in neither, because USB ports were found.
  EXPECT_EQ(host.probed, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}));
  EXPECT_EQ(capture.count("autodetect: time budget exhausted; skipping probe of /dev/ttyACM1"), 1u);
  // The shorter text would match a skip message for another port as well, so a count of 1 shows
  // that ttyACM1 was the one port skipped.
  EXPECT_EQ(capture.count("time budget exhausted"), 1u);
}

TEST(ConfigApiAutodetect, OtherPortsOnlyWithoutUsbAndBusyPortsUntouched) {
  FakeHost host;
  host.probe_time = 1s;
  host.ports = {{"/dev/ttyS0", false}, {"/dev/ttyACM9", false}, {"/dev/ttyS1", false}};
  auto found = corvat::testing::run_awaitable(run_autodetect(host.env()));
  // Three rows for two probes: the port that in_use reports as busy keeps its row but is not
  // opened.
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(host.probed, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1"}));
  EXPECT_FALSE(found[1].model);

  host.ports.clear();
  EXPECT_EQ(rows(corvat::testing::run_awaitable(run_autodetect(host.env()))), "[]");
}

TEST(ConfigApiAutodetect, FailedEnumerationAnswersEmpty) {
  FakeHost host;
  auto env = host.env();
  // The error text goes to the log and the caller gets an empty list, so a failed enumeration
  // looks like a host without ports in the answer.
  env.enumerate = [] { return std::expected<std::vector<SerialPortInfo>, std::string>(std::unexpected("no udev")); };
  base::log::Capture capture;
  EXPECT_TRUE(corvat::testing::run_awaitable(run_autodetect(env)).empty());
  EXPECT_TRUE(capture.contains("config API: serial port enumeration failed: no udev"));
}

TEST(ConfigApiAutodetect, RealTimeBudget) {
  AutodetectEnv env{
      .enumerate = [] {
        return std::expected<std::vector<SerialPortInfo>, std::string>(
            std::vector<SerialPortInfo>{{"a", true}, {"b", true}, {"c", true}});
      },
      .probe = [](std::string) -> boost::asio::awaitable<std::optional<detect::Detected>> {
        // 600 ms probes against a 1 s budget: the second probe starts with 400 ms to spare
        // for a loaded machine, and the third is always past the budget.
        auto executor = co_await boost::asio::this_coro::executor;
        // Waiting on the coroutine's own executor lets real time pass without blocking the thread.
        boost::asio::steady_timer timer(executor, 600ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return std::nullopt;
      },
      .in_use = nullptr,
      .clock = nullptr,
      .budget = 1000ms,
  };
  base::log::Capture capture;
  auto found = corvat::testing::run_awaitable(run_autodetect(env));
  EXPECT_EQ(found.size(), 3u);
  // One message for three ports: the second probe had already started within the budget, so just
  // the third is skipped, and it still has its row.
  EXPECT_EQ(capture.count("time budget exhausted"), 1u);
}

TEST(ConfigApiAutodetect, HandlerGuardsAndIgnoresTheBody) {
  FakeHost host;
  host.ports = {{"/dev/ttyUSB1", true}};
  auto routes = std::make_shared<Routes>();
  routes->autodetect = host.env();
  auto handler = autodetect(routes);

  http::Request request;
  request.method = "POST";
  request.body = "not json at all";
  // No guard header has been set yet. The empty probe list below shows that the refusal comes
  // before a port is touched.
  auto refused = corvat::testing::run_awaitable(handler(request));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_TRUE(host.probed.empty());

  // The body is still the invalid JSON from above and the content type is plain text, yet the
  // request succeeds: the handler needs the guard header and does not parse the body.
  request.headers = {{"x-corvat-config", "1"}, {"content-type", "text/plain"}};
  auto answered = corvat::testing::run_awaitable(handler(request));
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, R"([{"port":"/dev/ttyUSB1","model":"ftdx10","baud":38400}])");
}

TEST(ConfigApiAutodetect, HostSoundDevicesHaveNames) {
  // Asks the machine the test runs on, for capture and then playback. A machine without sound
  // devices gives empty lists and passes.
  for (bool capture : {true, false})
    for (const auto& name : sound_devices::names(capture)) EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace corvat::proxy::config_api::config_api_autodetect_test
