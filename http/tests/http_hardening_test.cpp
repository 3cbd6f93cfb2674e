// The server against hostile clients on loopback: rapid reset, oversized trailers, silent
// connections, connection floods, and requests HTTP/1.1 does not allow. Each attack is
// reproduced at a bounded size; afterwards ordinary clients must still be served. Where being
// served "at once" is the point, the alternative is waiting for another connection's time
// limit or handler: those run on a clock the test holds still, or until the test releases
// them, so a client kept waiting is never served at all, however busy the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/wait.hpp"
#include "corvat/http/static_files.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/h2_frames.hpp"
#include "corvat/testing/heap_in_use.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/silent_flood.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "corvat/testing/tls_client.hpp"
#include "http_transport.hpp"
#include "watchdog.hpp"

namespace corvat::http::http_hardening_test {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::raw_http;
using testing::run_command;
namespace h2 = testing::h2;

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> released{false};  // ends the /hold handlers
  std::atomic<int> ended{0};           // /hold handlers that came to their end: answered or cancelled
};

// Started, then answered once the test releases it.
boost::asio::awaitable<http::Response> held_until_released(Counters& counters) {
  ++counters.started;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!counters.released.load()) {
    timer.expires_after(10ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  ++counters.finished;
  co_return http::Response::json("{}");
}

http::Router counting_router(std::shared_ptr<Counters> counters) {
  http::Router router;
  router.route("GET", "/hello", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(R"({"hello":"world"})");
  });
  // Stands for a route with real work behind it (a host scan, a discovery).
  router.route("GET", "/work", [counters](http::Request) -> boost::asio::awaitable<http::Response> {
    ++counters->started;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 1500ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++counters->finished;
    co_return http::Response::json("{}");
  });
  // A handler at work until the test releases it.
  router.route("GET", "/hold", [counters](http::Request) -> boost::asio::awaitable<http::Response> {
    struct Ended {
      std::atomic<int>& count;
      ~Ended() { ++count; }
    } ended{counters->ended};
    co_return co_await held_until_released(*counters);
  });
  // Stands for a route that waits on a result others share (a discovery under way), until the
  // test releases it.
  router.route("GET", "/shared", [counters](http::Request request) -> boost::asio::awaitable<http::Response> {
    http::SharedWait waiting(request);
    co_return co_await held_until_released(*counters);
  });
  router.route("POST", "/echo", [](http::Request request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, fmt::format("{} bytes", request.body.size()));
  });
  return router;
}

// The status of a GET of /hello ("000" when curl gave up after 20 s).
std::string get_status(const LiveServer& server, const char* flags) {
  return run_command(fmt::format("curl -sS -m 20 {} -o /dev/null -w '%{{http_code}}' '{}'", flags,
                                 server.url("/hello")))
      .output;
}

std::chrono::steady_clock::duration timed_get(const LiveServer& server, const char* flags, std::string* code = nullptr) {
  auto started = std::chrono::steady_clock::now();
  auto status = get_status(server, flags);
  if (code != nullptr) *code = status;
  return std::chrono::steady_clock::now() - started;
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The body of stream `id`'s answer; none when the connection ends first or says GOAWAY.
std::optional<std::string> answer_of(int fd, std::uint32_t id) {
  std::string body;
  while (auto frame = h2::read_frame(fd)) {
    if (frame->type == h2::type_goaway) return std::nullopt;
    if (frame->stream != id) continue;
    if (frame->type == h2::type_data) body += frame->payload;
    if ((frame->flags & h2::flag_end_stream) != 0) return body;
  }
  return std::nullopt;
}

// HEADERS then RST_STREAM(CANCEL) for one stream after another, as fast as the socket takes
// them: every request starts a handler that nobody will wait for.
TEST(HttpHardening, RapidResetEndsTheConnectionAndCancelsTheHandlers) {
  auto counters = std::make_shared<Counters>();
  LiveServer server(counting_router(counters));
  int fd = testing::connect_loopback(server.port(), 10);
  ASSERT_GE(fd, 0);
  std::string burst = h2::client_preface();
  constexpr std::uint32_t streams = 2000;
  for (std::uint32_t i = 0; i < streams; ++i) {
    burst += h2::request(2 * i + 1, "GET", "/work");
    burst += h2::rst_stream(2 * i + 1, h2::cancel);
  }
  std::thread attacker([&] { ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL); });

  // Ordinary clients are served meanwhile (the handlers that would crowd them out are
  // counted below).
  EXPECT_EQ(get_status(server, "--http2-prior-knowledge"), "200");
  attacker.join();

  std::optional<std::uint32_t> goaway;
  while (auto frame = h2::read_frame(fd)) {
    if (frame->type == h2::type_goaway && frame->payload.size() >= 8) {
      auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame->payload[i])); };
      goaway = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    }
  }
  ::close(fd);
  ASSERT_TRUE(goaway);
  EXPECT_EQ(*goaway, h2::enhance_your_calm);
  // Only the reset budget's worth of handlers ever started, and every one was cancelled
  // with its stream instead of running to its end.
  EXPECT_GT(counters->started.load(), 0);
  EXPECT_LE(counters->started.load(), 400);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counters->finished.load(), 0);
  EXPECT_EQ(get_status(server, "--http1.1"), "200");
}

// A browser that resets a few streams (a page left early) keeps its connection.
TEST(HttpHardening, AFewResetsAreNoAttack) {
  auto counters = std::make_shared<Counters>();
  LiveServer server(counting_router(counters));
  int fd = testing::connect_loopback(server.port(), 5);
  ASSERT_GE(fd, 0);
  std::string bytes = h2::client_preface();
  for (std::uint32_t i = 0; i < 20; ++i) {
    bytes += h2::request(2 * i + 1, "GET", "/work");
    bytes += h2::rst_stream(2 * i + 1, h2::cancel);
  }
  bytes += h2::request(41, "GET", "/hello");
  send_all(fd, bytes);
  EXPECT_EQ(answer_of(fd, 41), R"({"hello":"world"})");
  ::close(fd);
}

// Requests one after another on one prior-knowledge connection are all answered. (curl
// 7.88 fails its own second request on such a connection before sending it, a client bug
// fixed in curl 8.0, so this test speaks the frames itself.)
TEST(HttpHardening, LaterRequestsOnAPriorKnowledgeConnection) {
  LiveServer server(counting_router(std::make_shared<Counters>()));
  int fd = testing::connect_loopback(server.port(), 5);
  ASSERT_GE(fd, 0);
  send_all(fd, h2::client_preface());
  for (std::uint32_t id = 1; id <= 9; id += 2) {
    send_all(fd, h2::request(id, "GET", "/hello"));
    EXPECT_EQ(answer_of(fd, id), R"({"hello":"world"})") << id;
  }
  ::close(fd);
}

std::string chunked_post(std::string_view trailer) {
  return fmt::format(
      "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n{}\r\n",
      trailer);
}

TEST(HttpHardening, TrailersAreBoundLikeHeaders) {
  LiveServer server(counting_router(std::make_shared<Counters>()));
  auto small = raw_http(server.port(), chunked_post("X-Sum: 1\r\n"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  EXPECT_EQ(small->body, "5 bytes");

  // One trailer field of 1 MiB, then many small ones adding up to as much: both refused.
  for (const std::string& trailer :
       {"X-Big: " + std::string(1 << 20, 'a') + "\r\n", [] {
          std::string many;
          while (many.size() < (1 << 20)) many += "X-Many: aaaaaaaaaaaaaaaa\r\n";
          return many;
        }()}) {
    auto refused = raw_http(server.port(), chunked_post(trailer));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431u);
  }
  // A chunk-size line that never ends is bounded the same way.
  auto endless_line = raw_http(server.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                                  std::string(1 << 20, 'x'));
  ASSERT_TRUE(endless_line);
  EXPECT_EQ(endless_line->status, 431u);
  EXPECT_EQ(get_status(server, "--http1.1"), "200");
}

TEST(HttpHardening, Http11RequestsNeedExactlyOneHostAndNoFoldedLines) {
  LiveServer server(counting_router(std::make_shared<Counters>()));
  struct Case {
    const char* what;
    const char* request;
    unsigned status;
  };
  for (const Case& c : {
           Case{"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
           Case{"HTTP/1.1 with two", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
           Case{"HTTP/1.1 with one", "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
           Case{"HTTP/1.1 with an empty one", "GET /hello HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
           Case{"HTTP/1.0 needs none", "GET /hello HTTP/1.0\r\n\r\n", 200},
           // Obsolete line folding: a field continued on a line that starts with a space or tab.
           Case{"a folded field",
                "GET /hello HTTP/1.1\r\nHost: a\r\nX-Corvat-Config:\r\n 1\r\nConnection: close\r\n\r\n", 400},
           Case{"a field folded with a tab",
                "GET /hello HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\t2\r\nConnection: close\r\n\r\n", 400},
           Case{"spaces inside a value",
                "GET /hello HTTP/1.1\r\nHost: a\r\nX-A: 1 \t 2\r\nConnection: close\r\n\r\n", 200},
       }) {
    auto response = raw_http(server.port(), c.request);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what;
  }
}

// Connects and sends `bytes`; returns how long the server took to close the connection.
std::chrono::steady_clock::duration time_until_closed(std::uint16_t port, const std::string& bytes) {
  auto started = std::chrono::steady_clock::now();
  int fd = testing::connect_loopback(port, 20);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) send_all(fd, bytes);
  char buffer[4096];
  while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
  ::close(fd);
  return std::chrono::steady_clock::now() - started;
}

TEST(HttpHardening, ConnectionsWithoutARequestAreClosedAtTheFirstRequestLimit) {
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.first_request_limit = 300ms});
  for (const std::string& sent : {std::string(), std::string("GET /hel"), h2::client_preface()}) {
    auto elapsed = time_until_closed(server.port(), sent);
    EXPECT_GE(elapsed, 250ms) << sent.size();
    EXPECT_LT(elapsed, 3s) << sent.size();
  }
  // After a request the idle limit holds instead.
  int fd = testing::connect_loopback(server.port(), 1);
  ASSERT_GE(fd, 0);
  send_all(fd, h2::client_preface() + h2::request(1, "GET", "/hello"));
  std::this_thread::sleep_for(800ms);
  send_all(fd, h2::request(3, "GET", "/hello"));
  EXPECT_TRUE(answer_of(fd, 3));
  ::close(fd);
}

TEST(HttpHardening, FirstRequestLimitIsTenSecondsByDefault) {
  LiveServer server(counting_router(std::make_shared<Counters>()));
  auto elapsed = time_until_closed(server.port(), h2::client_preface());
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 13s);
}

// One HTTP/1.1 answer on a kept-alive connection, whole (head and body), or none once the
// connection ended before the answer was whole.
std::optional<std::string> read_whole_answer(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    if (const auto head_end = bytes.find("\r\n\r\n"); head_end != std::string::npos) {
      const auto length_at = bytes.find("Content-Length: ");
      if (length_at == std::string::npos || length_at > head_end) return std::nullopt;
      const std::size_t length = std::stoul(bytes.substr(length_at + 16));
      if (bytes.size() >= head_end + 4 + length) return bytes.substr(0, head_end + 4 + length);
    }
    const long n = testing::recv_some(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Its status line alone.
std::optional<std::string> read_answer(int fd) {
  auto answer = read_whole_answer(fd);
  if (!answer) return std::nullopt;
  return answer->substr(0, answer->find("\r\n"));
}

// More silent connections than the cap, from five addresses, each of which had the time a new
// connection needs to ask and asked nothing (an HTTP/2 preface, no request): each new client
// displaces the oldest of them, so the server neither runs out of descriptors nor keeps
// ordinary clients waiting; connections in use are never displaced.
TEST(HttpHardening, SilentConnectionsMakeRoomAtTheCap) {
  base::ManualClock held;  // no silent connection reaches its first-request limit
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.clock = &held, .first_request_limit = 1h, .max_connections = 8});
  int in_use = testing::connect_loopback(server.port(), 5);
  ASSERT_GE(in_use, 0);
  send_all(in_use, h2::client_preface() + h2::request(1, "GET", "/hello"));
  EXPECT_TRUE(answer_of(in_use, 1));
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connect_loopback(server.port(), 5, fmt::format("127.0.0.{}", 2 + i % 5).c_str());
    ASSERT_GE(fd, 0);
    send_all(fd, h2::client_preface());
    // The server's SETTINGS: the connection was let in (room was made for it).
    auto settings = h2::read_frame(fd);
    ASSERT_TRUE(settings && settings->type == h2::type_settings) << i;
    held.jump(Watchdog::new_connection_grace);
    silent.push_back(fd);
  }
  EXPECT_EQ(get_status(server, "--http1.1"), "200");
  // The connection in use still answers.
  send_all(in_use, h2::request(3, "GET", "/hello"));
  EXPECT_TRUE(answer_of(in_use, 3));
  ::close(in_use);
  for (int fd : silent) ::close(fd);
}

