#include "consent.hpp"

#include <array>
#include <cstring>
#include <random>

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

namespace corvat::webrtc {

struct ConsentStun::State {
  Credentials credentials;
  std::string username;  // of our requests: "remote:local"
  std::uint64_t tie_breaker = 0;
  StunAgent agent{};
  // Our latest requests. The agent keeps a bounded list of requests awaiting an answer, and
  // requests never answered (lost, or the peer gone) would fill it: the oldest is dropped.
  std::array<StunTransactionId, 8> recent{};
  std::array<bool, 8> recent_used{};
  std::size_t next = 0;
};

namespace {

// Which password authenticates a message: ours for the peer's requests (whose USERNAME must
// name our ufrag first), none for anything else (answers are checked with the password of
// the request they answer).
bool password_of(StunAgent*, StunMessage* message, std::uint8_t* username, std::uint16_t username_length,
                 std::uint8_t** password, std::size_t* password_length, void* data) {
  auto& c = static_cast<ConsentStun::State*>(data)->credentials;
  if (stun_message_get_class(message) != STUN_REQUEST) return false;
  const std::string_view name(reinterpret_cast<const char*>(username), username_length);
  if (name.size() <= c.local_ufrag.size() || !name.starts_with(c.local_ufrag) || name[c.local_ufrag.size()] != ':')
    return false;
  *password = reinterpret_cast<std::uint8_t*>(c.local_pwd.data());
  *password_length = c.local_pwd.size();
  return true;
}

}  // namespace

ConsentStun::ConsentStun(Credentials credentials) : state_(std::make_unique<State>()) {
  state_->credentials = std::move(credentials);
  state_->username = state_->credentials.remote_ufrag + ":" + state_->credentials.local_ufrag;
  std::random_device device;
  state_->tie_breaker = static_cast<std::uint64_t>(device()) << 32 | device();
  stun_agent_init(&state_->agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
}

ConsentStun::~ConsentStun() = default;

std::size_t ConsentStun::request(std::span<std::uint8_t> out) {
  auto& s = *state_;
  if (s.recent_used[s.next]) stun_agent_forget_transaction(&s.agent, s.recent[s.next]);
  StunMessage message{};
  const std::size_t size = stun_usage_ice_conncheck_create(
      &s.agent, &message, out.data(), out.size(), reinterpret_cast<const std::uint8_t*>(s.username.data()),
      s.username.size(), reinterpret_cast<const std::uint8_t*>(s.credentials.remote_pwd.data()),
      s.credentials.remote_pwd.size(), false, s.credentials.controlling, s.credentials.priority, s.tie_breaker,
      nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  s.recent_used[s.next] = size != 0;
  if (size != 0) stun_message_id(&message, s.recent[s.next]);
  s.next = (s.next + 1) % s.recent.size();
  return size;
}

ConsentStun::Seen ConsentStun::handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                                      std::span<std::uint8_t> reply) {
  auto& s = *state_;
  Seen seen;
  StunMessage message{};
  const auto valid = stun_agent_validate(&s.agent, &message, datagram.data(), datagram.size(), &password_of, &s);
  if (valid != STUN_VALIDATION_SUCCESS || stun_message_get_method(&message) != STUN_BINDING) return seen;
  switch (stun_message_get_class(&message)) {
    case STUN_RESPONSE: seen.consent = true; break;
    case STUN_REQUEST: {
      sockaddr_storage source{};
      std::memcpy(&source, &from, sizeof from);
      StunMessage answer{};
      std::size_t size = reply.size();
      bool controlling = s.credentials.controlling;
      const auto made = stun_usage_ice_conncheck_create_reply(&s.agent, &message, &answer, reply.data(), &size,
                                                              &source, sizeof from, &controlling, s.tie_breaker,
                                                              STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
      // A role conflict is answered with an error (487) in `reply`: sent as well.
      if (made == STUN_USAGE_ICE_RETURN_SUCCESS || made == STUN_USAGE_ICE_RETURN_ROLE_CONFLICT) seen.reply_size = size;
      break;
    }
    default: break;  // indications (keepalives) and error answers
  }
  return seen;
}

}  // namespace corvat::webrtc
