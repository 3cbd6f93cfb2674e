// What the signaling hub sends over the cloud uplink: one text frame as a hub message, and an
// offer's ICE servers and session token as the admission reads them. A message that reads is
// written again (its tag last, which the reader allows anywhere) and reads back the same; a
// token's claims written in their signing form read back the same claims; and no token can be
// forged: with a hub key no offer from the fuzzer is admitted, without one only a tokenless one.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cloud/cloud_internal.hpp"
#include "corvat/broker-protocol/session_claims.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::hub_message_fuzz {

namespace cloud = proxy::cloud;

template <class Payload>
std::string written_back(const Payload& payload) {
  std::string fields = cloud::json::to_json(payload);  // "{…}"
  fields.pop_back();
  if (fields.size() > 1) fields += ',';
  fields += "\"t\":";
  cloud::json::append_json_string(fields, Payload::tag);
  fields += '}';
  return fields;
}

void check_claims(const broker_protocol::SessionClaims& claims) {
  const std::string signed_form = claims.serialize();
  auto again = cloud::json::from_json<broker_protocol::SessionClaims>(signed_form);
  CORVAT_FUZZ_CHECK(again.has_value() && *again == claims);
}

std::optional<bool> admit(const cloud::from_hub::Offer& offer, const std::optional<proxy::identity::PublicKey>& hub_key) {
  static const std::string proxy_id =
      proxy::identity::SigningKey::from_seed(proxy::identity::Seed{7}).public_key_hex();
  static const std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  };
  auto [outgoing, queued] = base::channel<cloud::ProxyToServer>(cloud::outgoing_capacity);
  const cloud::AdmissionContext context{.proxy_id = proxy_id, .hub_key = hub_key, .wall_clock = wall_clock};
  return cloud::admit_offer(offer, context, outgoing);
}

void check_offer(const cloud::from_hub::Offer& offer) {
  const auto servers = cloud::session_ice_servers(offer.ice_servers);
  CORVAT_FUZZ_CHECK(!servers.empty());
  for (const auto& server : servers) {
    for (const auto& url : server.urls) CORVAT_FUZZ_CHECK(url.starts_with("stun:") || url.starts_with("turn:"));
  }
  if (offer.session_token) check_claims(offer.session_token->claims);

  static const std::optional<proxy::identity::PublicKey> hub_key =
      proxy::identity::SigningKey::from_seed(proxy::identity::Seed{9}).public_key();
  CORVAT_FUZZ_CHECK(!admit(offer, hub_key).has_value());
  CORVAT_FUZZ_CHECK(admit(offer, std::nullopt).has_value() == !offer.session_token.has_value());
}

void run(Input input) {
  const auto text = as_text(input);
  if (auto claims = cloud::json::from_json<broker_protocol::SessionClaims>(text)) check_claims(*claims);

  auto message = cloud::decode(text);
  if (!message) return;
  const std::string written = std::visit([](const auto& payload) { return written_back(payload); }, *message);
  auto again = cloud::decode(written);
  CORVAT_FUZZ_CHECK(again.has_value() && *again == *message);
  if (auto* offer = std::get_if<cloud::from_hub::Offer>(&*message)) check_offer(*offer);
}

}  // namespace corvat::fuzz::hub_message_fuzz

CORVAT_FUZZ_TARGET(hub_message, corvat::fuzz::hub_message_fuzz::run)
