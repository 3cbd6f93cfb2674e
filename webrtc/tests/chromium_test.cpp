// Headless Chromium (Debian's, driven over the DevTools protocol by chromium_driver.mjs) offering from a small test page, once,
// in a private network namespace. Chromium hides its host addresses behind multicast-DNS names,
// which we do not resolve: its checks reach us and are answered as peer-reflexive candidates.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corvat/testing/child_process.hpp"
#include "corvat/testing/async.hpp"
#include "offering_peer.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::chromium_test {
namespace {

using nlohmann::json;

// Runs the test page against our answering side; `hold_ms` as in chromium_peer.mjs.
void run_page(int hold_ms) {
  const json options = {{"executable", test::chromium_executable}, {"hold_ms", hold_ms}};
  test::OfferingPeer peer({"node", "chromium_peer.mjs", options.dump()}, test::on(testing::netns::second_address));
  const auto run = testing::run_awaitable(test::run_offering_peer(peer));
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump();
  EXPECT_EQ(run.seen.labels, (std::vector<std::string>{"corvat-control", "corvat-media"}));
  EXPECT_EQ(run.seen.media_numbered, 1024u);
  EXPECT_EQ(run.seen.closed.front(), "corvat-control");
  EXPECT_TRUE(run.seen.send_errors.empty()) << run.seen.send_errors.front();
}

TEST(Chromium, EchoesEveryKindBurstInOrderAndChannelClose) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Chromium.EchoesEveryKindBurstInOrderAndChannelClose");
  run_page(0);
}

// Once connected we read the socket and answer Chromium's consent checks ourselves, and it
// answers ours: past the 30 s consent timeout neither side gives up.
TEST(Chromium, StaysConnectedPastTheConsentTimeout) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Chromium.StaysConnectedPastTheConsentTimeout");
  run_page(35000);
}

}  // namespace
}  // namespace corvat::webrtc::chromium_test
