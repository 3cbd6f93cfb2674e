#include "corvat/http/listener.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "corvat/base/log.hpp"
#include "corvat/http/openssl_error.hpp"
#include "http_transport.hpp"

namespace corvat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

constexpr std::string_view log_target = "corvat_proxy::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads just enough to tell an HTTP/2 prior-knowledge preface from an HTTP/1.1 request.
asio::awaitable<std::optional<std::string>> sniff(PlainStream& stream) {
  std::string initial;
  std::array<char, http2_preface.size()> buffer;
  stream.expires_after(http1_idle_limit);
  while (initial.size() < http2_preface.size()) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer.data(), http2_preface.size() - initial.size()), use_tuple);
    if (ec) co_return std::nullopt;
    initial.append(buffer.data(), n);
    if (!http2_preface.starts_with(initial)) break;
  }
  co_return initial;
}

asio::awaitable<void> serve_plain(tcp::socket socket, std::shared_ptr<const Router> router) {
  PlainStream stream(std::move(socket));
  auto initial = co_await sniff(stream);
  if (!initial) co_return;
  if (*initial == http2_preface) {
    co_await serve_http2(stream, std::move(*initial), std::move(router));
  } else {
    co_await serve_http1(stream, std::move(*initial), std::move(router));
  }
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<ssl::context> context,
                                std::shared_ptr<const Router> router, std::chrono::steady_clock::duration limit) {
  TlsStream stream(std::move(socket), *context);
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) {
    CORVAT_DEBUG(log_target, "tls: handshake failed: {}", ec.message());
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
    co_await serve_http2(stream, {}, std::move(router));
  } else {
    co_await serve_http1(stream, {}, std::move(router));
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
  State(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  std::shared_ptr<ssl::context> tls;
  ListenerOptions options;
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::~Listener() = default;

std::expected<std::unique_ptr<Listener>, std::error_code> Listener::bind(const asio::any_io_executor& executor,
                                                                          const tcp::endpoint& endpoint,
                                                                          std::shared_ptr<const Router> router,
                                                                          std::shared_ptr<ssl::context> tls,
                                                                          ListenerOptions options) {
  auto state = std::make_unique<State>(executor);
  state->router = std::move(router);
  state->tls = std::move(tls);
  state->options = options;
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
}

asio::awaitable<std::error_code> Listener::run() {
  auto& acceptor = state_->acceptor;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::error_code{};
    if (ec) {
      // Running out of descriptors or a connection reset before accept passes; back off a little.
      CORVAT_WARN(log_target, "http: accept failed: {}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A connection task owns its socket outright and ends with the connection or at its
    // idle limit, whichever comes first; it needs no owner to cancel it, so it is detached.
    if (state_->tls) {
      asio::co_spawn(strand, serve_tls(std::move(socket), state_->tls, state_->router, state_->options.handshake_limit),
                     asio::detached);
    } else {
      asio::co_spawn(strand, serve_plain(std::move(socket), state_->router), asio::detached);
    }
  }
}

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
  if (SSL_CTX_use_certificate_chain_file(native, cert.c_str()) != 1) {
    return std::unexpected(fmt::format("certificate {}: {}", cert.string(), openssl_error_text()));
  }
  if (SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(fmt::format("private key {}: {}", key.string(), openssl_error_text()));
  }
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
