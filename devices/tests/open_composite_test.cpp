// Opening composite radios: one radio behind several roles is opened once, and a child that
// fails stops the children already started before its own text comes back.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/devices/cat.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/rtl_sim.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "simulated_ft991a.hpp"

namespace corvat::devices::open_composite_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing_rigs::SimulatedFt991a;

// The simulated FT-991A refuses the "AI0;" sent while the driver opens ("?;"), and here does so
// late, in front of its answer to the connect probe's frequency read: the race a loaded host
// makes now and then, played every time.
TEST(OpenComposite, OneCatRadioInEveryRoleIsOpenedOnce) {
  SimulatedFt991a rig;
  rig.sim.answer_late("AI0");
  config::CompositeEntry entry;
  entry.tx = entry.rx_audio = entry.spectrum = rig.source();
  entry.control_key = rig.source().key();
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_composite(entry, {});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) co_return;
    EXPECT_EQ(opened->name, "FT-991A + FT-991A");
    EXPECT_TRUE(opened->mic);
    EXPECT_TRUE(opened->rx_only_bands.empty());
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::Stop{}});
    auto ended = co_await opened->task.join_for(5s);
    EXPECT_TRUE(ended);
  }());
  EXPECT_EQ(capture.count("CAT: opening FT-991A (CAT) on"), 1u);
  EXPECT_TRUE(capture.contains("opening composite radio 'FT-991A + FT-991A'"));
}

TEST(OpenComposite, ASecondChildThatFailsStopsTheFirstAndGivesItsOwnText) {
  SimulatedFt991a rig;
  auto kernel = std::make_shared<testing::FakeUsbKernel>();  // no dongle plugged in
  testing::InstalledFakeUsb use{kernel};
  config::RtlEntry dongle;
  dongle.id = "rtl";
  config::CompositeEntry entry;
  entry.tx = rig.source();
  entry.rx_audio = entry.spectrum = config::RoleSource{config::RoleSource::Rtl{dongle}};
  entry.control_key = rig.source().key();
  base::log::Capture capture;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_composite(entry, {});
    EXPECT_FALSE(opened);
    if (opened) co_return;
    EXPECT_EQ(opened.error(),
              "composite 'FT-991A + RTL-SDR #0': its RX audio and spectrum radio: RTL-SDR child 'RTL-SDR #0': can't "
              "open RTL-SDR #0: no matching RTL-SDR device at index 0");
    // The first child's task has let the port go: it opens again at once.
    auto again = co_await open_transceiver(rig.entry);
    EXPECT_TRUE(again);
  }());
  EXPECT_EQ(capture.count("composite 'FT-991A + RTL-SDR #0'"), 1u) << "one error line, naming the composite";
}

TEST(OpenComposite, AHermesSourceWithoutAddressOrMacFailsBeforeTheNextChild) {
  SimulatedFt991a rig;
  config::CompositeEntry entry;
  entry.tx = config::RoleSource{config::RoleSource::Hermes{"HL2", std::nullopt, std::nullopt}};
  entry.rx_audio = entry.spectrum = rig.source();
  entry.control_key = "nothing";
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_composite(entry, {});
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error(), "composite 'HL2 + FT-991A': its transmit radio: Hermes source 'HL2' has neither address nor MAC");
    }
  }());
  EXPECT_TRUE(rig.sim.received().empty());
}

