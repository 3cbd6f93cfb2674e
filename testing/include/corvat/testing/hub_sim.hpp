// A cloud signaling hub for the uplink tests, written from the message formats alone: a
// WebSocket server (plain, or TLS with the test's certificate) on a loopback address that
// speaks JSON text frames.
//
//   auto hub = HubSim::start({});                       // ws://127.0.0.1:<port>
//   uplink connects to hub->url() …
//   hub->wait_for([&] { return hub->frames(0).size() >= 2; });
//   hub->send(0, R"({"t":"ping","nonce":5})");
//
// With `handshake` on, every hello is answered by a challenge of 32 random bytes; an
// `authenticate` whose signature verifies under the hello's public key gets `registered`
// (proxy_id = that key), any other gets `register_rejected`. Every text frame received is
// recorded per connection, in order. Faults on demand: `stall_upgrade` (TCP accepted, the
// upgrade never answered), `stop_reading` (after the upgrade nothing more is read, so the
// proxy's writes back up once the socket buffers are full; or `stop_reading_once_registered`),
// silence (handshake off), close
// frames and resets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::testing {

class HubSim {
 public:
  struct Tls {
    std::filesystem::path cert;  // PEM
    std::filesystem::path key;   // PEM
  };
  struct Config {
    std::string address = "127.0.0.1";
    std::optional<Tls> tls;
    bool handshake = true;  // challenge each hello, register a good signature
    bool claimed = true;
    std::optional<std::string> pairing_code;
    bool stall_upgrade = false;
    bool stop_reading = false;
    bool stop_reading_once_registered = false;
  };

  static std::unique_ptr<HubSim> start(Config config);
  ~HubSim();
  HubSim(const HubSim&) = delete;
  HubSim& operator=(const HubSim&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss://, or with another host name for the same port).
  std::string url(std::string_view host = {}) const;

  // Connections accepted so far (TCP), and those whose upgrade completed.
  std::size_t accepted() const;
  std::size_t connections() const;
  // The text frames received on connection `index` (in upgrade order).
  std::vector<std::string> frames(std::size_t index) const;
  // Every text frame of every connection whose "t" is `kind`, as received.
  std::vector<std::string> frames_of_kind(std::string_view kind) const;
  // The upgrade request of connection `index` as received (request line and headers), and
  // the TLS server name it asked for (empty without one).
  std::string request_head(std::size_t index) const;
  std::string server_name(std::size_t index) const;
  // Pong frames received on connection `index` (answers to send_ping_frame).
  std::size_t pongs(std::size_t index) const;
  // Whether connection `index` is still open (no close, reset or error seen yet).
  bool open(std::size_t index) const;

  // Waits, in real time, until `condition` holds (checked under no lock of the hub's).
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void send(std::size_t index, std::string text);
  // Relays a browser's offer to connection `index` as an open-mode hub does: under
  // `session_id`, with no ICE servers and no session token.
  void relay_offer(std::size_t index, std::string_view session_id, std::string_view sdp);
  // The SDP of the proxy's `answer` for `session_id`, once one came.
  std::optional<std::string> answer_sdp(std::string_view session_id) const;
  void send_ping_frame(std::size_t index);
  void send_binary(std::size_t index, std::string bytes);
  void close(std::size_t index);  // close handshake from the hub
  void reset(std::size_t index);  // the TCP connection ends without a close frame

  // The hub's own Ed25519 key pair, for session tokens.
  std::string public_key_hex() const;
  // {"claims":<claims_json as given>,"signature":"<hex of the hub's signature over those bytes>"}
  std::string token(std::string_view claims_json, bool upper_case_hex = false) const;

 private:
  HubSim();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvat::testing
