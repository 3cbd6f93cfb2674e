// The discovery settings registry and GET /api/devices: merging, hiding, naming, the target
// rules of `?ip=`, the registry rows, real discoveries against the simulated radio, and
// listings that share their discoveries (a flood of requests, its broadcasts, descriptors and
// log lines).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "corvat/radio/discovery.hpp"
#include "discovery/discovery.hpp"
#include "discovery/shared_discovery.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "test_support.hpp"
#include "corvat/http/tls.hpp"

namespace corvat::proxy::discovery::discovery_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::DiscoveredDevice;
using protocol::DiscoveryResult;

void clear_registry() {
  set_disabled({});
  set_names({});
  set_rx_only({});
  set_manual_host_rx_only({});
  set_hooks({});
  set_manual_hosts({});
  devices::registry::set_cat_entries({});
  devices::registry::set_composites({});
  devices::registry::set_rtl_entries({});
  devices::registry::set_flex_entries({});
}

Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Address{{a, b, c, d}}; }

DiscoveredDevice radio(std::string_view address, std::uint8_t last_mac_byte, std::uint8_t board = 6) {
  DiscoveredDevice device;
  device.addr = {asio::ip::make_address(address), 1024};
  device.hw_type = protocol::HwType::from_p1_board_id(board);
  device.mac = {0x00, 0x1C, 0xC0, 0xA2, 0x13, last_mac_byte};
  device.firmware_version = 31;
  return device;
}

MacAddress mac_of(const DiscoveredDevice& device) { return device.mac; }

// Discoveries that answer at once from tables and remember where they were sent.
struct FakeNetwork {
  std::optional<DiscoveryResult> broadcast = std::vector<DiscoveredDevice>{};
  std::map<std::string, DiscoveryResult> by_address;
  std::vector<std::string> targeted_calls;

  Probes probes() {
    return Probes{
        .broadcast = [this](protocol::Timeout) -> asio::awaitable<DiscoveryResult> { co_return *broadcast; },
        .targeted = [this](asio::ip::address_v4 address, protocol::Timeout) -> asio::awaitable<DiscoveryResult> {
          targeted_calls.push_back(address.to_string());
          auto it = by_address.find(address.to_string());
          co_return it == by_address.end() ? DiscoveryResult{std::vector<DiscoveredDevice>{}} : it->second;
        },
        .timeout = 10ms,
    };
  }
};

http::Response list(const Probes& probes, std::string query = "") {
  http::Request request;
  request.method = "GET";
  request.path = "/api/devices";
  request.query = std::move(query);
  return corvat::testing::run_awaitable(devices_handler(probes)(std::move(request)));
}

TEST(DiscoveryRegistry, StartsEmptyAndIsReplacedWhole) {
  clear_registry();
  EXPECT_FALSE(is_manual_host(ip(10, 0, 0, 1)));
  EXPECT_TRUE(manual_host_ips().empty());
  auto empty_target = hermes_hook_target(ip(192, 168, 1, 20));
  ASSERT_TRUE(empty_target);
  EXPECT_EQ(empty_target->id, "192.168.1.20");
  EXPECT_EQ(empty_target->env, (HookEnv{{"CORVAT_RADIO_ID", "192.168.1.20"},
                                        {"CORVAT_RADIO_NAME", "192.168.1.20"},
                                        {"CORVAT_RADIO_MODEL", "hermes"}}));
  EXPECT_FALSE(empty_target->pre_connect || empty_target->post_disconnect || empty_target->hook_timeout_secs);
  EXPECT_FALSE(hermes_hook_target(std::nullopt));

  set_manual_hosts({{ip(203, 0, 113, 7), std::nullopt}, {ip(203, 0, 113, 7), "Second"}, {ip(10, 1, 1, 1), "Lab"}});
  EXPECT_EQ(manual_host_ips(), (std::vector<Ipv4Address>{ip(203, 0, 113, 7), ip(203, 0, 113, 7), ip(10, 1, 1, 1)}));
  EXPECT_TRUE(is_manual_host(ip(203, 0, 113, 7)));
  EXPECT_FALSE(manual_host_name(ip(203, 0, 113, 7)));  // the first entry has no name: that is the answer
  EXPECT_EQ(manual_host_name(ip(10, 1, 1, 1)), "Lab");

  HermesHooks off_only;
  off_only.post_disconnect = "echo off";
  set_hooks({{ip(192, 168, 1, 20), off_only}});
  auto target = hermes_hook_target(ip(192, 168, 1, 20));
  EXPECT_FALSE(target->pre_connect);
  EXPECT_EQ(target->post_disconnect, "echo off");

  set_rx_only({{MacAddress{{1, 2, 3, 4, 5, 6}}, {{1, 2}}}});
  EXPECT_EQ(rx_only_for_mac(MacAddress{{1, 2, 3, 4, 5, 6}}).size(), 1u);
  EXPECT_TRUE(rx_only_for_mac(MacAddress{}).empty());

  clear_registry();
  EXPECT_FALSE(is_manual_host(ip(203, 0, 113, 7)));
  EXPECT_FALSE(hermes_hook_target(ip(192, 168, 1, 20))->post_disconnect);
  EXPECT_TRUE(rx_only_for_mac(MacAddress{{1, 2, 3, 4, 5, 6}}).empty());
}

