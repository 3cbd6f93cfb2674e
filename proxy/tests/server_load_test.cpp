// The proxy executable under a real HTTP/2 load tool: h2load's plain load test, many
// connections from one address asking for the configuration as fast as they are answered.
// Connections end under it every way there is (the client's close, the address's share of
// the cap making room, requests still at work): the process must come out of it running and
// answering. And under a flood of connections that never send a byte, or a TLS hello and
// nothing more, from many addresses.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/testing/child_process.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/silent_flood.hpp"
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

// Connections that connect and never send a byte, from 256 IPv4 addresses and from a thousand
// addresses of one IPv6 /64 (any home line), four times the proxy's cap of 512 together and each
// opened again as soon as it is closed. Each time a client asks, the device listing (which waits
// on its discovery) and the configuration are answered with their status. (The listing was given
// up for the flood's connections, all of them "new", and answered with a closed connection; the
// client waited behind the flood's queue.)
TEST(ServerLoad, ConnectionsThatSendNothingLeaveTheProxyAnswering) {
  CORVAT_RUN_IN_NETNS("ServerLoad.ConnectionsThatSendNothingLeaveTheProxyAnswering");
  ASSERT_EQ(test::run_command("ip -6 route add local 2001:db8:77::/64 dev lo").status, 0);
  ProxyRun run;
  test::ProxyProcess proxy(test::proxy_executable(), {"--bind", "::", "--port", std::to_string(run.port)}, run.env(),
                           run.dir.path() / "stderr.log");
  ASSERT_TRUE(proxy.wait_for_log("listening on")) << proxy.log();
  ASSERT_TRUE(testing::wait_until_listening(run.port));
  testing::SilentFlood from_v4(1024, [&](int i) {
    return testing::connect_loopback(run.port, 1, fmt::format("127.0.{}.{}", 10 + i % 4, i / 4 % 256).c_str());
  });
  testing::SilentFlood from_v6(1000, [&](int i) {
    return testing::connect_loopback6_from(run.port, 1, fmt::format("2001:db8:77::{:x}", 0x100 + i).c_str());
  });
  // The flood holds the cap, and the proxy has been closing what it cannot hold.
  for (int wait = 0; from_v4.reopened() + from_v6.reopened() < 512 && wait < 3000; ++wait)
    std::this_thread::sleep_for(10ms);
  for (int round = 1; round <= 5; ++round) {
    for (const char* path : {"/api/devices", "/api/config"}) {
      const auto answer = test::run_command(fmt::format(
          "curl -sS -m 30 -o /dev/null -w '%{{http_code}} %{{time_total}}' 'http://127.0.0.1:{}{}'", run.port, path));
      std::printf("through the flood, round %d: %s answered %s s\n", round, path, answer.output.c_str());
      EXPECT_TRUE(answer.output.starts_with("200 ")) << path << ", round " << round << ": " << answer.output;
    }
  }
  EXPECT_GT(from_v4.reopened(), 0);
  ASSERT_FALSE(proxy.wait_exit(100ms)) << "the proxy ended under the flood\n" << proxy.log();
}

// TLS handshakes left where they began (a hello, then nothing), from a thousand IPv4 addresses
// and 500 of one IPv6 /64, three times the proxy's cap of 512 and each opened again as soon as it
// is closed, while an honest HTTPS client reads the configuration once a second, over HTTP/2 and
// HTTP/1.1 in turn: it is answered 200 each time, within its generous wait.
TEST(ServerLoad, StalledTlsHandshakesLeaveTheProxyAnswering) {
  CORVAT_RUN_IN_NETNS("ServerLoad.StalledTlsHandshakesLeaveTheProxyAnswering");
  ASSERT_EQ(test::run_command("ip -6 route add local 2001:db8:77::/64 dev lo").status, 0);
  const std::string hello = testing::tls_client_hello();
  ASSERT_FALSE(hello.empty());
  testing::TlsFiles files;
  ProxyRun run;
  test::ProxyProcess proxy(test::proxy_executable(),
                           {"--tls", "--tls-cert", files.pair.cert.string(), "--tls-key", files.pair.key.string(),
                            "--bind", "::", "--port", std::to_string(run.port)},
                           run.env(), run.dir.path() / "stderr.log");
  ASSERT_TRUE(proxy.wait_for_log("listening on https://")) << proxy.log();
  ASSERT_TRUE(testing::wait_until_listening(run.port));
  testing::SilentFlood from_v4(
      1000,
      [&](int i) {
        return testing::connect_loopback(run.port, 1, fmt::format("127.0.{}.{}", 10 + i % 4, i / 4 % 256).c_str());
      },
      hello);
  testing::SilentFlood from_v6(
      500,
      [&](int i) {
        return testing::connect_loopback6_from(run.port, 1, fmt::format("2001:db8:77::{:x}", 0x100 + i).c_str());
      },
      hello);
  // The flood holds the cap, and the proxy has been closing what it cannot hold.
  for (int wait = 0; from_v4.reopened() + from_v6.reopened() < 512 && wait < 3000; ++wait)
    std::this_thread::sleep_for(10ms);
  auto next = std::chrono::steady_clock::now();
  for (int round = 1; round <= 12; ++round) {
    const char* flags = round % 2 == 0 ? "--http1.1" : "--http2";
    const auto answer = test::run_command(
        fmt::format("curl -sS -k -m 30 {} -o /dev/null -w '%{{http_code}} %{{time_total}}' "
                    "'https://127.0.0.1:{}/api/config'",
                    flags, run.port));
    // With how many of the flood's connections the proxy has closed so far: the pace at which it
    // gets through the kernel's queue, in which the client waits behind the flood's.
    std::printf("through the TLS flood, round %d (%s): /api/config answered %s s, %d flood connections closed\n",
                round, flags, answer.output.c_str(), from_v4.reopened() + from_v6.reopened());
    EXPECT_TRUE(answer.output.starts_with("200 ")) << flags << ", round " << round << ": " << answer.output;
    next += 1s;
    std::this_thread::sleep_until(next);
  }
  EXPECT_GT(from_v4.reopened() + from_v6.reopened(), 512);
  ASSERT_FALSE(proxy.wait_exit(100ms)) << "the proxy ended under the flood\n" << proxy.log();
}

}  // namespace
}  // namespace corvat::proxy::server_load_test
