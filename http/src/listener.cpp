#include "corvat/http/listener.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/files.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/text.hpp"
#include "corvat/http/openssl_error.hpp"
#include "any_stream.hpp"

namespace corvat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view listener_log_target = "corvat_proxy::http";

// Connections served at once when the caller sets no cap: far above what the browsers of
// one station open (six per host), far below what the host's descriptors allow.
constexpr std::size_t default_max_connections = 512;
// Descriptors kept for everything else the process opens (radios, sessions' sockets, files).
constexpr std::size_t descriptor_reserve = 128;
// A failing accept (out of descriptors, out of memory) is retried after a pause that
// doubles from the first to the last of these, so that it cannot spin a thread.
constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};
// At the cap with every connection at work, how often the accept loop looks for one that
// has become idle.
constexpr std::chrono::milliseconds busy_recheck{50};

std::size_t connection_cap(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return default_max_connections;
  auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptors <= 2 * descriptor_reserve) return std::max<std::size_t>(descriptors / 2, 1);
  return std::min(default_max_connections, descriptors - descriptor_reserve);
}

// One connection as the accept loop sees it: its watchdog (gone when the connection ended)
// and its client's address.
struct Tracked {
  std::weak_ptr<Watchdog> watchdog;
  asio::ip::address address;
};

std::size_t share_per_address(std::size_t cap, std::size_t configured) {
  if (configured != 0) return configured;
  return std::min(cap, std::max<std::size_t>(cap / 4, 4));
}

struct Shared {
  std::shared_ptr<const Router> router;
  std::shared_ptr<ssl::context> tls;
  ListenerOptions options;
  // Shared by the connections (see ConnectionContext); made with the options.
  std::shared_ptr<BodyBudget> bodies;
  std::shared_ptr<BodyBudget> answers;
  std::shared_ptr<RequestRate> rate;
  base::Clock& clock() const { return options.clock != nullptr ? *options.clock : base::default_clock(); }
};

// Closes the connection's socket once its watchdog's deadline has passed.
asio::awaitable<void> close_when_expired(Watchdog& watchdog, tcp::socket& socket) {
  co_await watchdog.expired();
  CORVAT_DEBUG(listener_log_target, "http: closing a connection at its time limit");
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Reads just enough to tell an HTTP/2 prior-knowledge preface from an HTTP/1.1 request.
asio::awaitable<std::optional<std::string>> sniff(PlainStream& stream) {
  std::string initial;
  std::array<char, http2_preface.size()> buffer;
  while (initial.size() < http2_preface.size()) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), http2_preface.size() - initial.size()), use_tuple);
    if (ec) co_return std::nullopt;
    initial.append(buffer.data(), n);
    if (!http2_preface.starts_with(initial)) break;
  }
  co_return initial;
}

asio::awaitable<void> serve_plain(PlainStream& stream, ConnectionContext context) {
  auto initial = co_await sniff(stream);
  if (!initial) co_return;
  AnyStream any(stream);
  if (*initial == http2_preface) {
    co_await serve_http2(any, std::move(*initial), context);
  } else {
    co_await serve_http1(any, std::move(*initial), context);
  }
}

asio::awaitable<void> serve_tls(TlsStream& stream, ConnectionContext context) {
  context.watchdog.expires_after(context.options.handshake_limit);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) {
    CORVAT_DEBUG(listener_log_target, "tls: handshake failed: {}", ec.message());
    co_return;
  }
  context.watchdog.expires_after(context.options.first_request_limit);
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  AnyStream any(stream);
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
    co_await serve_http2(any, {}, context);
  } else {
    co_await serve_http1(any, {}, context);
  }
}