// A composite whose transmitter is an openHPSDR radio hands its session that radio's stream
// release: keyed through the composite, the radio is unkeyed by the session's release alone,
// with no command through the composite or its child. Judged by the simulated radio's MOX.
TEST(OpenComposite, TheSessionsReleaseUnkeysAnOpenHpsdrTransmitterDirectly) {
  testing::RadioSimConfig sim_config;
  sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.41.1"), 1024);
  auto sim = testing::RadioSim::start(sim_config);
  ASSERT_TRUE(sim) << sim.error();
  SimulatedFt991a rig;
  config::CompositeEntry entry;
  entry.tx = config::RoleSource{config::RoleSource::Hermes{"HL2", config::Ipv4Address{{127, 0, 41, 1}}, std::nullopt}};
  entry.rx_audio = entry.spectrum = rig.source();
  entry.control_key = rig.source().key();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_composite(entry, {});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) co_return;
    EXPECT_TRUE(opened->ends.stream_release);
    if (!opened->ends.stream_release) co_return;
    auto& radio = **sim;
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::SetPtt{true}});
    std::function<bool()> keyed = [&] { return radio.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !radio.registers().mox; };
    const auto wait = [](const std::function<bool()>& done) -> asio::awaitable<bool> {
      for (int i = 0; i < 500 && !done(); ++i) co_await base::default_clock().sleep_for(10ms);
      co_return done();
    };
    auto awaited = co_await wait(keyed);
    EXPECT_TRUE(awaited) << "keyed through the composite";
    EXPECT_TRUE(opened->ends.stream_release->release_now());
    auto awaited_2 = co_await wait(unkeyed);
    EXPECT_TRUE(awaited_2) << "the release waited for the composite";
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::Stop{}});
    auto ended = co_await opened->task.join_for(10s);
    EXPECT_TRUE(ended);
  }());
}

// A composite of an openHPSDR radio (the simulator on `ip`) receiving and a simulated IC-7300
// transmitting; the control radio is the IC-7300, or with `hermes_controls` the openHPSDR radio.
struct HermesReceivingIcomTransmitting {
  std::unique_ptr<testing::RadioSim> hermes;
  testing::Pty pty;
  testing::CivRadioSim icom{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true}};
  config::CompositeEntry entry;

  HermesReceivingIcomTransmitting(const char* ip, bool hermes_controls) {
    testing::RadioSimConfig sim_config;
    sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 1024);
    auto started = testing::RadioSim::start(sim_config);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    hermes = std::move(*started);
    testing::keep_icom_settings(icom);
    icom.attach(pty.master());
    config::TraditionalCfg rig;
    rig.id = "ic7300";
    rig.name = "IC-7300";
    rig.model = config::CatModel::Ic7300;
    rig.port = pty.slave_path();
    rig.audio_in = "null";
    rig.audio_out = "null";
    rig.rf_gain_poll = false;
    const config::RoleSource tx{config::RoleSource::Cat{rig}};
    const auto address = asio::ip::make_address_v4(ip).to_bytes();
    const config::RoleSource rx{
        config::RoleSource::Hermes{"HL2", config::Ipv4Address{{address[0], address[1], address[2], address[3]}},
                                   std::nullopt}};
    entry.tx = tx;
    entry.rx_audio = entry.spectrum = rx;
    entry.control_key = hermes_controls ? rx.key() : tx.key();
  }
  ~HermesReceivingIcomTransmitting() { icom.detach(); }
  bool keyed() const { return icom.kept(0x1C, 0x00) == testing::SimBytes{0x01}; }

  // Opens the composite with a receive-only band of 7.155-7.200 MHz in force from the opener on,
  // before any session could put it there; false (the test failed) when it does not open.
  asio::awaitable<bool> open() {
    const config::BandList bands = {{7'155'000, 7'200'000}};
    const open::TransmitterBands bands_of = [&](const config::RoleSource&) { return bands; };
    auto result = co_await open::open_composite(entry, {}, base::default_clock(), bands_of);
    EXPECT_TRUE(result) << result.error();
    if (!result) co_return false;
    opened.emplace(std::move(*result));
    events.emplace(opened->ends.take_events());
    co_return true;
  }
  // Runs the composite for `span` or until `done`, taking what the page is told (`told`) and the
  // frequency it is shown (`shown`), its client talking (a voice key whose client sends nothing
  // is released after a second).
  asio::awaitable<bool> run(std::chrono::milliseconds span, std::function<bool()> done) {
    const std::vector<float> voice(480, 0.1f);
    for (auto waited = 0ms; waited < span && !done(); waited += 10ms) {
      while (auto e = events->try_recv()) {
        if (auto* error = std::get_if<radio::event::Error>(&*e)) told.push_back(error->text);
        if (auto* f = std::get_if<radio::event::RxFrequency>(&*e)) shown.push_back(f->hz);
        if (auto* v = std::get_if<radio::event::VfoState>(&*e)) shown.push_back(v->vfo.vfo_a_hz);
      }
      if (opened->mic) (void)opened->mic->push(voice);
      co_await base::default_clock().sleep_for(10ms);
    }
    co_return done();
  }
  // Stops the composite, waits for its end and lets its ends go while their executor still runs.
  asio::awaitable<void> stop() {
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::Stop{}});
    auto ended = co_await opened->task.join_for(10s);
    EXPECT_TRUE(ended);
    events.reset();
    opened.reset();
  }

  std::optional<OpenedRadio> opened;
  std::optional<base::Receiver<radio::RadioEvent>> events;
  std::vector<std::string> told;
  std::vector<std::uint64_t> shown;
};

