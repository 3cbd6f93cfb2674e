// Discovery against the simulated radio. Targeted probes go to loopback addresses only; the
// broadcast case runs inside a private network namespace that the test creates itself. The
// listening time passes on a manual clock, in steps, while the simulator answers in real time;
// one discovery listens for its two real seconds.
#include "corvat/protocol/discovery.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace corvat::protocol::discovery_test {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using corvat::testing::RadioSim;
using corvat::testing::RadioSimConfig;
using corvat::testing::run_awaitable;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each test has loopback addresses of its own: ctest runs tests side by side.
std::unique_ptr<RadioSim> sim_at(const char* ip, RadioSimConfig config = {}, std::uint16_t port = 1024) {
  config.bind = udp::endpoint(make_address_v4(ip), port);
  auto sim = RadioSim::start(std::move(config));
  if (!sim) ADD_FAILURE() << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

// Runs discoveries on a manual clock and keeps how long the last one listened.
struct ManualTime {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  base::Clock::duration listened{};

  DiscoveryResult run(boost::asio::awaitable<DiscoveryResult> discovery) {
    const auto start = clock.now();
    // The simulated radios answer in real time: a millisecond of it after each 5 ms step gives
    // a busy host's simulator threads time to reply before the listening time is up.
    auto result = corvat::testing::run_stepped(clock, io, std::move(discovery), 5ms, 1ms);
    listened = clock.now() - start;
    return result;
  }
};

std::size_t count_requests(const RadioSim& sim, std::size_t size) {
  std::size_t n = 0;
  for (const auto& d : sim.received()) n += d.bytes.size() == size;
  return n;
}

TEST(BroadcastPlan, PairsPerInterfaceAddress) {
  using discovery::InterfaceAddress;
  const auto ep = [](const char* ip, std::uint16_t port) { return udp::endpoint(make_address_v4(ip), port); };
  const std::vector<InterfaceAddress> ethernet{
      {"lo", make_address_v4("127.0.0.1"), std::nullopt},
      {"eth0", make_address_v4("192.168.1.10"), make_address_v4("192.168.1.255")},
  };
  const auto plan = discovery::broadcast_plan(ethernet, 1024);
  EXPECT_EQ(plan.binds, (std::vector{ep("192.168.1.10", 0), ep("192.168.1.10", 0)}));
  EXPECT_EQ(plan.targets, (std::vector{ep("255.255.255.255", 1024), ep("192.168.1.255", 1024)}));

  const std::vector<InterfaceAddress> point_to_point{{"tun0", make_address_v4("10.8.0.2"), std::nullopt},
                                                     {"wlan0", make_address_v4("10.1.0.5"), make_address_v4("10.1.0.255")}};
  const auto ptp = discovery::broadcast_plan(point_to_point, 1025);
  EXPECT_EQ(ptp.binds, (std::vector{ep("10.8.0.2", 0), ep("10.1.0.5", 0), ep("10.1.0.5", 0)}));
  EXPECT_EQ(ptp.targets, (std::vector{ep("255.255.255.255", 1025), ep("255.255.255.255", 1025), ep("10.1.0.255", 1025)}));

  // Only loopback, nothing at all, or a failed enumeration: one socket on the wildcard address.
  const discovery::ProbePlan fallback{{ep("0.0.0.0", 0)}, {ep("255.255.255.255", 1024)}};
  for (const auto& interfaces : {std::optional<std::vector<InterfaceAddress>>{{{"lo", make_address_v4("127.0.0.1"), {}}}},
                                 std::optional<std::vector<InterfaceAddress>>{std::vector<InterfaceAddress>{}},
                                 std::optional<std::vector<InterfaceAddress>>{}}) {
    const auto p = discovery::broadcast_plan(interfaces, 1024);
    EXPECT_EQ(p.binds, fallback.binds);
    EXPECT_EQ(p.targets, fallback.targets);
  }
}

TEST(InterfaceAddresses, ListsTheLoopbackAddress) {
  const auto interfaces = discovery::interface_addresses();
  ASSERT_TRUE(interfaces);
  EXPECT_TRUE(std::ranges::any_of(*interfaces, [](const auto& i) { return i.address == make_address_v4("127.0.0.1"); }));
}

TEST(TargetedDiscovery, FindsTheRadioOnlyAfterTheFullTimeout) {
  auto sim = sim_at("127.0.10.1");
  ASSERT_TRUE(sim);
  base::log::Capture capture;
  ManualTime time;
  const auto found = time.run(protocol1::discover_at(make_address_v4("127.0.10.1"), 2s, time.clock));

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  const auto& d = found->front();
  EXPECT_EQ(d.to_string(), "HermesLite at 127.0.10.1:1024 (MAC=00:1c:c0:a2:13:5f, FW=31, RXs=4, Protocol 1)");
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(time.listened, 2s) << "discovery never returns early, nor listens longer";
  EXPECT_EQ(capture.count("Discovered: HermesLite at 127.0.10.1:1024"), 1u);

  // The request went out twice from one socket.
  const auto seen = sim->received();
  ASSERT_EQ(seen.size(), 2u);
  Bytes request(63, 0);
  request[0] = 0xEF;
  request[1] = 0xFE;
  request[2] = 0x02;
  EXPECT_EQ(seen[0].bytes, request);
  EXPECT_EQ(seen[1].bytes, request);
  EXPECT_EQ(seen[0].from, seen[1].from);
}

TEST(TargetedDiscovery, DuplicateRepliesAreMergedByMac) {
  RadioSimConfig a;
  a.mac = {0x02, 0, 0, 0, 0, 0x0A};
  RadioSimConfig b;
  b.mac = {0x02, 0, 0, 0, 0, 0x0B};
  b.board = *corvat::testing::sim_board("Angelia");
  b.busy = true;  // a busy radio is listed like an idle one
  auto sim_a = sim_at("127.0.10.2", a);
  auto sim_b = sim_at("127.0.10.3", b);
  ASSERT_TRUE(sim_a && sim_b);
  sim_a->set_reply_copies(3);
  const std::vector<udp::endpoint> binds(3, udp::endpoint(make_address_v4("127.0.0.1"), 0));
  const std::vector targets{sim_a->endpoint(), sim_a->endpoint(), sim_b->endpoint()};

  // On a manual clock, and in real time on four threads.
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    base::log::Capture capture;
    ManualTime time;
    const auto found = threads == 1 ? time.run(discovery::probe(ProtocolVersion::P1, binds, targets, 2s, time.clock))
                                    : run_awaitable(discovery::probe(ProtocolVersion::P1, binds, targets, 400ms), threads);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(capture.count("Discovered: HermesLite at 127.0.10.2:1024"), 1u);
    EXPECT_EQ(capture.count("Discovered: Angelia at 127.0.10.3:1024"), 1u);
    for (const auto& d : *found) EXPECT_EQ(d.status, d.mac.bytes == b.mac ? 3 : 2);
  }
  // Two sockets, two sends each, against radio A.
  EXPECT_EQ(count_requests(*sim_a, 63), 8u);
}