// A client's new connection, which has not asked yet, is never given up for another: at the
// cap with every other connection at work, a newcomer waits, and the new connection is answered
// once it asks. (Past its first moments, silent, it goes as any idle one does: above.)
TEST(HttpHardening, ANewConnectionIsNotGivenUpForAnother) {
  auto counters = std::make_shared<Counters>();
  base::ManualClock held;
  LiveServer server(counting_router(counters), nullptr,
                    ListenerOptions{.clock = &held, .first_request_limit = 1h, .max_connections = 4});
  std::vector<int> at_work;
  for (int i = 0; i < 3; ++i) {
    int fd = testing::connect_loopback(server.port(), 5, fmt::format("127.0.0.{}", 2 + i).c_str());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    at_work.push_back(fd);
    for (int wait = 0; counters->started.load() <= i && wait < 400; ++wait) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(counters->started.load(), 3);
  // The fourth connection, the cap's last, asks nothing yet.
  int fresh = testing::connect_loopback(server.port(), 10, "127.0.0.10");
  ASSERT_GE(fresh, 0);
  send_all(fresh, h2::client_preface());
  auto settings = h2::read_frame(fresh);
  ASSERT_TRUE(settings && settings->type == h2::type_settings);
  // A newcomer from another address is not let in in its place.
  int newcomer = testing::connect_loopback(server.port(), 10, "127.0.0.11");
  ASSERT_GE(newcomer, 0);
  send_all(newcomer, h2::client_preface());
  std::this_thread::sleep_for(300ms);
  send_all(fresh, h2::request(1, "GET", "/hello"));
  EXPECT_EQ(answer_of(fresh, 1), R"({"hello":"world"})");
  // Asked and answered, it is idle now, and goes for the newcomer at the listener's next look.
  held.jump(1s);
  std::optional<h2::Frame> let_in;
  while ((let_in = h2::read_frame(newcomer)) && let_in->type != h2::type_settings) {
  }
  EXPECT_TRUE(let_in);
  counters->released = true;
  for (int fd : at_work) ::close(fd);
  ::close(fresh);
  ::close(newcomer);
}

// At the cap, a connection of an address over its share goes before any of an address under
// it, however long the latter has been idle: a client with one kept-alive connection keeps it
// through a newcomer while another address holds the rest.
TEST(HttpHardening, AnAddressOverItsShareGivesUpItsConnectionsFirst) {
  base::ManualClock held;  // no connection reaches its idle limit and leaves by itself
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.clock = &held, .max_connections = 8, .max_connections_per_address = 8});
  const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  int honest = testing::connect_loopback(server.port(), 10, "127.0.0.2");
  ASSERT_GE(honest, 0);
  send_all(honest, request);
  ASSERT_TRUE(read_answer(honest));
  held.advance(1s);  // its connection is the one idle longest
  std::vector<int> others;
  for (int i = 0; i < 7; ++i) {
    int fd = testing::connect_loopback(server.port(), 10, "127.0.0.3");
    ASSERT_GE(fd, 0);
    send_all(fd, request);
    ASSERT_TRUE(read_answer(fd));
    others.push_back(fd);
  }
  held.jump(Watchdog::new_connection_grace);
  EXPECT_EQ(get_status(server, "--http1.1"), "200");  // from 127.0.0.1
  send_all(honest, request);
  EXPECT_EQ(read_answer(honest), "HTTP/1.1 200 OK");
  ::close(honest);
  for (int fd : others) ::close(fd);
}

// With every connection at work (a handler running), a new client waits in the kernel's
// queue until one ends: a request in progress is never cut.
TEST(HttpHardening, ConnectionsAtWorkAreNotDisplaced) {
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr, ListenerOptions{.max_connections = 2});
  std::vector<int> at_work;
  for (std::uint32_t i = 0; i < 2; ++i) {
    int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");  // within its share
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /work HTTP/1.1\r\nHost: t\r\n\r\n");
    at_work.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  std::string code;
  EXPECT_GE(timed_get(server, "--http1.1", &code), 600ms);
  EXPECT_EQ(code, "200");
  for (int fd : at_work) {
    char reply[512];
    EXPECT_GT(::recv(fd, reply, sizeof(reply), 0), 0);
    ::close(fd);
  }
}

// Whether an HTTP/1.1 answer is the one a request given up at the cap gets: 503, when to ask
// again, and the busy text.
bool told_busy(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 503") && answer.contains("Retry-After: 5\r\n") &&
         answer.ends_with(connection_busy_text);
}

// More connections than the cap that each made a request and then sit idle (HTTP/2 with a
// PING now and then, HTTP/1.1 kept alive, a request body that never ends): a new client
// takes the place of the one idle longest and is served at once. A request whose body was
// still arriving when its connection was given up is told so: 503, the busy text and when to
// ask again (it was a closed connection).
TEST(HttpHardening, IdleConnectionsMakeRoomAtTheCap) {
  struct Case {
    const char* what;
    std::string request;
    bool answered;  // the request gets an answer (the body that never ends gets none)
    std::string afterwards;
  };
  const std::string ping = h2::frame(0x6, 0, 0, std::string(8, '\0'));
  for (const Case& c : {
           Case{"HTTP/2, then PINGs", h2::client_preface() + h2::request(1, "GET", "/hello"), true, ping},
           Case{"HTTP/1.1 kept alive", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
           Case{"HTTP/1.1 body trickling", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", false,
                "d"},
       }) {
    SCOPED_TRACE(c.what);
    base::ManualClock held;  // no idle connection reaches a time limit and leaves by itself
    LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                      ListenerOptions{.clock = &held, .max_connections = 16});
    std::vector<int> holders;
    for (int i = 0; i < 20; ++i) {
      // Five addresses, four each: within every address's share, so only idleness counts.
      auto from = fmt::format("127.0.0.{}", 2 + i % 5);
      int fd = testing::connect_loopback(server.port(), 2, from.c_str());
      ASSERT_GE(fd, 0);
      send_all(fd, c.request);
      // Up to the cap each request completes before the next connection comes.
      if (c.answered && i < 16) {
        char reply[512];
        EXPECT_GT(::recv(fd, reply, sizeof(reply), 0), 0);
      }
      if (!c.afterwards.empty()) ::send(fd, c.afterwards.data(), c.afterwards.size(), MSG_NOSIGNAL);
      holders.push_back(fd);
    }
    for (int fd : holders) ::send(fd, c.afterwards.data(), c.afterwards.size(), MSG_NOSIGNAL);
    // A connection whose request has not reached its handler (its body still trickling in) is
    // new for its first moments, and given up for no other; past them it is idle like any other.
    for (int wait = 0; server.listener().connection_count() < 16 && wait < 1000; ++wait)
      std::this_thread::sleep_for(5ms);
    held.jump(Watchdog::new_connection_grace);
    EXPECT_EQ(get_status(server, "--http1.1"), "200");
    if (!c.answered) {
      // Five given up: one for each of the four past the cap, one for the client.
      std::vector<pollfd> ends;
      for (int fd : holders) ends.push_back({fd, POLLIN, 0});
      for (int wait = 0; wait < 500; ++wait) {
        for (auto& end : ends) end.revents = 0;
        if (::poll(ends.data(), ends.size(), 10) >= 5) break;
      }
      int told = 0;
      for (const auto& end : ends) {
        if (end.revents == 0) continue;
        const auto answer = testing::read_until_closed(end.fd);
        EXPECT_TRUE(told_busy(answer)) << answer;
        ++told;
      }
      EXPECT_EQ(told, 5);
    }
    for (int fd : holders) ::close(fd);
  }
}

// The body of stream `id`'s answer, read past a GOAWAY that leaves the stream to be answered;
// none when the connection ends first.
std::optional<std::string> answer_through_goaway(int fd, std::uint32_t id) {
  std::string body;
  while (auto frame = h2::read_frame(fd)) {
    if (frame->stream != id) continue;
    if (frame->type == h2::type_data) body += frame->payload;
    if ((frame->flags & h2::flag_end_stream) != 0) return body;
  }
  return std::nullopt;
}