TEST(DeviceListing, MergesHidesAndNames) {
  clear_registry();
  FakeNetwork net;
  auto a = radio("192.168.1.20", 0x01);
  auto b = radio("192.168.1.21", 0x02, 1);
  auto hidden = radio("192.168.1.22", 0x03);
  auto remote = radio("203.0.113.7", 0x04);
  net.broadcast = std::vector<DiscoveredDevice>{a, b, hidden};
  net.by_address["203.0.113.7"] = std::vector<DiscoveredDevice>{remote, a};  // `a` answers twice: listed once
  set_manual_hosts({{ip(203, 0, 113, 7), "Remote HL2"}});
  set_disabled({mac_of(hidden)});
  set_names({{mac_of(b), "Shack Hermes"}});

  base::log::Capture capture;
  auto response = list(net.probes());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body,
            R"([{"hw_type":"HermesLite","protocol":"Protocol 1","addr":"192.168.1.20:1024","firmware_version":31,"mac":"00:1C:C0:A2:13:01"},)"
            R"({"hw_type":"Shack Hermes","protocol":"Protocol 1","addr":"192.168.1.21:1024","firmware_version":31,"mac":"00:1C:C0:A2:13:02"},)"
            R"({"hw_type":"Remote HL2","protocol":"Protocol 1","addr":"203.0.113.7:1024","firmware_version":31,"mac":"00:1C:C0:A2:13:04"}])");
  EXPECT_TRUE(capture.contains("broadcast discovery"));
  EXPECT_TRUE(capture.contains("discovered 4 hermes device(s), 1 hidden by config"));

  // A MAC name wins over a manual-host name.
  set_names({{mac_of(remote), "By MAC"}});
  EXPECT_NE(list(net.probes()).body.find(R"("hw_type":"By MAC")"), std::string::npos);
  clear_registry();
}

