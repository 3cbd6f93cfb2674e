// DSP sessions on registry radios, end to end from the "connect:" line: RTL-SDR dongles and
// the FLEX-1500 on the fake USB kernel, a CAT radio whose serial device is missing, composites
// of simulated radios (the openHPSDR ones inside a network namespace of the test's own).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/devices/registry.hpp"
#include "corvat/flex1500/flex1500.hpp"
#include "corvat/rtlsdr/rtl2832.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/flex1500_sim.hpp"
#include "corvat/testing/icom_net_sim.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/rtl_sim.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "discovery/discovery.hpp"
#include "dsp/dsp_session.hpp"
#include "dsp_test_sink.hpp"
#include "signaling/peer_session.hpp"

namespace corvat::proxy::dsp_registry_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dsp::test::RecordingSink;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) co_return true;
    co_await base::default_clock().sleep_for(20ms);
  }
  co_return done();
}

bool has_prefix(const std::vector<Bytes>& messages, const Bytes& prefix) {
  return std::ranges::any_of(messages, [&](const Bytes& m) {
    return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin());
  });
}

// The texts of the Error frames (0xA3 19) the client received.
std::vector<std::string> error_texts(const RecordingSink& sink) {
  std::vector<std::string> texts;
  for (const auto& m : sink.messages)
    if (m.size() >= 2 && m[0] == 0xA3 && m[1] == 19) texts.emplace_back(m.begin() + 2, m.end());
  return texts;
}

// Leaves the registry as it found it (empty).
struct RegistryReset {
  ~RegistryReset() {
    devices::registry::set_composites({});
    devices::registry::set_cat_entries({});
    devices::registry::set_rtl_entries({});
    devices::registry::set_flex_entries({});
  }
};

asio::awaitable<std::optional<DspSession>> take_session(const std::shared_ptr<PeerSession>& peer) {
  auto held = co_await peer->dsp_lock.lock();
  co_return std::exchange(peer->dsp, std::nullopt);
}

// A peer session in DSP mode on the current executor.
asio::awaitable<std::shared_ptr<PeerSession>> dsp_peer() {
  auto executor = co_await asio::this_coro::executor;
  auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
  peer->dsp_mode.store(true);
  co_return peer;
}

// Shuts the peer's session down, as a client's disconnect does.
asio::awaitable<void> disconnect(const std::shared_ptr<PeerSession>& peer) {
  auto session = co_await take_session(peer);
  if (session) co_await dsp::shutdown(std::move(*session));
}

// The registry's one CAT radio: an FT-991A on `port`.
void set_ft991a(const std::string& port, std::optional<std::string> pre_connect = std::nullopt) {
  config::TraditionalCfg rig;
  rig.id = "ft991a";
  rig.model = config::CatModel::Ft991a;
  rig.port = port;
  // ALSA's null devices stand in for the radio's sound card.
  rig.audio_in = "null";
  rig.audio_out = "null";
  rig.rf_gain_poll = false;
  rig.pre_connect = std::move(pre_connect);
  devices::registry::set_cat_entries({rig});
}

// An IC-7300 on its simulator behind a pseudo-terminal, with the CAT entry that opens it
// (ALSA's null devices as its sound card) and what it read of its PTT.
struct SimulatedIc7300 {
  testing::Pty pty;
  testing::CivRadioSim sim{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true}};
  config::TraditionalCfg entry;

  SimulatedIc7300() {
    testing::keep_icom_settings(sim);
    sim.attach(pty.master());
    entry.id = "ic7300";
    entry.model = config::CatModel::Ic7300;
    entry.port = pty.slave_path();
    entry.audio_in = "null";
    entry.audio_out = "null";
    entry.rf_gain_poll = false;
  }
  // The PTT sets it read, in order: 1 a key-down, 0 a release.
  std::vector<int> ptt_sets() const {
    std::vector<int> out;
    for (const auto& f : sim.received())
      if (f.size() == 8 && f[4] == 0x1C && f[5] == 0x00) out.push_back(f[6]);
    return out;
  }
  bool keyed() const { return sim.kept(0x1C, 0x00) == testing::SimBytes{0x01}; }
};

