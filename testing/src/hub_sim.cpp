/*
 * Plays the hub's side of a WebSocket link, optionally over TLS, so that a test can watch and
 * steer the proxy that connects to it. One thread runs the io_context: accept_loop() hands each
 * socket to serve(), which records text frames and lets on_text() carry out the signed
 * registration. Test threads look at the results through accessors that take the mutex, and act on
 * a connection only by posting work to the hub's thread. Connections are numbered in the order
 * their upgrades finished, and they stay listed after they end, so an index keeps its meaning.
 */
#include "corvat/testing/hub_sim.hpp"

#include <sodium.h>

#include <array>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvat/base/async_mutex.hpp"
#include "corvat/http/websocket.hpp"

namespace corvat::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto hub_use = asio::as_tuple(asio::use_awaitable);
// The hub takes any message a WebSocket library would: 16 MiB.
constexpr std::size_t hub_message_limit = 16 * 1024 * 1024;

// sodium_bin2hex() also writes a terminating zero, so 32 bytes need room for 65 characters;
// pop_back() then leaves 64.
std::string hub_hex(const unsigned char* bytes, std::size_t size, bool upper = false) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  if (upper)
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts only a string that is hex from end to end. An odd digit count fails too, and an empty
// string gives an empty vector, not nullopt, so callers still have to check the size.
std::optional<std::vector<unsigned char>> hub_unhex(const std::string& hex) {
  std::vector<unsigned char> bytes(hex.size() / 2 + 1);
  std::size_t length = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length * 2 != hex.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// One accepted connection; every operation runs on the hub's one thread.
struct HubConnection {
  explicit HubConnection(std::unique_ptr<http::WebSocket> s) : socket(std::move(s)) {}
  // `text` is taken by value because the coroutine may wait for its turn long after the caller has
  // returned. The guard lasts until the frame is written. A failed write is not reported; a broken
  // connection shows up in serve()'s read loop.
  asio::awaitable<void> write(std::string text, bool binary) {
    auto guard = co_await writing.lock();
    auto ignored = co_await socket->write(text, binary);
    (void)ignored;
  }
  asio::awaitable<void> ping() {
    auto guard = co_await writing.lock();
    auto ignored = co_await socket->ping();
    (void)ignored;
  }
  // Waits for its turn like a write, so the close frame cannot land in the middle of another
  // message.
  asio::awaitable<void> close() {
    auto guard = co_await writing.lock();
    auto ignored = co_await socket->close(http::websocket_close_normal);
    (void)ignored;
  }
  // Takes no turn on `writing`, so it gets through even while a write is stuck on a proxy that
  // does not read.
  void reset() { socket->reset(); }
  std::unique_ptr<http::WebSocket> socket;
  // Text frames in order of arrival, written by the hub's thread and read by tests, hence guarded
  // by Impl::mutex.
  std::vector<std::string> frames;
  // Goes false when the read loop ends. If the config tells the hub to stop reading, it stays
  // true.
  bool open = true;
  // The raw bytes the proxy has to sign; a new hello replaces them.
  std::vector<unsigned char> challenge;
  std::string public_key;  // from the hello
  std::string request_head;
  std::string server_name;
  // Touched only on the hub's thread, so it needs no lock.
  bool registered = false;
  std::size_t pongs = 0;
  base::AsyncMutex writing;  // one frame written at a time, as WebSocket requires
  // The test's sends, run one after another in the order given (on the hub's thread).
  std::deque<std::function<asio::awaitable<void>(std::shared_ptr<HubConnection>)>> pending;
  // True while a drain() coroutine is working through `pending`, so that there is never a second
  // one.
  bool draining = false;
};

using Action = std::function<asio::awaitable<void>(std::shared_ptr<HubConnection>)>;

}  // namespace

