// The HTTP server seen from outside: real connections on 127.0.0.1 over HTTP/1.1, HTTP/2 with
// prior knowledge and TLS with ALPN, driven by curl and by raw sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/http/tls.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::http::http_server_test {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::raw_http;
using testing::run_command;

http::Router transport_router() {
  http::Router router;
  router.route("GET", "/hello", [](http::Request request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(fmt::format(R"({{"hello":"world","query":"{}"}})", request.query));
  });
  router.route("GET", "/big", [](http::Request) -> boost::asio::awaitable<http::Response> {
    std::string body(300'000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    co_return http::Response::text(200, std::move(body));
  });
  router.route("POST", "/echo", [](http::Request request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, fmt::format("{} bytes", request.body.size()));
  });
  return router;
}

using testing::TlsFiles;

// Body and protocol version of one curl transfer.
std::pair<std::string, std::string> curl(const std::string& flags, const std::string& url) {
  auto result = run_command(fmt::format("curl -sS -k {} -w '\\n%{{http_version}}' '{}'", flags, url));
  auto newline = result.output.rfind('\n');
  if (newline == std::string::npos) return {result.output, ""};
  return {result.output.substr(0, newline), result.output.substr(newline + 1)};
}

TEST(HttpServer, EveryProtocolServesTheSameBodies) {
  LiveServer plain(transport_router());
  TlsFiles files;
  LiveServer secure(transport_router(), files.context());

  for (const char* path : {"/hello?x=1&y=%20", "/big"}) {
    SCOPED_TRACE(path);
    auto [http1, v1] = curl("--http1.1", plain.url(path));
    auto [h2c, v2] = curl("--http2-prior-knowledge", plain.url(path));
    auto [h2, v3] = curl("--http2", secure.url(path));
    auto [https1, v4] = curl("--http1.1", secure.url(path));
    EXPECT_EQ(v1, "1.1");
    EXPECT_EQ(v2, "2");
    EXPECT_EQ(v3, "2");
    EXPECT_EQ(v4, "1.1");
    EXPECT_FALSE(http1.empty());
    EXPECT_EQ(h2c, http1);
    EXPECT_EQ(h2, http1);
    EXPECT_EQ(https1, http1);
  }
  EXPECT_EQ(curl("--http1.1", plain.url("/hello?x=1")).first, R"({"hello":"world","query":"x=1"})");
}

// (curl 7.88 multiplexes reliably only over TLS, so the concurrency checks use HTTPS.)
// Each /gather handler waits until three are at work at once (or 10 s went by) and notes the
// most it saw: three only when the streams' handlers overlap, however slow the machine.
TEST(HttpServer, StreamsOfOneHttp2ConnectionRunConcurrently) {
  struct Gathering {
    std::atomic<int> at_work{0};
    std::atomic<int> most{0};
  };
  auto gathering = std::make_shared<Gathering>();
  auto router = transport_router();
  router.route("GET", "/gather", [gathering](http::Request) -> boost::asio::awaitable<http::Response> {
    const int now = ++gathering->at_work;
    for (int seen = gathering->most.load(); seen < now && !gathering->most.compare_exchange_weak(seen, now);) {
    }
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (int waited = 0; gathering->most.load() < 3 && waited < 1000; ++waited) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --gathering->at_work;
    co_return http::Response::json("{}");
  });
  TlsFiles files;
  LiveServer server(std::move(router), files.context());
  auto result = run_command(fmt::format(
      "curl -sS -k --no-progress-meter --parallel -w '%{{num_connects}} %{{http_version}}\\n' -o /dev/null '{}' "
      "-o /dev/null '{}' -o /dev/null '{}'",
      server.url("/gather"), server.url("/gather"), server.url("/gather")));
  EXPECT_EQ(result.status, 0);
  // One connection for all three, and the three handlers at work at once.
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '1'), 1) << result.output;
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '0'), 2) << result.output;
  EXPECT_EQ(gathering->most.load(), 3);
}