// Connects `peer` with `line`; true when a session started.
asio::awaitable<bool> connect(const std::shared_ptr<PeerSession>& peer, std::string line,
                              const std::shared_ptr<RecordingSink>& sink) {
  std::function<bool()> open = [] { return true; };
  co_await relay::dsp_connect_to(peer, std::move(line), sink, std::move(open));
  co_return peer->dsp.has_value();
}

TEST(DspRegistry, Connect0002OneStreamsAudioFromRtlEntryOne) {
  RegistryReset reset;
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::map<std::uint8_t, std::size_t> ids;  // by device number
  for (std::uint8_t devnum : {2, 3}) {
    auto spec = testing::Rtl2832Sim::device_spec();
    spec.name = "1-" + std::to_string(devnum);
    spec.devpath = std::to_string(devnum);
    spec.devnum = devnum;
    ids[devnum] = kernel->add_device(spec, std::make_shared<testing::Rtl2832Sim>(std::make_shared<testing::R82xxSim>(0x34)));
  }
  // Entry 1 names the dongle the kernel lists second.
  const auto listed = rtlsdr::rtl2832::list_usb_devices();
  ASSERT_TRUE(listed && listed->size() == 2);
  const auto chosen = ids.at(listed->at(1).device_address);
  const auto other = ids.at(listed->at(0).device_address);
  config::RtlEntry first, second;
  first.id = "rtl-a";
  second.id = "rtl-b";
  second.device_index = 1;
  second.frequency = 145'500'000;
  devices::registry::set_rtl_entries({first, second});

  // The dongle's samples: a quiet carrier around mid-scale, as fast as the host takes them.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::uint8_t phase = 0;
    while (feeding.load()) {
      kernel->complete(chosen, 0x81, 8, [&](usb::Urb& urb) {
        auto* bytes = static_cast<std::uint8_t*>(urb.buffer);
        for (std::int32_t i = 0; i < urb.buffer_length; ++i) bytes[i] = static_cast<std::uint8_t>(120 + (phase++ % 16));
        urb.actual_length = urb.buffer_length;
        urb.status = 0;
        return true;
      });
      std::this_thread::sleep_for(5ms);
    }
  });
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.2.1:0", sink);
    EXPECT_TRUE(started);
    EXPECT_TRUE(capture.contains("opening RTL-SDR 'rtl-b'"));
    EXPECT_TRUE(capture.contains("DSP session started for RTL-SDR radio #1 (#1)"));
    EXPECT_TRUE(peer->registry_radio->held());
    if (!started) co_return;
    const Bytes pcm{0xA0, 0x00};
    const bool audio = co_await eventually([&] { return has_prefix(sink->messages, pcm); }, 5000ms);
    EXPECT_TRUE(audio) << "no audio from the dongle";
    // Only the chosen dongle is streamed from.
    EXPECT_EQ(kernel->in_flight(other, 0x81), 0u);
    co_await disconnect(peer);
    EXPECT_TRUE(capture.contains("RTL-SDR task finished"));
  }());
  feeding.store(false);
  feeder.join();
}

TEST(DspRegistry, AFlexSessionStartsOnItsFrequency) {
  RegistryReset reset;
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  auto sim = std::make_shared<testing::Flex1500Sim>();
  sim->attach(*kernel, kernel->add_device(testing::Flex1500Sim::device_spec(), sim));
  config::FlexEntry entry;
  entry.id = "flex";
  entry.frequency = 3'573'000;
  entry.lo_offset_hz = 0;  // the radio is tuned to the frequency itself
  devices::registry::set_flex_entries({entry});

  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.3.0", sink);
    EXPECT_TRUE(started);
    EXPECT_TRUE(capture.contains("DSP session started for radio at 0.0.3.0"));
    if (!started) co_return;
    const auto word = flex1500::tuning_word(3'573'000);
    const bool tuned = co_await eventually([&] {
      for (const auto& c : sim->commands())
        if (c.opcode == flex1500::opcode::rx_tune && c.first == word) return true;
      return false;
    }, 5000ms);
    EXPECT_TRUE(tuned);
    co_await disconnect(peer);
    EXPECT_TRUE(capture.contains("FLEX-1500 task finished"));
  }());
}