// Shared between HubSim and the hub's thread, so the state outlives whichever of them lets go
// first.
struct HubSim::Impl : std::enable_shared_from_this<HubSim::Impl> {
  Config config;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  // Guards what test threads read while the hub runs: the accept count, the connection list and
  // the recorded fields of each connection. It is not recursive and is never held across a
  // co_await, since a suspended coroutine would otherwise block the very thread that has to resume
  // it.
  mutable std::mutex mutex;
  std::size_t accepted = 0;
  // Entries are never removed. This also keeps a connection alive for the writes on_text() spawns,
  // which hold only a plain `this`.
  std::vector<std::shared_ptr<HubConnection>> connections;
  std::vector<std::shared_ptr<void>> stalled;  // sockets held open without an answer
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> hub_public{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> hub_secret{};

  // The exchange is hello, challenge, authenticate, then registered or register_rejected. With
  // `handshake` off the hub only records frames, and the test can send the replies itself. After a
  // rejection the proxy may authenticate again with the same challenge; once it is registered,
  // further attempts get no answer.
  void on_text(const std::shared_ptr<HubConnection>& connection, const std::string& text) {
    if (!config.handshake) return;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // is ignored below.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("t")) return;
    const auto kind = message["t"].get<std::string>();
    if (kind == "hello") {
      connection->public_key = message.value("public_key", "");
      connection->challenge.resize(32);
      randombytes_buf(connection->challenge.data(), connection->challenge.size());
      nlohmann::json challenge{{"t", "challenge"},
                               {"challenge", hub_hex(connection->challenge.data(), connection->challenge.size())}};
      // Spawned, not awaited, so that reading goes on while the reply waits for its turn to write.
      asio::co_spawn(io, connection->write(challenge.dump(), false), asio::detached);
    } else if (kind == "authenticate" && !connection->registered) {
      auto signature = hub_unhex(message.value("signature", ""));
      auto key = hub_unhex(connection->public_key);
      // The lengths are checked first because libsodium reads a fixed number of bytes from the
      // signature and the key. Without a hello the key is empty, so the attempt is rejected here.
      // The signature covers the raw challenge bytes, not their hex text.
      const bool good = signature && key && signature->size() == crypto_sign_BYTES &&
                        key->size() == crypto_sign_PUBLICKEYBYTES &&
                        crypto_sign_verify_detached(signature->data(), connection->challenge.data(),
                                                    connection->challenge.size(), key->data()) == 0;
      nlohmann::json reply;
      if (good) {
        reply = {{"t", "registered"}, {"proxy_id", connection->public_key}, {"claimed", config.claimed}};
        connection->registered = true;
        if (config.pairing_code) reply["pairing_code"] = *config.pairing_code;
      } else {
        reply = {{"t", "register_rejected"}, {"reason", "bad signature"}};
      }
      asio::co_spawn(io, connection->write(reply.dump(), false), asio::detached);
    }
  }

  // Owns the connection through its shared_ptr parameter for as long as it runs. A connection
  // whose upgrade fails is never listed, so accepted() can be higher than connections().
  asio::awaitable<void> serve(std::shared_ptr<HubConnection> connection) {
    auto upgrade = co_await connection->socket->accept();
    if (!upgrade) co_return;
    {
      std::lock_guard lock(mutex);
      connection->request_head = std::move(upgrade->request_head);
      connection->server_name = std::move(upgrade->server_name);
      connections.push_back(connection);
    }
    // Pongs answer our pings: a sign that the proxy read everything sent before them.
    connection->socket->on_control_frame([this, seen = connection.get()](http::WebSocketControl kind) {
      std::lock_guard lock(mutex);
      if (kind == http::WebSocketControl::pong) ++seen->pongs;
    });
    if (config.stop_reading) co_return;  // the connection stays, unread
    for (;;) {
      // Checked before each read, so whatever the proxy sends after the authenticate message stays
      // unread.
      if (config.stop_reading_once_registered && connection->registered) co_return;
      auto message = co_await connection->socket->read(hub_message_limit);
      if (!message) break;
      // Binary messages are read but neither recorded nor answered.
      if (message->binary) continue;
      std::string text = std::move(message->data);
      {
        std::lock_guard lock(mutex);
        // Recorded before it is answered, so by the time a reply reaches the proxy, the frame that
        // caused it is visible to the test.
        connection->frames.push_back(text);
      }
      on_text(connection, text);
    }
    std::lock_guard lock(mutex);
    connection->open = false;
  }

  // Ends at the first accept error, which is also how closing the acceptor in the destructor ends
  // it.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(hub_use);
      if (error) co_return;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      if (config.stall_upgrade) {
        // The socket has to be kept: destroying it would close the connection, and the proxy would
        // see an end instead of silence.
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      auto connection = std::make_shared<HubConnection>(http::WebSocket::server(std::move(socket), tls ? &*tls : nullptr));
      asio::co_spawn(io, serve(connection), asio::detached);
    }
  }

