// Relayed offers and radio reports: the ICE servers a session gets, what the hub hears of
// each offer, and the radio list.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "cloud_test_rig.hpp"
#include "corvat/base/log.hpp"

namespace corvat::proxy::cloud::cloud_offers_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeAnswerer;
using test::UplinkRig;

// Builds an expected session entry. The empty defaults matter: where an offered server has no
// username or credential, the session's entry is expected to hold an empty string in that field.
webrtc::IceServer server(std::vector<std::string> urls, std::string user = "", std::string credential = "") {
  return webrtc::IceServer{.urls = std::move(urls), .username = std::move(user), .credential = std::move(credential)};
}

// Compares field by field and in order, so a reordered list counts as different. The size check
// comes first because the loop indexes b by a's length.
bool same(const std::vector<webrtc::IceServer>& a, const std::vector<webrtc::IceServer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].urls != b[i].urls || a[i].username != b[i].username || a[i].credential != b[i].credential) return false;
  return true;
}

TEST(RelayedOffers, SessionIceServers) {
  // Expected when no offered URL survives: nothing offered, TCP and TLS relays alone, or a server
  // with an empty URL list. It is a fallback, not an addition: once one server is kept, the list
  // holds the kept servers and no default.
  const auto default_stun = std::vector{server({std::string(default_stun_url)})};
  struct Case {
    const char* name;
    std::vector<IceServer> offered;
    std::vector<webrtc::IceServer> session;
  };
  // In the mixed case server a goes entirely, since its one URL is turns:. Server b loses
  // stun:b:53 but keeps stun:b:3478 and the UDP relay, with its missing credential turned into "".
  // Server c keeps its one URL and gets "" as its username. The result is b, then c.
  const Case cases[] = {
      {"none offered", {}, default_stun},
      {"TCP and TLS relays only", {{{"turn:relay:3478?transport=tcp", "turns:relay:5349"}, "u", "p"}}, default_stun},
      {"a server left without URLs is dropped, the others kept in order",
       {{{"turns:a:5349"}, std::nullopt, std::nullopt},
        {{"stun:b:3478", "stun:b:53", "turn:b:3478?transport=udp"}, "user", std::nullopt},
        {{"turn:c:3478"}, std::nullopt, "secret"}},
       {server({"stun:b:3478", "turn:b:3478?transport=udp"}, "user", ""), server({"turn:c:3478"}, "", "secret")}},
      {"an empty URL list", {{{}, "u", "p"}}, default_stun},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(session_ice_servers(c.offered), c.session)) << c.name;
}

TEST(RelayedOffers, WhatTheHubHearsOfEachOffer) {
  struct Case {
    std::optional<signaling::AnswerError> failure;
    ProxyToServer reply;
  };
  const Case cases[] = {
      {std::nullopt, to_hub::Answer{.session_id = "S", .sdp = "answer:v=0"}},
      {signaling::SessionLimit{32}, to_hub::SessionError{.session_id = "S", .message = "session limit reached (max 32)"}},
      {signaling::RelayedLimit{16},
       to_hub::SessionError{.session_id = "S", .message = "too many relayed sessions waiting to connect (max 16)"}},
      {signaling::InvalidOffer{"no m= line"}, to_hub::SessionError{.session_id = "S", .message = "invalid offer: no m= line"}},
      {signaling::GatheringTimeout{}, to_hub::SessionError{.session_id = "S", .message = "ICE gathering timed out"}},
      {signaling::Internal{"set remote description error: x"},
       to_hub::SessionError{.session_id = "S", .message = "set remote description error: x"}},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, so the counts of calls and ended callbacks below belong to this
    // offer alone.
    UplinkRig rig;
    // No failure makes the fake answer with the offer's SDP behind "answer:"; a set one is
    // returned as the error that handle_offer must turn into words for the hub.
    rig.answers->failure = c.failure;
    auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
    // Runs the offer to its end before anything is checked, so the reply already waits in the
    // channel. The true is the read-only flag, which has to reach the answerer unchanged.
    testing::run_with<void>(rig.clock, rig.io, handle_offer("S", "v=0", {}, tx, true, rig.env, nullptr));
    ASSERT_EQ(rig.answers->calls.size(), 1u);
    EXPECT_TRUE(rig.answers->calls[0].read_only);
    EXPECT_EQ(rx.try_recv(), c.reply);
    // An entry in ended is the callback that reports the session's end. An answered offer leaves
    // one behind, a refused one none, so the hub gets a SessionError without a later SessionEnded.
    EXPECT_EQ(rig.answers->ended.size(), c.failure ? 0u : 1u) << "a failed offer never ends a session";
  }

  // The session outlives its connection: once that is gone, its end reaches no one.
  UplinkRig rig;
  // Capacity 1, so that a single queued message is enough to fill the channel.
  auto [tx, rx] = base::channel<ProxyToServer>(1);
  testing::run_with<void>(rig.clock, rig.io, handle_offer("S", "v=0", {}, tx, false, rig.env, nullptr));
  // Takes the answer out and so frees the one slot; otherwise the Pong below could not be queued.
  EXPECT_TRUE(rx.try_recv());
  ASSERT_EQ(rig.answers->ended.size(), 1u);
  ASSERT_TRUE(tx.try_send(to_hub::Pong{}));
  rig.answers->ended[0]();  // full: dropped, nothing waits
  // The Pong comes out unharmed and nothing follows it: the end notice neither replaced the queued
  // message nor waited for room behind it.
  EXPECT_EQ(rx.try_recv(), ProxyToServer(to_hub::Pong{}));
  EXPECT_FALSE(rx.try_recv());
}