// A FLEX-1500 that is not plugged in: no session is reported started, and the client is
// told why instead of waiting on a radio whose task has already ended.
TEST(DspRegistry, AMissingFlexFailsTheConnectAndTellsTheClient) {
  RegistryReset reset;
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  config::FlexEntry entry;
  entry.id = "flex";
  devices::registry::set_flex_entries({entry});

  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.3.0", sink);
    EXPECT_FALSE(started);
    if (started) co_await disconnect(peer);
    const auto errors = error_texts(*sink);
    EXPECT_EQ(errors.size(), 1u);
    if (errors.empty()) co_return;
    EXPECT_TRUE(errors[0].starts_with("FLEX-1500 is not ready — ")) << errors[0];
  }());
  EXPECT_FALSE(capture.contains("DSP session started"));
}

TEST(DspRegistry, AMissingCatDeviceFailsTheConnectWithTheOpenersText) {
  RegistryReset reset;
  set_ft991a("/dev/corvat-no-such-ft991a");
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.0.0", sink);
    EXPECT_FALSE(started);
    EXPECT_FALSE(peer->registry_radio->held());
    const auto errors = error_texts(*sink);
    EXPECT_EQ(errors.size(), 1u);
    if (errors.empty()) co_return;
    EXPECT_TRUE(errors[0].starts_with("could not open FT-991A (CAT) on /dev/corvat-no-such-ft991a: ")) << errors[0];
    EXPECT_NE(errors[0].find("That serial device isn't present"), std::string::npos) << "the client is told why";
  }());
  EXPECT_EQ(capture.count("CAT: open attempt"), 4u);
  EXPECT_TRUE(capture.contains("DSP session: could not open FT-991A (CAT) on /dev/corvat-no-such-ft991a"));
  EXPECT_TRUE(capture.contains("DSP session failed to start for traditional radio #0 (FT-991A (CAT))"));
}

// An FT-991A on its simulator, with ALSA's null devices as its sound card: the session comes
// up, a tune from the client reaches the radio's CAT port, and the shutdown lets it go.
TEST(DspRegistry, Connect0000OpensCatEntryZeroOnItsSimulator) {
  RegistryReset reset;
  testing::Pty pty;
  testing::KenwoodRadioSim sim({.id = "0670", .frequency = 14'074'000, .frequency_digits = 9});
  sim.attach(pty.master());
  set_ft991a(pty.slave_path());
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.0.0:0", sink);
    EXPECT_TRUE(started);
    EXPECT_TRUE(capture.contains("opening CAT radio: Yaesu FT-991A"));
    EXPECT_TRUE(capture.contains("DSP session started for traditional radio #0 (FT-991A (CAT))"));
    if (!started) co_return;
    const bool taken = co_await dsp::handle_text_command(*peer->dsp, peer, "rx:freq:7074000");
    EXPECT_TRUE(taken);
    const bool tuned = co_await eventually([&] {
      for (const auto& c : sim.received())
        if (c == "FA007074000") return true;
      return false;
    }, 3000ms);
    EXPECT_TRUE(tuned);
    co_await disconnect(peer);
    EXPECT_TRUE(capture.contains("CAT radio task finished"));
  }());
}

