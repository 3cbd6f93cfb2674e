#include "consent.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/circular_buffer.hpp>

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

namespace corvat::webrtc {

struct ConsentStun::State {
  Credentials credentials;
  std::string username;  // of our requests: "remote:local"
  std::uint64_t tie_breaker = 0;
  StunAgent agent{};
  // Our requests of the last `answer_span` still awaiting an answer, oldest first. The agent
  // keeps a bounded list of them too, and requests never answered (lost, or the peer gone)
  // would fill it: whatever leaves this list is forgotten there as well.
  struct Asked {
    StunTransactionId id{};
    time_point at{};
  };
  std::chrono::steady_clock::duration answer_span{};
  boost::circular_buffer<Asked> asked{max_remembered};

  void forget_front() {
    stun_agent_forget_transaction(&agent, asked.front().id);
    asked.pop_front();
  }
  // Forgets the requests sent more than `answer_span` before `now`.
  void forget_older(time_point now) {
    while (!asked.empty() && now - asked.front().at > answer_span) forget_front();
  }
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

ConsentStun::ConsentStun(Credentials credentials, std::chrono::steady_clock::duration answer_span)
    : state_(std::make_unique<State>()) {
  state_->credentials = std::move(credentials);
  state_->answer_span = answer_span;
  state_->username = state_->credentials.remote_ufrag + ":" + state_->credentials.local_ufrag;
  std::random_device device;
  state_->tie_breaker = static_cast<std::uint64_t>(device()) << 32 | device();
  stun_agent_init(&state_->agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
}

ConsentStun::~ConsentStun() = default;

std::size_t ConsentStun::request(std::span<std::uint8_t> out, time_point now) {
  auto& s = *state_;
  s.forget_older(now);
  if (s.asked.full()) s.forget_front();
  StunMessage message{};
  const std::size_t size = stun_usage_ice_conncheck_create(
      &s.agent, &message, out.data(), out.size(), reinterpret_cast<const std::uint8_t*>(s.username.data()),
      s.username.size(), reinterpret_cast<const std::uint8_t*>(s.credentials.remote_pwd.data()),
      s.credentials.remote_pwd.size(), false, s.credentials.controlling, s.credentials.priority, s.tie_breaker,
      nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (size != 0) {
    State::Asked asked{.at = now};
    stun_message_id(&message, asked.id);
    s.asked.push_back(asked);
  }
  return size;
}

ConsentStun::Seen ConsentStun::handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                                      std::span<std::uint8_t> reply, time_point now) {
  auto& s = *state_;
  s.forget_older(now);
  Seen seen;
  StunMessage message{};
  // An answer authenticates only while the agent still knows its request (forgotten with it
  // above, or once answered: each counts once).
  const auto valid = stun_agent_validate(&s.agent, &message, datagram.data(), datagram.size(), &password_of, &s);
  if (valid != STUN_VALIDATION_SUCCESS || stun_message_get_method(&message) != STUN_BINDING) return seen;
  switch (stun_message_get_class(&message)) {
    case STUN_RESPONSE: {
      StunTransactionId id;
      stun_message_id(&message, id);
      const auto it = std::ranges::find_if(s.asked, [&](const State::Asked& a) { return std::ranges::equal(a.id, id); });
      if (it == s.asked.end()) break;
      seen.consent = true;
      seen.asked_at = it->at;
      stun_agent_forget_transaction(&s.agent, id);
      s.asked.erase(it);
      break;
    }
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

std::optional<ConsentStun::time_point> ConsentStun::first_unanswered_after(time_point t) const {
  const auto it = std::ranges::find_if(state_->asked, [t](const State::Asked& a) { return a.at > t; });
  if (it == state_->asked.end()) return std::nullopt;
  return it->at;
}

}  // namespace corvat::webrtc