// Every connection at the cap has a request that only waits on a shared result (hundreds of
// listings waiting on one discovery): such a connection does no work, and a new client that asks
// takes the place of the one waiting longest and is answered while the others still wait. The
// request given up is told so: 503, the busy text and when to ask again (it was a closed
// connection, which a page cannot explain); the others are answered when their result comes.
TEST(HttpHardening, ConnectionsThatOnlyWaitOnASharedResultMakeRoomAtTheCap) {
  struct Case {
    const char* what;
    std::string request;
    bool http2;
  };
  for (const Case& c : {Case{"HTTP/1.1", "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n", false},
                        Case{"HTTP/2", h2::client_preface() + h2::request(1, "GET", "/shared"), true}}) {
    SCOPED_TRACE(c.what);
    auto counters = std::make_shared<Counters>();
    base::ManualClock held;  // no connection reaches a time limit and leaves by itself
    LiveServer server(counting_router(counters), nullptr, ListenerOptions{.clock = &held, .max_connections = 16});
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
      // Four addresses, four each: within every address's share.
      auto from = fmt::format("127.0.0.{}", 2 + i % 4);
      int fd = testing::connect_loopback(server.port(), 10, from.c_str());
      ASSERT_GE(fd, 0);
      send_all(fd, c.request);
      waiting.push_back(fd);
      for (int wait = 0; counters->started.load() <= i && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(counters->started.load(), 16);
    EXPECT_EQ(get_status(server, "--http1.1"), "200");
    EXPECT_EQ(counters->finished.load(), 0);
    counters->released = true;
    int given_up = 0;
    int answered = 0;
    for (int fd : waiting) {
      if (c.http2) {
        const auto body = answer_through_goaway(fd, 1);
        if (body == connection_busy_text) ++given_up;
        if (body == "{}") ++answered;
      } else {
        const auto answer = read_whole_answer(fd).value_or("");
        if (told_busy(answer)) ++given_up;
        if (answer.starts_with("HTTP/1.1 200 OK")) ++answered;
      }
      ::close(fd);
    }
    EXPECT_EQ(given_up, 1);
    EXPECT_EQ(answered, 15);
  }
}

// Waits until the server has read all that `fd` sent: the server's end of the connection
// holds no unread bytes, as the kernel's table of TCP sockets says.
void wait_until_read_by_server(int fd) {
  sockaddr_in client{};
  sockaddr_in server{};
  socklen_t length = sizeof(client);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &length), 0);
  length = sizeof(server);
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length), 0);
  // The table writes an address as its four bytes read as a host-order word, then the port.
  const auto text = [](const sockaddr_in& end) {
    return fmt::format("{:08X}:{:04X}", end.sin_addr.s_addr, ntohs(end.sin_port));
  };
  const std::string server_end = text(server) + " " + text(client) + " ";
  for (int i = 0; i < 4000; ++i) {
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      const auto at = line.find(server_end);
      if (at == std::string::npos) continue;
      std::istringstream fields(line.substr(at + server_end.size()));
      std::string state;
      std::string queues;  // "send:receive", in hex
      fields >> state >> queues;
      if (queues.ends_with(":00000000")) return;
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the server did not read what was sent";
}

// The status of an HTTPS GET of /hello by curl from 127.0.0.3 ("000" when it gave up after 20 s).
std::string https_status(const LiveServer& server, const char* flags) {
  return run_command(fmt::format("curl -sS -k -m 20 --interface 127.0.0.3 {} -o /dev/null -w '%{{http_code}}' '{}'",
                                 flags, server.url("/hello")))
      .output;
}

// One client's connection, plain or TLS.
class Client {
 public:
  Client(std::uint16_t port, bool tls, const std::string& from) : fd_(testing::connect_loopback(port, 10, from.c_str())) {
    if (tls) tls_.emplace(fd_);
  }
  ~Client() {
    if (!tls_ && fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0 && (!tls_ || tls_->connected()); }
  bool send(std::string_view bytes) { return tls_ ? tls_->send_all(bytes) : testing::send_all(fd_, bytes); }
  std::string read_until_closed() { return tls_ ? tls_->read_until_closed() : testing::read_until_closed(fd_); }

 private:
  int fd_;
  std::optional<testing::TlsClient> tls_;  // owns fd_ when there
};

// Connections at the cap whose request has partly come, past their first moments: an HTTP/1.1
// header not yet whole (plain or TLS), an HTTP/2 request whose body is still to come. A newcomer
// takes the place of one, and its request is told so: 503, the busy text and when to ask again,
// never a closed connection a page cannot explain; the others are served once the rest of their
// request comes. (A connection given up with its HTTP/1.1 header partly read was closed without
// a word.)
TEST(HttpHardening, ARequestPartlyReadIsToldWhenItsConnectionIsGivenUp) {
  struct Case {
    const char* what;
    bool tls;
    std::string first;  // sent, then the newcomer comes
    std::string rest;   // sent once the newcomer is answered
    std::function<std::string(Client&)> answer;
    std::function<bool(const std::string&)> told;
    std::function<bool(const std::string&)> served;
  };
  const auto http1_answer = [](Client& client) { return client.read_until_closed(); };
  const auto http1_served = [](const std::string& answer) { return answer.starts_with("HTTP/1.1 200 OK"); };
  const Case cases[] = {
      {"HTTP/1.1, its header partly read", false, "GET /hello HTTP/1.1\r\nHost: t\r\n",
       "Connection: close\r\n\r\n", http1_answer, told_busy, http1_served},
      {"HTTPS, its header partly read", true, "GET /hello HTTP/1.1\r\nHost: t\r\n", "Connection: close\r\n\r\n",
       http1_answer, told_busy, http1_served},
      {"HTTPS, its body partly read", true,
       "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 6\r\n\r\nabc", "def", http1_answer,
       told_busy, [](const std::string& answer) { return answer.starts_with("HTTP/1.1 200 OK") && answer.ends_with("6 bytes"); }},
      {"HTTP/2, its body to come", false, h2::client_preface() + h2::request(1, "POST", "/echo", false),
       h2::frame(h2::type_data, h2::flag_end_stream, 1, "abc"),
       [](Client& client) { return answer_through_goaway(client.fd(), 1).value_or(""); },
       [](const std::string& answer) { return answer == connection_busy_text; },
       [](const std::string& answer) { return answer == "3 bytes"; }},
  };
  testing::TlsFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock held;  // no connection reaches a time limit and leaves by itself
    constexpr int cap = 4;
    LiveServer server(counting_router(std::make_shared<Counters>()), c.tls ? files.context() : nullptr,
                      ListenerOptions{.clock = &held, .first_request_limit = 1h, .max_connections = cap});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < cap; ++i) {
      clients.push_back(std::make_unique<Client>(server.port(), c.tls, fmt::format("127.0.0.{}", 10 + i)));
      ASSERT_TRUE(clients.back()->connected()) << i;
      ASSERT_TRUE(clients.back()->send(c.first)) << i;
      wait_until_read_by_server(clients.back()->fd());
    }
    held.jump(Watchdog::new_connection_grace);
    EXPECT_EQ(c.tls ? https_status(server, "--http1.1") : get_status(server, "--http1.1"), "200");
    int told = 0;
    int served = 0;
    for (auto& client : clients) {
      client->send(c.rest);  // the one given up may take it or not: it has its answer
      const auto answer = c.answer(*client);
      if (c.told(answer)) {
        ++told;
      } else if (c.served(answer)) {
        ++served;
      } else {
        ADD_FAILURE() << "neither told nor served: " << answer;
      }
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(served, cap - 1);
  }
}

// Connections of one address, each with a request at work, hold no more than the address's
// share of the cap: its further connections are refused, and others are served at once.
TEST(HttpHardening, OneAddressHoldsItsShareOfTheCap) {
  auto counters = std::make_shared<Counters>();
  LiveServer server(counting_router(counters), nullptr, ListenerOptions{.max_connections = 8});
  std::vector<int> busy;
  for (int i = 0; i < 8; ++i) {
    int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    busy.push_back(fd);
    // Each at work before the next comes (one still reading its header is idle, and would
    // make room).
    for (int wait = 0; i < 4 && counters->started.load() <= i && wait < 200; ++wait) std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counters->started.load(), 4);  // a quarter of the cap, at least 4
  // Served while the address's handlers are still at work.
  EXPECT_EQ(get_status(server, "--http1.1"), "200");
  EXPECT_EQ(counters->finished.load(), 0);
  counters->released = true;
  for (int fd : busy) ::close(fd);
}