  // Hands out a shared_ptr, so the caller can use the connection after the lock is gone. An index
  // not connected yet gives null.
  std::shared_ptr<HubConnection> at(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < connections.size() ? connections[index] : nullptr;
  }

  // Runs `action` on the hub's thread with connection `index`, after every action asked for
  // before it: a burst of frames reaches the proxy in the order the test sent it.
  void on_connection(std::size_t index, Action action) {
    // The index is looked up at once, on the caller's thread. If there is no such connection yet,
    // the action is dropped, so a test has to wait for the connection first.
    auto connection = at(index);
    if (!connection) return;
    asio::post(io, [this, connection, action = std::move(action)]() mutable {
      connection->pending.push_back(std::move(action));
      if (connection->draining) return;
      // Set before the spawn. Of three quick sends, the first starts drain() and the other two
      // only join the queue.
      connection->draining = true;
      asio::co_spawn(io, drain(connection), asio::detached);
    });
  }

  // Static, with the connection passed by value: the coroutine frame itself keeps the connection
  // alive.
  static asio::awaitable<void> drain(std::shared_ptr<HubConnection> connection) {
    while (!connection->pending.empty()) {
      // Moved out before it is awaited, because new actions may be added to the queue while this
      // one is suspended.
      Action action = std::move(connection->pending.front());
      connection->pending.pop_front();
      try {
        co_await action(connection);
      } catch (const std::exception&) {
        // A connection that failed under the action: the next one finds out for itself.
      }
    }
    // Nothing suspends between finding the queue empty and this line, so an action posted
    // meanwhile runs later, sees false and starts a new drain().
    connection->draining = false;
  }
};

HubSim::HubSim() : impl_(std::make_shared<Impl>()) {}

// The order matters: the acceptor is listening before this returns, so a test may connect right
// away, and the accept loop is spawned before the thread starts, or run() would find no work and
// return.
std::unique_ptr<HubSim> HubSim::start(Config config) {
  // A result of 1 means the library was already set up, so only a negative one is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::unique_ptr<HubSim> hub(new HubSim());
  auto& impl = *hub->impl_;
  impl.config = std::move(config);
  // Each hub gets a fresh key pair, so a token from one does not verify with the key of another.
  crypto_sign_keypair(impl.hub_public.data(), impl.hub_secret.data());
  if (impl.config.tls) {
    impl.tls.emplace(asio::ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(impl.config.tls->cert.string());
    impl.tls->use_private_key_file(impl.config.tls->key.string(), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(impl.config.address), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A hub that stops reading should back the proxy up soon: a small receive buffer (inherited
  // by accepted sockets) keeps the kernel from absorbing tens of megabytes first.
  if (impl.config.stop_reading || impl.config.stop_reading_once_registered)
    impl.acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.thread = std::thread([impl = hub->impl_] { impl->io.run(); });
  return hub;
}

// The clean-up is posted so that sockets are touched only on the thread that uses them. stop()
// then makes run() return even with coroutines still suspended, and the secret key is wiped only
// after the join.
HubSim::~HubSim() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& connection : impl->connections) connection->reset();
    impl->stalled.clear();
    impl->io.stop();
  });
  impl_->thread.join();
  sodium_memzero(impl_->hub_secret.data(), impl_->hub_secret.size());
}

std::uint16_t HubSim::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HubSim::url(std::string_view host) const {
  return fmt::format("{}://{}:{}", impl_->config.tls ? "wss" : "ws", host.empty() ? impl_->config.address : host,
                     port());
}

