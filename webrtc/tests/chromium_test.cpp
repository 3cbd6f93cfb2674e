// Headless Chromium (Debian's, driven over the DevTools protocol by chromium_driver.mjs) offering
// from a small test page, once, in a private network namespace. Chromium hides its host addresses
// behind multicast-DNS names, which we do not resolve: its checks reach us and are answered as
// peer-reflexive candidates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "corvat/testing/child_process.hpp"
#include "corvat/testing/async.hpp"
#include "offering_peer.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::chromium_test {
namespace {

using nlohmann::json;

// Runs the test page against our answering side; `hold_ms` as in chromium_peer.mjs. Returns
// the page's result, or the reason the peer cannot run here (`skip`), which the caller turns
// into GTEST_SKIP: a skip inside this helper would not end the test.
json run_page(int hold_ms, std::string& skip, std::string executable = test::chromium_executable) {
  const json options = {{"executable", executable}, {"hold_ms", hold_ms}};
  test::OfferingPeer peer({"node", "chromium_peer.mjs", options.dump()}, test::on(testing::netns::second_address));
  const auto run = testing::run_awaitable(test::run_offering_peer(peer));
  skip = run.skip;
  if (!run.skip.empty()) return run.result;
  EXPECT_EQ(run.error, "");
  if (!run.error.empty()) return run.result;
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump();
  EXPECT_EQ(run.seen.labels, (std::vector<std::string>{"corvat-control", "corvat-media"}));
  EXPECT_EQ(run.seen.media_numbered, 1024u);
  EXPECT_EQ(run.seen.closed.front(), "corvat-control");
  EXPECT_TRUE(run.seen.send_errors.empty()) << run.seen.send_errors.front();
  return run.result;
}

TEST(Chromium, EchoesEveryKindBurstInOrderAndChannelClose) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Chromium.EchoesEveryKindBurstInOrderAndChannelClose");
  std::string skip;
  run_page(0, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Once connected we read the socket and answer Chromium's consent checks ourselves, and it
// answers ours: past the 30 s consent timeout neither side gives up.
TEST(Chromium, StaysConnectedPastTheConsentTimeout) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Chromium.StaysConnectedPastTheConsentTimeout");
  std::string skip;
  run_page(35000, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The browser's host has two addresses (both ends of the namespace's pair; we answer on one).
// After the pair is chosen the browser keeps checking our socket from the other address,
// every few seconds, and libnice must see those checks; consent must still count every answer
// the browser gives on the selected pair, or the session fails after a few requests. Held a
// minute, twice the consent timeout.
TEST(Chromium, HostWithTwoAddressesStaysConnectedForAMinute) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Chromium.HostWithTwoAddressesStaysConnectedForAMinute");
  // The page gathers on every interface once it has microphone permission, which a fake
  // device and prompt grant.
  const auto launcher = std::filesystem::temp_directory_path() / fmt::format("corvat-chromium-launcher-{}", ::getpid());
  {
    std::ofstream script(launcher);
    script << "#!/bin/sh\n"
           << "exec " << test::chromium_executable
           << " --use-fake-ui-for-media-stream --use-fake-device-for-media-stream \"$@\"\n";
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  std::string skip;
  const auto result = run_page(60000, skip, launcher.string());
  std::filesystem::remove(launcher);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_GE(result.value("hostAddresses", 0), 2) << result.dump();
}

}  // namespace
}  // namespace corvat::webrtc::chromium_test
