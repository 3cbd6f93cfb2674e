// The run loop's small helpers: the microphone ring source, the keyer's paddle input, the
// radio's microphone slot, discovery of both protocols and two backend settings.
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "corvat/audio/ring.hpp"
#include "corvat/base/log.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/radio_state.hpp"
#include "hermes/run_support.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace corvat::radio::run_support_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;

TEST(RingMicSource, ReadsWhatTheCaptureRingHolds) {
  // The capacity of 8 is chosen so that the second push below has to cross the end of the storage:
  // five samples go in, three come out, then five more go in.
  auto [producer, consumer] = audio::make_sample_ring(8);
  RingMicSource mic(std::move(consumer));
  EXPECT_EQ(mic.available(), 0u);
  const std::array<float, 5> in{1, 2, 3, 4, 5};
  producer.push(in);
  EXPECT_EQ(mic.available(), 5u);
  std::array<float, 3> out{};
  EXPECT_EQ(mic.read(out), 3u);
  EXPECT_EQ(out, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(mic.available(), 2u);
  // Past the ring's end the positions wrap.
  producer.push(in);
  // The buffer is larger than what is left, so the read comes back short: 2 old samples plus 5 new
  // ones make 7, running 4, 5, 1, 2, 3, 4, 5. That is why index 0 holds 4 and index 6 holds 5.
  std::array<float, 16> rest{};
  EXPECT_EQ(mic.read(rest), 7u);
  EXPECT_EQ(rest[0], 4);
  EXPECT_EQ(rest[6], 5);
}

TEST(KeyerInput, ExternalPaddleOnlyWhenConfigured) {
  radio_messages::KeyerConfig plain;
  auto keyboard_only = build_keyer_input(plain);
  EXPECT_FALSE(keyboard_only.external_receiver);
  EXPECT_EQ(keyboard_only.input->description(), "Keyboard paddle input");

  // A non-empty device string is enough to get an external receiver and a different input; the
  // string is not checked against real hardware here.
  radio_messages::KeyerConfig midi;
  midi.midi_device = "128:0";
  auto merged = build_keyer_input(midi);
  EXPECT_TRUE(merged.external_receiver);
  EXPECT_NE(merged.input->description(), "Keyboard paddle input");
}

TEST(Radio, MicSourceSlotIsTakenOnce) {
  protocol::DiscoveredDevice device;
  device.hw_type = protocol::HwType::Hermes;
  Radio radio(device);
  EXPECT_FALSE(radio.take_mic_source());
  auto parts = audio::MicBuffer::create();
  radio.set_mic_source(parts.reader);
  const std::array<float, 3> samples{0.1f, 0.2f, 0.3f};
  // Pushed after the reader was handed over, so the source taken below must still see the same
  // buffer as the writer.
  parts.writer.push(samples);
  auto source = radio.take_mic_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->available(), 3u);
  // Taking empties the slot, so a second caller gets nothing instead of sharing the reader.
  EXPECT_FALSE(radio.take_mic_source());
}

TEST(SpectralCompressorSettings, NeComparesEveryAnchorAndNan) {
  radio_messages::SpectralCompressorSettings a;
  auto b = a;
  EXPECT_FALSE(a.ne(b));
  b.anchors[7].eq_gain_db = 1.0f;  // beyond anchor_count, still compared
  EXPECT_TRUE(a.ne(b));
  b = a;
  // NaN is unequal even to itself, so a copy of these settings still counts as different. A
  // bytewise comparison would call the two equal and fail here.
  b.pre_gain_db = std::numeric_limits<float>::quiet_NaN();
  auto c = b;
  EXPECT_TRUE(b.ne(c));
  b = a;
  b.preset = radio_messages::TxEqPreset::BroadVoice;
  EXPECT_TRUE(a.ne(b));
}

TEST(TxBackend, FullChainFilterReachesCessbAndVoxZeroIsTiny) {
  TxBackend tx(DspProfile{radio_messages::dsp_profile::Full{}}, Mode::USB, 1024);
  tx.set_tx_filter(300, 2400);
  auto& chain = tx.full()->chain();
  // The pointer is looked up once and read again after the second filter change, so the test
  // relies on the stage being updated in place, not rebuilt.
  const auto* cessb = dsp::find_stage<dsp::Cessb>(chain);
  ASSERT_NE(cessb, nullptr);
  EXPECT_EQ(cessb->band_low_hz(), 300);
  EXPECT_EQ(cessb->band_high_hz(), 2400);
  // LSB edges arrive negative: the magnitudes, as for the chain's band-pass.
  tx.set_tx_filter(-2600, -200);
  EXPECT_EQ(cessb->band_low_hz(), 200);
  EXPECT_EQ(cessb->band_high_hz(), 2600);

  TxState state = default_tx_state();
  // A threshold of zero must come out as 1e-10. The tolerance of 1e-16 is far smaller than that
  // value, so a plain zero would fail the check.
  state.vox_threshold = 0.0;
  tx.apply_tx_state(state, 4096, 600);
  EXPECT_NEAR(dsp::find_stage<dsp::Vox>(chain)->threshold(), 1e-10, 1e-16);
}

// Returns null after recording a failure, because the fatal ASSERT macros need a function
// returning void; callers therefore assert on the pointer before using it. The bind endpoint in
// the passed config is always overwritten.
std::unique_ptr<testing::RadioSim> sim(const char* ip, testing::RadioSimConfig config) {
  config.bind = udp::endpoint(make_address_v4(ip), 1024);
  auto started = testing::RadioSim::start(std::move(config));
  if (!started) ADD_FAILURE() << started.error();
  return started ? std::move(*started) : nullptr;
}

TEST(Discovery, TargetedListsTheProtocol1AnswerOncePerMac) {
  // Has to exist before discovery runs, since the summary line is looked for in it afterwards.
  base::log::Capture capture("debug");
  auto both = sim("127.0.22.1", {});
  ASSERT_TRUE(both);
  const auto found = testing::run_awaitable(discover_targeted(make_address_v4("127.0.22.1"), 300ms));
  // One entry, although the simulator answers both protocols by default: the case below switches
  // off only the Protocol 1 answer and still finds a device. With both answers from one MAC, the
  // Protocol 1 entry is kept.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].protocol, protocol::ProtocolVersion::P1);
  EXPECT_EQ(found[0].mac.bytes, both->config().mac);
  EXPECT_TRUE(capture.contains("Targeted discovery at 127.0.22.1: 1 device(s) found"));

  testing::RadioSimConfig p2_only;
  p2_only.answer_p1 = false;
  // A separate loopback address lets this simulator bind port 1024 while the first one is still
  // running.
  auto only = sim("127.0.22.2", p2_only);
  ASSERT_TRUE(only);
  const auto second = testing::run_awaitable(discover_targeted(make_address_v4("127.0.22.2"), 300ms));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].protocol, protocol::ProtocolVersion::P2);

  // No simulator is started at this address, so the search ends with an empty list, not an error.
  const auto none = testing::run_awaitable(discover_targeted(make_address_v4("127.0.22.3"), 200ms));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvat::radio::run_support_test
