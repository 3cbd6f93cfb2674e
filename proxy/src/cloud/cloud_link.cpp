/*
 * Carries text messages to and from the hub over one WebSocket, with TLS when the address asks for
 * it. `open` builds a new socket, resolves the host, then leaves connecting and the handshake to
 * the socket. Until `open` has made that socket, reads and writes return "not connected" and the
 * other calls do nothing. A control-frame callback is handed to the current socket alone, so it
 * must be set after `open` and set again after another one.
 */
#include "cloud_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/http/websocket.hpp"

namespace corvat::proxy::cloud {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completions yield the error code as a value beside the result, so a failed resolve is returned
// as text instead of thrown.
constexpr auto link_use = asio::as_tuple(asio::use_awaitable);
// An offer's SDP is a few kilobytes; a frame beyond this is a hub gone wrong, not a message.
constexpr std::size_t link_frame_limit = 1 << 20;

class WebSocketLink final : public HubLink {
 public:
  WebSocketLink(asio::any_io_executor executor, HubAddress address, TlsTrust trust)
      : executor_(std::move(executor)), address_(std::move(address)), trust_(std::move(trust)) {}

  asio::awaitable<std::expected<void, std::string>> open() override {
    if (auto made = make_socket(); !made) co_return made;
    tcp::resolver resolver(executor_);
    const std::string port = std::to_string(address_.port);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(address_.host, port, link_use);
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    std::string host = host_header();
    std::string target = address_.target;
    co_return co_await socket_->open(std::move(endpoints), std::move(host), std::move(target));
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
    if (!socket_) co_return std::unexpected(std::string("not connected"));
    co_return co_await socket_->write(text, false);
  }

  asio::awaitable<Incoming> read() override {
    if (!socket_) co_return ReceiveError{"not connected"};
    auto message = co_await socket_->read(link_frame_limit);
    // Tested before the general error case, which would otherwise report a close by the hub as a
    // `ReceiveError`.
    if (!message && message.error().closed) co_return ClosedByHub{};
    if (!message) co_return ReceiveError{std::move(message.error().text)};
    if (message->binary) co_return OtherFrame{};
    co_return TextFrame{std::move(message->data)};
  }

  void on_control_frame(std::function<void()> seen) override {
    if (!socket_) return;
    socket_->on_control_frame([seen = std::move(seen)](http::WebSocketControl) { seen(); });
  }

  asio::awaitable<void> close() override {
    if (!socket_ || !socket_->is_open()) co_return;
    auto ignored = co_await socket_->close(http::websocket_close_normal);
    (void)ignored;
  }

  void drop() noexcept override {
    if (socket_) socket_->drop();
  }

 private:
  std::expected<void, std::string> make_socket() {
    socket_.reset();  // before the context it may use
    std::optional<std::string> server_name;
    if (address_.tls) {
      tls_.emplace(asio::ssl::context::tls_client);
      boost::system::error_code error;
      tls_->set_verify_mode(asio::ssl::verify_peer, error);
      if (!error) {
        // A given CA replaces the system's roots: the default paths are then not loaded.
        if (trust_.ca_pem)
          tls_->add_certificate_authority(asio::buffer(*trust_.ca_pem), error);
        else
          tls_->set_default_verify_paths(error);
      }
      if (error) return std::unexpected(error.message());
      // `verify_peer` checks the certificate chain; this also ties the certificate to the
      // configured host, without which a valid one for another name would pass.
      tls_->set_verify_callback(asio::ssl::host_name_verification(address_.host));
      // SNI names the host; an address literal is never sent as a server name.
      boost::system::error_code not_an_address;
      // Parsing serves only as a test: "hub.example" fails and becomes the server name, while
      // "::1" parses and leaves it empty.
      asio::ip::make_address(address_.host, not_an_address);
      if (not_an_address) server_name = address_.host;
    }
    // The socket gets a pointer to the context held in `tls_`, or null for a plain connection.
    auto socket = http::WebSocket::client(executor_, tls_ ? &*tls_ : nullptr, server_name);
    if (!socket) return std::unexpected(std::move(socket.error()));
    socket_ = std::move(*socket);
    return {};
  }

  std::string host_header() const {
    // A colon in the host means an IPv6 literal, bracketed to keep its colons apart from the
    // port's: "::1" on port 8080 gives "[::1]:8080", while "hub.example" on 443 with TLS stays
    // bare.
    std::string host = address_.host.contains(':') ? "[" + address_.host + "]" : address_.host;
    const std::uint16_t default_port = address_.tls ? 443 : 80;
    if (address_.port != default_port) host += ":" + std::to_string(address_.port);
    return host;
  }

  asio::any_io_executor executor_;
  HubAddress address_;
  TlsTrust trust_;
  // Declared before the socket, which uses it until its end.
  std::optional<asio::ssl::context> tls_;
  std::unique_ptr<http::WebSocket> socket_;
};

}  // namespace

std::shared_ptr<HubLink> HubLink::make(asio::any_io_executor executor, HubAddress address, TlsTrust trust) {
  return std::make_shared<WebSocketLink>(std::move(executor), std::move(address), std::move(trust));
}

}  // namespace corvat::proxy::cloud