// A client presses PTT while its IC-7300 is busy for a second and a half: the key-down and its
// retry wait in the radio's buffer and key it when it reads them. Not known to have failed, the
// key-down counts as keyed, and its release (here for a client that sends no microphone audio)
// follows it: through the whole session the radio ends unkeyed once it answers again, and the
// client is told both times.
TEST(DspRegistry, AKeyDownThatFailedWhileTheCatRadioWasBusyEndsUnkeyedAndIsTold) {
  RegistryReset reset;
  SimulatedIc7300 rig;
  auto& sim = rig.sim;
  devices::registry::set_cat_entries({rig.entry});
  const auto ptt_sets = [&] { return rig.ptt_sets(); };
  const auto keyed = [&] { return rig.keyed(); };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.0.0:0", sink);
    EXPECT_TRUE(started);
    if (!started) co_return;
    sim.freeze(true);
    sim.clear_received();
    auto awaited = co_await dsp::handle_text_command(*peer->dsp, peer, "ptt:on");
    EXPECT_TRUE(awaited);
    const auto told = [&](std::string_view prefix) {
      return std::ranges::any_of(error_texts(*sink), [&](const std::string& t) { return t.starts_with(prefix); });
    };
    auto awaited_2 = co_await eventually([&] { return told("CAT set_ptt(true): "); }, 10'000ms);
    EXPECT_TRUE(awaited_2);
    sim.freeze(false);
    auto awaited_3 = co_await eventually([&] { return !ptt_sets().empty() && ptt_sets().back() == 0 && !keyed(); },
                                    5'000ms);
    EXPECT_TRUE(awaited_3);
    auto awaited_4 = co_await eventually(
        [&] { return told("PTT released: the radio ") || told("PTT released: no microphone audio from the client"); },
        5'000ms);
    EXPECT_TRUE(awaited_4) << ::testing::PrintToString(error_texts(*sink));
    const auto sets = ptt_sets();
    EXPECT_GE(sets.size(), 3u);
    if (!sets.empty()) {
      EXPECT_EQ(sets.front(), 1) << "the buffered key-down reached the radio";
    }
    // A set sent after all of it: once the radio has read it, nothing sent before can key it.
    auto marker = co_await dsp::handle_text_command(*peer->dsp, peer, "rx:freq:7075000");
    EXPECT_TRUE(marker);
    auto marked = co_await eventually([&] { return sim.frequency() == 7'075'000; }, 10'000ms);
    EXPECT_TRUE(marked);
    EXPECT_FALSE(keyed()) << "it stays unkeyed";
    EXPECT_EQ(ptt_sets().back(), 0);
    co_await disconnect(peer);
  }());
}

// A composite keys nowhere in the receive-only bands of the radio that transmits for it (an
// IC-7300 here, in every role, its own band 7.155-7.200 MHz), as that radio opened alone would
// not; and when its bands change in the settings they are put in force in the running session,
// which goes on, as the other sessions' are. Judged by what the simulated IC-7300 read.
TEST(DspRegistry, ACompositeKeysNowhereInItsTransmittersOwnBandsAsTheyChange) {
  RegistryReset reset;
  SimulatedIc7300 icom;
  auto& sim = icom.sim;
  auto& rig = icom.entry;
  rig.rx_only_bands = {{7'155'000, 7'200'000}};
  const auto composite_of = [](const config::TraditionalCfg& radio) {
    config::CompositeEntry entry;
    entry.name = "Shack";
    entry.tx = entry.rx_audio = entry.spectrum = config::RoleSource{config::RoleSource::Cat{radio}};
    entry.control_key = entry.tx.key();
    return entry;
  };
  devices::registry::set_composites({composite_of(rig)});
  const auto key_downs = [&] { return std::ranges::count(icom.ptt_sets(), 1); };
  const auto keyed = [&] { return icom.keyed(); };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.1.0:0", sink);
    EXPECT_TRUE(started);
    if (!started) co_return;
    const auto say = [&](std::string line) -> asio::awaitable<void> {
      (void)co_await dsp::handle_text_command(*peer->dsp, peer, line);
    };
    const std::function<bool()> at_7160 = [&] { return sim.frequency() == 7'160'000; };
    const std::function<bool()> at_7120 = [&] { return sim.frequency() == 7'120'000; };
    const std::function<bool()> on_air = keyed;
    const std::function<bool()> off_air = [&] { return !keyed(); };
    co_await say("rx:freq:7160000");
    auto tuned = co_await eventually(at_7160, 5000ms);
    EXPECT_TRUE(tuned);
    // Each refused key-down is followed by a set still in the band: once the radio has read the
    // set, the key-down was written or never will be.
    const auto marked = [&](std::uint64_t hz) -> asio::awaitable<bool> {
      auto line = fmt::format("rx:freq:{}", hz);
      co_await say(std::move(line));
      auto seen = co_await eventually([&] { return sim.frequency() == hz; }, 10'000ms);
      co_return seen;
    };
    co_await say("ptt:on");
    auto marked_1 = co_await marked(7'161'000);
    EXPECT_TRUE(marked_1);
    EXPECT_EQ(key_downs(), 0) << "keyed inside the transmitter's own band";

    // The IC-7300's band moves to 7.100-7.140 MHz in the settings: in force in this session.
    rig.rx_only_bands = {{7'100'000, 7'140'000}};
    devices::registry::set_composites({composite_of(rig)});
    const auto why = dsp::judge_change(*peer->registry_radio, dsp::RegistryLists::current());
    EXPECT_EQ(why, std::nullopt) << "the session goes on";
    co_await say("ptt:on");
    auto keyed_now = co_await eventually(on_air, 5000ms);
    EXPECT_TRUE(keyed_now) << "7.161 MHz is no longer in a band";
    co_await say("ptt:off");
    auto unkeyed = co_await eventually(off_air, 5000ms);
    EXPECT_TRUE(unkeyed);
    co_await say("rx:freq:7120000");
    auto tuned_2 = co_await eventually(at_7120, 5000ms);
    EXPECT_TRUE(tuned_2);
    const auto before = key_downs();
    co_await say("ptt:on");
    auto marked_2 = co_await marked(7'121'000);
    EXPECT_TRUE(marked_2);
    EXPECT_EQ(key_downs(), before) << "keyed inside the transmitter's new band";
    co_await disconnect(peer);
  }());
}

// An openHPSDR radio on its simulator inside the test's network namespace, and the two ways a
// composite's role names it: by its address, and by its MAC.
struct SimulatedHermes {
  std::expected<std::unique_ptr<testing::RadioSim>, std::string> sim;
  config::Ipv4Address address;
  config::MacAddress mac;

  explicit SimulatedHermes(std::string_view ip = testing::netns::first_address,
                           std::optional<std::array<std::uint8_t, 6>> mac_bytes = std::nullopt) {
    testing::RadioSimConfig config;
    config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 1024);
    if (mac_bytes) config.mac = *mac_bytes;
    config.record_limit = 50'000;
    sim = testing::RadioSim::start(config);
    address = config::Ipv4Address{asio::ip::make_address_v4(ip).to_bytes()};
    mac = config::MacAddress{config.mac};
  }
  testing::RadioSim& radio() { return **sim; }
  config::RoleSource by_address() const {
    return config::RoleSource{config::RoleSource::Hermes{address.to_string(), address, std::nullopt}};
  }
  config::RoleSource by_mac() const {
    return config::RoleSource{config::RoleSource::Hermes{mac.to_string(), std::nullopt, mac}};
  }
  // The transmit frequency as the radio last took it, Hz.
  std::uint64_t tx_frequency() const { return testing::tx_frequency((*sim)->registers()); }
  // The data packets it received that set MOX (each one a moment on the air).
  std::size_t keyed_packets() const { return std::ranges::count_if((*sim)->received(), testing::keyed); }
  // How many sockets streamed to it.
  std::size_t streams() const { return testing::data_streams((*sim)->received()); }
  // How often the MOX bit changed along the data packets, in the order the radio read them.
  std::size_t mox_edges() const { return testing::mox_edges((*sim)->received()); }
};