// A client's address as one client: 192.168.1.20 also when it came to an IPv6 listener as
// ::ffff:192.168.1.20.
asio::ip::address client_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One connection from accept to close, its time limits watched on the listener's clock.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                       std::shared_ptr<Watchdog> watching) {
  Watchdog& watchdog = *watching;
  boost::system::error_code ec;
  const auto address = client_address(socket.remote_endpoint(ec).address());
  auto rate = !ec && shared->rate->applies_to(address) ? shared->rate : nullptr;
  ConnectionContext context{shared->router, watchdog,        shared->options, ec ? std::string() : address.to_string(),
                            shared->bodies, shared->answers, std::move(rate)};
  watchdog.expires_after(shared->options.first_request_limit);
  if (shared->tls) {
    TlsStream stream(std::move(socket), *shared->tls);
    auto& raw = beast::get_lowest_layer(stream).socket();
    co_await (serve_tls(stream, context) || close_when_expired(watchdog, raw));
  } else {
    PlainStream stream(std::move(socket));
    co_await (serve_plain(stream, context) || close_when_expired(watchdog, stream.socket()));
  }
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static constexpr unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof(ours) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, as HTTP/1.1
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct Listener::State {
  State(const asio::any_io_executor& executor) : acceptor(executor), connections(executor) {}
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::size_t max_connections = 0;
  base::Notify closing;
  std::size_t max_per_address = 0;
  // The connections, oldest first (the accept loop's alone).
  std::deque<Tracked> tracked;
  // The connection last told to make room, until it has ended.
  std::weak_ptr<Watchdog> evicted;
  // Whether the cap was reached since the count was last well below it (said once).
  bool at_cap = false;
  // Last, so that its tasks are cancelled before the acceptor goes.
  base::TaskSet<void> connections;
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;

std::expected<std::unique_ptr<Listener>, std::error_code> Listener::bind(const asio::any_io_executor& executor,
                                                                          const tcp::endpoint& endpoint,
                                                                          std::shared_ptr<const Router> router,
                                                                          std::shared_ptr<ssl::context> tls,
                                                                          ListenerOptions options) {
  auto state = std::make_unique<State>(executor);
  state->shared->router = std::move(router);
  state->shared->tls = std::move(tls);
  state->shared->options = options;
  state->shared->bodies =
      std::make_shared<BodyBudget>(options.max_held_body_bytes, options.max_held_body_bytes_per_address,
                                   options.max_held_body_bytes / 8, BodyBudget::Trim::now_and_then);
  // Small answers and the pieces of files being sent have a reserve as small bodies do: a
  // few addresses that ask and never read fill the bound between them, and every other
  // address would be left without its POSTs and its files.
  state->shared->answers = std::make_shared<BodyBudget>(options.max_held_answer_bytes, 0,
                                                        options.max_held_answer_bytes / 8);
  state->shared->rate = std::make_shared<RequestRate>(
      state->shared->clock(),
      RequestRate::Limits{.burst = options.request_burst > 0 ? options.request_burst : default_request_burst,
                          .per_second = options.requests_per_second > 0 ? options.requests_per_second
                                                                        : default_requests_per_second,
                          .loopback_too = options.bound_loopback});
  state->max_connections = connection_cap(options.max_connections);
  state->max_per_address = share_per_address(state->max_connections, options.max_connections_per_address);
  boost::system::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void Listener::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->closing.notify_waiters();
}

std::size_t Listener::held_body_bytes() const { return state_->shared->bodies->held(); }
std::size_t Listener::held_answer_bytes() const { return state_->shared->answers->held(); }

std::size_t Listener::connection_count() const {
  // Ended connections are counted until the accept loop collects them.
  auto& connections = state_->connections;
  while (auto ended = connections.next().try_take()) {
    if (!*ended) break;
  }
  return connections.size();
}

namespace {

// Drops the entries of ended connections.
void forget_ended(std::deque<Tracked>& tracked) {
  std::erase_if(tracked, [](const Tracked& t) { return t.watchdog.expired(); });
}

// How many connections each address holds, with the newcomer counted with its own.
std::unordered_map<asio::ip::address, std::size_t> holdings(const std::deque<Tracked>& tracked,
                                                            const asio::ip::address& newcomer) {
  std::unordered_map<asio::ip::address, std::size_t> held;
  for (const auto& t : tracked) {
    if (!t.watchdog.expired()) ++held[t.address];
  }
  ++held[newcomer];
  return held;
}

// Ends the connection to give up for a newcomer from `newcomer` (one of its own alone, when
// `own_only`) and forgets it. At the cap each address holding connections, the newcomer's too,
// has an equal share of it, and a connection of an address over its share goes before any of
// an address under it: a flood from many addresses gives up its own connections, never those
// of a client with a few. Then, the idlest goes: first one whose answers have stalled (its
// client gives them no window or reads nothing) longest, then the oldest that never had a
// request reach its handler, else the one whose last request ended longest ago. A connection at
// work (a handler running, an answer going out) is never cut, nor a new one still on its way to
// its first request (Watchdog::is_new); false when there is no other. PINGs, keep-alive
// silence and a body still trickling in are all idleness here, so a client that holds
// connections without asking for anything, or asks and never reads, only displaces itself, and
// a flood of such connections displaces itself before anyone else.
bool evict_the_idlest(std::deque<Tracked>& tracked, const asio::ip::address& newcomer, bool own_only,
                      std::size_t cap, std::weak_ptr<Watchdog>& evicted) {
  const auto held = holdings(tracked, newcomer);
  const auto over_share = [&](const asio::ip::address& address) { return held.at(address) * held.size() > cap; };
  auto idlest = tracked.end();
  std::optional<std::pair<bool, Watchdog::Idleness>> idlest_key;  // under its share, then idleness
  for (auto it = tracked.begin(); it != tracked.end(); ++it) {
    if (own_only && it->address != newcomer) continue;
    auto watchdog = it->watchdog.lock();
    if (!watchdog || watchdog->is_new()) continue;
    auto idleness = watchdog->idleness();
    if (!idleness) continue;
    auto key = std::pair(!over_share(it->address), *idleness);
    if (!idlest_key || key < *idlest_key) {
      idlest = it;
      idlest_key = key;
    }
  }
  if (idlest == tracked.end()) return false;
  if (auto watchdog = idlest->watchdog.lock()) watchdog->evict();
  evicted = idlest->watchdog;
  tracked.erase(idlest);
  return true;
}

std::size_t connections_from(const std::deque<Tracked>& tracked, const asio::ip::address& address) {
  return static_cast<std::size_t>(
      std::ranges::count_if(tracked, [&](const Tracked& t) { return t.address == address && !t.watchdog.expired(); }));
}

// Everything that a flood of connections makes the listener say, summarised.
base::log::Repeats& refused_at_share() {
  static base::log::Repeats repeats;
  return repeats;
}

}  // namespace

// Makes room for a connection from `address`: at the address's share, one of its own idle
// connections goes (or, all at work, the new one is refused: false); at the cap, the
// connection idle longest goes, one of an address over its share of the cap first. The caller
// then waits until the count is below the cap.
bool Listener::make_room(const asio::ip::address& address) {
  auto& tracked = state_->tracked;
  forget_ended(tracked);
  if (connections_from(tracked, address) >= state_->max_per_address &&
      !evict_the_idlest(tracked, address, true, state_->max_connections, state_->evicted)) {
    const auto who = address.to_string();
    refused_at_share().write(state_->shared->clock(), state_->acceptor.get_executor(), base::log::Level::warn,
                             listener_log_target, who, [&] {
                               return fmt::format("http: {} holds {} connections, all at work; refusing another",
                                                  address.to_string(), state_->max_per_address);
                             });
    return false;
  }
  const auto count = connection_count();
  if (count >= state_->max_connections) {
    if (!state_->at_cap) {
      state_->at_cap = true;
      CORVAT_WARN(listener_log_target,
                  "http: {} connections, the cap; each new one now takes the place of the one idle longest",
                  state_->max_connections);
    }
    evict_the_idlest(tracked, address, false, state_->max_connections, state_->evicted);
  } else if (count < state_->max_connections * 3 / 4) {
    state_->at_cap = false;
  }
  return true;
}

asio::awaitable<std::error_code> Listener::run() {
  auto& acceptor = state_->acceptor;
  auto& clock = state_->shared->clock();
  std::shared_ptr<const Shared> shared = state_->shared;
  std::chrono::milliseconds pause{0};
  std::size_t failures = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::error_code{};
    if (ec) {
      // Out of descriptors or memory, or a connection reset before the accept: pause, longer
      // each time, and say so once per run of failures.
      pause = std::clamp(pause * 2, first_accept_pause, longest_accept_pause);
      if (failures++ == 0) {
        CORVAT_WARN(listener_log_target, "http: accept failed: {}", ec.message());
      } else {
        CORVAT_DEBUG(listener_log_target, "http: accept failed: {}", ec.message());
      }
      auto closing = state_->closing.select_branch();
      if (!acceptor.is_open()) co_return std::error_code{};
      co_await base::select(base::deadline_after(clock, pause), std::move(closing));
      continue;
    }
    if (failures > 0) CORVAT_INFO(listener_log_target, "http: accepting again after {} failed accepts", failures);
    failures = 0;
    pause = std::chrono::milliseconds{0};
    // At the cap, the new client takes the place of the connection idle longest, or waits
    // (one descriptor past the cap, which stays below the limit) until one ends.
    boost::system::error_code ignored;
    const auto address = client_address(socket.remote_endpoint(ignored).address());
    if (ignored || !make_room(address)) {
      socket.close(ignored);
      continue;
    }
    // Every connection was at work: look again now and then, as one that finishes its
    // request without ending becomes the one to make room.
    while (connection_count() >= state_->max_connections) {
      auto closing = state_->closing.select_branch();
      if (!acceptor.is_open()) co_return std::error_code{};
      co_await base::select(state_->connections.next(), std::move(closing), base::deadline_after(clock, busy_recheck));
      // (One at a time: the last one evicted may take a moment to end.)
      if (connection_count() >= state_->max_connections && state_->evicted.expired()) {
        forget_ended(state_->tracked);
        evict_the_idlest(state_->tracked, address, false, state_->max_connections, state_->evicted);
      }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto watchdog = std::make_shared<Watchdog>(clock);
    state_->tracked.push_back(Tracked{watchdog, address});
    state_->connections.spawn(serve_connection(std::move(socket), shared, std::move(watchdog)));
  }
}

namespace {

// A certificate chain or key is a few kilobytes; this only stops a wrong path from filling
// memory.
constexpr std::size_t max_pem_bytes = 1024 * 1024;

std::expected<std::string, std::string> read_pem_file(const std::filesystem::path& path) {
  auto text = base::read_file(path, max_pem_bytes);
  if (text) return std::move(*text);
  if (text.error().category() == std::system_category()) return std::unexpected(base::os_error_text(text.error().value()));
  return std::unexpected(text.error().message());
}

// SSL_CTX_use_certificate_chain_file over text in memory: the first PEM certificate is the
// server's, the rest its chain.
int use_certificate_chain(SSL_CTX* native, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!leaf || SSL_CTX_use_certificate(native, leaf.get()) != 1) return 0;
  SSL_CTX_clear_chain_certs(native);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(native, next) != 1) {
      X509_free(next);
      return 0;
    }
  }
  // The loop ends on "no start line" at the end of the text, which is no error.
  if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) ERR_clear_error();
  return ERR_peek_error() == 0 ? 1 : 0;
}

