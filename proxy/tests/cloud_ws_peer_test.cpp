// The uplink against an independent WebSocket implementation (npm ws), whose hub side is
// written from the message formats in tests/peers/ws_hub.mjs.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud_test_rig.hpp"
#include "corvat/testing/child_process.hpp"

namespace corvat::proxy::cloud::cloud_ws_peer_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Carries one exchange to the assertions: what the uplink returned, and the hub's reports in the
// order they were read.
struct Seen {
  std::expected<void, std::string> run;
  std::vector<json> events;
};

asio::awaitable<Seen> exchange() {
  auto ex = co_await asio::this_coro::executor;
  // Starts as an error because both early returns below hand it back unchanged: a hub that does
  // not start, or prints no first line, then fails the check on run in the test.
  Seen seen{std::unexpected(std::string("no hub")), {}};
  auto hub = testing::ChildProcess::start(ex, {"node", "ws_hub.mjs", CORVAT_WEBRTC_PEERS_DIR}, CORVAT_PROXY_PEERS_DIR);
  if (!hub) co_return seen;
  auto listening = co_await (*hub)->read_line(20s);
  if (!listening) co_return seen;
  // The port comes from the hub's first line, so that line has to be read before the uplink's URL
  // can be built.
  const auto port = json::parse(*listening, nullptr, false).value("port", 0);

  auto answers = std::make_shared<test::FakeAnswerer>();
  UplinkSettings settings{.url = fmt::format("ws://127.0.0.1:{}/", port), .name = "Shack",
                          .identity = std::make_shared<const identity::SigningKey>(test::test_identity()),
                          .hub_key = std::nullopt};
  seen.run = co_await run_uplink(settings, test::quiet_environment(base::default_clock(), answers));
  // The hub's remaining lines are read once the uplink has returned. An event is stored before the
  // test for "closed", so the closing report is kept too; a read that yields no line also ends the
  // loop.
  for (;;) {
    auto line = co_await (*hub)->read_line(10s);
    if (!line) break;
    seen.events.push_back(json::parse(*line, nullptr, false));
    if (seen.events.back().contains("closed")) break;
  }
  co_return seen;
}

TEST(UplinkWithWs, HandshakeChallengePingAndClose) {
  if (!testing::on_path("node")) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(std::filesystem::path(CORVAT_WEBRTC_PEERS_DIR) / "node_modules" / "ws"))
    GTEST_SKIP() << "ws is not installed: run scripts/test-peers";
  // Run until the exchange is over: the report task it leaves waiting 30 s is dropped with io.
  asio::io_context io;
  testing::Spawned<Seen> spawned(io, exchange());
  // run_one returns 0 when io has no work left, which ends the loop even if the exchange did not
  // finish; the assertion below then reports it.
  while (!spawned.done() && io.run_one() > 0) {
  }
  ASSERT_TRUE(spawned.done());
  auto& seen = spawned.get();
  EXPECT_TRUE(seen.run) << seen.run.error();  // the hub closed with a close frame

  std::vector<std::string> frames;
  bool verified = false;
  json head;
  for (const auto& event : seen.events) {
    if (event.contains("frame")) frames.push_back(event["frame"]);
    if (event.contains("verified")) verified = event["verified"];
    if (event.contains("head")) head = event["head"];
  }
  const std::string key = test::test_identity().public_key_hex();
  // Must stop the test on failure, since the next lines index into frames. Hello and authenticate
  // have fixed places; radios and pong are searched for, so their order is left open.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0], R"({"t":"hello","protocol_version":3,"public_key":")" + key + R"(","name":"Shack"})");
  EXPECT_TRUE(frames[1].starts_with(R"({"t":"authenticate","signature":")"));
  EXPECT_TRUE(verified) << "ws verified the signature over the decoded challenge bytes";
  EXPECT_NE(std::ranges::find(frames, R"({"t":"radios","radios":[]})"), frames.end());
  // The nonce is 2^64 - 1, the largest unsigned 64-bit value. Passing it through a double would
  // round it up to 18446744073709551616 and the search would miss.
  EXPECT_NE(std::ranges::find(frames, R"({"t":"pong","nonce":18446744073709551615})"), frames.end());
  EXPECT_FALSE(head.contains("user-agent")) << head.dump();
  EXPECT_TRUE(head.value("host", "").starts_with("127.0.0.1:")) << head.dump();
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_ws_peer_test
