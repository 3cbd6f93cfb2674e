// How fast one client address may start requests: the rule step by step on the manual
// clock, then a live server refusing one address's flood while another address is answered.
#include "request_rate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/http_client.hpp"

namespace corvat::http::request_rate_test {
namespace {

using namespace std::chrono_literals;

// One step: time moves on, then `asks` requests of `address`; the last one's verdict.
struct Step {
  const char* what;
  base::Clock::duration after;
  const char* address;
  int asks;
  std::optional<std::chrono::seconds> last;
};

// A burst of 4 refilled at 2 a second.
TEST(RequestRate, ABurstThenASteadyRatePerAddress) {
  const std::vector<Step> steps = {
      {"the burst is taken", 0s, "192.168.1.20", 4, std::nullopt},
      {"past it: refused, told to ask again in a second", 0s, "192.168.1.20", 1, 1s},
      {"another address has its own burst", 0s, "192.168.1.21", 4, std::nullopt},
      {"refusals took nothing: half a second gives one back", 500ms, "192.168.1.20", 1, std::nullopt},
      {"and only one", 0s, "192.168.1.20", 1, 1s},
      {"a quarter of a second is half a request", 250ms, "192.168.1.20", 1, 1s},
      {"a quarter more makes it whole", 250ms, "192.168.1.20", 1, std::nullopt},
      {"a long pause gives the burst back, no more", 1h, "192.168.1.20", 4, std::nullopt},
      {"no more than the burst", 0s, "192.168.1.20", 1, 1s},
      {"an IPv6 address is one client of its own", 0s, "fd00::2", 5, 1s},
      {"its neighbour in the same /64 is another client", 0s, "fd00::3", 4, std::nullopt},
  };
  base::ManualClock clock;
  RequestRate rate(clock, {.burst = 4, .per_second = 2});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.advance(step.after);
    std::optional<std::chrono::seconds> last;
    for (int i = 0; i < step.asks; ++i) last = rate.refusal(step.address);
    EXPECT_EQ(last, step.last);
  }
}

TEST(RequestRate, RetryAfterIsWholeSecondsUntilTheNextRequestMayGo) {
  base::ManualClock clock;
  RequestRate rate(clock, {.burst = 1, .per_second = 0.25});
  EXPECT_EQ(rate.refusal("10.0.0.1"), std::nullopt);
  EXPECT_EQ(rate.refusal("10.0.0.1"), 4s);
  clock.advance(2500ms);
  EXPECT_EQ(rate.refusal("10.0.0.1"), 2s);  // 1.5 s still to go, rounded up
}

// A flood of addresses that each ask once is forgotten as their bursts refill: the table
// holds those asking now, not everyone who ever asked.
TEST(RequestRate, AddressesWhoseBurstIsWholeAgainAreForgotten) {
  base::ManualClock clock;
  RequestRate rate(clock, {.burst = 10, .per_second = 10});
  for (int i = 0; i < 10000; ++i) {
    EXPECT_EQ(rate.refusal(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)), std::nullopt);
    clock.advance(10ms);
  }
  EXPECT_LT(rate.remembered(), 1000u);
  EXPECT_EQ(rate.refusal("10.0.0.0"), std::nullopt) << "a forgotten address starts with its whole burst";
}

TEST(RequestRate, LoopbackIsBoundedOnlyWhenAsked) {
  struct Case {
    const char* address;
    bool bounded;
    bool bounded_with_loopback;
  };
  base::ManualClock clock;
  RequestRate usual(clock, {});
  RequestRate with_loopback(clock, {.loopback_too = true});
  for (const Case& c : {Case{"127.0.0.1", false, true}, Case{"127.0.0.2", false, true}, Case{"::1", false, true},
                        Case{"192.168.1.20", true, true}, Case{"fd00::2", true, true}}) {
    SCOPED_TRACE(c.address);
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(usual.applies_to(address), c.bounded);
    EXPECT_EQ(with_loopback.applies_to(address), c.bounded_with_loopback);
  }
}

Router hello_router() {
  Router router;
  router.route("GET", "/hello", [](Request) -> boost::asio::awaitable<Response> { co_return Response::json("{}"); });
  return router;
}

// The status codes of `times` requests from `from`, each on a connection of its own, one a line.
std::string statuses(const testing::LiveServer& server, const char* flags, const char* from, int times) {
  std::string codes;
  for (int i = 0; i < times; ++i) {
    codes += testing::run_command(fmt::format("curl -s -m 20 {} --interface {} -o /dev/null -w '%{{http_code}}\\n' '{}'",
                                              flags, from, server.url("/hello")))
                 .output;
  }
  return codes;
}

// The listener's clock stands still, so no request is given back while the test runs.
TEST(RequestRate, OneAddressPastItsBurstIsRefusedWhileAnotherIsAnswered) {
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    base::ManualClock held;
    testing::LiveServer server(hello_router(), nullptr,
                               ListenerOptions{.clock = &held, .request_burst = 3, .requests_per_second = 1,
                                               .bound_loopback = true});
    EXPECT_EQ(statuses(server, flags, "127.0.0.1", 5), "200\n200\n200\n429\n429\n");
    EXPECT_EQ(statuses(server, flags, "127.0.0.2", 1), "200\n");
    const auto refused = testing::run_command(
        fmt::format("curl -s -m 20 {} --interface 127.0.0.1 -i '{}'", flags, server.url("/hello")));
    EXPECT_NE(refused.output.find(" 429"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("etry-after: 1\r\n"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(rate_refusal_text), std::string::npos) << refused.output;
  }
}

// A load tool's flood on one HTTP/2 connection: the burst is answered, the rest refused,
// and another address is still answered.
TEST(RequestRate, AFloodFromOneAddressIsRefusedPastItsBurst) {
  if (!testing::on_path("h2load")) GTEST_SKIP() << "h2load is not installed (scripts/deps installs nghttp2-client)";
  base::ManualClock held;
  testing::LiveServer server(hello_router(), nullptr,
                             ListenerOptions{.clock = &held, .request_burst = 3, .requests_per_second = 1,
                                             .bound_loopback = true});
  const auto load = testing::run_command(
      fmt::format("timeout -s KILL 120 h2load -n 200 -c 1 -m 10 '{}' 2>&1", server.url("/hello")));
  EXPECT_NE(load.output.find("status codes: 3 2xx, 0 3xx, 197 4xx, 0 5xx"), std::string::npos) << load.output;
  EXPECT_EQ(statuses(server, "--http2-prior-knowledge", "127.0.0.2", 1), "200\n");
}

// Loopback clients (the host's own programs, a reverse proxy) are not bounded by default.
TEST(RequestRate, LoopbackIsNotBoundedByDefault) {
  base::ManualClock held;
  testing::LiveServer server(hello_router(), nullptr,
                             ListenerOptions{.clock = &held, .request_burst = 3, .requests_per_second = 1});
  EXPECT_EQ(statuses(server, "--http2-prior-knowledge", "127.0.0.1", 6), "200\n200\n200\n200\n200\n200\n");
}

}  // namespace
}  // namespace corvat::http::request_rate_test
