// The uplink's time limits once in real time: the 30 s report period, the 60 s stale limit
// and the first back-off (2 s). Every other test of them runs on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "cloud_test_rig.hpp"
#include "corvat/base/log.hpp"

namespace corvat::proxy::cloud::cloud_real_time_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(UplinkRealTime, ReportPeriodStaleLimitAndBackOff) {
  base::log::Capture capture("corvat_proxy::cloud=info");
  auto hub = testing::HubSim::start({});  // registers the proxy, then says nothing
  asio::io_context io;
  auto answers = std::make_shared<test::FakeAnswerer>();
  auto env = test::quiet_environment(base::default_clock(), answers);
  UplinkSettings settings{.url = hub->url(), .name = std::nullopt,
                          .identity = std::make_shared<const identity::SigningKey>(test::test_identity()),
                          .hub_key = std::nullopt};
  // Keeps io.run() from returning whenever the loop has nothing pending, until the guard is reset
  // at the end.
  auto guard = asio::make_work_guard(io);
  auto loop = base::spawn(io.get_executor(), uplink_loop(settings, env));
  std::jthread runner([&io] { io.run(); });

  // Polls from the test's thread every 10 ms and returns the time at which the condition was seen,
  // so a result may lag the event slightly. Past the limit it returns nothing.
  auto when = [](const std::function<bool()>& condition, std::chrono::seconds limit) -> std::optional<Steady::time_point> {
    const auto until = Steady::now() + limit;
    while (!condition()) {
      if (Steady::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return Steady::now();
  };
  auto registered = when([&] { return hub->frames_of_kind("radios").size() == 1; }, 20s);
  ASSERT_TRUE(registered);
  auto second_report = when([&] { return hub->frames_of_kind("radios").size() == 2; }, 60s);
  ASSERT_TRUE(second_report);
  // One second below the period, because the first report may be noticed a little late, which
  // shortens the measured gap. The stale check has the same margin.
  EXPECT_GE(*second_report - *registered, 29s);
  // The 60 s limit of this wait starts at the second report, about 30 s in, which leaves some 30 s
  // to spare.
  auto stale = when([&] { return capture.contains("no frame from hub within 60s; uplink stale, reconnecting; retrying in 2s"); }, 60s);
  ASSERT_TRUE(stale);
  EXPECT_GE(*stale - *registered, 59s);
  auto reconnected = when([&] { return hub->accepted() == 2; }, 30s);
  ASSERT_TRUE(reconnected);
  // The wait of 2 s less 100 ms, as the log line too is seen by polling.
  EXPECT_GE(*reconnected - *stale, 1900ms);

  loop.abort();
  // Without the guard, and with the context stopped, run() returns and the runner's destructor can
  // join its thread.
  guard.reset();
  io.stop();
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_real_time_test
