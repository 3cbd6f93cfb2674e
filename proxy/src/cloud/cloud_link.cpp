#include "cloud_link.hpp"

#include <openssl/ssl.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::proxy::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto link_use = asio::as_tuple(asio::use_awaitable);
// An offer's SDP is a few kilobytes; a frame beyond this is a hub gone wrong, not a message.
constexpr std::size_t link_frame_limit = 1 << 20;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Socket>
class BeastLink final : public HubLink {
 public:
  BeastLink(asio::any_io_executor executor, HubAddress address, TlsTrust trust)
      : executor_(std::move(executor)), address_(std::move(address)), trust_(std::move(trust)) {}

  asio::awaitable<std::expected<void, std::string>> open() override {
    if (auto made = make_socket(); !made) co_return made;
    tcp::resolver resolver(executor_);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(address_.host, std::to_string(address_.port), link_use);
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    auto& tcp_layer = beast::get_lowest_layer(*socket_);
    auto [connect_error, ignored] = co_await tcp_layer.async_connect(endpoints, link_use);
    (void)ignored;
    if (connect_error) co_return std::unexpected(connect_error.message());
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      auto [tls_error] = co_await socket_->next_layer().async_handshake(asio::ssl::stream_base::client, link_use);
      if (tls_error) co_return std::unexpected(tls_error.message());
    }
    socket_->read_message_max(link_frame_limit);
    // Beast would add its own User-Agent; the hub gets only what the upgrade needs.
    socket_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    auto [handshake_error] = co_await socket_->async_handshake(host_header(), address_.target, link_use);
    if (handshake_error) co_return std::unexpected(handshake_error.message());
    socket_->text(true);
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
    if (!socket_) co_return std::unexpected(std::string("not connected"));
    auto [error, written] = co_await socket_->async_write(asio::buffer(text), link_use);
    (void)written;
    if (error) co_return std::unexpected(error.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<Incoming> read() override {
    if (!socket_) co_return ReceiveError{"not connected"};
    beast::flat_buffer buffer;
    auto [error, size] = co_await socket_->async_read(buffer, link_use);
    (void)size;
    if (error == websocket::error::closed) co_return ClosedByHub{};
    if (error) co_return ReceiveError{error.message()};
    if (!socket_->got_text()) co_return OtherFrame{};
    co_return TextFrame{beast::buffers_to_string(buffer.data())};
  }

  void on_control_frame(std::function<void()> seen) override {
    if (!socket_) return;
    socket_->control_callback([seen = std::move(seen)](websocket::frame_type, beast::string_view) { seen(); });
  }

  asio::awaitable<void> close() override {
    if (!socket_ || !socket_->is_open()) co_return;
    auto [ignored] = co_await socket_->async_close(websocket::close_code::normal, link_use);
    (void)ignored;
  }

  void drop() noexcept override {
    if (!socket_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*socket_).socket().close(ignored);
  }

 private:
  std::expected<void, std::string> make_socket() {
    if constexpr (std::is_same_v<Socket, PlainSocket>) {
      socket_.emplace(executor_);
    } else {
      tls_.emplace(asio::ssl::context::tls_client);
      beast::error_code error;
      tls_->set_verify_mode(asio::ssl::verify_peer, error);
      if (!error) {
        if (trust_.ca_pem)
          tls_->add_certificate_authority(asio::buffer(*trust_.ca_pem), error);
        else
          tls_->set_default_verify_paths(error);
      }
      if (error) return std::unexpected(error.message());
      tls_->set_verify_callback(asio::ssl::host_name_verification(address_.host));
      socket_.emplace(executor_, *tls_);
      // SNI names the host; an address literal is never sent as a server name.
      beast::error_code not_an_address;
      asio::ip::make_address(address_.host, not_an_address);
      if (not_an_address &&
          !SSL_set_tlsext_host_name(socket_->next_layer().native_handle(), address_.host.c_str())) {
        return std::unexpected(std::string("cannot set the TLS server name"));
      }
    }
    return {};
  }

  std::string host_header() const {
    std::string host = address_.host.contains(':') ? "[" + address_.host + "]" : address_.host;
    const std::uint16_t default_port = address_.tls ? 443 : 80;
    if (address_.port != default_port) host += ":" + std::to_string(address_.port);
    return host;
  }

  asio::any_io_executor executor_;
  HubAddress address_;
  TlsTrust trust_;
  std::optional<asio::ssl::context> tls_;
  std::optional<Socket> socket_;
};

}  // namespace

std::shared_ptr<HubLink> HubLink::make(asio::any_io_executor executor, HubAddress address, TlsTrust trust) {
  if (address.tls) return std::make_shared<BeastLink<TlsSocket>>(std::move(executor), std::move(address), std::move(trust));
  return std::make_shared<BeastLink<PlainSocket>>(std::move(executor), std::move(address), std::move(trust));
}

}  // namespace corvat::proxy::cloud