TEST(DeviceListing, FailuresStillListTheRegistry) {
  clear_registry();
  config::RtlEntry rtl;
  rtl.id = "rtl";
  rtl.device_index = 3;
  devices::registry::set_rtl_entries({rtl, rtl});
  const std::string rows =
      R"({"hw_type":"RTL-SDR [#3]","protocol":"RTL","addr":"0.0.2.0:0","firmware_version":0,"mac":"00:00:02:00:00:00"},)"
      R"({"hw_type":"RTL-SDR [#3]","protocol":"RTL","addr":"0.0.2.1:0","firmware_version":0,"mac":"00:00:02:00:00:01"})";

  FakeNetwork net;
  net.broadcast = std::unexpected(protocol::ProtocolError::io("Failed to bind any discovery sockets"));
  net.by_address["10.0.0.5"] = std::unexpected(protocol::ProtocolError::io("Failed to bind any discovery sockets"));
  base::log::Capture capture;
  EXPECT_EQ(list(net.probes()).body, "[" + rows + "]");
  EXPECT_TRUE(capture.contains("broadcast discovery failed: IO error: Failed to bind any discovery sockets"));
  EXPECT_TRUE(capture.contains("advertising RTL radio (RTL-SDR [#3]) at 0.0.2.1:0"));
  EXPECT_EQ(list(net.probes(), "ip=10.0.0.5").body, "[" + rows + "]");
  EXPECT_TRUE(capture.contains("hermes discovery error: IO error: Failed to bind any discovery sockets"));

  clear_registry();
  net.broadcast = std::vector<DiscoveredDevice>{};
  EXPECT_EQ(list(net.probes()).body, "[]");
  EXPECT_EQ(list(net.probes(), "foo=1").body, "[]");
}

TEST(DeviceListing, TargetRules) {
  clear_registry();
  set_manual_hosts({{ip(100, 64, 0, 1), std::nullopt}});
  struct Case {
    std::string query;
    unsigned status;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"ip=10.1.2.3", 200, "["},
      {"ip=127.0.0.1", 200, "["},
      {"ip=172.31.255.255", 200, "["},
      {"ip=192.168.0.9", 200, "["},
      {"ip=169.254.3.4", 200, "["},
      {"ip=100.64.0.1", 200, "["},  // not local, but a manual host
      {"ip=172.32.0.1", 403, "discovery target must be on the local network or a configured manual host"},
      {"ip=192.169.0.1", 403, "discovery target must be on the local network or a configured manual host"},
      {"ip=203.0.113.7", 403, "discovery target must be on the local network or a configured manual host"},
      {"ip=", 400, "invalid IP address: "},
      {"ip=::1", 400, "invalid IP address: "},
      {"ip=010.0.0.1", 400, "invalid IP address: "},
      {"ip=1.2.3.4.5", 400, "invalid IP address: "},
      {"ip=1.2.3", 400, "invalid IP address: "},
      {"ip=256.0.0.1", 400, "invalid IP address: "},
      {"ip=10.0.0.1&ip=10.0.0.2", 400, "could not read the query string: "},
      {"ip=%zz", 400, "could not read the query string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeNetwork net;
    auto response = list(net.probes(), c.query);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.body_start)) << response.body;
    if (c.status != 200) {
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(net.targeted_calls.empty());  // nothing is sent for a refused target
    } else {
      EXPECT_EQ(net.targeted_calls.size(), 1u);
    }
  }
  clear_registry();
}

TEST(DeviceListing, ManualHostProbesRunSideBySide) {
  clear_registry();
  set_manual_hosts({{ip(10, 0, 0, 1), std::nullopt}, {ip(10, 0, 0, 2), std::nullopt}, {ip(10, 0, 0, 3), std::nullopt}});
  // Each probe waits until all three are at work at once (10 s at most), and the most seen
  // at once is noted: three only when they run side by side, however busy the machine.
  int at_work = 0;
  int most = 0;
  Probes slow{
      .broadcast = nullptr,
      .targeted = [&](asio::ip::address_v4 address, protocol::Timeout) -> asio::awaitable<DiscoveryResult> {
        most = std::max(most, ++at_work);
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        for (int waited = 0; most < 3 && waited < 1000; ++waited) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        --at_work;
        if (address.to_bytes()[3] == 2) throw std::runtime_error("probe blew up");
        if (address.to_bytes()[3] == 3) co_return std::unexpected(protocol::ProtocolError::timeout());
        co_return std::vector<DiscoveredDevice>{radio(address.to_string(), address.to_bytes()[3])};
      },
  };
  base::log::Capture capture;
  auto found = corvat::testing::run_awaitable(probe_manual_hosts(300ms, slow));
  EXPECT_EQ(most, 3);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addr.address().to_string(), "10.0.0.1");
  EXPECT_TRUE(capture.contains("manual host probe task panicked: probe blew up"));
  EXPECT_TRUE(capture.contains("manual host probe 10.0.0.3 failed: timeout"));
  clear_registry();
}

