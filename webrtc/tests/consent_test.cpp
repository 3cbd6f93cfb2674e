// The STUN of a pair we read ourselves: the peer's checks answered, our consent requests
// recognised in the answers, everything else ignored.
#include "consent.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "consent_check.hpp"
#include "corvat/base/clock.hpp"

namespace corvat::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
// Where the time of the STUN-only tests stands still.
const ConsentStun::time_point at_start{};
constexpr auto span = 5s;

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

Bytes request_of(ConsentStun& stun, ConsentStun::time_point now = at_start) {
  Bytes out(ConsentStun::max_size);
  out.resize(stun.request(out, now));
  return out;
}

// What `stun` does with `datagram` from `from`: the reply (empty: none) and whether it counted
// as consent.
std::pair<Bytes, bool> feed(ConsentStun& stun, const Bytes& datagram, const sockaddr_in& from,
                            ConsentStun::time_point now = at_start) {
  Bytes reply(ConsentStun::max_size);
  const auto seen = stun.handle(datagram, from, reply, now);
  reply.resize(seen.reply_size);
  return {reply, seen.consent};
}

TEST(ConsentStun, EachSideAnswersTheOthersRequestsAndCountsTheAnswersAsConsent) {
  ConsentStun controlled(side(false), span);
  ConsentStun controlling(side(true), span);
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
  ConsentStun controlled(side(false), span);
  auto wrong_password = side(true);
  wrong_password.remote_pwd = "not-the-password-at-all";
  auto wrong_user = side(true);
  wrong_user.remote_ufrag = "cccc";
  for (const auto& credentials : {wrong_password, wrong_user}) {
    ConsentStun stranger(credentials, span);
    EXPECT_TRUE(feed(controlled, request_of(stranger), controlling_at).first.empty());
  }
  ConsentStun controlling(side(true), span);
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
  ConsentStun controlled(side(false), span);
  ConsentStun controlling(side(true), span);
  ConsentStun twin(side(true), span);  // the same credentials, but it sent nothing
  const auto reply = feed(controlled, request_of(controlling), controlling_at).first;
  ASSERT_FALSE(reply.empty());
  EXPECT_FALSE(feed(twin, reply, controlled_at).second);
  EXPECT_TRUE(feed(controlling, reply, controlled_at).second);
}

TEST(ConsentStun, RequestsNeverAnsweredDoNotStopLaterOnes) {
  // The agent underneath remembers a bounded number of requests awaiting an answer: a peer
  // silent for a long time must not use them up.
  ConsentStun controlled(side(false), span);
  ConsentStun controlling(side(true), span);
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(request_of(controlling).empty()) << i;
  const auto reply = feed(controlled, request_of(controlling), controlling_at).first;
  EXPECT_TRUE(feed(controlling, reply, controlled_at).second);
}

// A queued uplink holds every answer a second or more: by then several newer requests have gone
// out (ten a second while a transmitter is keyed). An answer counts for any request of the
// span, each once, and not for one older than that.
TEST(ConsentStun, AnswersCountForEveryRequestOfTheSpan) {
  ConsentStun controlled(side(false), span);
  ConsentStun controlling(side(true), span);
  std::vector<Bytes> replies;
  for (auto t = 0ms; t <= 6000ms; t += 100ms)
    replies.push_back(feed(controlled, request_of(controlling, at_start + t), controlling_at, at_start + t).first);
  const auto now = at_start + 6000ms;
  Bytes scratch(ConsentStun::max_size);
  struct Case {
    std::chrono::milliseconds asked;
    bool consent;
  };
  for (const auto& [asked, consent] : {Case{500ms, false}, Case{1500ms, true}, Case{4800ms, true}, Case{5900ms, true},
                                       Case{1000ms, true}, Case{1500ms, false}}) {
    const auto seen = controlling.handle(replies.at(asked / 100ms), controlled_at, scratch, now);
    EXPECT_EQ(seen.consent, consent) << "the answer to the request of " << asked.count() << " ms";
    if (consent) {
      EXPECT_EQ(seen.asked_at, at_start + asked);
    }
  }
  EXPECT_EQ(controlling.first_unanswered_after(at_start + 1500ms), at_start + 1600ms);
  EXPECT_EQ(controlling.first_unanswered_after(at_start + 6000ms), std::nullopt);
}