TEST(TargetedDiscovery, MalformedRepliesAreSkipped) {
  auto sim = sim_at("127.0.10.4");
  ASSERT_TRUE(sim);
  Bytes valid{0xEF, 0xFE, 0x02, 0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F, 0x1F, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  Bytes foreign(60, 0);
  foreign[4] = 2;  // a Protocol 2 reply on a Protocol 1 socket
  Bytes status4 = valid;
  status4[2] = 4;
  const std::vector<Bytes> rejected{{}, {0xEF}, Bytes(valid.begin(), valid.begin() + 19), status4, foreign, Bytes(1500, 0xEF)};
  for (const auto& reply : rejected) {
    SCOPED_TRACE(reply.size());
    sim->set_reply_override(reply);
    ManualTime time;
    const auto found = time.run(protocol1::discover_at(make_address_v4("127.0.10.4"), 2s, time.clock));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
  // A long datagram is read like any other: only its first 21 bytes matter.
  Bytes long_reply = valid;
  long_reply.resize(200, 0x55);
  sim->set_reply_override(long_reply);
  ManualTime time;
  const auto found = time.run(protocol1::discover_at(make_address_v4("127.0.10.4"), 2s, time.clock));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().num_receivers, 2);
}

TEST(TargetedDiscovery, Protocol2BoardsInBothFormats) {
  RadioSimConfig config;
  config.board = *corvat::testing::sim_board("Saturn");
  config.firmware = 21;
  config.receivers = 10;
  auto sim = sim_at("127.0.10.5", config);
  ASSERT_TRUE(sim);

  ManualTime time;
  const auto p2 = time.run(protocol2::discover_at(make_address_v4("127.0.10.5"), 2s, time.clock));
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->size(), 1u);
  EXPECT_EQ(p2->front().to_string(), "Saturn at 127.0.10.5:1024 (MAC=00:1c:c0:a2:13:5f, FW=21, RXs=10, Protocol 2)");
  EXPECT_EQ(count_requests(*sim, 60), 2u);

  // The same radio answering the Protocol 1 request with its protocol marker set.
  const auto p1 = time.run(protocol1::discover_at(make_address_v4("127.0.10.5"), 2s, time.clock));
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->size(), 1u);
  EXPECT_EQ(p1->front().hw_type, HwType::Saturn);
  EXPECT_EQ(p1->front().protocol, ProtocolVersion::P2);
}