// Leaves the discovery settings as it found them (empty).
struct DiscoveryReset {
  ~DiscoveryReset() {
    discovery::set_rx_only({});
    discovery::set_manual_host_rx_only({});
    discovery::set_manual_hosts({});
  }
};

config::CompositeEntry composite_of(const config::RoleSource& tx, const config::RoleSource& rx) {
  config::CompositeEntry entry;
  entry.name = "Shack";
  entry.tx = tx;
  entry.rx_audio = entry.spectrum = rx;
  entry.control_key = tx.key();
  return entry;
}

// A composite whose transmitter is an openHPSDR radio keys it in none of the receive-only bands
// that radio has when opened alone, whichever way the composite names it: by its address with
// the bands set for its MAC, or by its MAC with the bands set at its address (a manual host), and
// whether the bands were in force when it opened or put in force while it runs. Tuned into the
// band, a PTT leaves MOX clear, and the knob can still move the radio within it.
TEST(DspRegistry, ACompositesOpenHpsdrTransmitterKeysInNoneOfItsOwnBandsWhicheverWayItIsNamed) {
  CORVAT_RUN_IN_NETNS("DspRegistry.ACompositesOpenHpsdrTransmitterKeysInNoneOfItsOwnBandsWhicheverWayItIsNamed");
  SimulatedHermes hermes;
  ASSERT_TRUE(hermes.sim) << hermes.sim.error();
  struct Case {
    const char* what;
    bool named_by_mac;
    bool set_while_running;
  };
  const std::vector<Case> cases{{"named by its address, its band set for its MAC", false, false},
                                {"named by its MAC, its band set at its address", true, false},
                                {"named by its address, its band set for its MAC while it runs", false, true},
                                {"named by its MAC, its band set at its address while it runs", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryReset reset;
    DiscoveryReset discovery_reset;
    const config::BandList band{{7'155'000, 7'200'000}};
    discovery::set_manual_hosts({{hermes.address, std::nullopt}});
    const auto set_band = [&] {
      if (c.named_by_mac)
        discovery::set_manual_host_rx_only({{hermes.address, band}});
      else
        discovery::set_rx_only({{hermes.mac, band}});
    };
    if (!c.set_while_running) set_band();
    const auto role = c.named_by_mac ? hermes.by_mac() : hermes.by_address();
    devices::registry::set_composites({composite_of(role, role)});
    hermes.radio().clear_received();
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto peer = co_await dsp_peer();
      auto sink = std::make_shared<RecordingSink>();
      const bool started = co_await connect(peer, "connect:0.0.1.0:0", sink);
      EXPECT_TRUE(started) << ::testing::PrintToString(error_texts(*sink));
      if (!started) co_return;
      const auto say = [&](std::string line) -> asio::awaitable<void> {
        (void)co_await dsp::handle_text_command(*peer->dsp, peer, line);
      };
      const auto tuned_to = [&](std::uint64_t hz) -> asio::awaitable<bool> {
        auto line = fmt::format("rx:freq:{}", hz);
        co_await say(std::move(line));
        auto seen = co_await eventually([&] { return hermes.tx_frequency() == hz; }, 10'000ms);
        co_return seen;
      };
      auto tuned = co_await tuned_to(7'160'000);
      EXPECT_TRUE(tuned) << "the radio takes 7.160 MHz to transmit on";
      if (c.set_while_running) {
        // As a save of the discovery settings puts them in force in the running sessions.
        set_band();
        const auto why = dsp::judge_change(*peer->registry_radio, dsp::RegistryLists::current());
        EXPECT_EQ(why, std::nullopt) << "the session goes on";
      }
      co_await say("ptt:on");
      // A retune within the band, taken only while the radio is not on the air: once the radio
      // has it, the key-down before it was refused or keyed.
      auto marked = co_await tuned_to(7'161'000);
      EXPECT_TRUE(marked) << "a retune within the band refused: the radio was keyed";
      EXPECT_EQ(hermes.keyed_packets(), 0u) << "keyed inside the band, at " << hermes.tx_frequency() << " Hz";
      co_await say("ptt:off");
      co_await disconnect(peer);
    }());
  }
}