// The cap held by kept-alive connections from eight addresses asking for a listing over and
// over, each connection opened again as soon as it is closed; an honest client from another
// address opens a connection and asks once the flood has opened connections of its own since (a
// browser's request comes a handshake or a round trip after its connect). It is answered every
// time: its connection, new and under its address's share, is never the one given up for the
// flood's. (It was: the newest connection, the only one that had not asked yet, went first, and
// the client's next request met a closed connection.)
TEST(HttpHardening, AnHonestClientIsAnsweredThroughAFloodAtTheCap) {
  CORVAT_RUN_IN_NETNS("HttpHardening.AnHonestClientIsAnsweredThroughAFloodAtTheCap");
  constexpr int flood_addresses = 8;
  constexpr int connections_per_address = 4;
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.max_connections = flood_addresses * connections_per_address});
  const std::string listing = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> reopened_and_answered{0};  // flood connections opened again, and served
  std::atomic<int> flood_answers{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < flood_addresses; ++a) {
    flood.emplace_back([&, from = fmt::format("127.0.0.{}", 10 + a)] {
      std::vector<int> fds(connections_per_address, -1);
      std::vector<char> reopened(connections_per_address, 0);
      while (!stop.load()) {
        for (int i = 0; i < connections_per_address; ++i) {
          if (fds[i] < 0) fds[i] = testing::connect_loopback(server.port(), 5, from.c_str());
          if (fds[i] < 0) continue;
          if (testing::send_all(fds[i], listing) && read_answer(fds[i])) {
            if (std::exchange(reopened[i], 0) != 0) ++reopened_and_answered;
            ++flood_answers;
            continue;
          }
          ::close(fds[i]);
          fds[i] = -1;
          reopened[i] = 1;
        }
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (int wait = 0; flood_answers.load() < 4 * flood_addresses * connections_per_address && wait < 2000; ++wait)
    std::this_thread::sleep_for(5ms);
  int answered = 0;
  constexpr int tries = 20;
  for (int i = 0; i < tries; ++i) {
    int fd = testing::connect_loopback(server.port(), 10, "127.0.0.100");
    ASSERT_GE(fd, 0);
    // Its connection took the place of one of the flood's, which was opened again and served
    // (waited for well within the moments a connection that has sent nothing is given).
    const int before = reopened_and_answered.load();
    const auto waited_until = std::chrono::steady_clock::now() + Watchdog::first_bytes_grace / 2;
    while (reopened_and_answered.load() == before && std::chrono::steady_clock::now() < waited_until)
      std::this_thread::sleep_for(5ms);
    if (testing::send_all(fd, "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n") &&
        testing::read_until_closed(fd).starts_with("HTTP/1.1 200 OK")) {
      ++answered;
    }
    ::close(fd);
  }
  stop = true;
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(answered, tries);
}

// Connections that connect and never send a byte, from many addresses: 256 IPv4 addresses,
// two each, or a thousand addresses of one IPv6 /64 (any home line), far more than the cap,
// while a listing waits on a shared result. They fill the cap and wait in the kernel's queue
// in front of an honest client, all well past the moments a client takes to send its first
// bytes. The honest client is answered while the flood's connections are still there, each
// time it asks, and the listing already being served is never given up for them: it is
// answered once its result comes. (Each connection was "new", and never given up, for two
// seconds from its accept, so the one taken from the queue after waiting there was new again,
// the accept loop held the next socket until a tracked one had aged, and the listing, the one
// connection not new, went in their place. Here the clock stands still after the flood's
// connections have all had those two seconds: the honest client was never reached.)
TEST(HttpHardening, ConnectionsThatSendNothingDoNotHoldTheDoor) {
  CORVAT_RUN_IN_NETNS("HttpHardening.ConnectionsThatSendNothingDoNotHoldTheDoor");
  ASSERT_EQ(run_command("ip -6 route add local 2001:db8:77::/64 dev lo").status, 0);
  struct Case {
    const char* what;
    int connections;
    std::function<int(std::uint16_t port, int i)> connect;
  };
  const Case cases[] = {
      {"256 IPv4 addresses", 512,
       [](std::uint16_t port, int i) {
         return testing::connect_loopback(port, 10, fmt::format("127.0.{}.{}", 10 + i % 2, i / 2 % 256).c_str());
       }},
      {"one IPv6 /64", 1000,
       [](std::uint16_t port, int i) {
         return testing::connect_loopback6_from(port, 10, fmt::format("2001:db8:77::{:x}", 0x100 + i).c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto counters = std::make_shared<Counters>();
    base::ManualClock held;  // no connection reaches a time limit and leaves by itself
    LiveServer server(counting_router(counters), nullptr,
                      ListenerOptions{.clock = &held, .first_request_limit = 1h, .max_connections = 64}, "::");
    int listing = testing::connect_loopback(server.port(), 10, "127.0.0.2");
    ASSERT_GE(listing, 0);
    send_all(listing, "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int wait = 0; counters->started.load() == 0 && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(counters->started.load(), 1);
    std::vector<int> flood;
    for (int i = 0; i < c.connections; ++i) {
      const int fd = c.connect(server.port(), i);
      ASSERT_GE(fd, 0) << i;
      flood.push_back(fd);
    }
    // Every flood connection has sent nothing for longer than any client takes to, and by the
    // old rule every one the server has taken is past its new moments.
    std::this_thread::sleep_for(Watchdog::first_bytes_grace + 200ms);
    held.jump(Watchdog::new_connection_grace);
    for (int i = 0; i < 3; ++i) {
      int honest = testing::connect_loopback(server.port(), 10, "127.0.0.3");
      ASSERT_GE(honest, 0);
      send_all(honest, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(read_answer(honest), "HTTP/1.1 200 OK") << i;
      ::close(honest);
    }
    // The flood's connections are still open on the server's side, the most it may hold of them.
    EXPECT_GE(server.listener().connection_count(), c.connections < 1000 ? 60u : 16u);
    counters->released = true;
    EXPECT_EQ(read_answer(listing), "HTTP/1.1 200 OK");
    ::close(listing);
    for (int fd : flood) ::close(fd);
  }
}

// The same on the real clock, the flood opening each connection again as soon as the server
// closes it, as a flood does: each time it asks, the honest client is answered (never a closed
// connection, and long before its ten-second wait runs out: it was the flood's queue in front of
// it, taken at the cap's pace of two seconds a connection), and the listing already being served
// is answered when its result comes.
TEST(HttpHardening, AnHonestClientIsAnsweredThroughAFloodThatSendsNothing) {
  CORVAT_RUN_IN_NETNS("HttpHardening.AnHonestClientIsAnsweredThroughAFloodThatSendsNothing");
  constexpr int flood_connections = 1024;  // four from each of 256 addresses
  auto counters = std::make_shared<Counters>();
  LiveServer server(counting_router(counters), nullptr, ListenerOptions{.max_connections = 64});
  int listing = testing::connect_loopback(server.port(), 10, "127.0.0.2");
  ASSERT_GE(listing, 0);
  send_all(listing, "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int wait = 0; counters->started.load() == 0 && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(counters->started.load(), 1);

  testing::SilentFlood flood(flood_connections, [&](int i) {
    return testing::connect_loopback(server.port(), 1, fmt::format("127.0.{}.{}", 10 + i % 4, i / 4 % 256).c_str());
  });
  // The cap is full of the flood, the queue behind it too, and the flood opens again what is closed.
  for (int wait = 0; (server.listener().connection_count() < 64 || flood.reopened() < 64) && wait < 3000; ++wait)
    std::this_thread::sleep_for(10ms);
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    int honest = testing::connect_loopback(server.port(), 10, "127.0.0.3");
    ASSERT_GE(honest, 0);
    send_all(honest, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    if (read_answer(honest) == "HTTP/1.1 200 OK") ++answered;
    ::close(honest);
  }
  counters->released = true;
  EXPECT_EQ(read_answer(listing), "HTTP/1.1 200 OK");
  ::close(listing);
  EXPECT_EQ(answered, 5);
  EXPECT_GT(flood.reopened(), 0);
}

// Whether a connection from `source` to the server is open (waiting in its queue, or taken).
bool connected_from(const char* source, const LiveServer& server) {
  return !run_command(fmt::format("ss -Htn state established src {} dport = :{}", source, server.port()))
              .output.empty();
}

// Connections that send a TLS hello and then nothing more, from many addresses, twice the cap:
// the cap is full of them, the rest wait in the kernel's queue with their hellos, and an honest
// HTTPS client (HTTP/2 or HTTP/1.1) waits behind them. A client answers the server's first
// flight within a round trip, so a handshake left unanswered for the moments a client has to
// send its first bytes goes at the cap as a connection that has sent nothing does, however long
// its hello waited for the accept: the clock moves by those moments once and the waiting half of
// the flood takes the place of the first, once more and the honest client takes the place of
// one of those, and is answered. (A connection whose hello was waiting at its accept was new for
// two seconds from it, so the honest client was never let in here.)
TEST(HttpHardening, TlsHandshakesLeftUnansweredDoNotHoldTheDoor) {
  CORVAT_RUN_IN_NETNS("HttpHardening.TlsHandshakesLeftUnansweredDoNotHoldTheDoor");
  constexpr int cap = 16;
  const std::string hello = testing::tls_client_hello();
  ASSERT_FALSE(hello.empty());
  testing::TlsFiles files;
  for (const char* flags : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(flags);
    base::ManualClock held;  // no connection reaches a time limit and leaves by itself
    LiveServer server(counting_router(std::make_shared<Counters>()), files.context(),
                      ListenerOptions{.clock = &held, .first_request_limit = 1h, .max_connections = cap});
    std::atomic<int> opened{0};
    testing::SilentFlood flood(
        2 * cap,
        [&](int i) {
          ++opened;
          return testing::connect_loopback(server.port(), 1, fmt::format("127.0.1.{}", 10 + i).c_str());
        },
        hello);
    for (int wait = 0; (opened.load() < 2 * cap || server.listener().connection_count() < cap) && wait < 1000; ++wait)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.listener().connection_count(), static_cast<std::size_t>(cap));
    std::string status;
    std::thread honest([&] { status = https_status(server, flags); });
    for (int wait = 0; !connected_from("127.0.0.3", server) && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
    // The server has answered the hellos it has taken (were it slower, fewer would be given up).
    std::this_thread::sleep_for(300ms);
    held.jump(Watchdog::first_bytes_grace);
    for (int wait = 0; flood.reopened() < cap && wait < 300; ++wait) std::this_thread::sleep_for(10ms);
    held.jump(Watchdog::first_bytes_grace);
    honest.join();
    EXPECT_EQ(status, "200");
  }
}

// The same on the real clock, the flood opening again each connection the server closes, as a
// flood does: each time it asks, over HTTP/2 and HTTP/1.1, the honest HTTPS client is answered,
// and its own handshake, answered at once, is never taken for one left unanswered.
TEST(HttpHardening, AnHonestHttpsClientIsAnsweredThroughAFloodOfTlsHellos) {
  CORVAT_RUN_IN_NETNS("HttpHardening.AnHonestHttpsClientIsAnsweredThroughAFloodOfTlsHellos");
  constexpr int cap = 16;
  constexpr int flood_connections = 4 * cap;  // one from each address
  const std::string hello = testing::tls_client_hello();
  ASSERT_FALSE(hello.empty());
  testing::TlsFiles files;
  LiveServer server(counting_router(std::make_shared<Counters>()), files.context(),
                    ListenerOptions{.max_connections = cap});
  testing::SilentFlood flood(
      flood_connections,
      [&](int i) { return testing::connect_loopback(server.port(), 1, fmt::format("127.0.1.{}", 10 + i).c_str()); },
      hello);
  // The cap is full of the flood, the queue behind it too, and the flood opens again what is closed.
  for (int wait = 0; (server.listener().connection_count() < cap || flood.reopened() < cap) && wait < 3000; ++wait)
    std::this_thread::sleep_for(10ms);
  int answered = 0;
  for (const char* flags : {"--http2", "--http1.1", "--http2", "--http1.1"}) {
    if (https_status(server, flags) == "200") ++answered;
  }
  EXPECT_EQ(answered, 4);
  EXPECT_GE(flood.reopened(), cap);
}

// Many HTTP/2 request bodies held unfinished (each within flow control): together they stay
// within the listener's bound, the streams past it are refused, everyone else is served,
// and the bytes are let go when the connections end.
TEST(HttpHardening, HeldRequestBodiesStayWithinTheBound) {
  constexpr std::size_t bound = 256 * 1024;
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.max_held_body_bytes = bound});
  std::vector<int> holders;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::connect_loopback(server.port(), 2, fmt::format("127.0.0.{}", 2 + i % 5).c_str());
    ASSERT_GE(fd, 0);
    std::string bytes = h2::client_preface() + h2::request(1, "POST", "/echo", false);
    for (int piece = 0; piece < 4; ++piece) bytes += h2::frame(h2::type_data, 0, 1, std::string(15000, 'b'));
    send_all(fd, bytes);
    holders.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(server.listener().held_body_bytes(), bound / 2);
  EXPECT_LE(server.listener().held_body_bytes(), bound);
  EXPECT_EQ(get_status(server, "--http1.1"), "200");
  for (int fd : holders) ::close(fd);
  for (int i = 0; i < 200 && server.listener().held_body_bytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.listener().held_body_bytes(), 0u);
}

// Whole bodies whose handler is still at work (waiting on a lock or on blocking work) are
// as much in flight as bodies still arriving: over either transport they count against the
// listener's one bound until the handler answers, requests past it are refused at once,
// and the bound is whole again once the handlers are done.
TEST(HttpHardening, BodiesWithTheirHandlerCountAgainstTheBound) {
  constexpr std::size_t body_bytes = 60000;  // within HTTP/2's first flow-control window
  constexpr std::size_t fit = 4;
  constexpr std::size_t bound = fit * body_bytes + body_bytes / 2;
  const std::string too_many = "too many request bodies held at once; try again";
  struct Transport {
    const char* name;
    std::string (*request)(std::size_t body_bytes);
    // What a refused client sends: an HTTP/1.1 request is refused on its header alone (and
    // a body the server never read would turn its close into a reset that loses the answer).
    std::string (*refused_request)(std::size_t body_bytes);
    std::optional<std::string> (*answer)(int fd);  // the answer's body
  };
  const Transport transports[] = {
      {"HTTP/1.1",
       [](std::size_t n) {
         return fmt::format("POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                            n, std::string(n, 'b'));
       },
       [](std::size_t n) {
         return fmt::format("POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", n);
       },
       [](int fd) -> std::optional<std::string> {
         const std::string text = testing::read_until_closed(fd);
         const auto head_end = text.find("\r\n\r\n");
         if (!text.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
         return text.substr(head_end + 4);
       }},
      {"HTTP/2",
       [](std::size_t n) {
         std::string bytes = h2::client_preface() + h2::request(1, "POST", "/hold", false);
         for (std::size_t sent = 0; sent < n; sent += 15000) {
           bytes += h2::frame(h2::type_data, sent + 15000 >= n ? h2::flag_end_stream : 0, 1,
                              std::string(std::min<std::size_t>(15000, n - sent), 'b'));
         }
         return bytes;
       },
       nullptr,
       [](int fd) -> std::optional<std::string> {
         return answer_of(fd, 1);
       }},
  };
  for (const auto& transport : transports) {
    SCOPED_TRACE(transport.name);
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    http::Router router;
    router.route("POST", "/hold", [started, release](http::Request request) -> boost::asio::awaitable<http::Response> {
      ++*started;
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor);
      while (!release->load()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return http::Response::text(200, fmt::format("{} bytes", request.body.size()));
    });
    LiveServer server(std::move(router), nullptr,
                      ListenerOptions{.max_held_body_bytes = bound, .max_held_body_bytes_per_address = bound});
    std::vector<int> held;
    for (std::size_t i = 0; i < fit; ++i) {
      int fd = testing::connect_loopback(server.port(), 20);
      ASSERT_GE(fd, 0);
      send_all(fd, transport.request(body_bytes));
      held.push_back(fd);
      for (int wait = 0; wait < 2000 && started->load() <= i; ++wait) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(started->load(), i + 1);
    }
    EXPECT_EQ(server.listener().held_body_bytes(), fit * body_bytes);
    // The next body does not fit beside them: refused at once, its handler never started.
    for (int refused = 0; refused < 2; ++refused) {
      int fd = testing::connect_loopback(server.port(), 20);
      ASSERT_GE(fd, 0);
      send_all(fd, (transport.refused_request ? transport.refused_request : transport.request)(body_bytes));
      EXPECT_EQ(transport.answer(fd), too_many);
      ::close(fd);
    }
    EXPECT_EQ(started->load(), fit);
    EXPECT_LE(server.listener().held_body_bytes(), bound);
    release->store(true);
    for (int fd : held) {
      EXPECT_EQ(transport.answer(fd), fmt::format("{} bytes", body_bytes));
      ::close(fd);
    }
    for (int i = 0; i < 400 && server.listener().held_body_bytes() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.listener().held_body_bytes(), 0u);
  }
}

// An HTTP/2 request of `path` whose body is `body_bytes` long, in frames of at most 16000
// bytes, END_STREAM on the last one only when `finished`.
std::string h2_post(std::uint32_t stream, std::string_view path, std::size_t body_bytes, bool finished) {
  std::string bytes = h2::request(stream, "POST", path, false);
  for (std::size_t sent = 0; sent < body_bytes; sent += 16000) {
    const std::size_t n = std::min<std::size_t>(16000, body_bytes - sent);
    bytes += h2::frame(h2::type_data, finished && sent + n == body_bytes ? h2::flag_end_stream : 0, stream,
                       std::string(n, 'b'));
  }
  return bytes;
}

// One address holding request bodies unfinished (declared and never sent, or half sent,
// over either transport) holds at most its share of the listener's bound (and of the
// reserve for small bodies, one small body here): an honest POST from another address is
// answered, over either transport, while they hold on.
TEST(HttpHardening, UnfinishedBodiesOfOneAddressLeaveOthersTheirPosts) {
  constexpr std::size_t bound = 1024 * 1024;
  constexpr std::size_t share = bound / 4 + 64 * 1024;
  struct Case {
    const char* what;
    std::string (*hostile)();  // what each of 16 connections from 127.0.0.2 sends
  };
  for (const Case& c : {
           Case{"HTTP/1.1, declared and never sent",
                [] { return std::string("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n"); }},
           Case{"HTTP/1.1, half sent",
                [] {
                  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'b');
                }},
           Case{"HTTP/2, within the first window",
                [] { return h2::client_preface() + h2_post(1, "/echo", 60000, false); }},
       }) {
    SCOPED_TRACE(c.what);
    base::ManualClock held;  // no body limit passes while they hold on
    LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                      ListenerOptions{.clock = &held, .max_held_body_bytes = bound});
    std::vector<int> holders;
    for (int i = 0; i < 16; ++i) {
      int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");
      ASSERT_GE(fd, 0);
      testing::send_all(fd, c.hostile());  // a refused one may be cut off
      holders.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(server.listener().held_body_bytes(), share);
    for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
      auto honest = run_command(fmt::format(
          "head -c 200000 /dev/zero | curl -sS -m 20 {} -w ' %{{http_code}}' --data-binary @- '{}'", flags,
          server.url("/echo")));
      EXPECT_EQ(honest.output, "200000 bytes 200") << flags;
    }
    for (int fd : holders) ::close(fd);
  }
}

// An HTTP/2 upload that makes no progress for the body limit is answered 408 and its bytes
// let go, however many PINGs keep the connection busy; one that trickles on is kept.
TEST(HttpHardening, OnlyProgressKeepsAnHttp2Upload) {
  base::ManualClock clock;
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr, ListenerOptions{.clock = &clock});
  int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");
  ASSERT_GE(fd, 0);
  send_all(fd, h2::client_preface() + h2::request(1, "GET", "/hello"));
  ASSERT_TRUE(answer_of(fd, 1));
  send_all(fd, h2_post(3, "/echo", 30000, false) + h2_post(5, "/echo", 1000, false));
  for (int i = 0; i < 200 && server.listener().held_body_bytes() < 31000; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.listener().held_body_bytes(), 31000u);
  const std::string ping = h2::frame(0x6, 0, 0, std::string(8, '\0'));
  for (std::size_t i = 1; i <= 5; ++i) {  // 25 s: PINGs all along, and a byte a time on stream 5
    clock.advance(5s);
    send_all(fd, ping + h2::frame(h2::type_data, 0, 5, "b"));
    // (Taken in before time moves on; stream 3's bytes are let go at 20 s.)
    auto held = [&] { return server.listener().held_body_bytes(); };
    for (int wait = 0; wait < 400 && held() != 31000 + i && held() != 1000 + i; ++wait) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answer_of(fd, 3), "request body timed out");
  for (int i = 0; i < 200 && server.listener().held_body_bytes() > 1005; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.listener().held_body_bytes(), 1005u);
  // Stream 5 came whole in the end.
  send_all(fd, h2::frame(h2::type_data, h2::flag_end_stream, 5, "b"));
  EXPECT_EQ(answer_of(fd, 5), "1006 bytes");
  ::close(fd);
}

// An HTTP/2 client that keeps to the server's flow-control windows while it sends request
// bodies (a server ends a connection that sends past them), and collects the answers.
class FlowControlledClient {
 public:
  explicit FlowControlledClient(int fd) : fd_(fd) { send_all(fd, h2::client_preface()); }

  // Sends a POST of `path` with a body of `body_bytes`, never ended.
  void post_unfinished(std::uint32_t stream, std::string_view path, std::size_t body_bytes) {
    send_all(fd_, h2::request(stream, "POST", path, false));
    stream_windows_[stream] = initial_window;
    for (std::size_t sent = 0; sent < body_bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
          {16000, connection_window_, stream_windows_[stream], static_cast<std::int64_t>(body_bytes - sent)}));
      if (n == 0) {
        if (!take_next_frame()) return;
        continue;
      }
      send_all(fd_, h2::frame(h2::type_data, 0, stream, std::string(n, 'b')));
      connection_window_ -= static_cast<std::int64_t>(n);
      stream_windows_[stream] -= static_cast<std::int64_t>(n);
      sent += n;
    }
  }
  // The body of stream `id`'s answer; none when the connection ends first.
  std::optional<std::string> answer(std::uint32_t stream) {
    while (!ended_.contains(stream)) {
      if (!take_next_frame()) return std::nullopt;
    }
    return answers_[stream];
  }

 private:
  static constexpr std::int64_t initial_window = 65535;
  bool take_next_frame() {
    auto frame = h2::read_frame(fd_);
    if (!frame || frame->type == h2::type_goaway) return false;
    if (frame->type == h2::type_window_update && frame->payload.size() == 4) {
      std::int64_t increment = 0;
      for (char byte : frame->payload) increment = increment << 8 | static_cast<unsigned char>(byte);
      (frame->stream == 0 ? connection_window_ : stream_windows_[frame->stream]) += increment & 0x7fffffff;
    } else if (frame->type == h2::type_data) {
      answers_[frame->stream] += frame->payload;
    }
    if ((frame->type == h2::type_data || frame->type == h2::type_headers) && (frame->flags & h2::flag_end_stream) != 0)
      ended_.insert(frame->stream);
    return true;
  }

  int fd_;
  std::int64_t connection_window_ = initial_window;
  std::map<std::uint32_t, std::int64_t> stream_windows_;
  std::map<std::uint32_t, std::string> answers_;
  std::set<std::uint32_t> ended_;
};

// HTTP/2 streams refused for their size (413) and left open give the memory of their body
// back, not only its bytes in the budget: stream after stream, the heap stays flat.
TEST(HttpHardening, RefusedStreamsGiveTheirMemoryBack) {
  LiveServer server(counting_router(std::make_shared<Counters>()));
  int fd = testing::connect_loopback(server.port(), 20);
  ASSERT_GE(fd, 0);
  constexpr std::uint32_t streams = 4;
  const auto before = testing::heap_in_use();
  FlowControlledClient client(fd);
  // A request first: from then on the connection's idle limit holds, not its first-request limit.
  send_all(fd, h2::request(1, "GET", "/hello"));
  EXPECT_TRUE(client.answer(1));
  for (std::uint32_t i = 1; i <= streams; ++i) {
    // Past the 2 MiB body limit: answered 413, and the client never ends the stream.
    client.post_unfinished(2 * i + 1, "/echo", 2 * 1024 * 1024 + 16000);
    EXPECT_EQ(client.answer(2 * i + 1), "request body too large") << i;
  }
  EXPECT_EQ(server.listener().held_body_bytes(), 0u);
  // 4 bodies of 2 MiB kept would be 8 MiB or more.
  EXPECT_LT(testing::heap_in_use() - std::min(before, testing::heap_in_use()), 4u * 1024 * 1024);
  ::close(fd);
}

// Answers a client asks for and never reads (a zero flow-control window) hold no more than
// the address's share of the listener's bound for answers: the rest are refused, and
// another address is still answered.
TEST(HttpHardening, AnswersNotReadStayWithinTheBound) {
  http::Router router;
  router.route("GET", "/big", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, std::string(1024 * 1024, 'a'));
  });
  LiveServer server(std::move(router));
  const auto before = testing::heap_in_use();
  // SETTINGS_INITIAL_WINDOW_SIZE 0: not one byte of an answer may be sent.
  const std::string zero_window = h2::frame(h2::type_settings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  std::vector<int> readers;
  for (int c = 0; c < 2; ++c) {
    int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");
    ASSERT_GE(fd, 0);
    std::string bytes = h2::client_preface() + zero_window;
    for (std::uint32_t i = 0; i < 50; ++i) bytes += h2::request(2 * i + 1, "GET", "/big");
    send_all(fd, bytes);
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(server.listener().held_answer_bytes(), 8u * 1024 * 1024);
  // 100 answers of 1 MiB held would be 100 MiB.
  EXPECT_LT(testing::heap_in_use() - std::min(before, testing::heap_in_use()), 24u * 1024 * 1024);
  auto other = run_command(fmt::format("curl -sS -m 20 --http2-prior-knowledge -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'",
                                       server.url("/big")));
  EXPECT_EQ(other.output, "200 1048576");
  for (int fd : readers) ::close(fd);
  for (int i = 0; i < 200 && server.listener().held_answer_bytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.listener().held_answer_bytes(), 0u);
}

// A request that may change something (a configuration write, an offer) is refused while
// nothing has happened, or its answer is delivered: never "try again" after it acted. Answers
// nobody reads (a zero window, four other addresses, and eight more for the reserve) fill
// the bound first.
TEST(HttpHardening, AWriteIsRefusedBeforeItActsOrItsAnswerIsDelivered) {
  std::atomic<int> writes{0};
  http::Router router;
  router.route("GET", "/half", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, std::string(512 * 1024, 'a'));
  });
  router.route("GET", "/small", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, std::string(64 * 1024, 'a'));
  });
  router.route("POST", "/write", [&writes](http::Request) -> boost::asio::awaitable<http::Response> {
    ++writes;
    co_return http::Response::text(200, std::string(2 * 1024 * 1024, 'w'));  // more than an address's share
  });
  http::ListenerOptions options;
  options.max_held_answer_bytes = 4 * 1024 * 1024;  // 1 MiB an address
  LiveServer server(std::move(router), nullptr, options);
  const std::string zero_window = h2::frame(h2::type_settings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  std::vector<int> fillers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    int fd = testing::connect_loopback(server.port(), 5, from);
    ASSERT_GE(fd, 0);
    send_all(fd, h2::client_preface() + zero_window + h2::request(1, "GET", "/half") + h2::request(3, "GET", "/half"));
    fillers.push_back(fd);
  }
  for (int i = 0; i < 500 && server.listener().held_answer_bytes() < 4u * 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.listener().held_answer_bytes(), 4u * 1024 * 1024);
  // The reserve for small answers (an eighth of the bound, an address a sixteenth of that)
  // too, by eight more addresses: no room is left anywhere.
  std::vector<int> small_fillers;
  for (int a = 6; a < 14; ++a) {
    int fd = testing::connect_loopback(server.port(), 5, fmt::format("127.0.0.{}", a).c_str());
    ASSERT_GE(fd, 0);
    send_all(fd, h2::client_preface() + zero_window + h2::request(1, "GET", "/small"));
    small_fillers.push_back(fd);
  }
  constexpr std::size_t full = 4u * 1024 * 1024 + 512 * 1024;
  for (int i = 0; i < 500 && server.listener().held_answer_bytes() < full; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.listener().held_answer_bytes(), full);

  const std::string post = "curl -sS -m 20 {} -X POST --data x -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'";
  struct Case {
    const char* flags;
  };
  for (const Case& c : {Case{"--http1.1"}, Case{"--http2-prior-knowledge"}}) {
    SCOPED_TRACE(c.flags);
    const int before = writes.load();
    EXPECT_EQ(run_command(fmt::format(fmt::runtime(post), c.flags, server.url("/write"))).output, "503 54");
    EXPECT_EQ(writes.load(), before) << "refused after it acted";
  }
  // One address's answers read: room again, though less than the write's answer needs.
  ::close(fillers.back());
  fillers.pop_back();
  for (int i = 0; i < 500 && server.listener().held_answer_bytes() > full - 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  for (const Case& c : {Case{"--http1.1"}, Case{"--http2-prior-knowledge"}}) {
    SCOPED_TRACE(c.flags);
    const int before = writes.load();
    EXPECT_EQ(run_command(fmt::format(fmt::runtime(post), c.flags, server.url("/write"))).output, "200 2097152");
    EXPECT_EQ(writes.load(), before + 1);
  }
  for (int fd : fillers) ::close(fd);
  for (int fd : small_fillers) ::close(fd);
  for (int i = 0; i < 200 && server.listener().held_answer_bytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.listener().held_answer_bytes(), 0u);
}


// One setting of a SETTINGS frame's payload.
std::string setting(std::uint16_t id, std::uint32_t value) {
  std::string bytes(6, '\0');
  bytes[0] = static_cast<char>(id >> 8);
  bytes[1] = static_cast<char>(id);
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<char>(value >> (24 - 8 * i));
  return bytes;
}
constexpr std::uint16_t initial_window_size = 0x4;
const std::string ping = h2::frame(0x6, 0, 0, std::string(8, '\0'));

// Reads frames until the HEADERS of stream `id`'s answer; false when the connection ends.
bool answer_begun(int fd, std::uint32_t id) {
  while (auto frame = h2::read_frame(fd)) {
    if (frame->type == h2::type_goaway) return false;
    if (frame->stream == id && frame->type == h2::type_headers) return true;
  }
  return false;
}

http::Router router_with_big_answers() {
  http::Router router = counting_router(std::make_shared<Counters>());
  router.route("GET", "/big", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, std::string(100 * 1000, 'a'));
  });
  return router;
}