// The last MAC byte tells the test's radios apart. Two devices built with the same byte and
// different addresses stand for one radio found twice, which is what the merging below is tested
// on.
protocol::DiscoveredDevice radio(const char* ip, protocol::HwType type, std::uint8_t last) {
  protocol::DiscoveredDevice d;
  d.addr = asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 1024);
  d.hw_type = type;
  d.mac = base::MacAddress{{0x00, 0x1c, 0xc0, 0xa2, 0x13, last}};
  return d;
}

TEST(RadioReport, DiscoveredRadiosThenTheRegistry) {
  base::log::Capture capture("corvat_proxy::cloud=debug");
  UplinkRig rig;
  rig.env->probes.broadcast = [](protocol::Timeout) -> asio::awaitable<protocol::DiscoveryResult> {
    co_return std::vector{radio("10.0.0.5", protocol::HwType::HermesLite, 0x5f), radio("10.0.0.6", protocol::HwType::unknown(99), 0x60)};
  };
  // The loopback address answers with radio 5f, which the broadcast also finds at 10.0.0.5. Any
  // other address, here the manual host, answers with 60, also found by the broadcast, and with
  // 61, which is new.
  rig.env->probes.targeted = [](asio::ip::address_v4 ip, protocol::Timeout) -> asio::awaitable<protocol::DiscoveryResult> {
    if (ip == asio::ip::address_v4::loopback()) co_return std::vector{radio("127.0.0.1", protocol::HwType::HermesLite, 0x5f)};
    co_return std::vector{radio("192.0.2.7", protocol::HwType::Hermes, 0x60), radio("192.0.2.7", protocol::HwType::Hermes, 0x61)};
  };
  rig.env->registry = [] {
    return std::vector<devices::DeviceListing>{
        {devices::DeviceKind::Cat, 0, "IC-7300 [ttyUSB0]", "0.0.0.0:0", "00:00:00:00:00:00"},
        {devices::DeviceKind::Rtl, 1, "RTL-SDR [#1]", "0.0.2.1:0", "00:00:02:00:00:01"}};
  };
  // The manual hosts are set through a free function and not on the rig, so they outlast this
  // collection and have to be cleared again right after it.
  discovery::set_manual_hosts({{config::Ipv4Address{{192, 0, 2, 7}}, std::nullopt}});
  auto radios = testing::run_with<std::vector<HubRadio>>(rig.clock, rig.io, collect_radios(*rig.env));
  discovery::set_manual_hosts({});
  const std::vector<HubRadio> expected{
      {"127.0.0.1:1024", "HermesLite", "00:1C:C0:A2:13:5F"},  // the loopback probe's address wins
      {"10.0.0.6:1024", "Unknown(99)", "00:1C:C0:A2:13:60"},  // a manual host does not replace it
      {"192.0.2.7:1024", "Hermes", "00:1C:C0:A2:13:61"},
      {"0.0.0.0:0", "IC-7300 [ttyUSB0]", "00:00:00:00:00:00"},
      {"0.0.2.1:0", "RTL-SDR [#1]", "00:00:02:00:00:01"},
  };
  EXPECT_EQ(radios, expected);

  // Now both kinds of probe fail. A failure must cost the report just that probe's radios and
  // leave a log line, not end the collection.
  rig.env->probes.broadcast = [](protocol::Timeout) -> asio::awaitable<protocol::DiscoveryResult> {
    co_return std::unexpected(protocol::ProtocolError::io(std::string("no interfaces")));
  };
  rig.env->probes.targeted = [](asio::ip::address_v4, protocol::Timeout) -> asio::awaitable<protocol::DiscoveryResult> {
    co_return std::unexpected(protocol::ProtocolError::timeout());
  };
  radios = testing::run_with<std::vector<HubRadio>>(rig.clock, rig.io, collect_radios(*rig.env));
  EXPECT_EQ(radios.size(), 2u) << "the registry rows still go out";
  EXPECT_TRUE(capture.contains("radio discovery for hub report failed: "));
  EXPECT_TRUE(capture.contains("loopback radio probe failed: "));
}