// The simulated radio at 127.0.0.2:1024; other test programs may hold that address for a moment.
std::unique_ptr<testing::RadioSim> start_sim(testing::RadioSimConfig config = {}) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto sim = testing::RadioSim::start(config);
    if (sim) return std::move(*sim);
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(DeviceListing, TargetedDiscoveryOfTheSimulatedRadio) {
  clear_registry();
  auto sim = start_sim();
  ASSERT_TRUE(sim);
  auto started = std::chrono::steady_clock::now();
  auto response = list(Probes::protocol1(), "ip=127.0.0.2");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 2s);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body,
            R"([{"hw_type":"HermesLite","protocol":"Protocol 1","addr":"127.0.0.2:1024","firmware_version":31,"mac":"00:1C:C0:A2:13:5F"}])");
}

// How many device listings run at once, at most.
struct ListingOverlap {
  std::mutex mutex;
  int running = 0;
  int most = 0;
};

TEST(DeviceListing, ConcurrentListingsOverOneHttp2Connection) {
  clear_registry();
  auto sim = start_sim();
  ASSERT_TRUE(sim);
  test::TempDir dir;
  http::tls::CertPair pair{dir.path() / "cert.pem", dir.path() / "key.pem"};
  ASSERT_TRUE(http::tls::generate_self_signed(pair, {}));
  // The listings run side by side when both handlers are inside their 2 s discovery at once;
  // one after the other, they would never overlap. (A bound on the total time said the same
  // until a busy host stretched it.)
  auto overlap = std::make_shared<ListingOverlap>();
  http::Router router;
  router.route("GET", "/api/devices",
               [inner = devices_handler(), overlap](http::Request request) -> asio::awaitable<http::Response> {
                 {
                   std::lock_guard lock(overlap->mutex);
                   overlap->most = std::max(overlap->most, ++overlap->running);
                 }
                 auto response = co_await inner(std::move(request));
                 {
                   std::lock_guard lock(overlap->mutex);
                   --overlap->running;
                 }
                 co_return response;
               });
  test::LiveServer server(std::move(router), *http::make_tls_context(pair.cert, pair.key));
  auto started = std::chrono::steady_clock::now();
  auto url = server.url("/api/devices?ip=127.0.0.2");
  auto result = test::run_command(fmt::format(
      "curl -sS -k --no-progress-meter --parallel -w '\\n%{{num_connects}} %{{http_version}} %{{time_total}}\\n' '{}' '{}'",
      url, url));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 2s);
  {
    std::lock_guard lock(overlap->mutex);
    EXPECT_EQ(overlap->most, 2) << "the two listings ran one after the other";
  }
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '['), 2) << result.output;
  EXPECT_NE(result.output.find("\n0 2 "), std::string::npos) << result.output;  // the second reused the connection
  EXPECT_NE(result.output.find("00:1C:C0:A2:13:5F"), std::string::npos);
}

// Broadcast discovery needs a network of its own: the test runs itself again inside a new
// network namespace with a veth pair, so no broadcast ever leaves this machine's namespace.
TEST(DeviceListing, BroadcastDiscoveryInAPrivateNetwork) {
  CORVAT_RUN_IN_NETNS("DeviceListing.BroadcastDiscoveryInAPrivateNetwork");
  std::this_thread::sleep_for(200ms);  // let the new links come up
  clear_registry();

  testing::RadioSimConfig on_lan;
  on_lan.bind = {asio::ip::make_address_v4("0.0.0.0"), 1024};
  auto lan = testing::RadioSim::start(on_lan);
  ASSERT_TRUE(lan) << lan.error();
  // The same radio is also a manual host (through loopback): it is listed once, as the
  // broadcast found it.
  set_manual_hosts({{ip(127, 0, 0, 5), "Remote name"}});

  base::log::Capture capture;
  auto started = std::chrono::steady_clock::now();
  auto response = list(Probes::protocol1());
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 3500ms);  // broadcast and manual probes side by side
  auto items = nlohmann::json::parse(response.body);
  ASSERT_EQ(items.size(), 1u) << response.body;
  EXPECT_EQ(items[0]["mac"], "00:1C:C0:A2:13:5F");
  EXPECT_EQ(items[0]["hw_type"], "HermesLite");
  EXPECT_EQ(items[0]["protocol"], "Protocol 1");
  EXPECT_TRUE(std::string(items[0]["addr"]).starts_with("10.77.0.")) << response.body;
  EXPECT_TRUE(capture.contains("discovered 1 hermes device(s)"));
  clear_registry();
}