int use_private_key(SSL_CTX* native, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  return key ? SSL_CTX_use_PrivateKey(native, key.get()) : 0;
}

}  // namespace

void init_tls_library() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const std::filesystem::path& cert,
                                                                           const std::filesystem::path& key) {
  init_tls_library();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle keep-alive connections then hold no read/write buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_ciphersuites(native, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") !=
          1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
    return std::unexpected("TLS parameters: " + openssl_error_text());
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  // Read here rather than by the TLS library, which would open a FIFO or a device the
  // configuration names and wait on it forever before the server ever listens.
  auto cert_text = read_pem_file(cert);
  if (!cert_text) return std::unexpected(fmt::format("certificate {}: {}", cert.string(), cert_text.error()));
  if (use_certificate_chain(native, *cert_text) != 1)
    return std::unexpected(fmt::format("certificate {}: {}", cert.string(), openssl_error_text()));
  auto key_text = read_pem_file(key);
  if (!key_text) return std::unexpected(fmt::format("private key {}: {}", key.string(), key_text.error()));
  if (use_private_key(native, *key_text) != 1)
    return std::unexpected(fmt::format("private key {}: {}", key.string(), openssl_error_text()));
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(fmt::format("private key {} does not match certificate {}: {}", key.string(), cert.string(),
                                       openssl_error_text()));
  }
  return context;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace corvat::http