// One openHPSDR radio named two ways in a composite, as tx by its MAC and as rx_audio and
// spectrum by its address, is one radio: it is opened once, sees one stream, and one PTT sets
// its MOX bit once and clears it once (two streams to it took turns with the bit).
TEST(DspRegistry, ACompositeNamingOneOpenHpsdrRadioTwoWaysOpensItOnce) {
  CORVAT_RUN_IN_NETNS("DspRegistry.ACompositeNamingOneOpenHpsdrRadioTwoWaysOpensItOnce");
  RegistryReset reset;
  DiscoveryReset discovery_reset;
  SimulatedHermes hermes;
  ASSERT_TRUE(hermes.sim) << hermes.sim.error();
  discovery::set_manual_hosts({{hermes.address, std::nullopt}});
  devices::registry::set_composites({composite_of(hermes.by_mac(), hermes.by_address())});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.1.0:0", sink);
    EXPECT_TRUE(started) << ::testing::PrintToString(error_texts(*sink));
    if (!started) co_return;
    (void)co_await dsp::handle_text_command(*peer->dsp, peer, "ptt:on");
    // A quarter of a second on the air: about a hundred packets with MOX set.
    auto on_air = co_await eventually([&] { return hermes.keyed_packets() >= 100; }, 10'000ms);
    EXPECT_TRUE(on_air);
    (void)co_await dsp::handle_text_command(*peer->dsp, peer, "ptt:off");
    auto off_air = co_await eventually([&] { return !hermes.radio().registers().mox; }, 10'000ms);
    EXPECT_TRUE(off_air);
    co_await disconnect(peer);
  }());
  EXPECT_EQ(hermes.streams(), 1u);
  EXPECT_EQ(hermes.mox_edges(), 2u) << "MOX set once and cleared once";
}

