// The proxy executable under a real HTTP/2 load tool: h2load's plain load test, many
// connections from one address asking for the configuration as fast as they are answered.
// Connections end under it every way there is (the client's close, the address's share of
// the cap making room, requests still at work): the process must come out of it running and
// answering.
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/testing/child_process.hpp"
#include "test_support.hpp"

namespace corvat::proxy::server_load_test {
namespace {

using namespace std::chrono_literals;
using test::ProxyRun;

// h2load's tally of one run.
struct Tally {
  unsigned total = 0, started = 0, done = 0, succeeded = 0, failed = 0, errored = 0, timeout = 0;
  double requests_per_second = 0;
};

std::optional<Tally> tally_of(const std::string& output) {
  Tally tally;
  const auto requests = output.find("requests: ");
  const auto finished = output.find("finished in ");
  if (requests == std::string::npos || finished == std::string::npos) return std::nullopt;
  if (std::sscanf(output.c_str() + requests,
                  "requests: %u total, %u started, %u done, %u succeeded, %u failed, %u errored, %u timeout",
                  &tally.total, &tally.started, &tally.done, &tally.succeeded, &tally.failed, &tally.errored,
                  &tally.timeout) != 7 ||
      std::sscanf(output.c_str() + finished, "finished in %*[^,], %lf req/s", &tally.requests_per_second) != 1) {
    return std::nullopt;
  }
  return tally;
}

// `h2load -c 200 -n 4000`, a few times: 200 connections from one address are more than its
// share of the cap, so connections are made to give way while requests reach them, and a
// request's handler can outlive its connection.
TEST(ServerLoad, AnHttp2LoadTestLeavesTheProxyRunningAndAnswering) {
  if (!testing::on_path("h2load")) GTEST_SKIP() << "h2load is not installed (scripts/deps installs nghttp2-client)";
  ProxyRun run;
  auto proxy = run.start({});
  ASSERT_TRUE(proxy->wait_for_log("listening on")) << proxy->log();
  ASSERT_TRUE(testing::wait_until_listening(run.port));
  const std::string url = fmt::format("http://127.0.0.1:{}/api/config", run.port);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Bounded however the proxy behaves: a request that never ends costs h2load 30 s of
    // silence at most, and the whole run two minutes.
    const auto load = test::run_command(
        fmt::format("timeout -s KILL 120 h2load -c 200 -n 4000 --connection-inactivity-timeout=30 '{}' 2>&1", url));
    const auto tally = tally_of(load.output);
    ASSERT_TRUE(tally) << load.output;
    std::printf("h2load round %d: %u succeeded, %u failed (%u errored, %u timed out) of %u, %.0f req/s\n", round,
                tally->succeeded, tally->failed, tally->errored, tally->timeout, tally->total,
                tally->requests_per_second);
    ASSERT_FALSE(proxy->wait_exit(100ms)) << "the proxy ended under the load\n" << proxy->log();
    EXPECT_EQ(tally->total, 4000u);
    EXPECT_EQ(tally->succeeded + tally->failed, tally->total);
    EXPECT_GT(tally->succeeded, 0u);
    EXPECT_EQ(tally->timeout, 0u);
  }
  // Still answering, over either protocol.
  for (const char* flags : {"--http2-prior-knowledge", "--http1.1"}) {
    const auto status =
        test::run_command(fmt::format("curl -sS -m 20 {} -o /dev/null -w '%{{http_code}}' '{}'", flags, url));
    EXPECT_EQ(status.output, "200") << flags;
  }
}

}  // namespace
}  // namespace corvat::proxy::server_load_test
