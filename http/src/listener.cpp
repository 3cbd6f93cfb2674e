#include "corvat/http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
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
// and its client's address as one holder of connections (see `holder_of`).
struct Tracked {
  std::weak_ptr<Watchdog> watchdog;
  asio::ip::address holder;
};

// The address whose share a connection counts against: an IPv4 address, or an IPv6 address's
// /64. A home line gets a /64 and each device picks addresses in it at will (a new one per
// connection, if it likes): counted one by one, one line would be thousands of addresses.
asio::ip::address holder_of(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::string holder_text(const asio::ip::address& holder) {
  return holder.is_v6() ? holder.to_string() + "/64" : holder.to_string();
}

// How long an accepted connection had been open in the kernel's queue: the time since its
// handshake completed, which is when the kernel last sent on it (we have sent nothing yet).
Watchdog::duration time_in_queue(tcp::socket& socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return std::chrono::duration_cast<Watchdog::duration>(std::chrono::milliseconds(info.tcpi_last_data_sent));
}

// Whether the client has sent bytes that wait to be read.
bool has_sent(tcp::socket& socket) {
  int waiting = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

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
asio::awaitable<std::optional<std::string>> sniff(PlainStream& stream, Watchdog& heard) {
  std::string initial;
  std::array<char, http2_preface.size()> buffer;
  while (initial.size() < http2_preface.size()) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), http2_preface.size() - initial.size()), use_tuple);
    if (ec) co_return std::nullopt;
    heard.note_heard();
    initial.append(buffer.data(), n);
    if (!http2_preface.starts_with(initial)) break;
  }
  co_return initial;
}

asio::awaitable<void> serve_plain(PlainStream& stream, ConnectionContext context) {
  auto initial = co_await sniff(stream, context.watchdog);
  if (!initial) co_return;
  AnyStream any(stream);
  if (*initial == http2_preface) {
    co_await serve_http2(any, std::move(*initial), context);
  } else {
    co_await serve_http1(any, std::move(*initial), context);
  }
}