// Roles that meet in one radio only once discovery answers, where that cannot work: two
// addresses answering with one MAC cannot be told apart (one radio reached two ways, or two
// radios sharing a MAC), and one radio named by its MAC to transmit and by its address to show
// the spectrum, with another radio receiving, would have one VFO serve both the transmit
// frequency and another receiver's panadapter. The composite is refused naming the roles, and no
// radio is streamed to.
TEST(DspRegistry, ACompositeWhoseRolesMeetInOneRadioThatCannotServeThemIsRefused) {
  CORVAT_RUN_IN_NETNS("DspRegistry.ACompositeWhoseRolesMeetInOneRadioThatCannotServeThemIsRefused");
  struct Case {
    const char* what;
    std::array<std::uint8_t, 6> second_mac;
    std::function<config::CompositeEntry(const SimulatedHermes&, const SimulatedHermes&)> composite;
    std::string told;
  };
  const std::array<std::uint8_t, 6> same{0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F};
  const std::array<std::uint8_t, 6> other{0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x60};
  const std::vector<Case> cases{
      {"one MAC at two addresses", same,
       [](const SimulatedHermes& first, const SimulatedHermes& second) {
         return composite_of(first.by_address(), second.by_address());
       },
       "composite 'Shack': its tx radio '10.77.0.1' and its rx_audio and spectrum radio '10.77.0.2' answer with one "
       "MAC, 00:1C:C0:A2:13:5F, at 10.77.0.1 and 10.77.0.2: they cannot be told apart as one radio or two. Name the "
       "radio the same way in both roles."},
      {"one radio transmitting and showing the spectrum, another receiving", other,
       [](const SimulatedHermes& first, const SimulatedHermes& second) {
         auto entry = composite_of(first.by_mac(), second.by_address());
         entry.spectrum = first.by_address();
         return entry;
       },
       "composite 'Shack': its tx radio '00:1C:C0:A2:13:5F' and its spectrum radio '10.77.0.1' are one radio "
       "(00:1C:C0:A2:13:5F at 10.77.0.1) while rx_audio is a different radio — a single VFO can't serve both the TX "
       "frequency and an independent panadapter. Use a dedicated spectrum source."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryReset reset;
    DiscoveryReset discovery_reset;
    SimulatedHermes first(testing::netns::first_address);
    SimulatedHermes second(testing::netns::second_address, c.second_mac);
    ASSERT_TRUE(first.sim) << first.sim.error();
    ASSERT_TRUE(second.sim) << second.sim.error();
    discovery::set_manual_hosts({{first.address, std::nullopt}});
    devices::registry::set_composites({c.composite(first, second)});
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto peer = co_await dsp_peer();
      auto sink = std::make_shared<RecordingSink>();
      const bool started = co_await connect(peer, "connect:0.0.1.0:0", sink);
      EXPECT_FALSE(started);
      EXPECT_EQ(error_texts(*sink), std::vector<std::string>{c.told});
      if (started) co_await disconnect(peer);
    }());
    EXPECT_EQ(first.streams(), 0u);
    EXPECT_EQ(second.streams(), 0u);
  }
}

