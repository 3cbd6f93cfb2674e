// The wire messages between the cloud uplink and the signaling hub: one JSON object per
// WebSocket text frame, its kind in the key "t" (snake_case), its fields beside it.
//
//   std::string frame = broker_protocol::encode(to_hub::Pong{.nonce = 7});   // {"t":"pong","nonce":7}
//   auto message = broker_protocol::decode(R"({"nonce":7,"t":"ping"})");    // from_hub::Ping{7}
//
// Each kind names its tag once (`tag`); the reader and the writer both go by it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvat/base/json.hpp"
#include "corvat/broker-protocol/session_claims.hpp"

namespace corvat::broker_protocol {

namespace json = base::json;

inline constexpr std::uint32_t protocol_version = 3;

// One radio in the hub's list.
struct HubRadio {
  std::string addr;     // "192.168.1.20:1024", or a registry device's "0.0.K.I:0"
  std::string hw_type;  // board name, or the registry device's display name
  std::string mac;      // "00:1C:C0:A2:13:5F"
  bool operator==(const HubRadio&) const = default;
};

// A STUN/TURN server as the hub's offer names it.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

struct SignedSessionToken {
  SessionClaims claims;
  std::string signature;  // hex, 128 digits for the 64 signature bytes
  bool operator==(const SignedSessionToken&) const = default;
};

namespace to_hub {
struct Hello {
  static constexpr std::string_view tag = "hello";
  std::uint32_t protocol_version = broker_protocol::protocol_version;
  std::string public_key;
  std::optional<std::string> name;  // left out entirely when the proxy has none
  bool operator==(const Hello&) const = default;
};
struct Authenticate {
  static constexpr std::string_view tag = "authenticate";
  std::string signature;
  bool operator==(const Authenticate&) const = default;
};
struct Answer {
  static constexpr std::string_view tag = "answer";
  std::string session_id;
  std::string sdp;  // the bare SDP text, every candidate in it
  bool operator==(const Answer&) const = default;
};
struct SessionError {
  static constexpr std::string_view tag = "session_error";
  std::string session_id;
  std::string message;
  bool operator==(const SessionError&) const = default;
};
struct SessionEnded {
  static constexpr std::string_view tag = "session_ended";
  std::string session_id;
  bool operator==(const SessionEnded&) const = default;
};
struct Radios {
  static constexpr std::string_view tag = "radios";
  std::vector<HubRadio> radios;
  bool operator==(const Radios&) const = default;
};
struct Pong {
  static constexpr std::string_view tag = "pong";
  std::uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
}  // namespace to_hub

using ProxyToServer = std::variant<to_hub::Hello, to_hub::Authenticate, to_hub::Answer, to_hub::SessionError,
                                   to_hub::SessionEnded, to_hub::Radios, to_hub::Pong>;

namespace from_hub {
struct Challenge {
  static constexpr std::string_view tag = "challenge";
  std::string challenge;  // hex bytes to sign
  bool operator==(const Challenge&) const = default;
};
struct Registered {
  static constexpr std::string_view tag = "registered";
  std::string proxy_id;
  bool claimed = false;
  std::optional<std::string> pairing_code;
  bool operator==(const Registered&) const = default;
};
struct RegisterRejected {
  static constexpr std::string_view tag = "register_rejected";
  std::string reason;
  bool operator==(const RegisterRejected&) const = default;
};
struct Offer {
  static constexpr std::string_view tag = "offer";
  std::string session_id;
  std::string sdp;
  std::vector<IceServer> ice_servers;  // required, may be empty
  std::optional<SignedSessionToken> session_token;
  bool operator==(const Offer&) const = default;
};
struct Ping {
  static constexpr std::string_view tag = "ping";
  std::uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};
}  // namespace from_hub

using ServerToProxy =
    std::variant<from_hub::Challenge, from_hub::Registered, from_hub::RegisterRejected, from_hub::Offer, from_hub::Ping>;

// The frame's text: compact, "t" first, the fields in declaration order.
std::string encode(const ProxyToServer& message);

// One text frame as a hub message, or the reader's error text (naming the field or tag).
std::expected<ServerToProxy, std::string> decode(std::string_view frame);

// ---- field tables ----
constexpr auto json_describe(json::Tag<HubRadio>) {
  return json::record<HubRadio>("HubRadio", json::field("addr", &HubRadio::addr),
                                json::field("hw_type", &HubRadio::hw_type), json::field("mac", &HubRadio::mac));
}
constexpr auto json_describe(json::Tag<IceServer>) {
  return json::record<IceServer>("IceServer", json::field("urls", &IceServer::urls),
                                 json::field("username", &IceServer::username),
                                 json::field("credential", &IceServer::credential));
}
constexpr auto json_describe(json::Tag<SignedSessionToken>) {
  return json::record<SignedSessionToken>("SignedSessionToken", json::field("claims", &SignedSessionToken::claims),
                                          json::field("signature", &SignedSessionToken::signature));
}

namespace to_hub {
constexpr auto json_describe(json::Tag<Hello>) {
  return json::record<Hello>("Hello", json::field("protocol_version", &Hello::protocol_version),
                             json::field("public_key", &Hello::public_key), json::field("name", &Hello::name).skip_if_none());
}
constexpr auto json_describe(json::Tag<Authenticate>) {
  return json::record<Authenticate>("Authenticate", json::field("signature", &Authenticate::signature));
}
constexpr auto json_describe(json::Tag<Answer>) {
  return json::record<Answer>("Answer", json::field("session_id", &Answer::session_id), json::field("sdp", &Answer::sdp));
}
constexpr auto json_describe(json::Tag<SessionError>) {
  return json::record<SessionError>("SessionError", json::field("session_id", &SessionError::session_id),
                                    json::field("message", &SessionError::message));
}
constexpr auto json_describe(json::Tag<SessionEnded>) {
  return json::record<SessionEnded>("SessionEnded", json::field("session_id", &SessionEnded::session_id));
}
constexpr auto json_describe(json::Tag<Radios>) {
  return json::record<Radios>("Radios", json::field("radios", &Radios::radios));
}
constexpr auto json_describe(json::Tag<Pong>) {
  return json::record<Pong>("Pong", json::field("nonce", &Pong::nonce));
}
}  // namespace to_hub

namespace from_hub {
constexpr auto json_describe(json::Tag<Challenge>) {
  return json::record<Challenge>("Challenge", json::field("challenge", &Challenge::challenge));
}
constexpr auto json_describe(json::Tag<Registered>) {
  return json::record<Registered>("Registered", json::field("proxy_id", &Registered::proxy_id),
                                  json::field("claimed", &Registered::claimed),
                                  json::field("pairing_code", &Registered::pairing_code));
}
constexpr auto json_describe(json::Tag<RegisterRejected>) {
  return json::record<RegisterRejected>("RegisterRejected", json::field("reason", &RegisterRejected::reason));
}
constexpr auto json_describe(json::Tag<Offer>) {
  return json::record<Offer>("Offer", json::field("session_id", &Offer::session_id), json::field("sdp", &Offer::sdp),
                             json::field("ice_servers", &Offer::ice_servers),
                             json::field("session_token", &Offer::session_token));
}
constexpr auto json_describe(json::Tag<Ping>) { return json::record<Ping>("Ping", json::field("nonce", &Ping::nonce)); }
}  // namespace from_hub

}  // namespace corvat::broker_protocol