// Our consent check against a peer whose answers the path holds (a queue on its uplink), on a
// manual clock: every request is answered by the peer at once and the answer arrives `delay`
// later. Watched, a request goes out every 100 ms; otherwise every 4 to 6 s.
struct LatePeer {
  base::ManualClock clock;
  ConsentCheck ours{side(false), {.timeout = 30s, .watched = 100ms}, clock.now()};
  ConsentStun peer{side(true), span};
  std::deque<std::pair<base::Clock::time_point, Bytes>> in_flight;
  std::size_t answers = 0;  // answers that counted
  std::optional<base::Clock::time_point> lost_at;

  // Runs for `d` at the check's own tick; from `gone_at` on (until `back_at`, when given), the
  // peer answers nothing.
  void run(base::Clock::duration d, std::chrono::milliseconds delay, bool watched,
           std::optional<base::Clock::time_point> gone_at = std::nullopt,
           std::optional<base::Clock::time_point> back_at = std::nullopt) {
    const auto until = clock.now() + d;
    while (clock.now() < until && !lost_at) {
      const auto now = clock.now();
      while (!in_flight.empty() && in_flight.front().first <= now) {
        Bytes scratch(ConsentStun::max_size);
        answers += ours.handle(in_flight.front().second, controlling_at, scratch, now).consent ? 1 : 0;
        in_flight.pop_front();
      }
      if (ours.lost(now)) {
        lost_at = now;
        break;
      }
      Bytes request(ConsentStun::max_size);
      request.resize(ours.ask(now, watched, request));
      const bool away = gone_at && now >= *gone_at && !(back_at && now >= *back_at);
      if (!request.empty() && !away)
        in_flight.emplace_back(now + delay, feed(peer, request, controlled_at, now).first);
      clock.advance(ours.tick_period());
    }
  }
};

TEST(ConsentCheck, AnswersHeldByTheUplinkKeepConsent) {
  struct Case {
    std::chrono::milliseconds delay;
    bool watched;
  };
  for (const auto [delay, watched] : {Case{20ms, true}, Case{1200ms, true}, Case{2500ms, true}, Case{4500ms, true},
                                      Case{1200ms, false}, Case{4500ms, false}}) {
    SCOPED_TRACE(::testing::Message() << delay.count() << " ms late, " << (watched ? "watched" : "not watched"));
    LatePeer p;
    const auto start = p.clock.now();
    p.run(60s, delay, watched);
    EXPECT_FALSE(p.lost_at) << "lost after " << (*p.lost_at - start) / 1ms << " ms";
    // Every answer counts (and so is heard): ten a second while watched.
    EXPECT_GE(p.answers, watched ? 550u : 9u);
    EXPECT_LE(p.clock.now() - p.ours.last_consent(), delay + (watched ? 200ms : 6000ms));
  }
}

// A peer unheard for up to the timeout (a laptop asleep, a path cut) keeps consent once it
// answers again; one that is gone loses it the timeout after the last request it answered,
// however late its last answers were; and answers later than the span do not keep consent.
TEST(ConsentCheck, APeerUnheardKeepsConsentUntilTheTimeout) {
  for (const auto away : {5500ms, 8000ms, 20000ms, 29000ms}) {
    SCOPED_TRACE(::testing::Message() << "away " << away.count() << " ms");
    LatePeer p;
    const auto gone = p.clock.now() + 10s;
    p.run(60s, 20ms, true, gone, gone + away);
    EXPECT_FALSE(p.lost_at) << "lost " << (*p.lost_at - gone) / 1ms << " ms after the peer fell silent";
    EXPECT_LE(p.clock.now() - p.ours.last_consent(), 200ms) << "answered again";
  }
  for (const auto delay : {20ms, 1200ms, 4500ms}) {
    SCOPED_TRACE(::testing::Message() << delay.count() << " ms late");
    LatePeer p;
    const auto gone = p.clock.now() + 10s;
    p.run(60s, delay, true, gone);
    ASSERT_TRUE(p.lost_at);
    EXPECT_GE(*p.lost_at - gone, 30s - 200ms);
    EXPECT_LE(*p.lost_at - gone, 30s + 200ms);
  }
  LatePeer p;
  const auto start = p.clock.now();
  p.run(60s, 5500ms, true);
  ASSERT_TRUE(p.lost_at);
  EXPECT_EQ(p.answers, 0u);
  EXPECT_LE(*p.lost_at - start, 30s + 200ms);
}

}  // namespace
}  // namespace corvat::webrtc