// Where a connection's watchdog hangs on its TLS state, for `note_hello`.
int watchdog_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Tells the connection's watchdog when the handshake has read the client's hello (it is past its
// first state), as a connection's first bytes are told for plain HTTP.
void note_hello(const SSL* tls, int where, int) {
  if ((where & SSL_CB_LOOP) == 0 || SSL_get_state(tls) == TLS_ST_BEFORE) return;
  if (auto* watchdog = static_cast<Watchdog*>(SSL_get_ex_data(tls, watchdog_index()))) watchdog->note_heard();
}

asio::awaitable<void> serve_tls(TlsStream& stream, ConnectionContext context) {
  context.watchdog.expires_after(context.options.handshake_limit);
  context.watchdog.note_handshake_began();
  SSL* native = stream.native_handle();
  SSL_set_ex_data(native, watchdog_index(), &context.watchdog);
  SSL_set_info_callback(native, &note_hello);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  SSL_set_info_callback(native, nullptr);
  SSL_set_ex_data(native, watchdog_index(), nullptr);
  if (ec) {
    CORVAT_DEBUG(listener_log_target, "tls: handshake failed: {}", ec.message());
    co_return;
  }
  context.watchdog.note_heard();
  context.watchdog.note_ready();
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

  std::size_t connection_count();
  enum class Room { made, refused, wait };
  Room make_room(const asio::ip::address& holder, const Watchdog& newcomer);
  bool evict_for(const asio::ip::address& holder, const Watchdog& newcomer, bool own_only);
  enum class Admission { admitted, refused, closing };
  asio::awaitable<Admission> admit(tcp::socket& socket, const asio::ip::address& holder, Watchdog& newcomer);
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

std::size_t Listener::connection_count() const { return state_->connection_count(); }

std::size_t Listener::State::connection_count() {
  // Ended connections are counted until the accept loop collects them.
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

// How many connections each holder holds, with the newcomer counted with its own.
std::unordered_map<asio::ip::address, std::size_t> holdings(const std::deque<Tracked>& tracked,
                                                            const asio::ip::address& newcomer) {
  std::unordered_map<asio::ip::address, std::size_t> held;
  for (const auto& t : tracked) {
    if (!t.watchdog.expired()) ++held[t.holder];
  }
  ++held[newcomer];
  return held;
}

// Ends the connection to give up for a newcomer from `newcomer` (one of its own alone, when
// `own_only`) and forgets it. A request already being served (one that only waits on a result
// others share) goes last of all, only for a newcomer that has sent something and only when no
// other connection is still in its new moments, and is then answered 503. A connection that has
// sent nothing past its first moments, or left its TLS handshake unanswered as long, goes first,
// whoever holds it. Of the rest, at the cap
// each holder of connections, the newcomer's too, has an equal share of it (at least one: with
// more holders than the cap, one connection is no one's excess), and a connection of a holder
// over its share goes before any of one under it: a flood from many addresses gives up its own
// connections, never those of a client with a few. Then, the idlest goes (Watchdog::Rank). A
// connection at work (a handler running, an answer going out) is never cut, nor a new one still
// on its way to its first request (Watchdog::is_new); false when there is no other. PINGs,
// keep-alive silence and a body still trickling in are all idleness here, so a client that holds
// connections without asking for anything, or asks and never reads, only displaces itself, and
// a flood of such connections displaces itself before anyone else.
bool evict_the_idlest(std::deque<Tracked>& tracked, const asio::ip::address& newcomer, bool newcomer_heard,
                      bool own_only, std::size_t cap, std::weak_ptr<Watchdog>& evicted) {
  const auto held = holdings(tracked, newcomer);
  const std::size_t share = std::max<std::size_t>(1, cap / held.size());
  const auto over_share = [&](const asio::ip::address& holder) { return held.at(holder) > share; };
  auto idlest = tracked.end();
  // Being served, having sent something, under its share, then idleness.
  using Key = std::tuple<bool, bool, bool, Watchdog::Idleness>;
  std::optional<Key> idlest_key;
  bool any_new = false;
  for (auto it = tracked.begin(); it != tracked.end(); ++it) {
    if (own_only && it->holder != newcomer) continue;
    auto watchdog = it->watchdog.lock();
    if (!watchdog) continue;
    if (watchdog->is_new()) {
      any_new = true;
      continue;
    }
    auto idleness = watchdog->idleness();
    if (!idleness) continue;
    const bool served = idleness->rank == Watchdog::Rank::waiting;
    if (served && !newcomer_heard) continue;
    auto key = Key(served, idleness->rank != Watchdog::Rank::silent, !over_share(it->holder), *idleness);
    if (!idlest_key || key < *idlest_key) {
      idlest = it;
      idlest_key = key;
    }
  }
  if (idlest == tracked.end()) return false;
  // A request being served waits while a new connection may yet turn out to send nothing (a TLS
  // hello is no request): those are past their moments within a second or two.
  if (std::get<0>(*idlest_key) && any_new) return false;
  if (auto watchdog = idlest->watchdog.lock()) watchdog->evict();
  evicted = idlest->watchdog;
  tracked.erase(idlest);
  return true;
}

std::size_t connections_from(const std::deque<Tracked>& tracked, const asio::ip::address& holder) {
  return static_cast<std::size_t>(
      std::ranges::count_if(tracked, [&](const Tracked& t) { return t.holder == holder && !t.watchdog.expired(); }));
}

// Everything that a flood of connections makes the listener say, summarised.
base::log::Repeats& refused_at_share() {
  static base::log::Repeats repeats;
  return repeats;
}

}  // namespace

bool Listener::State::evict_for(const asio::ip::address& holder, const Watchdog& newcomer, bool own_only) {
  return evict_the_idlest(tracked, holder, newcomer.heard(), own_only, max_connections, evicted);
}

// Makes room for a connection from `holder`: at the holder's share, one of its own idle
// connections goes (or, none of them idle, the new one is refused); at the cap, the connection
// idle longest goes (see evict_the_idlest). With none to give up, a newcomer that has sent
// nothing for longer than a client takes to is refused (it is the one that goes first), and
// any other waits (made: the caller waits until the one given up has ended).
Listener::State::Room Listener::State::make_room(const asio::ip::address& holder, const Watchdog& newcomer) {
  forget_ended(tracked);
  const bool at_share = connections_from(tracked, holder) >= max_per_address;
  if (at_share && newcomer.silent_too_long()) return Room::refused;  // it goes before its own
  if (at_share && !evict_for(holder, newcomer, true)) {
    const auto who = holder_text(holder);
    refused_at_share().write(shared->clock(), acceptor.get_executor(), base::log::Level::warn, listener_log_target,
                             who, [&] {
                               return fmt::format("http: {} holds {} connections, all at work; refusing another", who,
                                                  max_per_address);
                             });
    return Room::refused;
  }
  const auto count = connection_count();
  if (count < max_connections) {
    if (count < max_connections * 3 / 4) at_cap = false;
    return Room::made;
  }
  if (!at_cap) {
    at_cap = true;
    CORVAT_WARN(listener_log_target,
                "http: {} connections, the cap; each new one now takes the place of the one idle longest",
                max_connections);
  }
  // A newcomer that has sent nothing past its first moments goes before any other.
  if (newcomer.silent_too_long()) return Room::refused;
  if (!evicted.expired()) return Room::wait;  // one at a time: the last one given up may take a moment to end
  return evict_for(holder, newcomer, false) ? Room::made : Room::wait;
}

// Lets a newcomer in once there is room for it: at once, or when the connection given up for it
// has ended, or, every other connection at work or new, when one ends or becomes idle. The
// accept loop waits meanwhile, but never for long behind connections that send nothing: those
// in the kernel's queue are refused as they are taken, and the newcomer itself, if it sends
// nothing, once its first moments have passed.
asio::awaitable<Listener::State::Admission> Listener::State::admit(tcp::socket& socket,
                                                                   const asio::ip::address& holder,
                                                                   Watchdog& newcomer) {
  auto& clock = shared->clock();
  for (;;) {
    if (!newcomer.heard() && has_sent(socket)) newcomer.note_heard();
    const auto room = make_room(holder, newcomer);
    if (room == Room::refused) co_return Admission::refused;
    if (room == Room::made && connection_count() < max_connections) co_return Admission::admitted;
    auto closing_branch = closing.select_branch();
    if (!acceptor.is_open()) co_return Admission::closing;
    // A newcomer's first bytes may make it one a waiting request is given up for: they come on
    // the kernel's time, not the listener's clock, and are looked for on it.
    co_await base::select(connections.next(), std::move(closing_branch), base::deadline_after(clock, busy_recheck),
                          base::when(!newcomer.heard(), base::deadline_after(base::default_clock(), busy_recheck)));
    if (!acceptor.is_open()) co_return Admission::closing;
    if (connection_count() < max_connections) co_return Admission::admitted;
  }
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
    if (ignored) {
      socket.close(ignored);
      continue;
    }
    auto watchdog = std::make_shared<Watchdog>(clock, time_in_queue(socket));
    const auto holder = holder_of(address);
    const auto admission = co_await state_->admit(socket, holder, *watchdog);
    if (admission == State::Admission::closing) co_return std::error_code{};
    if (admission == State::Admission::refused) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    state_->tracked.push_back(Tracked{watchdog, holder});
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
