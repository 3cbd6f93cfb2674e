// werift (TypeScript, from npm) as the offering browser against our answering side, in a private
// network namespace: werift on v0 (10.77.0.1), we on v1 (10.77.0.2).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "echo_answerer.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

// Why werift cannot run here, or empty.
std::string werift_missing() {
  if (!test::on_path("node")) return "node is not installed (scripts/deps installs nodejs)";
  if (!std::filesystem::exists(std::string(CORVAT_WEBRTC_PEERS_DIR) + "/node_modules/werift"))
    return "werift is not installed: run scripts/test-peers (npm ci in webrtc/tests/peers)";
  return {};
}

#define CORVAT_NEEDS_WERIFT()                                       \
  if (!testing::netns::inside())                                    \
    if (const auto missing = werift_missing(); !missing.empty()) GTEST_SKIP() << missing;

struct WeriftRun {
  std::string error;
  std::string answer;
  json result;
  test::EchoAnswerer::Seen seen;
  std::string our_state;
};

// Starts werift with `scenario`, answers its offer (after `edit` changed it), and waits for its
// result (or, with `until_state`, only until our state reaches it).
template <class Edit>
asio::awaitable<WeriftRun> run_werift(std::string scenario, Edit edit, std::string until_state = {}) {
  WeriftRun run;
  auto ex = co_await asio::this_coro::executor;
  const json options = {{"address", std::string(testing::netns::first_address)}, {"scenario", scenario}};
  auto child = test::ChildProcess::start(ex, {"node", "werift_peer.mjs", options.dump()}, CORVAT_WEBRTC_PEERS_DIR);
  if (!child) {
    run.error = child.error();
    co_return run;
  }
  auto& peer = **child;
  auto pc = PeerConnection::create(ex, test::on(testing::netns::second_address));
  test::EchoAnswerer echo;
  echo.attach(*pc);
  std::optional<json> offer;
  while (!offer) {
    auto line = co_await peer.read_line(30s);
    if (!line) {
      run.error = "werift gave no offer";
      co_return run;
    }
    auto value = json::parse(*line, nullptr, false);
    if (value.contains("offer")) offer = value["offer"];
  }
  auto answer = co_await pc->answer(edit(offer->get<std::string>()));
  if (!answer) {
    run.error = "answer failed: " + answer.error().text();
    co_return run;
  }
  run.answer = *answer;
  peer.write_line(json{{"answer", *answer}}.dump());
  if (!until_state.empty()) {
    co_await test::eventually([&] { return std::string(to_string(pc->state())) == until_state; }, 20s);
  } else {
    for (;;) {
      auto line = co_await peer.read_line(60s);
      if (!line) {
        run.error = "werift ended without a result";
        break;
      }
      auto value = json::parse(*line, nullptr, false);
      if (value.contains("result")) {
        run.result = value["result"];
        break;
      }
    }
  }
  run.our_state = to_string(pc->state());
  run.seen = echo.snapshot();
  co_await pc->close();
  co_return run;
}

std::string same(std::string sdp) { return sdp; }

TEST(Werift, EchoesEveryKindBurstInOrderAndChannelClose) {
  CORVAT_NEEDS_WERIFT();
  CORVAT_IN_NETNS("Werift.EchoesEveryKindBurstInOrderAndChannelClose");
  const auto run = testing::run_awaitable(run_werift("echo", &same));
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump();
  EXPECT_EQ(run.seen.labels, (std::vector<std::string>{"corvat-control", "corvat-media"}));
  EXPECT_EQ(run.seen.media_numbered, 1024u) << "the 1 MiB burst arrives intact and in order";
  EXPECT_FALSE(run.seen.media_out_of_order);
  EXPECT_TRUE(run.seen.send_errors.empty()) << run.seen.send_errors.size() << " failed, first: " << run.seen.send_errors[0];
  EXPECT_EQ(run.seen.closed, (std::vector<std::string>{"corvat-control"})) << "werift closed the control channel";
  EXPECT_NE(run.answer.find("a=setup:active"), std::string::npos);
}

TEST(Werift, AudioAndVideoAreRefusedAndTheChannelStillWorks) {
  CORVAT_NEEDS_WERIFT();
  CORVAT_IN_NETNS("Werift.AudioAndVideoAreRefusedAndTheChannelStillWorks");
  const auto run = testing::run_awaitable(run_werift("media", &same));
  ASSERT_EQ(run.error, "");
  EXPECT_NE(run.answer.find("\r\nm=audio 0 "), std::string::npos) << run.answer;
  EXPECT_NE(run.answer.find("\r\nm=video 0 "), std::string::npos) << run.answer;
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump() << "\n" << run.answer;
}

TEST(Werift, TamperedFingerprintEndsInFailed) {
  CORVAT_NEEDS_WERIFT();
  CORVAT_IN_NETNS("Werift.TamperedFingerprintEndsInFailed");
  // One hex digit of the announced certificate hash changed: werift's real certificate no
  // longer matches.
  auto tamper = [](std::string sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ");
    if (at != std::string::npos) {
      char& digit = sdp[at + 22];
      digit = digit == 'A' ? 'B' : 'A';
    }
    return sdp;
  };
  const auto run = testing::run_awaitable(run_werift("wait", tamper, "failed"));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.our_state, "failed");
  EXPECT_TRUE(run.seen.labels.empty()) << "no channel opens over an unverified peer";
}

}  // namespace
}  // namespace corvat::webrtc