// Connections at the cap from five addresses, each of which asked and then makes no
// progress: its answer behind a zero flow-control window (PINGs all along), or its body
// refused (503) or timed out (408) and its stream left open. None of them is at work: a
// client from another address takes the place of one and is served at once.
TEST(HttpHardening, ConnectionsThatMakeNoProgressMakeRoomAtTheCap) {
  struct Case {
    const char* what;
    std::string request;
    std::uint32_t answered;                  // the stream whose answer the client never takes whole
    std::chrono::seconds until_answered{0};  // the time the server takes to answer it
    std::size_t held_bytes = 0;              // the request bodies the server holds meanwhile
  };
  const std::string zero_window = h2::frame(h2::type_settings, 0, 0, setting(initial_window_size, 0));
  for (const Case& c : {
           Case{"an answer behind a zero window", h2::client_preface() + zero_window + h2::request(1, "GET", "/big"), 1},
           Case{"a body refused, its stream left open",
                h2::client_preface() + h2::request(1, "POST", "/echo", false) +
                    h2::frame(h2::type_data, 0, 1, std::string(2000, 'b')),
                1},
           Case{"a stalled body timed out, its stream left open",
                h2::client_preface() + h2::request(1, "GET", "/hello") + h2_post(3, "/echo", 50, false), 3, 21s,
                16 * 50},
       }) {
    SCOPED_TRACE(c.what);
    base::ManualClock held;  // no connection reaches its idle limit and leaves by itself
    LiveServer server(router_with_big_answers(), nullptr,
                      ListenerOptions{.clock = &held, .max_held_body_bytes = 1500, .max_connections = 16});
    std::vector<int> holders;
    for (int i = 0; i < 16; ++i) {
      int fd = testing::connect_loopback(server.port(), 10, fmt::format("127.0.0.{}", 2 + i % 5).c_str());
      ASSERT_GE(fd, 0);
      send_all(fd, c.request);
      if (c.until_answered == 0s) {
        EXPECT_TRUE(answer_begun(fd, c.answered));
      }
      holders.push_back(fd);
    }
    for (int i = 0; i < 400 && server.listener().held_body_bytes() < c.held_bytes; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.listener().held_body_bytes(), c.held_bytes);
    held.advance(c.until_answered);
    for (int fd : holders) {
      if (c.until_answered != 0s) {
        EXPECT_TRUE(answer_begun(fd, c.answered));
      }
      send_all(fd, ping);
    }
    held.advance(2s);
    EXPECT_EQ(get_status(server, "--http1.1"), "200");
    for (int fd : holders) ::close(fd);
  }
}