// ---- Listings that share their discoveries -------------------------------------------------

// Discoveries on the manual clock that count themselves: each listens for its whole time-out,
// as a real one does, unless it fails at once (no socket could be bound).
struct TimedNetwork {
  explicit TimedNetwork(base::ManualClock& manual) : clock(manual) {}
  base::ManualClock& clock;
  DiscoveryResult broadcast_result = std::vector<DiscoveredDevice>{radio("192.168.1.20", 0x20)};
  std::optional<DiscoveryResult> targeted_result;  // none: the address's own radio answers
  int broadcasts = 0;
  std::map<std::string, int> targeted;
  int targeted_running = 0;
  int most_targeted_at_once = 0;

  Probes probes() {
    return Probes{
        .broadcast = [this](protocol::Timeout timeout) -> asio::awaitable<DiscoveryResult> {
          ++broadcasts;
          if (broadcast_result) co_await clock.sleep_for(timeout);
          co_return broadcast_result;
        },
        .targeted = [this](asio::ip::address_v4 address, protocol::Timeout timeout) -> asio::awaitable<DiscoveryResult> {
          ++targeted[address.to_string()];
          if (targeted_result && !*targeted_result) co_return *targeted_result;
          most_targeted_at_once = std::max(most_targeted_at_once, ++targeted_running);
          co_await clock.sleep_for(timeout);
          --targeted_running;
          co_return std::vector<DiscoveredDevice>{radio(address.to_string(), address.to_bytes()[3])};
        },
        .timeout = 2s,
        .clock = &clock,
    };
  }
};

using Pending = std::unique_ptr<corvat::testing::Spawned<http::Response>>;

// One GET /api/devices started on `io`; it runs as the clock moves.
Pending get(asio::io_context& io, const http::Handler& handler, std::string query = "") {
  http::Request request;
  request.method = "GET";
  request.path = "/api/devices";
  request.query = std::move(query);
  return std::make_unique<corvat::testing::Spawned<http::Response>>(io, handler(std::move(request)));
}

TEST(SharedListing, AFloodOfListingsSharesOneDiscovery) {
  clear_registry();
  config::RtlEntry rtl;
  rtl.id = "rtl";
  rtl.device_index = 3;
  devices::registry::set_rtl_entries({rtl});
  set_manual_hosts({{ip(10, 0, 0, 1), std::nullopt}});
  asio::io_context io;
  base::ManualClock clock(io);
  TimedNetwork net(clock);
  auto handler = devices_handler(net.probes());

  base::log::Capture capture;
  std::vector<Pending> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(get(io, handler));
  clock.run();
  EXPECT_EQ(net.broadcasts, 1);
  EXPECT_EQ(net.targeted["10.0.0.1"], 1);
  for (const auto& request : flood) {
    ASSERT_TRUE(request->done());
    EXPECT_EQ(request->get().body, flood.front()->get().body);
  }
  const auto items = nlohmann::json::parse(flood.front()->get().body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["addr"], "192.168.1.20:1024");
  EXPECT_EQ(items[1]["addr"], "10.0.0.1:1024");
  EXPECT_EQ(items[2]["protocol"], "RTL");
  // The registry's radio is listed to every request and said once, with the discovery.
  EXPECT_EQ(capture.count("advertising RTL radio"), 1u);

  // A result serves for a second after its discovery ended; then a request discovers again,
  // and one that comes while that runs takes its result instead of starting another.
  clock.advance(shared_result_lifetime - 1ms);
  auto within = get(io, handler);
  clock.settle();
  EXPECT_TRUE(within->done());
  EXPECT_EQ(net.broadcasts, 1);
  clock.advance(1ms);
  auto first = get(io, handler);
  clock.settle();
  clock.advance(1500ms);
  auto joining = get(io, handler);
  clock.settle();
  EXPECT_FALSE(joining->done());
  clock.advance(500ms);
  EXPECT_TRUE(first->done());
  EXPECT_TRUE(joining->done());
  EXPECT_EQ(net.broadcasts, 2);
  EXPECT_EQ(net.targeted["10.0.0.1"], 2);
  clock.run();
  clear_registry();
}

