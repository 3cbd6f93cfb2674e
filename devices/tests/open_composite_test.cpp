// Opening composite radios: one radio behind several roles is opened once, and a child that
// fails stops the children already started before its own text comes back.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/devices/cat.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/radio-messages/radio_command.hpp"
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

}  // namespace
}  // namespace corvat::devices::open_composite_test