TEST(RadioReport, EveryThirtySecondsUntilTheConnectionEnds) {
  base::log::Capture capture("corvat_proxy::cloud=debug");
  UplinkRig rig;
  std::vector<base::Clock::time_point> collected;
  // The registry is read once per collection, so the recorded times serve as a log of when reports
  // were made.
  rig.env->registry = [&] {
    collected.push_back(rig.clock.now());
    return std::vector<devices::DeviceListing>{};
  };
  auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
  testing::Spawned<void> task(rig.io, report_radios(tx, rig.env));
  const auto start = rig.clock.now();
  // Collections fall at 0, 30 and 60 s; the extra second keeps the last one clear of the edge.
  rig.clock.advance(61s);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[1] - start, 30s);
  EXPECT_EQ(collected[2] - start, 60s);
  EXPECT_EQ(rx.try_recv(), ProxyToServer(to_hub::Radios{}));
  EXPECT_EQ(capture.count("reporting 0 radio(s) to hub"), 3u);
  // The connection ends while the task waits: one more collection, then the task ends.
  { auto gone = std::move(rx); }
  // The clock goes from 61 to 91 s, past the collection due at 90 s. The task notices the lost
  // receiver when it sends that report, not while it sleeps.
  rig.clock.advance(30s);
  EXPECT_EQ(collected.size(), 4u);
  EXPECT_TRUE(task.done());
}

// A change of the radios the hub is told of is reported at once, also when it comes while a
// report is being collected; the 30 s period then starts again from that report.
TEST(RadioReport, AChangeOfTheRadiosIsReportedAtOnce) {
  UplinkRig rig;
  std::vector<base::Clock::time_point> collected;
  std::string name = "IC-7300";
  bool change_while_collecting = false;
  rig.env->registry = [&] {
    collected.push_back(rig.clock.now());
    // The rows are copied before the rename below, so this report still carries the old name and a
    // further one is needed for the new.
    std::vector<devices::DeviceListing> rows{{.kind = devices::DeviceKind::Cat,
                                              .index = 0,
                                              .display_name = name,
                                              .addr = "0.0.0.0:0",
                                              .mac = "00:00:00:00:00:00"}};
    // A rename just after this report read its rows.
    if (std::exchange(change_while_collecting, false)) {
      // The name changes before the nudge, so the collection that the nudge causes reads the new
      // one. The flag was cleared by the exchange, or each collection would ask for another
      // without end.
      name = "Shack";
      rig.env->radios_changed->nudge();
    }
    return rows;
  };
  auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
  testing::Spawned<void> task(rig.io, report_radios(tx, rig.env));
  const auto start = rig.clock.now();
  rig.clock.advance(5s);
  ASSERT_EQ(collected.size(), 1u);
  // Takes one report off the channel per call, so the calls must follow the order of the reports.
  // A registry row's display name travels in hw_type; "(none)" means no report was queued or it
  // did not hold exactly one radio.
  const auto reported_name = [&] {
    auto report = rx.try_recv();
    const auto* radios = report ? std::get_if<to_hub::Radios>(&*report) : nullptr;
    return radios && radios->radios.size() == 1 ? radios->radios[0].hw_type : std::string("(none)");
  };
  EXPECT_EQ(reported_name(), "IC-7300");

  name = "Attic";
  rig.env->radios_changed->nudge();
  rig.clock.advance(1s);
  ASSERT_EQ(collected.size(), 2u);
  // The nudge came at 5 s and the clock then moved to 6 s: the report belongs to the moment of the
  // nudge, not to the end of the advance.
  EXPECT_EQ(collected[1] - start, 5s);
  EXPECT_EQ(reported_name(), "Attic");

  // Renamed again while the next report is collected: reported once more, at once.
  change_while_collecting = true;
  rig.env->radios_changed->nudge();
  rig.clock.advance(1s);
  // Two collections follow this one nudge, both at 6 s: the first reads "Attic" and renames during
  // its read, the second reads "Shack".
  ASSERT_EQ(collected.size(), 4u);
  EXPECT_EQ(reported_name(), "Attic");
  EXPECT_EQ(reported_name(), "Shack");
  // From 7 s to 35 s. A period still counted from the report at 5 s would fire here; counted from
  // the last one at 6 s, it is due at 36 s, which the next second reaches.
  rig.clock.advance(28s);
  EXPECT_EQ(collected.size(), 4u) << "the period starts again from the last report";
  rig.clock.advance(1s);
  ASSERT_EQ(collected.size(), 5u);
  EXPECT_EQ(collected[4] - collected[3], 30s);
  { auto gone = std::move(rx); }
  rig.clock.advance(30s);
  EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_offers_test