std::size_t HubSim::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t HubSim::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

// Returns a copy, as the hub's thread may add frames at any time. An unknown index gives an empty
// list.
std::vector<std::string> HubSim::frames(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->connections.size() ? impl_->connections[index]->frames : std::vector<std::string>{};
}

// Searches all connections, in index order and then by arrival, and returns the frames as the
// proxy wrote them. Frames that are not JSON objects are passed over.
std::vector<std::string> HubSim::frames_of_kind(std::string_view kind) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> found;
  for (const auto& connection : impl_->connections)
    for (const auto& frame : connection->frames) {
      auto message = nlohmann::json::parse(frame, nullptr, false);
      if (message.is_object() && message.value("t", "") == kind) found.push_back(frame);
    }
  return found;
}

std::string HubSim::request_head(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->connections.size() ? impl_->connections[index]->request_head : std::string();
}

std::string HubSim::server_name(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->connections.size() ? impl_->connections[index]->server_name : std::string();
}

std::size_t HubSim::pongs(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->connections.size() ? impl_->connections[index]->pongs : 0;
}

// Also false for an index that has not connected yet, so to see a close, wait for the connection
// first.
bool HubSim::open(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->connections.size() && impl_->connections[index]->open;
}

// Polls every 5 ms on the caller's thread without holding the mutex, so the condition may call the
// accessors. It is tested at least once, even with a limit of 0.
bool HubSim::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HubSim::send(std::size_t index, std::string text) {
  // The lambda is not a coroutine itself: it copies the text into the parameter of write(), whose
  // frame then owns it.
  impl_->on_connection(index, [text = std::move(text)](std::shared_ptr<HubConnection> c) { return c->write(text, false); });
}

void HubSim::relay_offer(std::size_t index, std::string_view session_id, std::string_view sdp) {
  const nlohmann::json offer{{"t", "offer"}, {"session_id", session_id}, {"sdp", sdp}, {"ice_servers", nlohmann::json::array()}};
  send(index, offer.dump());
}

// Gives the first answer recorded for the session, on whichever connection it came.
std::optional<std::string> HubSim::answer_sdp(std::string_view session_id) const {
  for (const auto& frame : frames_of_kind("answer")) {
    auto answer = nlohmann::json::parse(frame, nullptr, false);
    if (answer.value("session_id", "") == session_id && answer.contains("sdp") && answer["sdp"].is_string())
      return answer["sdp"].get<std::string>();
  }
  return std::nullopt;
}

void HubSim::send_binary(std::size_t index, std::string bytes) {
  impl_->on_connection(index, [bytes = std::move(bytes)](std::shared_ptr<HubConnection> c) { return c->write(bytes, true); });
}

// Goes out after the sends queued before it, so a rise in pongs() shows that the proxy has got
// past them.
void HubSim::send_ping_frame(std::size_t index) {
  impl_->on_connection(index, [](std::shared_ptr<HubConnection> c) { return c->ping(); });
}

// Queued like a send, so messages sent earlier go out before the close frame.
void HubSim::close(std::size_t index) {
  impl_->on_connection(index, [](std::shared_ptr<HubConnection> c) { return c->close(); });
}

// Skips the queue of actions, so sends still waiting there may never reach the proxy.
void HubSim::reset(std::size_t index) {
  auto connection = impl_->at(index);
  if (connection) asio::post(impl_->io, [connection] { connection->reset(); });
}

std::string HubSim::public_key_hex() const { return hub_hex(impl_->hub_public.data(), impl_->hub_public.size()); }

// Signs the exact bytes of `claims_json` and pastes the same text into the result. Parsing and
// writing it out again could change spacing or key order, and the signature would no longer match.
// `upper_case_hex` changes only the signature's digits.
std::string HubSim::token(std::string_view claims_json, bool upper_case_hex) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(claims_json.data()),
                       claims_json.size(), impl_->hub_secret.data());
  return fmt::format(R"({{"claims":{},"signature":"{}"}})", claims_json,
                     hub_hex(signature.data(), signature.size(), upper_case_hex));
}

}  // namespace corvat::testing
