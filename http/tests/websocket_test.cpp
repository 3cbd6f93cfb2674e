// The WebSocket owner on loopback: whole messages up to the read limit, the upgrade a
// client sends, pings answered, and the close handshake seen by the other side.
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/http/websocket.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::http::websocket_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The new WebSocket is put in the caller's slot before the handshake is awaited, so it outlives
// this coroutine. Both parameters are references held across suspension points, so the acceptor
// and the slot must live until the coroutine has finished.
asio::awaitable<std::expected<WebSocketUpgrade, std::string>> accept_one(tcp::acceptor& acceptor,
                                                                        std::unique_ptr<WebSocket>& server) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  server = WebSocket::server(std::move(socket), nullptr);
  co_return co_await server->accept();
}

// A client and a server upgraded over loopback, each driven by the test through `io`.
struct Pair {
  // Declared first and so destroyed last: the two sockets run on this context and must go before
  // it.
  asio::io_context io;
  std::unique_ptr<WebSocket> client;
  std::unique_ptr<WebSocket> server;
  std::string request_head;

  Pair() {
    // Port 0 lets the system pick a free port, which the next line reads back. The acceptor
    // listens from here on, so the client may connect before the accept has started.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto endpoints = tcp::resolver(io).resolve("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
    client = std::move(*WebSocket::client(io.get_executor(), nullptr, std::nullopt));
    testing::Spawned<std::expected<void, std::string>> opened(io, client->open(endpoints, "hub.test:8080", "/ws/proxy"));
    testing::Spawned<std::expected<WebSocketUpgrade, std::string>> accepted(io, accept_one(acceptor, server));
    // Returns once both handshakes have ended and no work is left, which also leaves the context
    // stopped.
    io.run();
    EXPECT_TRUE(opened.done() && opened.get().has_value());
    EXPECT_TRUE(accepted.done() && accepted.get().has_value());
    // The expectations above do not stop the constructor, so success is tested again. After a
    // failed accept the head stays empty.
    if (accepted.done() && accepted.get()) request_head = accepted.get()->request_head;
  }

  // Runs the io_context until `done` holds, or fails after a limit no working run comes near.
  template <class Done>
  bool run_until(Done done) {
    // A stopped context would run nothing, and the loop would report failure at once.
    io.restart();
    // The condition is checked before every handler, so the run stops as soon as it holds. The
    // time limit applies to each wait for a handler, not to the whole run; running out of work
    // also returns false.
    while (!done())
      if (io.run_one_for(std::chrono::seconds(20)) == 0) return false;
    return true;
  }
};

TEST(WebSocket, ClientUpgradeCarriesOnlyWhatTheUpgradeNeeds) {
  Pair pair;
  EXPECT_TRUE(pair.request_head.starts_with("GET /ws/proxy HTTP/1.1\r\n")) << pair.request_head;
  // The host is the name given to `open`, not the loopback address the socket connected to.
  EXPECT_TRUE(pair.request_head.contains("Host: hub.test:8080\r\n")) << pair.request_head;
  EXPECT_FALSE(pair.request_head.contains("User-Agent")) << pair.request_head;
  EXPECT_TRUE(pair.client->is_open());
}

TEST(WebSocket, ReadsWholeMessagesUpToTheLimit) {
  constexpr std::size_t limit = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    bool binary;
    bool fits;
  };
  // The limit is inclusive: 65536 bytes must arrive, 65537 must be refused.
  const Case cases[] = {
      {"empty text", 0, false, true},
      {"text at the limit", limit, false, true},
      {"binary at the limit", limit, true, true},
      {"text one byte over", limit + 1, false, false},
      {"binary far over", 4 * limit, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets a new connection, since a refused message closes the one it came on.
    Pair pair;
    std::string sent(c.size, 'a');
    // The alphabet repeats every 26 bytes, so a misplaced block shows: one shifted by 4096 bytes
    // is off by 14 letters. Plain ASCII is also valid in a text message.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    testing::Spawned<std::expected<void, std::string>> written(pair.io, pair.server->write(sent, c.binary));
    testing::Spawned<std::expected<WebSocketMessage, WebSocketReadError>> read(pair.io, pair.client->read(limit));
    // The server reads too, as a peer does: a refused message ends in a close handshake.
    testing::Spawned<std::expected<WebSocketMessage, WebSocketReadError>> server_read(pair.io, pair.server->read(limit));
    // A refused message has one more thing to wait for, the server's read ending with the
    // connection. For a message that fits, that read stays pending, as the client sends nothing.
    ASSERT_TRUE(pair.run_until([&] { return read.done() && written.done() && (c.fits || server_read.done()); }))
        << c.name;
    auto& message = read.get();
    EXPECT_EQ(message.has_value(), c.fits) << c.name;
    if (message) {
      EXPECT_EQ(message->data, sent) << c.name;
      EXPECT_EQ(message->binary, c.binary) << c.name;
    } else {
      EXPECT_FALSE(message.error().closed) << c.name << ": a message over the limit is a failure";
      EXPECT_FALSE(message.error().text.empty()) << c.name;
    }
  }
}

TEST(WebSocket, PingsAreAnsweredAndACloseEndsThePeersRead) {
  Pair pair;
  std::vector<WebSocketControl> client_saw;
  std::vector<WebSocketControl> server_saw;
  // Both callbacks are set before any read or ping starts, so no control frame can go by
  // unrecorded.
  pair.client->on_control_frame([&](WebSocketControl kind) { client_saw.push_back(kind); });
  pair.server->on_control_frame([&](WebSocketControl kind) { server_saw.push_back(kind); });
  // No data message is sent in this test, so both reads stay pending through the ping and can end
  // only with the connection.
  testing::Spawned<std::expected<WebSocketMessage, WebSocketReadError>> client_read(pair.io, pair.client->read(1024));
  testing::Spawned<std::expected<WebSocketMessage, WebSocketReadError>> server_read(pair.io, pair.server->read(1024));
  testing::Spawned<std::expected<void, std::string>> pinged(pair.io, pair.server->ping());
  // Waiting for the pong is enough for both lists: the client must have received the ping before
  // it could answer.
  ASSERT_TRUE(pair.run_until([&] { return !server_saw.empty(); }));
  EXPECT_EQ(client_saw, std::vector<WebSocketControl>{WebSocketControl::ping});
  EXPECT_EQ(server_saw, std::vector<WebSocketControl>{WebSocketControl::pong});

  testing::Spawned<std::expected<void, std::string>> closed(pair.io, pair.client->close(websocket_close_normal));
  ASSERT_TRUE(pair.run_until([&] { return closed.done() && server_read.done() && client_read.done(); }));
  EXPECT_TRUE(closed.get().has_value());
  // Fatal on purpose, because `error()` may not be called on a result that holds a value. Here
  // `closed` must be true, where a message over the limit gives false.
  ASSERT_FALSE(server_read.get().has_value());
  EXPECT_TRUE(server_read.get().error().closed) << server_read.get().error().text;
  EXPECT_FALSE(pair.client->is_open());
  EXPECT_FALSE(pair.server->is_open());
}

}  // namespace
}  // namespace corvat::http::websocket_test
