// The discovery settings registry and GET /api/devices: merging, hiding, naming, the target
// rules of `?ip=`, the registry rows, and real discoveries against the simulated radio.
#include <algorithm>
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

#include "corvat/base/log.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "discovery/discovery.hpp"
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
        asio::steady_timer timer(co_await asio::this_coro::executor);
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

}  // namespace
}  // namespace corvat::proxy::discovery::discovery_test