// PINGs are no progress: a connection whose answer waits behind a zero window, its client
// sending PINGs every 20 s, is closed at the idle limit after its request.
TEST(HttpHardening, PingsDoNotKeepAConnection) {
  base::ManualClock held;
  LiveServer server(router_with_big_answers(), nullptr, ListenerOptions{.clock = &held});
  int fd = testing::connect_loopback(server.port(), 5, "127.0.0.2");
  ASSERT_GE(fd, 0);
  send_all(fd, h2::client_preface() + h2::frame(h2::type_settings, 0, 0, setting(initial_window_size, 0)) +
                   h2::request(1, "GET", "/big") + h2::request(3, "GET", "/hello"));
  // Both answered (their headers out), their bodies held back by the window.
  ASSERT_TRUE(answer_begun(fd, 3));
  for (int i = 0; i < 14; ++i) {  // to 280 s
    held.advance(20s);
    send_all(fd, ping);
    // Its ACK: the server has taken it in before time moves on.
    std::optional<h2::Frame> frame;
    while ((frame = h2::read_frame(fd)) && !(frame->type == 0x6 && (frame->flags & 0x1) != 0)) {
    }
    ASSERT_TRUE(frame) << "closed after " << 20 * (i + 1) << " s";
  }
  held.advance(30s);  // 310 s after the request, 30 s after the last PING
  while (h2::read_frame(fd)) {
  }
  char byte;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the connection is still open";
  ::close(fd);
}