TEST(HttpServer, OversizedBodiesAreRefusedWithoutReachingTheHandler) {
  LiveServer server(transport_router());
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    auto over = run_command(fmt::format(
        "head -c 3145728 /dev/zero | curl -sS {} -o /dev/null -w '%{{http_code}}' --data-binary @- '{}'", flags,
        server.url("/echo")));
    EXPECT_EQ(over.output, "413");
    auto at_limit = run_command(fmt::format(
        "head -c 2097152 /dev/zero | curl -sS {} -w ' %{{http_code}}' --data-binary @- '{}'", flags,
        server.url("/echo")));
    EXPECT_EQ(at_limit.output, "2097152 bytes 200");
  }
}

TEST(HttpServer, HeadOfAGetRouteHasTheLengthButNoBody) {
  LiveServer server(transport_router());
  auto response = raw_http(server.port(), "HEAD /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->headers["content-length"], "300000");
  EXPECT_TRUE(response->body.empty());
}

TEST(HttpServer, MalformedRequestsEndOnlyTheirConnection) {
  LiveServer server(transport_router());
  auto garbage = raw_http(server.port(), "\x01\x02 nonsense\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400u);
  std::string huge_header = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  auto too_big = raw_http(server.port(), huge_header);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 431u);
  // A broken HTTP/2 preface followed by junk closes that connection only.
  auto junk = raw_http(server.port(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'));
  EXPECT_FALSE(junk);
  EXPECT_EQ(curl("--http1.1", server.url("/hello")).second, "1.1");
}

// Connects and sends nothing; returns how long the server took to close the connection.
std::chrono::steady_clock::duration time_until_closed(std::uint16_t port) {
  auto started = std::chrono::steady_clock::now();
  int fd = testing::connect_loopback(port, 20);
  EXPECT_GE(fd, 0);
  char byte;
  auto n = ::recv(fd, &byte, 1, 0);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(n, 0);
  ::close(fd);
  return elapsed;
}

// On the listener's clock, moved by the test: open until the limit, closed at it.
TEST(HttpServer, StalledTlsHandshakesAreDroppedAtTheLimit) {
  TlsFiles files;
  base::ManualClock clock;
  LiveServer server(transport_router(), files.context(),
                    http::ListenerOptions{.clock = &clock, .handshake_limit = 300ms});
  const auto armed_before = clock.armed();
  int fd = testing::connect_loopback(server.port(), 20);
  ASSERT_GE(fd, 0);
  // The limit is armed once the server has taken the connection.
  for (int i = 0; i < 2000 && clock.armed() == armed_before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(clock.armed(), armed_before);
  clock.advance(299ms);
  char byte;
  std::this_thread::sleep_for(50ms);  // a close would have come by now on an idle machine
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
  clock.advance(1ms);
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, not the 20 s receive timeout
  ::close(fd);
  // Others are served meanwhile and afterwards.
  EXPECT_EQ(curl("--http2", server.url("/hello")).second, "2");
}

TEST(HttpServer, StalledTlsHandshakesLastTenSecondsAtMost) {
  TlsFiles files;
  LiveServer server(transport_router(), files.context());
  std::thread stalled([&] {
    auto elapsed = time_until_closed(server.port());
    EXPECT_GE(elapsed, 9500ms);
    EXPECT_LT(elapsed, 12s);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(curl("--http1.1", server.url("/hello")).second, "1.1");
  stalled.join();
}

TEST(HttpServer, TlsOffersOnlyModernProtocols) {
  TlsFiles files;
  LiveServer server(transport_router(), files.context());
  auto old = run_command(fmt::format("curl -sS -k --tlsv1.1 --tls-max 1.1 -o /dev/null '{}' 2>/dev/null; echo $?",
                                     server.url("/hello")));
  EXPECT_NE(old.output, "0\n");
  auto tls12 = run_command(fmt::format("curl -sS -k --tlsv1.2 --tls-max 1.2 -w '%{{http_code}}' -o /dev/null '{}'",
                                       server.url("/hello")));
  EXPECT_EQ(tls12.output, "200");
}

}  // namespace
}  // namespace corvat::http::http_server_test