// A CAT entry's own pre_connect hook runs before its port is touched; its failure ends the
// connect.
TEST(DspRegistry, ACatEntrysFailingPreConnectHookStopsTheConnect) {
  RegistryReset reset;
  set_ft991a("/dev/corvat-no-such-ft991a", "test \"$CORVAT_RADIO_MODEL\" = ft991a && exit 3");
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto peer = co_await dsp_peer();
    auto sink = std::make_shared<RecordingSink>();
    const bool started = co_await connect(peer, "connect:0.0.0.0", sink);
    EXPECT_FALSE(started);
  }());
  EXPECT_TRUE(capture.contains("DSP connect: pre_connect hook for radio 'ft991a' failed: exited with status 3"));
  EXPECT_FALSE(capture.contains("CAT: opening"));
}

// A page reloaded on an Icom network radio, end to end: the old tab's session keyed it, and the
// new tab's session connects to the same entry. The old client is told at once, the radio is
// unkeyed before the new session has it, and the old session's end leaves the new one's over
// alone.
TEST(DspRegistry, ANewerSessionTakesTheNetworkRadioFromTheOlderOne) {
  RegistryReset reset;
  testing::IcomNetSim sim({.address = "127.26.5.9", .user = "u", .password = "p", .civ_addr = 0x94});
  config::TraditionalCfg rig;
  rig.id = "icom-lan";
  rig.model = config::CatModel::IcomNet;
  rig.port = sim.address();
  rig.net = config::NetCfg{sim.address(), sim.control_port(), "u", "p"};
  rig.rf_gain_poll = false;
  devices::registry::set_cat_entries({rig});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto older = co_await dsp_peer();
    auto older_sink = std::make_shared<RecordingSink>();
    auto awaited = co_await connect(older, "connect:0.0.0.0:0", older_sink);
    EXPECT_TRUE(awaited);
    if (!older->dsp) co_return;
    auto awaited_2 = co_await dsp::handle_text_command(*older->dsp, older, "ptt:on");
    EXPECT_TRUE(awaited_2);
    auto awaited_3 = co_await eventually([&] { return sim.keyed(); }, 3000ms);
    EXPECT_TRUE(awaited_3);

    auto newer = co_await dsp_peer();
    auto newer_sink = std::make_shared<RecordingSink>();
    auto awaited_4 = co_await connect(newer, "connect:0.0.0.0:0", newer_sink);
    EXPECT_TRUE(awaited_4);
    if (!newer->dsp) co_return;
    EXPECT_FALSE(sim.keyed()) << "the older session's key is still on the radio the newer one has";
    const auto told = [&] {
      return std::ranges::count(error_texts(*older_sink), "radio taken over by a newer session") == 1;
    };
    auto awaited_5 = co_await eventually(told, 3000ms);
    EXPECT_TRUE(awaited_5) << "the older client is not told";

    auto awaited_6 = co_await dsp::handle_text_command(*newer->dsp, newer, "ptt:on");
    EXPECT_TRUE(awaited_6);
    auto awaited_7 = co_await eventually([&] { return sim.keyed(); }, 3000ms);
    EXPECT_TRUE(awaited_7);
    co_await disconnect(older);
    EXPECT_TRUE(sim.keyed()) << "the older session's end cut the newer one's over";
    co_await disconnect(newer);
  }());
}

}  // namespace
}  // namespace corvat::proxy::dsp_registry_test
