// A TURN path: coturn (Debian's turnserver) on 10.77.0.1 in a private namespace, werift allowed
// to use relayed candidates only, so that every packet between the peers passes the relay; our
// side is given the same server with its credentials and gathers a relayed candidate of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "corvat/testing/child_process.hpp"
#include "corvat/testing/async.hpp"
#include "offering_peer.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::turn_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* turn_url = "turn:10.77.0.1:3478?transport=udp";

asio::awaitable<test::OfferingRun> through_turn() {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> turnserver{"turnserver", "-n", "--listening-ip=10.77.0.1", "--relay-ip=10.77.0.1", "--listening-port=3478",
           "--lt-cred-mech", "--user=corvat:relay-secret", "--realm=corvat.test", "--no-tls", "--no-dtls", "--no-cli",
           "--log-file=/dev/null", "--no-stdout-log", "--pidfile=/dev/null"};
  auto turn = testing::ChildProcess::start(ex, turnserver);
  if (!turn) {
    test::OfferingRun failed;
    failed.error = "cannot start turnserver: " + turn.error();
    co_return failed;
  }
  co_await test::sleep(1s);  // the relay ports are opened at start-up
  json server = json::object();
  server["urls"] = turn_url;
  server["username"] = "corvat";
  server["credential"] = "relay-secret";
  json options = json::object();
  options["address"] = std::string(testing::netns::first_address);
  options["scenario"] = "hello";
  options["relayOnly"] = true;
  options["iceServers"] = json::array({server});
  auto ours = test::on(testing::netns::second_address);
  IceServer relay;
  relay.urls.push_back(turn_url);
  relay.username = "corvat";
  relay.credential = "relay-secret";
  ours.ice_servers.push_back(relay);
  std::vector<std::string> argv{"node", "werift_peer.mjs", options.dump()};
  test::OfferingPeer peer(argv, ours);
  co_return co_await test::run_offering_peer(peer);
}

TEST(Turn, CoturnIsTheOnlyWayBetweenThePeers) {
  if (!testing::netns::inside()) {
    if (const auto missing = test::node_packages_missing({"werift"}); !missing.empty()) GTEST_SKIP() << missing;
    if (!testing::on_path("turnserver")) GTEST_SKIP() << "coturn is not installed (scripts/deps installs it)";
  }
  CORVAT_IN_NETNS("Turn.CoturnIsTheOnlyWayBetweenThePeers");
  const auto run = testing::run_awaitable(through_turn());
  ASSERT_EQ(run.error, "");
  EXPECT_NE(run.offer.find("typ relay"), std::string::npos) << "werift offers relayed candidates:\n" << run.offer;
  EXPECT_EQ(run.offer.find("typ host"), std::string::npos) << "and nothing else";
  EXPECT_NE(run.answer.find("typ relay raddr"), std::string::npos) << "we allocated a relay too:\n" << run.answer;
  EXPECT_TRUE(run.result.value("ok", false)) << run.result.dump();
  EXPECT_EQ(run.seen.labels, (std::vector<std::string>{"corvat-control"}));
}

}  // namespace
}  // namespace corvat::webrtc::turn_test
