// The WebSocket to the signaling hub, over TCP or TLS (the TLS context is made in
// cloud_link.cpp, the WebSocket itself is http::WebSocket).
//
//   auto address = broker_protocol::parse_hub_url("wss://hub.example/ws/proxy");
//   auto link = HubLink::make(executor, *address, {});
//   auto opened = co_await link->open();                     // resolve, TCP, TLS, upgrade
//   co_await link->write_text(R"({"t":"pong","nonce":1})");
//   auto item = co_await link->read();                       // one text frame, or the end
//
// One read and one write may be pending at once, both from tasks on the link's executor
// (a strand). `drop()` closes the socket: every pending operation ends at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/broker-protocol/hub_url.hpp"

namespace corvat::proxy::cloud {

// Where the link connects: parsed from the configured hub URL (broker_protocol::parse_hub_url).
using HubAddress = broker_protocol::HubUrl;

// Whose certificates a wss hub may present: the system's public roots, or (tests) one CA.
struct TlsTrust {
  std::optional<std::string> ca_pem;
};

struct TextFrame {
  std::string text;
};
struct OtherFrame {};   // binary, ping or pong: the hub is alive, nothing to read
struct ClosedByHub {};  // a close frame
struct ReceiveError {
  std::string text;
};
using Incoming = std::variant<TextFrame, OtherFrame, ClosedByHub, ReceiveError>;

class HubLink {
 public:
  static std::shared_ptr<HubLink> make(boost::asio::any_io_executor executor, HubAddress address, TlsTrust trust);
  virtual ~HubLink() = default;

  // Resolves, connects, runs TLS for wss and the opening handshake; the error text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<Incoming> read() = 0;
  // Called for every ping or pong frame while a read is pending.
  virtual void on_control_frame(std::function<void()> seen) = 0;
  // The close handshake; its outcome does not matter to the caller.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual void drop() noexcept = 0;
};

}  // namespace corvat::proxy::cloud