// The request that started a discovery goes away (its client reset the stream): the
// discovery runs on for the requests that joined it, and is not started again.
TEST(SharedListing, ARequestThatGoesAwayLeavesItsDiscoveryToTheOthers) {
  clear_registry();
  asio::io_context io;
  base::ManualClock clock(io);
  TimedNetwork net(clock);
  auto handler = devices_handler(net.probes());

  http::Request request;
  request.method = "GET";
  request.path = "/api/devices";
  auto starter = base::spawn(io.get_executor(), handler(request));
  clock.settle();
  auto joining = get(io, handler);
  clock.settle();
  clock.advance(500ms);
  starter.abort();
  clock.settle();
  EXPECT_TRUE(starter.is_finished());
  EXPECT_FALSE(joining->done());
  clock.advance(1500ms);
  ASSERT_TRUE(joining->done());
  EXPECT_NE(joining->get().body.find("192.168.1.20:1024"), std::string::npos);
  EXPECT_EQ(net.broadcasts, 1);
}

TEST(SharedListing, AddressesAreSharedEachAndOnlyAFewRunAtOnce) {
  clear_registry();
  asio::io_context io;
  base::ManualClock clock(io);
  TimedNetwork net(clock);
  auto handler = devices_handler(net.probes());

  std::vector<Pending> same;
  for (int i = 0; i < 100; ++i) same.push_back(get(io, handler, "ip=10.0.0.5"));
  std::vector<Pending> distinct;
  for (int i = 1; i <= 40; ++i) distinct.push_back(get(io, handler, fmt::format("ip=10.0.1.{}", i)));
  auto everywhere = get(io, handler);
  clock.settle();
  // The listing of every network is not held up behind the addresses' queue.
  clock.advance(2s);
  EXPECT_TRUE(everywhere->done());
  clock.run();

  EXPECT_EQ(net.broadcasts, 1);
  EXPECT_EQ(net.targeted["10.0.0.5"], 1);
  EXPECT_EQ(net.most_targeted_at_once, static_cast<int>(targeted_at_once));
  for (const auto& request : same) {
    ASSERT_TRUE(request->done());
    EXPECT_NE(request->get().body.find("\"addr\":\"10.0.0.5:1024\""), std::string::npos);
  }
  for (int i = 1; i <= 40; ++i) {
    const auto address = fmt::format("10.0.1.{}", i);
    EXPECT_EQ(net.targeted[address], 1) << address;
    ASSERT_TRUE(distinct[i - 1]->done());
    EXPECT_NE(distinct[i - 1]->get().body.find(address + ":1024"), std::string::npos);
  }
}

TEST(SharedListing, ADiscoveryThatKeepsFailingIsSummarised) {
  clear_registry();
  asio::io_context io;
  base::ManualClock clock(io);
  TimedNetwork net(clock);
  const auto failure = std::unexpected(protocol::ProtocolError::io("Failed to bind any discovery sockets"));
  net.broadcast_result = failure;
  net.targeted_result = failure;
  auto handler = devices_handler(net.probes());

  base::log::Capture capture;
  // Thirty seconds of a client asking ten times a second for every network, and for one
  // address after another, while no discovery socket can be bound.
  std::vector<Pending> requests;
  for (int tick = 0; tick < 300; ++tick) {
    requests.push_back(get(io, handler));
    requests.push_back(get(io, handler, fmt::format("ip=10.0.{}.{}", tick / 200, tick % 200 + 1)));
    clock.advance(100ms);
  }
  clock.run();
  for (const auto& request : requests) {
    ASSERT_TRUE(request->done());
    EXPECT_EQ(request->get().status, 200u);
    EXPECT_EQ(request->get().body, "[]");
  }
  for (std::string_view line : {"broadcast discovery failed: IO error: Failed to bind any discovery sockets",
                                "hermes discovery error: IO error: Failed to bind any discovery sockets"}) {
    SCOPED_TRACE(line);
    EXPECT_GE(capture.count(line), 1u);
    EXPECT_LE(capture.count(line), 5u);
    EXPECT_TRUE(capture.contains(std::string(line) + " (and ")) << "no line tells how many were left out";
  }
}

// Open descriptors of this process.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