// Big files asked for on many streams whose client lets little or nothing out: a window of
// one byte holds a byte per stream, not a piece of the file; wide windows over a socket
// the client never reads hold no more than the address's share of the answers' bound, and
// four such addresses filling the bound between them leave the others the reserve; what
// the default window let out, once sent, is held no longer.
// Another address still gets the file whole and its POST answered, and the memory goes
// when the streams do.
TEST(HttpHardening, FileStreamsHoldWhatTheirWindowLetsOut) {
  testing::TempDir site;
  constexpr std::size_t file_bytes = 5 * 1000 * 1000;
  {
    std::ofstream file(site / "big.bin", std::ios::binary);
    file << std::string(file_bytes, 'f');
  }
  std::string wide = setting(initial_window_size, 0x7fffffff);
  const std::string open_connection_window =
      h2::frame(h2::type_window_update, 0, 0, setting(0, 0x7fffffff - 65535).substr(2));
  const std::size_t bound = ListenerOptions{}.max_held_answer_bytes;
  // How the test knows the streams hold what they will hold.
  enum class Until { a_while, bound_full, windows_out };
  struct Case {
    const char* what;
    std::string settings;
    int addresses;  // from 127.0.0.2 on, asking on `connections` between them
    int connections;
    std::uint32_t streams;  // per connection
    Until until;
    std::size_t max_growth;  // of the heap meanwhile
  };
  for (const Case& c : {
           // A piece of 64 KiB per stream would be 64 MB; the two addresses' shares are 16 MiB.
           Case{"a window of one byte", h2::frame(h2::type_settings, 0, 0, setting(initial_window_size, 1)), 2, 10,
                100, Until::a_while, 24u * 1024 * 1024},
           Case{"wide windows, never read", h2::frame(h2::type_settings, 0, 0, wide) + open_connection_window, 2, 10,
                100, Until::a_while, 24u * 1024 * 1024},
           // The whole bound (32 MiB), each address a sixteenth of the reserve, and 1 200
           // streams' own state; a piece per stream would be 78 MB.
           Case{"four addresses, wide windows, never read",
                h2::frame(h2::type_settings, 0, 0, wide) + open_connection_window, 4, 12, 100, Until::bound_full,
                48u * 1024 * 1024},
           // Each stream's window (65 535 bytes) goes out and is never opened again: what is
           // already sent holds nothing, where 100 pieces kept would be 6.5 MB.
           Case{"the default window, never opened again", open_connection_window, 1, 1, 100, Until::windows_out,
                2u * 1024 * 1024},
       }) {
    SCOPED_TRACE(c.what);
    http::Router router;
    router.route("POST", "/echo", [](http::Request request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, fmt::format("{} bytes", request.body.size()));
    });
    router.set_fallback(static_files(site.path()));
    LiveServer server(std::move(router));
    const auto before = testing::heap_in_use();
    std::vector<int> readers;
    for (int i = 0; i < c.connections; ++i) {
      int fd = testing::connect_loopback(server.port(), 5, fmt::format("127.0.0.{}", 2 + i % c.addresses).c_str());
      ASSERT_GE(fd, 0);
      std::string bytes = h2::client_preface() + c.settings;
      for (std::uint32_t s = 0; s < c.streams; ++s) bytes += h2::request(2 * s + 1, "GET", "/big.bin");
      send_all(fd, bytes);
      readers.push_back(fd);
    }
    switch (c.until) {
      case Until::a_while:
        std::this_thread::sleep_for(1500ms);
        break;
      case Until::bound_full:
        for (int i = 0; i < 2000 && server.listener().held_answer_bytes() < bound; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(server.listener().held_answer_bytes(), bound);
        break;
      case Until::windows_out:
        for (int fd : readers) {
          std::map<std::uint32_t, std::size_t> got;
          std::size_t full = 0;
          while (full < c.streams) {
            auto frame = h2::read_frame(fd);
            ASSERT_TRUE(frame) << full << " streams' windows came";
            if (frame->type == h2::type_data && (got[frame->stream] += frame->payload.size()) == 65535) ++full;
          }
        }
        break;
    }
    EXPECT_LT(testing::heap_in_use() - std::min(before, testing::heap_in_use()), c.max_growth)
        << server.listener().held_answer_bytes() << " bytes of answers held";
    auto other = run_command(fmt::format(
        "curl -sS -m 20 --http2-prior-knowledge -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'",
        server.url("/big.bin")));
    EXPECT_EQ(other.output, fmt::format("200 {}", file_bytes));
    for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
      auto post = run_command(fmt::format("curl -sS -m 20 {} -X POST --data x -w ' %{{http_code}}' '{}'",
                                          flags, server.url("/echo")));
      EXPECT_EQ(post.output, "1 bytes 200") << flags;
    }
    for (int fd : readers) ::close(fd);
    for (int i = 0; i < 400 && server.listener().held_answer_bytes() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.listener().held_answer_bytes(), 0u);
    // (The connections' own state goes as their tasks end, a moment after.)
    auto grown = [&] { return testing::heap_in_use() - std::min(before, testing::heap_in_use()); };
    for (int i = 0; i < 400 && grown() >= 4u * 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(grown(), 4u * 1024 * 1024);
  }
}

// A chunked upload of `bytes` in chunks of `chunk` bytes, never ended.
std::string endless_chunked_upload(std::size_t bytes, std::size_t chunk) {
  std::string request = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < bytes; sent += chunk) {
    request += fmt::format("{:x}\r\n{}\r\n", chunk, std::string(chunk, 'b'));
  }
  return request;
}

// Unfinished uploads from eight addresses, each within its share, that fill `bound`
// between them to within 500 bytes: many of 100 kB, then, as a flood that keeps coming
// does, smaller ones into what is left (a refused upload lets its bytes go). Their
// connections; some were refused and cut off.
std::vector<int> fill_the_bound(const LiveServer& server, std::size_t bound) {
  std::vector<int> uploads;
  int next = 0;
  auto upload = [&](std::size_t bytes, std::size_t chunk) {
    int fd = testing::connect_loopback(server.port(), 5, fmt::format("127.0.0.{}", 2 + next++ % 8).c_str());
    testing::send_all(fd, endless_chunked_upload(bytes, chunk));
    uploads.push_back(fd);
  };
  // What the server holds once it has taken in all that was sent.
  auto settled = [&] {
    for (;;) {
      const auto held = server.listener().held_body_bytes();
      std::this_thread::sleep_for(100ms);
      if (server.listener().held_body_bytes() == held) return held;
    }
  };
  for (std::size_t sent = 0; sent < bound + 200000; sent += 100000) upload(100000, 1000);
  for (std::size_t chunk : {64000, 32000, 8000, 2000, 500}) {
    for (int i = 0; i < 8 && bound - settled() >= chunk; ++i) upload(chunk, chunk);
  }
  return uploads;
}

// Uploads from eight addresses that fill the bound between them: small POSTs (an offer, a
// settings write) from another address still get through, over either transport.
TEST(HttpHardening, SmallPostsGetThroughBesideBigUploads) {
  constexpr std::size_t bound = 16 * 1024 * 1024;
  base::ManualClock held;  // no body limit passes while the uploads hold on
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr,
                    ListenerOptions{.clock = &held, .max_held_body_bytes = bound});
  const auto uploads = fill_the_bound(server, bound);
  EXPECT_GE(server.listener().held_body_bytes(), bound - 500);
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
    for (std::size_t size : {4000, 60000}) {
      auto honest = run_command(fmt::format(
          "head -c {} /dev/zero | curl -sS -m 20 {} -w ' %{{http_code}}' --data-binary @- '{}'", size, flags,
          server.url("/echo")));
      EXPECT_EQ(honest.output, fmt::format("{} bytes 200", size)) << flags;
    }
  }
  for (int fd : uploads) ::close(fd);
}