TEST(TargetedDiscovery, ZeroTimeoutStillSendsTheRequests) {
  auto sim = sim_at("127.0.10.6");
  ASSERT_TRUE(sim);
  const auto started = Clock::now();
  const auto found = run_awaitable(protocol1::discover_at(make_address_v4("127.0.10.6"), 0ms));
  EXPECT_LT(Clock::now() - started, 500ms);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(sim->wait_for([](const auto& all) { return all.size() == 2; }, 1s));
}

TEST(TargetedDiscovery, FailsOnlyWhenNoSocketBinds) {
  auto sim = sim_at("127.0.10.7");
  ASSERT_TRUE(sim);
  // 192.0.2.1 is not an address of this host, so binding fails and nothing is sent anywhere.
  const std::vector binds{udp::endpoint(make_address_v4("192.0.2.1"), 0)};
  const std::vector targets{sim->endpoint()};
  ManualTime time;
  const auto failed = time.run(discovery::probe(ProtocolVersion::P1, binds, targets, 2s, time.clock));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProtocolError::Kind::Io);
  EXPECT_EQ(failed.error().to_string(), "IO error: Failed to bind any discovery sockets");

  // One good socket among bad ones is enough.
  const std::vector mixed_binds{binds[0], udp::endpoint(make_address_v4("127.0.0.1"), 0)};
  const std::vector mixed_targets{sim->endpoint(), sim->endpoint()};
  const auto found = time.run(discovery::probe(ProtocolVersion::P1, mixed_binds, mixed_targets, 2s, time.clock));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(count_requests(*sim, 63), 2u);
}

// Sockets only: a descriptor another thread holds for a moment (a file, a pipe) must not
// count as one of the probes'.
std::size_t open_sockets() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

// A discovery whose asker goes away (an HTTP stream reset) closes its sockets at once
// instead of listening on to the end of its time.
TEST(TargetedDiscovery, CancellingADiscoveryClosesItsSockets) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  udp::socket reactor_started(io);  // the context's own descriptors are not the probes'
  reactor_started.open(udp::v4());
  reactor_started.close();
  const auto before = open_sockets();
  std::vector<base::JoinHandle<DiscoveryResult>> probes;
  for (int i = 0; i < 20; ++i)
    probes.push_back(base::spawn(io.get_executor(), protocol1::discover_at(make_address_v4("127.0.10.9"), 2s)));
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(open_sockets(), before + 20);
  const auto cancelled = Clock::now();
  for (auto& probe : probes) probe.abort();
  for (auto& probe : probes) EXPECT_FALSE(probe.join_blocking());
  while (open_sockets() > before && Clock::now() - cancelled < 1500ms) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_sockets(), before);
  EXPECT_LT(Clock::now() - cancelled, 1s);
  work.reset();
}

TEST(TargetedDiscovery, RealTwoSecondListen) {
  auto sim = sim_at("127.0.10.8");
  ASSERT_TRUE(sim);
  const auto started = Clock::now();
  const auto found = run_awaitable(protocol1::discover_at(make_address_v4("127.0.10.8"), 2s));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
}

// ---- broadcast, inside a network namespace of its own ---------------------------------------

TEST(BroadcastDiscovery, InsidePrivateNetworkNamespace) {
  CORVAT_RUN_IN_NETNS("BroadcastDiscovery.InsidePrivateNetworkNamespace");
  // Never broadcast anywhere but on the pair this test made.
  const auto interfaces = discovery::interface_addresses();
  ASSERT_TRUE(interfaces);
  for (const auto& i : *interfaces) {
    const auto ip = i.address.to_string();
    ASSERT_TRUE(ip == "127.0.0.1" || ip == "10.77.0.1" || ip == "10.77.0.2") << "unexpected interface " << ip;
  }
  const auto plan = discovery::broadcast_plan(interfaces, 1024);
  EXPECT_EQ(plan.binds.size(), 4u);

  RadioSimConfig config;
  config.mac = {0x00, 0x1C, 0xC0, 0x00, 0x00, 0x77};
  auto sim = sim_at("0.0.0.0", config);
  ASSERT_TRUE(sim);
  base::log::Capture capture;
  ManualTime time;
  const auto found = time.run(protocol1::discover(2s, time.clock));
  EXPECT_EQ(time.listened, 2s);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  const auto addr = found->front().addr;
  EXPECT_TRUE(addr.address() == make_address_v4("10.77.0.1") || addr.address() == make_address_v4("10.77.0.2"))
      << endpoint_to_string(addr);
  EXPECT_EQ(addr.port(), 1024);
  EXPECT_EQ(found->front().mac.bytes, config.mac);
  // Several sockets and several copies of each broadcast: one record, one line.
  EXPECT_GE(count_requests(*sim, 63), 4u);
  EXPECT_EQ(capture.count("Discovered: "), 1u);
}

}  // namespace
}  // namespace corvat::protocol::discovery_test
