// werift (TypeScript, from npm) as the offering browser against our answering side, in a private
// network namespace: werift on v0 (10.77.0.1), we on v1 (10.77.0.2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvat/testing/async.hpp"
#include "offering_peer.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::werift_test {
namespace {

using nlohmann::json;

test::OfferingPeer werift(std::string scenario) {
  const json options = {{"address", std::string(testing::netns::first_address)}, {"scenario", scenario}};
  return {{"node", "werift_peer.mjs", options.dump()}, test::on(testing::netns::second_address)};
}

TEST(Werift, EchoesEveryKindBurstInOrderAndChannelClose) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Werift.EchoesEveryKindBurstInOrderAndChannelClose");
  const auto run = testing::run_awaitable(test::run_offering_peer(werift("echo")));
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump();
  EXPECT_EQ(run.seen.labels, (std::vector<std::string>{"corvat-control", "corvat-media"}));
  EXPECT_EQ(run.seen.media_numbered, 1024u) << "the 1 MiB burst arrives intact and in order";
  EXPECT_FALSE(run.seen.media_out_of_order);
  EXPECT_TRUE(run.seen.send_errors.empty()) << run.seen.send_errors.front();
  EXPECT_EQ(run.seen.closed, (std::vector<std::string>{"corvat-control"})) << "werift closed the control channel";
  EXPECT_NE(run.answer.find("a=setup:active"), std::string::npos);
}

// A browser's first settings go out back to back the moment its channels open, while our side
// is already answering the first: each line is answered at once. A record lost on our side
// (read from the DTLS session while another thread wrote through it) was answered only after
// werift's SCTP retransmitted it, a second later. Each session's answers are judged against a
// line sent on its own just after (what the host takes to answer now, busy or not): the bound
// above that sits well below the retransmission.
TEST(Werift, BackToBackLinesRightAfterOpenAreAnsweredAtOnce) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Werift.BackToBackLinesRightAfterOpenAreAnsweredAtOnce");
  constexpr int sessions = 20;
  constexpr double beyond_steady_ms = 500;
  std::vector<double> slowest;
  for (int session = 0; session < sessions; ++session) {
    const auto run = testing::run_awaitable(test::run_offering_peer(werift("backToBack")));
    ASSERT_EQ(run.error, "") << "session " << session;
    ASSERT_TRUE(run.result.value("ok", false)) << "session " << session << ": " << run.result.dump();
    const auto answers = run.result.value("answerMs", std::vector<double>{});
    ASSERT_EQ(answers.size(), 3u) << run.result.dump();
    slowest.push_back(std::ranges::max(answers));
    const double steady = run.result.value("steadyMs", 0.0);
    EXPECT_LT(slowest.back(), steady + beyond_steady_ms) << "session " << session << ": " << run.result.dump();
  }
  std::ranges::sort(slowest);
  std::printf("slowest answer per session: median %.1f ms, worst %.1f ms\n", slowest[slowest.size() / 2],
              slowest.back());
}

TEST(Werift, AudioAndVideoAreRefusedAndTheChannelStillWorks) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Werift.AudioAndVideoAreRefusedAndTheChannelStillWorks");
  const auto run = testing::run_awaitable(test::run_offering_peer(werift("media")));
  ASSERT_EQ(run.error, "");
  EXPECT_NE(run.answer.find("\r\nm=audio 0 "), std::string::npos) << run.answer;
  EXPECT_NE(run.answer.find("\r\nm=video 0 "), std::string::npos) << run.answer;
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump() << "\n" << run.answer;
}

TEST(Werift, TamperedFingerprintEndsInFailed) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Werift.TamperedFingerprintEndsInFailed");
  auto peer = werift("wait");
  // One hex digit of the announced certificate hash changed: werift's real certificate no
  // longer matches it.
  peer.edit = [](std::string sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ");
    if (at != std::string::npos) {
      char& digit = sdp[at + 22];
      digit = digit == 'A' ? 'B' : 'A';
    }
    return sdp;
  };
  peer.until_state = "failed";
  const auto run = testing::run_awaitable(test::run_offering_peer(peer));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.our_state, "failed");
  EXPECT_TRUE(run.seen.labels.empty()) << "no channel opens over an unverified peer";
}

}  // namespace
}  // namespace corvat::webrtc::werift_test