// Connections closed for resetting streams over and over are said once, then summarised
// with the count per address (not all under the first line's).
TEST(HttpHardening, ConnectionsClosedForResetsAreSummarisedPerAddress) {
  base::ManualClock held;  // the reset budget does not refill, and the summary waits for the test
  base::log::Capture capture("corvat_proxy::http=warn");
  LiveServer server(counting_router(std::make_shared<Counters>()), nullptr, ListenerOptions{.clock = &held});
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
    int fd = testing::connect_loopback(server.port(), 10, from);
    ASSERT_GE(fd, 0);
    std::string burst = h2::client_preface();
    for (std::uint32_t i = 0; i < 300; ++i) burst += h2::request(2 * i + 1, "GET", "/hello") + h2::rst_stream(2 * i + 1, h2::cancel);
    testing::send_all(fd, burst);
    bool goaway = false;
    while (auto frame = h2::read_frame(fd)) goaway = goaway || frame->type == h2::type_goaway;
    EXPECT_TRUE(goaway) << from;
    ::close(fd);
  }
  held.advance(2s);
  auto lines = [&] {
    std::vector<std::string> found;
    for (const auto& message : capture.messages()) {
      if (message.find("keeps resetting") != std::string::npos) found.push_back(message);
    }
    return found;
  };
  for (int i = 0; i < 400 && lines().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  const std::string line = "http2: closing a connection from 127.0.0.2 that keeps resetting its streams";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line, line + " (and 3 more like it since the last such line: 2 from 127.0.0.3, 1 from 127.0.0.4)"}));
}


// One connection's strand, held by the test: whatever the connection has to do meanwhile
// waits, in the order it came, until the test lets go. Events then reach the connection in
// the order the test chose, however the machine schedules its threads.
class StrandHold {
 public:
  // Takes the strand once what is queued on it before has run.
  explicit StrandHold(const boost::asio::any_io_executor& strand) {
    boost::asio::post(strand, [latches = latches_] {
      latches->held.count_down();
      latches->released.wait();
    });
  }
  ~StrandHold() { release(); }
  StrandHold(const StrandHold&) = delete;
  StrandHold& operator=(const StrandHold&) = delete;
  void wait_held() { latches_->held.wait(); }
  void release() {
    if (!releasing_.exchange(true)) latches_->released.count_down();
  }

 private:
  // Shared with the strand's side, which may still be waking when this goes.
  struct Latches {
    std::latch held{1};
    std::latch released{1};
  };
  std::shared_ptr<Latches> latches_ = std::make_shared<Latches>();
  std::atomic<bool> releasing_{false};
};

// The executor a handler ran on, its connection's strand, and the connection.
struct StrandOf {
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> strand;
  std::weak_ptr<SharedWaits> connection;
};

// GET /strand notes its connection and strand in `strand_of`.
void route_strand(http::Router& router, std::shared_ptr<StrandOf> strand_of) {
  router.route("GET", "/strand", [strand_of](http::Request request) -> boost::asio::awaitable<http::Response> {
    auto strand = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(strand_of->mutex);
    strand_of->strand = strand;
    strand_of->connection = request.connection;
    co_return http::Response::json("{}");
  });
}

// An HTTP/2 request that reaches its connection in the moment the connection is ended (the
// listener makes room for another connection of the address, or the idle limit passes),
// while the connection's last write is done and not yet taken note of: the request is read
// after the end began and its handler starts, and the connection's loops, cancelled between
// two waits, end its task with an exception rather than a return. The handler, held past
// the end, goes with its connection: it answers nobody and touches nothing of the
// connection (whose watchdog the listener has let go by then), and the server serves on.
TEST(HttpHardening, AHandlerStartedAsItsConnectionEndsGoesWithIt) {
  enum class End { made_room, idle_limit };
  struct Case {
    const char* what;
    End end;
  };
  for (const Case& c : {Case{"room made for another connection of its address", End::made_room},
                        Case{"the idle limit passed", End::idle_limit}}) {
    SCOPED_TRACE(c.what);
    auto counters = std::make_shared<Counters>();
    auto strand_of = std::make_shared<StrandOf>();
    http::Router router = counting_router(counters);
    route_strand(router, strand_of);
    base::ManualClock held;  // no limit passes unless the test moves it
    // One connection an address: the next one of 127.0.0.2 takes the place of an idle one.
    LiveServer server(std::move(router), nullptr, ListenerOptions{.clock = &held, .max_connections_per_address = 1});
    const char* from = "127.0.0.2";
    int fd = testing::connect_loopback(server.port(), 10, from);
    ASSERT_GE(fd, 0);
    send_all(fd, h2::client_preface() + h2::request(1, "GET", "/strand"));
    ASSERT_TRUE(answer_of(fd, 1));
    std::optional<boost::asio::any_io_executor> strand;
    {
      std::lock_guard lock(strand_of->mutex);
      strand = std::exchange(strand_of->strand, std::nullopt);  // gone before the server's context
    }
    ASSERT_TRUE(strand);
    std::vector<int> others;
    {
      // A PING, read and handled: its ACK's write is done, and taken note of behind `second`.
      StrandHold first(*strand);
      first.wait_held();
      send_all(fd, ping);
      wait_until_read_by_server(fd);
      std::this_thread::sleep_for(50ms);  // its handling queued
      StrandHold second(*strand);
      first.release();
      second.wait_held();
      std::this_thread::sleep_for(100ms);
      // The connection's end, then the request.
      if (c.end == End::made_room) {
        int other = testing::connect_loopback(server.port(), 10, from);
        ASSERT_GE(other, 0);
        others.push_back(other);
        send_all(other, h2::client_preface() + h2::request(1, "GET", "/hello"));
        ASSERT_TRUE(answer_of(other, 1));  // accepted: the first one was told to go
      } else {
        held.advance(http2_idle_limit + 1s);
      }
      send_all(fd, h2::request(3, "GET", "/hold"));
      // Read before the end closes the socket: it reaches the connection after the end,
      // which was queued before it was sent.
      wait_until_read_by_server(fd);
    }
    EXPECT_FALSE(answer_of(fd, 3));
    ::close(fd);
    for (int i = 0; i < 400 && counters->started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(counters->started.load(), 1) << "the request was not taken in before the connection ended";
    for (int i = 0; i < 400 && server.listener().connection_count() > others.size(); ++i)
      std::this_thread::sleep_for(5ms);
    // The listener's next look at the connections of the address lets the ended one's
    // watchdog go; then the handler comes to its end.
    int next = testing::connect_loopback(server.port(), 10, from);
    ASSERT_GE(next, 0);
    others.push_back(next);
    send_all(next, h2::client_preface() + h2::request(1, "GET", "/hello"));
    EXPECT_EQ(answer_of(next, 1), R"({"hello":"world"})");
    // The connection's end cancels the handler at its next wait, which it reaches without
    // being let go. (The cancellation is queued behind whatever the connection's strand has
    // to do: on a busy machine it lands some milliseconds after the connection's end, and a
    // release before it would let the handler's last step answer.)
    for (int i = 0; i < 4000 && counters->ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    const int ended_unreleased = counters->ended.load();
    // One still at work runs to its end now, past its connection's.
    counters->released = true;
    for (int i = 0; i < 400 && counters->ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ended_unreleased, 1) << "the handler ran on after its connection ended";
    EXPECT_EQ(counters->finished.load(), 0) << "the handler ran on to its answer";
    EXPECT_EQ(get_status(server, "--http2-prior-knowledge"), "200");
    for (int other : others) ::close(other);
  }
}

// An HTTP/2 request waiting on a shared result is given up at the cap in the very moment its
// result comes: its handler's answer reaches the connection just after the 503 was given. The
// stream has one answer, the 503 whole, busy text and all. (The handler's answer replaced the
// 503's body, so the client read a 503 with the listing's body; with the handler's cancellation
// first, the body was "internal error": a test given up under load found the busy text gone.)
TEST(HttpHardening, ARequestGivenUpAsItsResultComesHasOneAnswer) {
  auto seen = std::make_shared<StrandOf>();
  base::Notify result;  // the shared result comes
  auto waiting = std::make_shared<std::atomic<int>>(0);
  http::Router router = counting_router(std::make_shared<Counters>());
  route_strand(router, seen);
  router.route("GET", "/result", [result, waiting](http::Request request) -> boost::asio::awaitable<http::Response> {
    http::SharedWait shared(request);
    auto comes = result.select_branch();
    ++*waiting;
    co_await base::wait_branch(std::move(comes));
    co_return http::Response::json(R"({"listing":[]})");
  });
  base::ManualClock held;  // no limit passes unless the test moves it
  LiveServer server(std::move(router), nullptr, ListenerOptions{.clock = &held, .max_connections = 1});
  int fd = testing::connect_loopback(server.port(), 10, "127.0.0.2");
  ASSERT_GE(fd, 0);
  send_all(fd, h2::client_preface() + h2::request(1, "GET", "/strand"));
  ASSERT_TRUE(answer_of(fd, 1));
  std::optional<boost::asio::any_io_executor> strand;
  std::shared_ptr<Watchdog> watchdog;
  {
    std::lock_guard lock(seen->mutex);
    strand = std::exchange(seen->strand, std::nullopt);  // gone before the server's context
    watchdog = std::dynamic_pointer_cast<Watchdog>(seen->connection.lock());
  }
  ASSERT_TRUE(strand && watchdog);
  send_all(fd, h2::request(3, "GET", "/result"));
  for (int wait = 0; waiting->load() == 0 && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting->load(), 1);
  int newcomer = testing::connect_loopback(server.port(), 10, "127.0.0.3");
  ASSERT_GE(newcomer, 0);
  {
    // The connection is given up for the newcomer while its strand is held; the result comes
    // after, and reaches the handler behind the give-up.
    StrandHold hold(*strand);
    hold.wait_held();
    send_all(newcomer, "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    for (int wait = 0; !watchdog->giving_up() && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watchdog->giving_up());
    watchdog.reset();  // the connection's own, gone with it
    result.notify_waiters();
  }
  EXPECT_EQ(answer_through_goaway(fd, 3), connection_busy_text);
  EXPECT_TRUE(testing::read_until_closed(newcomer).starts_with("HTTP/1.1 200 OK"));
  ::close(fd);
  ::close(newcomer);
}

// The watchdog on a manual clock: the limits of minutes pass in no time.
TEST(HttpHardening, WatchdogFollowsItsDeadline) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  Watchdog watchdog(clock);
  watchdog.expires_after(10s);
  testing::Spawned<void> expired(io, watchdog.expired());
  clock.advance(9s);
  EXPECT_FALSE(expired.done());
  watchdog.expires_after(60s);  // moved later: progress on the connection
  clock.advance(59s);
  EXPECT_FALSE(expired.done());
  watchdog.expires_never();  // a handler at work
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(expired.done());
  watchdog.expires_after(300s);
  watchdog.expires_before(5s);  // an earlier limit wins; a later one would not
  watchdog.expires_before(400s);
  clock.advance(4s);
  EXPECT_FALSE(expired.done());
  clock.advance(1s);
  EXPECT_TRUE(expired.done());
}

}  // namespace
}  // namespace corvat::http::http_hardening_test