// A composite of an openHPSDR radio receiving and an IC-7300 transmitting, with a receive-only
// band of 7.155-7.200 MHz put in force as its session does: a key-down sent with a set into the
// band never keys the IC-7300 (its task judges it behind the set the composite sent it), and
// keyed on 7.150 MHz the composite's retune into the band never reaches the transmitter, which
// goes on outside it while the page is told why and is shown 7.150 MHz, where the transmitter
// stays. Whichever radio is the control radio: with the openHPSDR radio in control, the page was
// left on 7.160 MHz (the composite had moved its own VFO, its receiver and the page, and did not
// follow the transmitter's report, not being the control radio's). Judged by what the simulated
// IC-7300 read and what the page is shown.
TEST(OpenComposite, ItsTransmitterNeverKeysInAReceiveOnlyBand) {
  for (const bool hermes_controls : {false, true}) {
    SCOPED_TRACE(hermes_controls ? "the openHPSDR radio in control" : "the IC-7300 in control");
    HermesReceivingIcomTransmitting radios("127.0.41.2", hermes_controls);
    if (::testing::Test::HasFailure()) return;
    auto& icom = radios.icom;
    const auto keyed = [&] { return radios.keyed(); };
    const auto key_downs = [&] {
      return std::ranges::count_if(icom.received(), [](const testing::SimBytes& f) {
        return f.size() == 8 && f[4] == 0x1C && f[5] == 0x00 && f[6] == 0x01;
      });
    };
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto opened = co_await radios.open();
      if (!opened) co_return;
      auto& commands = radios.opened->ends.commands;
      const auto run = [&](std::chrono::milliseconds span, std::function<bool()> done) {
        return radios.run(span, std::move(done));
      };
      const std::function<bool()> never = [] { return false; };
      const std::function<bool()> in_band = [&] { return icom.frequency() == 7'160'000; };
      const std::function<bool()> on_air = keyed;
      const std::function<bool()> off_air = [&] { return !keyed(); };
      (void)co_await commands.send(radio_messages::cmd::SetRxFrequency{0, 7'160'000});
      (void)co_await commands.send(radio_messages::cmd::SetPtt{true});
      auto tuned = co_await run(5s, in_band);
      EXPECT_TRUE(tuned) << "the transmitter follows into the band, receiving";
      (void)co_await run(1s, never);
      EXPECT_EQ(key_downs(), 0) << "keyed inside the band";
      (void)co_await commands.send(radio_messages::cmd::SetRxFrequency{0, 7'150'000});
      (void)co_await commands.send(radio_messages::cmd::SetPtt{true});
      auto keyed_outside = co_await run(5s, on_air);
      EXPECT_TRUE(keyed_outside) << "outside the band it keys";
      (void)co_await commands.send(radio_messages::cmd::SetRxFrequency{0, 7'160'000});
      (void)co_await run(1s, never);
      EXPECT_EQ(icom.frequency(), 7'150'000u) << "retuned into the band keyed";
      EXPECT_TRUE(keyed()) << "the over outside the band goes on";
      (void)co_await commands.send(radio_messages::cmd::SetPtt{false});
      auto unkeyed = co_await run(5s, off_air);
      EXPECT_TRUE(unkeyed);
      (void)co_await run(500ms, never);
      co_await radios.stop();
    }());
    EXPECT_NE(std::ranges::find(radios.told,
                                "IC-7300: Not retuned while transmitting: 7160000 Hz is in a receive-only band"),
              radios.told.end())
        << ::testing::PrintToString(radios.told);
    ASSERT_FALSE(radios.shown.empty());
    EXPECT_EQ(radios.shown.back(), 7'150'000u) << "the page is shown " << ::testing::PrintToString(radios.shown);
  }
}

}  // namespace
}  // namespace corvat::devices::open_composite_test
