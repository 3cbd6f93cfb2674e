// The STUN of a pair we read ourselves: the peer's checks answered, our consent requests
// recognised in the answers, everything else ignored.
#include "consent.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace corvat::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

const sockaddr_in controlled_at = address("10.77.0.2", 50000);
const sockaddr_in controlling_at = address("10.77.0.1", 40000);

ConsentStun::Credentials side(bool controlling) {
  ConsentStun::Credentials c{.controlling = controlling,
                             .local_ufrag = "aaaa",
                             .local_pwd = "password-of-aaaa-22chars",
                             .remote_ufrag = "bbbb",
                             .remote_pwd = "password-of-bbbb-22chars",
                             .priority = 0x6e7fff00};
  if (controlling) {
    std::swap(c.local_ufrag, c.remote_ufrag);
    std::swap(c.local_pwd, c.remote_pwd);
  }
  return c;
}

Bytes request_of(ConsentStun& stun) {
  Bytes out(ConsentStun::max_size);
  out.resize(stun.request(out));
  return out;
}

// What `stun` does with `datagram` from `from`: the reply (empty: none) and whether it counted
// as consent.
std::pair<Bytes, bool> feed(ConsentStun& stun, const Bytes& datagram, const sockaddr_in& from) {
  Bytes reply(ConsentStun::max_size);
  const auto seen = stun.handle(datagram, from, reply);
  reply.resize(seen.reply_size);
  return {reply, seen.consent};
}

TEST(ConsentStun, EachSideAnswersTheOthersRequestsAndCountsTheAnswersAsConsent) {
  ConsentStun controlled(side(false));
  ConsentStun controlling(side(true));
  for (auto [asker, answerer, asker_at] : {std::tuple{&controlling, &controlled, controlling_at},
                                           std::tuple{&controlled, &controlling, controlled_at}}) {
    const auto request = request_of(*asker);
    ASSERT_FALSE(request.empty());
    const auto [reply, request_was_consent] = feed(*answerer, request, asker_at);
    ASSERT_FALSE(reply.empty());
    EXPECT_FALSE(request_was_consent);
    const auto [nothing, consent] = feed(*asker, reply, controlled_at);
    EXPECT_TRUE(consent);
    EXPECT_TRUE(nothing.empty());
    // The same answer again answers no request of ours any more.
    EXPECT_FALSE(feed(*asker, reply, controlled_at).second);
  }
}

TEST(ConsentStun, RequestsThatDoNotAuthenticateAreNotAnswered) {
  ConsentStun controlled(side(false));
  auto wrong_password = side(true);
  wrong_password.remote_pwd = "not-the-password-at-all";
  auto wrong_user = side(true);
  wrong_user.remote_ufrag = "cccc";
  for (const auto& credentials : {wrong_password, wrong_user}) {
    ConsentStun stranger(credentials);
    EXPECT_TRUE(feed(controlled, request_of(stranger), controlling_at).first.empty());
  }
  ConsentStun controlling(side(true));
  auto tampered = request_of(controlling);
  tampered[24] ^= 1;  // inside USERNAME
  EXPECT_TRUE(feed(controlled, tampered, controlling_at).first.empty());
  for (const Bytes& garbage : {Bytes{}, Bytes{0, 1}, Bytes(20, 0), Bytes(tampered.begin(), tampered.begin() + 30)}) {
    const auto [reply, consent] = feed(controlled, garbage, controlling_at);
    EXPECT_TRUE(reply.empty());
    EXPECT_FALSE(consent);
  }
}

TEST(ConsentStun, AnswersAreConsentOnlyForTheSideThatAsked) {
  ConsentStun controlled(side(false));
  ConsentStun controlling(side(true));
  ConsentStun twin(side(true));  // the same credentials, but it sent nothing
  const auto reply = feed(controlled, request_of(controlling), controlling_at).first;
  ASSERT_FALSE(reply.empty());
  EXPECT_FALSE(feed(twin, reply, controlled_at).second);
  EXPECT_TRUE(feed(controlling, reply, controlled_at).second);
}

TEST(ConsentStun, RequestsNeverAnsweredDoNotStopLaterOnes) {
  // The agent underneath remembers a bounded number of requests awaiting an answer: a peer
  // silent for a long time must not use them up.
  ConsentStun controlled(side(false));
  ConsentStun controlling(side(true));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(request_of(controlling).empty()) << i;
  const auto reply = feed(controlled, request_of(controlling), controlling_at).first;
  EXPECT_TRUE(feed(controlling, reply, controlled_at).second);
}

}  // namespace
}  // namespace corvat::webrtc
