/*
 * Starts a foreign peer as a child process, answers its offer with a connection of ours and
 * gathers what both sides saw into one OfferingRun. Offer, answer and result travel as JSON lines
 * over the child's pipes, in that order. A run that stops early comes back with error or skip set
 * and the fields filled so far.
 */
#include "offering_peer.hpp"

#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "corvat/testing/child_process.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

std::string node_packages_missing(const std::vector<std::string>& packages) {
  if (!testing::on_path("node")) return "node is not installed (scripts/deps installs nodejs)";
  for (const auto& p : packages)
    if (!std::filesystem::exists(std::string(CORVAT_WEBRTC_PEERS_DIR) + "/node_modules/" + p))
      return p + " is not installed: run scripts/test-peers (npm ci in webrtc/tests/peers)";
  return {};
}

std::string chromium_missing() {
  // An empty package list leaves only the check for node itself.
  if (auto missing = node_packages_missing({}); !missing.empty()) return missing;
  if (!std::filesystem::exists(chromium_executable)) return "chromium is not installed (scripts/deps test installs it)";
  return {};
}

asio::awaitable<OfferingRun> run_offering_peer(OfferingPeer peer) {
  OfferingRun run;
  auto ex = co_await asio::this_coro::executor;
  auto child = testing::ChildProcess::start(ex, peer.argv, CORVAT_WEBRTC_PEERS_DIR);
  if (!child) {
    run.error = child.error();
    co_return run;
  }
  auto& process = **child;
  auto pc = PeerConnection::create(ex, peer.ours);
  EchoAnswerer echo;
  echo.attach(*pc);
  while (run.offer.empty()) {
    // The 60 s apply to each line, not to the whole wait for the offer.
    auto line = co_await process.read_line(60s);
    if (!line) {
      run.error = "the peer gave no offer";
      co_return run;
    }
    // Without exceptions, a line that is not JSON parses to a discarded value, which is no object,
    // so stray output is passed over.
    auto value = json::parse(*line, nullptr, false);
    if (!value.is_object()) continue;
    if (value.contains("skip")) {
      // A reason that is not a string is kept as its JSON text: {"skip": true} gives "true".
      run.skip = value["skip"].is_string() ? value["skip"].get<std::string>() : value["skip"].dump();
      co_return run;
    }
    if (value.contains("offer")) run.offer = value["offer"].get<std::string>();
    if (value.contains("result")) {
      run.error = "the peer ended before its offer: " + value["result"].dump();
      co_return run;
    }
  }
  auto answer = co_await pc->answer(peer.edit(run.offer));
  if (!answer) {
    run.error = "answer failed: " + answer.error().text();
    co_return run;
  }
  run.answer = *answer;
  process.write_line(json{{"answer", *answer}}.dump());
  if (!peer.until_state.empty()) {
    // The outcome is not checked here: a state missed after 20 s shows only in our_state, and
    // result stays null.
    co_await eventually([&] { return std::string(to_string(pc->state())) == peer.until_state; }, 20s);
  } else {
    for (;;) {
      auto line = co_await process.read_line(90s);
      if (!line) {
        run.error = "the peer ended without a result";
        // Leaves the loop rather than the function, so our state and the echoes are still
        // recorded.
        break;
      }
      auto value = json::parse(*line, nullptr, false);
      if (value.is_object() && value.contains("result")) {
        run.result = value["result"];
        break;
      }
    }
  }
  // Read before close(), which would change the state.
  run.our_state = to_string(pc->state());
  run.seen = echo.snapshot();
  co_await pc->close();
  co_return run;
}

}  // namespace corvat::webrtc::test