// Discovery requests the simulated radio has received.
std::size_t discovery_requests(const testing::RadioSim& sim) {
  const auto received = sim.received();
  return static_cast<std::size_t>(std::ranges::count_if(received, [](const testing::SimDatagram& d) {
    return d.bytes.size() == 63 && d.bytes[0] == 0xEF && d.bytes[1] == 0xFE && d.bytes[2] == 0x02;
  }));
}

// A real client floods the listing over keep-alive connections in a private network whose
// host has several addresses (as one with a VPN and container bridges has), under a
// descriptor limit: the LAN sees a few discoveries' broadcasts, the process's descriptors
// stay near what its connections take, and a session's discovery and sockets still open.
TEST(DeviceListing, AFloodOfListingsInAPrivateNetwork) {
  CORVAT_RUN_IN_NETNS("DeviceListing.AFloodOfListingsInAPrivateNetwork");
  for (int net = 1; net <= 4; ++net)
    ASSERT_EQ(test::run_command(fmt::format("ip addr add 10.77.{}.1/24 dev v0", net)).status, 0);
  std::this_thread::sleep_for(200ms);  // let the new links come up
  clear_registry();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  testing::RadioSimConfig on_lan;
  on_lan.bind = {asio::ip::make_address_v4("0.0.0.0"), 1024};
  auto lan = testing::RadioSim::start(on_lan);
  ASSERT_TRUE(lan) << lan.error();
  auto& sim = **lan;
  http::Router router;
  router.route("GET", "/api/devices", devices_handler());
  test::LiveServer server(std::move(router));
  const auto url = server.url("/api/devices");

  // One listing alone: the requests one discovery sends.
  ASSERT_EQ(test::run_command(fmt::format("curl -sS --no-progress-meter '{}'", url)).status, 0);
  ASSERT_TRUE(sim.catch_up(2000ms));
  const auto one_discovery = discovery_requests(sim);
  ASSERT_GT(one_discovery, 0u);
  sim.clear_received();
  const auto before = open_descriptors();

  std::atomic<bool> flooding{true};
  std::size_t most = 0;
  std::vector<protocol::DiscoveredDevice> session_found;
  boost::system::error_code session_socket;
  std::jthread watch([&] {
    const auto started = std::chrono::steady_clock::now();
    bool session_tried = false;
    while (flooding) {
      most = std::max(most, open_descriptors());
      if (!session_tried && std::chrono::steady_clock::now() - started > 1500ms) {
        session_tried = true;
        // What a session opens while the flood runs: its radio's discovery, then its socket.
        session_found = corvat::testing::run_awaitable(
            radio::discover_targeted(asio::ip::make_address_v4("127.0.0.1"), 1s, base::default_clock()));
        asio::io_context io;
        asio::ip::udp::socket socket(io);
        socket.open(asio::ip::udp::v4(), session_socket);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto flood = test::run_command(fmt::format("h2load --h1 -c 32 -D 5 '{}' 2>&1", url));
  flooding = false;
  watch.join();
  EXPECT_TRUE(sim.catch_up(5000ms));
  const auto broadcasts = discovery_requests(sim);
  std::cout << fmt::format("one discovery sends {} requests; the flood: {}, descriptors {} before, at most {}",
                           one_discovery, broadcasts, before, most)
            << std::endl;

  EXPECT_NE(flood.output.find(" 0 failed, 0 errored"), std::string::npos) << flood.output;
  EXPECT_LE(broadcasts, 4 * one_discovery) << "the flood made the proxy discover again and again";
  // The connections' own descriptors and one discovery's sockets, with room to spare.
  EXPECT_LE(most, before + 32 + 2 * 12 + 16);
  EXPECT_EQ(session_found.size(), 1u) << "a session's discovery found no radio during the flood";
  EXPECT_FALSE(session_socket) << session_socket.message();
  // Once the flood is over, its discoveries' sockets go with their last discovery.
  std::size_t after = open_descriptors();
  for (int waited = 0; after > before && waited < 100; ++waited) {
    std::this_thread::sleep_for(100ms);
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
  clear_registry();
}

}  // namespace
}  // namespace corvat::proxy::discovery::discovery_test
