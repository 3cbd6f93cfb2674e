// The radio object: its state defaults and receiver count, its queues and events, the filter
// presets, the receiver and VFO operations, and the run loop's small helpers.
#include "corvat/radio/radio.hpp"

#include <cmath>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::radio::radio_test {
namespace {

using protocol::DiscoveredDevice;
using protocol::HwType;
using radio_messages::FilterPreset;

// Leaves the protocol field at its default, and the creation lines expected below depend on that:
// they all read "Protocol 1".
DiscoveredDevice device(HwType board, std::uint8_t receivers) {
  DiscoveredDevice d;
  d.addr = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.14.1"), 1024);
  d.hw_type = board;
  d.mac = {0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F};
  d.num_receivers = receivers;
  return d;
}

// Takes what is queued without waiting and consumes it, so a second call returns just the events
// emitted since the first. It dereferences `ends.events`, so it must not be called once a test has
// reset that end.
std::vector<RadioEvent> drain(Radio& radio) {
  std::vector<RadioEvent> out;
  while (auto e = radio.ends.events->try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string_view> names(const std::vector<RadioEvent>& events) {
  std::vector<std::string_view> out;
  for (const auto& e : events) out.push_back(event_name(e));
  return out;
}

TEST(Radio, ReceiverCountFollowsTheBoardAndTheCreationLineTheRequest) {
  struct Case {
    HwType board;
    std::uint8_t reported;
    std::size_t receivers;
    const char* line;
  };
  // The receiver count is the reported number held within a limit set by the board: HermesLite
  // reports 4 and gets 2, OrionMkII reports 12 and gets 8, an unknown board gets 1. The log line
  // keeps the reported number, except that a report of 0 is raised to 1 in both places.
  for (const auto& c : {Case{HwType::HermesLite, 4, 2, "Radio created for HermesLite (Protocol 1, 4 RX)"},
                        Case{HwType::unknown(7), 4, 1, "Radio created for Unknown(7) (Protocol 1, 4 RX)"},
                        Case{HwType::Hermes, 0, 1, "Radio created for Hermes (Protocol 1, 1 RX)"},
                        Case{HwType::OrionMkII, 12, 8, "Radio created for OrionMkII (Protocol 1, 12 RX)"},
                        Case{HwType::SaturnMkII, 7, 7, "Radio created for SaturnMkII (Protocol 1, 7 RX)"}}) {
    // The capture has to exist before the radio does, because the line is logged during
    // construction.
    base::log::Capture capture("info");
    const Radio radio(device(c.board, c.reported));
    EXPECT_EQ(radio.state.receivers.size(), c.receivers) << c.line;
    EXPECT_EQ(capture.count(c.line), 1u) << c.line;
  }
}

TEST(Radio, AFreshRadioSitsOnFt8FortyMetres) {
  const Radio radio(device(HwType::Hermes, 4));
  const RadioState& s = radio.state;
  EXPECT_EQ(s.vfo.vfo_a_hz, 7'074'000u);
  EXPECT_EQ(s.vfo.vfo_b_hz, 7'074'000u);
  EXPECT_EQ(s.tx.frequency, 7'074'000u);
  EXPECT_EQ(s.sample_rate, 48'000u);
  EXPECT_EQ(radio.volume, 0.5);
  EXPECT_EQ(s.board, HwType::Hermes);
  for (const auto& rx : s.receivers) {
    EXPECT_EQ(rx.frequency, 7'074'000u);
    // F5 is the fifth preset, which is index 4 of the table read below.
    EXPECT_EQ(rx.filter, FilterPreset::F5);
    // The default pass band is exactly the USB 2.9k preset.
    const auto f5 = (*filter_presets_for_mode(Mode::USB, rx.click_tune_offset))[4];
    EXPECT_EQ(f5, (FilterPresetEntry{"2.9k", rx.filter_low, rx.filter_high}));
  }
  EXPECT_EQ(s.tx.drive, 255);
  EXPECT_FALSE(s.tx.swr_protect_enabled);
  EXPECT_EQ(s.tx.swr_protect_threshold, 3.5);
  EXPECT_EQ(s.tx.swr_protect_dwell_ms, 200u);
  EXPECT_EQ(s.tx.spectral_compressor.anchor_count, 1);
  // One anchor is in use, at 1500 Hz; the slot after it must stay zeroed.
  EXPECT_EQ(s.tx.spectral_compressor.anchors[0].frequency_hz, 1500.0f);
  EXPECT_EQ(s.tx.spectral_compressor.anchors[1].frequency_hz, 0.0f);
  EXPECT_TRUE(radio.ends.events && radio.task_ends.commands && radio.ends.spectrum &&
              radio.ends.tx_spectrum && radio.ends.monitor_spectrum);
}

TEST(Radio, AFullEventQueueDropsWithoutWaitingAndAGoneSessionToo) {
  Radio radio(device(HwType::Hermes, 1));
  // Nobody receives while this loop runs, so a `set_ptt_state` that waited for room in the queue
  // would hang the test here.
  for (int i = 0; i < 300; ++i) radio.set_ptt_state(i % 2 == 0);
  const auto events = drain(radio);
  ASSERT_EQ(events.size(), event_queue_capacity);
  EXPECT_TRUE(std::get<event::Ptt>(events.back()).on == false);  // the 256th of 300: index 255
  // The last call has i = 299, which is odd, so PTT ends up off even though that call's event
  // found the queue full.
  EXPECT_TRUE(radio.state.tx.ptt == false) << "the state change stands";

  radio.ends.events.reset();  // the session has gone
  // With the receiving end gone the event has nowhere to go, yet the call must still return and
  // store the new frequency.
  radio.set_rx_frequency(0, 14'074'000);
  EXPECT_EQ(radio.state.receivers[0].frequency, 14'074'000u);
}

TEST(RadioEvent, DeclarationOrderIsTheFrameTableOrder) {
  // Spot checks across the table: the session keys its frames by these positions.
  EXPECT_EQ(RadioEvent(event::Connected{}).index(), 0u);
  // An alternative inserted ahead of one of these moves its index up by one, so the check fails
  // before the frame positions can drift apart unnoticed.
  EXPECT_EQ(RadioEvent(event::RxFrequency{}).index(), 7u);
  EXPECT_EQ(RadioEvent(event::TxMeters{}).index(), 11u);
  EXPECT_EQ(RadioEvent(event::VfoState{}).index(), 16u);
  EXPECT_EQ(RadioEvent(event::RxState{}).index(), 17u);
  EXPECT_EQ(RadioEvent(event::SwrTrip{}).index(), 23u);
  EXPECT_EQ(RadioEvent(event::Capabilities{}).index(), 28u);
  EXPECT_EQ(RadioEvent(event::Error{}).index(), 31u);
  EXPECT_EQ(event_name(event::KeyerOutput{}), "KeyerOutput");
  EXPECT_EQ(event_name(event::Error{"x"}), "Error");
}

TEST(RadioEvent, StateEchoesCarryReceiverZeroAndTheOriginAndSerializeAsStateFrames) {
  Radio radio(device(HwType::Hermes, 4));
  // One mode change produces two events, because the pass band edges change along with the mode.
  // Receiver 1 is used so that the RxState event below can be shown to describe receiver 0
  // instead.
  radio.set_rx_mode(1, Mode::CWU);
  radio.emit_rx_state(ChangeOrigin{7, 3});
  radio.emit_tx_state(std::nullopt);
  const auto events = drain(radio);
  ASSERT_EQ(names(events), (std::vector<std::string_view>{"RxMode", "RxFilter", "RxState", "TxState"}));
  const auto& mode = std::get<event::RxMode>(events[0]);
  EXPECT_EQ(mode.rx, 1u);
  EXPECT_EQ(mode.mode, Mode::CWU);
  const auto& filter = std::get<event::RxFilter>(events[1]);
  EXPECT_EQ((std::array{filter.low, filter.high}), (std::array{-400, 400}));
  EXPECT_EQ(radio.state.receivers[1].filter, FilterPreset::F5) << "the preset field is left alone";

  const auto& rx = std::get<event::RxState>(events[2]).state;
  EXPECT_EQ(rx.mode, Mode::USB) << "receiver 0, not the receiver that changed";
  const std::string frame = rx.serialize();
  // Stops the test before the header bytes are indexed in a frame that is too short.
  ASSERT_GE(frame.size(), 3u);
  // Plain char may be signed, in which case 0xA3 would read as -93 and not equal 163; the cast
  // removes that difference.
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0xA3);
  EXPECT_EQ(frame[1], 0x09);
  // A frame is two header bytes followed by JSON text, and matching the prefix also fixes the
  // order of the first fields. The escape \x09 ends at the brace because a brace is not a hex
  // digit; a digit or a letter from a to f there would be absorbed into the escape.
  EXPECT_TRUE(frame.starts_with("\xA3\x09{\"frequency\":7074000,\"mode\":\"USB\""));
  EXPECT_NE(frame.find("\"origin\":{\"emitter\":7,\"seq\":3}"), std::string::npos) << frame;
  // The origin is put on the copy that travels in the event, so a later echo cannot repeat an
  // origin left over from an earlier change.
  EXPECT_FALSE(radio.state.receivers[0].origin) << "the stored state keeps no origin";

  const std::string tx = std::get<event::TxState>(events[3]).state.serialize();
  // The transmit frame differs in its second byte, 0x0A against 0x09 for the receive state.
  EXPECT_TRUE(tx.starts_with("\xA3\x0A{\"frequency\":7074000,\"mode\":\"USB\",\"drive\":255")) << tx;
}

TEST(Capabilities, HermesClassByBoardProfileAndRate) {
  const auto hl_96 = Capabilities::hermes(HwType::HermesLite, true, 96'000);
  // 0xDFFF is 0xFFFF with bit 13 (0x2000) cleared, and that bit stands for WFM. It takes both the
  // full profile (the true argument) and a rate of at least 192 kHz to set it, as the next two
  // checks show.
  EXPECT_EQ(hl_96.supported_modes, 0xDFFF) << "no WFM below 192 kHz";
  EXPECT_EQ(Capabilities::hermes(HwType::HermesLite, true, 192'000).supported_modes, 0xFFFF);
  EXPECT_EQ(Capabilities::hermes(HwType::HermesLite, false, 384'000).supported_modes, 0xDFFF) << "lite: no WFM";
  EXPECT_EQ(hl_96.rf_gain_min_db, -12);
  EXPECT_EQ(hl_96.rf_gain_max_db, 48);
  // Flags are compared by position, so their order matters as much as their values. The Hermes set
  // below differs at indices 4, 6 and 7, but that call changes the board, the profile and the rate
  // together.
  EXPECT_EQ(hl_96.flags, (std::array{true, true, true, true, true, false, true, false, true, true, true, false}));
  const auto hermes = Capabilities::hermes(HwType::Hermes, false, 48'000);
  EXPECT_EQ(hermes.rf_gain_max_db, 0);
  EXPECT_EQ(hermes.flags, (std::array{true, true, true, true, false, false, false, true, true, true, true, false}));
}

// ---- filter presets ---------------------------------------------------------------------

TEST(FilterPresets, TablesPerModeAndTheDigitalCentre) {
  // WFM has no preset table, so the result is empty and must be tested before it is dereferenced.
  // The loop below covers the mode values 0 to 12, which all have one.
  EXPECT_FALSE(filter_presets_for_mode(Mode::WFM, 1500));
  for (std::size_t m = 0; m < 13; ++m) EXPECT_TRUE(filter_presets_for_mode(static_cast<Mode>(m), 1500)) << m;

  struct Case {
    Mode mode;
    std::uint32_t centre;
    std::size_t index;
    FilterPresetEntry entry;
  };
  // Sideband presets start 100 Hz from the carrier: USB 1.0k runs from 100 to 1100, and LSB has
  // the same shape with negative signs. Digital presets are centred on the given offset, so 3.0k
  // around 1000 is 1000 ± 1500, or -500 to 2500, and DIGL mirrors that to -2500 to 500. Odd widths
  // round outwards: 75 has a half of 37.5, taken as 38, giving 1462 to 1538, and 25 gives ± 13.
  for (const auto& c : {Case{Mode::LSB, 0, 0, {"5.0k", -5100, -100}}, Case{Mode::USB, 0, 9, {"1.0k", 100, 1100}},
                        Case{Mode::USB, 0, 10, {"Var 1", 100, 2800}}, Case{Mode::LSB, 0, 11, {"Var 2", -2800, -100}},
                        Case{Mode::DIGU, 1500, 0, {"3.0k", 0, 3000}}, Case{Mode::DIGU, 1500, 9, {"75", 1462, 1538}},
                        Case{Mode::DIGU, 1000, 0, {"3.0k", -500, 2500}}, Case{Mode::DIGL, 1000, 0, {"3.0k", -2500, 500}},
                        Case{Mode::DIGL, 1500, 10, {"Var 1", -1900, -1100}}, Case{Mode::CWU, 0, 9, {"25", -13, 13}},
                        Case{Mode::TUNE, 0, 0, {"20k", -10000, 10000}}, Case{Mode::DRM, 0, 11, {"Var 2", -5000, 5000}},
                        Case{Mode::SPEC, 0, 0, {"192k", -96000, 96000}}, Case{Mode::DSB, 0, 4, {"6.6k", -3300, 3300}},
                        Case{Mode::FM, 0, 10, {"Var 1", -8000, 8000}}}) {
    EXPECT_EQ((*filter_presets_for_mode(c.mode, c.centre))[c.index], c.entry)
        << radio_messages::to_string(c.mode) << " " << c.index;
  }
}

TEST(FilterPresets, PassBandFromAWidthAndDefaultEdges) {
  struct Case {
    Mode mode;
    std::int32_t width;
    std::int32_t centre;
    std::pair<std::int32_t, std::int32_t> band;
  };
  // The centre matters for the digital modes; a centre of 7 leaves USB, LSB and CWU untouched.
  // Halving here is integer division, so AM with width 7 gives ± 3, unlike the preset tables,
  // which round outwards. A negative width counts as zero, which collapses USB to 100..100 and FM
  // to 0..0 and never yields reversed edges.
  for (const auto& c : {Case{Mode::USB, 2400, 7, {100, 2500}}, Case{Mode::LSB, 2400, 7, {-2500, -100}},
                        Case{Mode::CWU, 500, 7, {-250, 250}}, Case{Mode::AM, 7, 0, {-3, 3}},
                        Case{Mode::LSB, -5, 0, {-100, -100}}, Case{Mode::USB, -5, 0, {100, 100}},
                        Case{Mode::FM, -5, 0, {0, 0}}, Case{Mode::DIGU, 1000, 1500, {1000, 2000}},
                        Case{Mode::DIGL, 1000, 1500, {-2000, -1000}}}) {
    EXPECT_EQ(passband_from_width(c.mode, c.width, c.centre), c.band) << radio_messages::to_string(c.mode);
  }
  // This default is 2700 Hz wide and centred on -1500.
  EXPECT_EQ(default_filter_edges_hz(Mode::DIGL), (std::pair{-2850, -150}));
  // WFM has default edges even though it has no preset table.
  EXPECT_EQ(default_filter_edges_hz(Mode::WFM), (std::pair{-110000, 110000}));
  // Converting NaN or an out-of-range double straight to an integer is undefined in C++, so both
  // are handled first: NaN becomes 0 and -1e12 is clamped to the minimum. Values in range are
  // truncated towards zero, so -2.9 becomes -2.
  EXPECT_EQ(saturating_hz(std::nan("")), 0);
  EXPECT_EQ(saturating_hz(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_hz(-2.9), -2);
}

// ---- VFO rules and receiver operations ----------------------------------------------------

TEST(VfoState, SplitReverseDualWatchRitAndXit) {
  struct Case {
    const char* what;
    VfoState vfo;
    std::uint64_t rx;
    std::uint64_t tx;
  };
  // Every case starts from a fresh state with different A and B frequencies, so the expected
  // number shows which VFO was chosen.
  const auto vfo = [](auto&& change) {
    VfoState v;
    v.vfo_a_hz = 7'074'000;
    v.vfo_b_hz = 7'080'000;
    change(v);
    return v;
  };
  for (const auto& c : {
           Case{"plain A", vfo([](VfoState&) {}), 7'074'000, 7'074'000},
           Case{"B selected", vfo([](VfoState& v) { v.active_vfo = Vfo::B; }), 7'080'000, 7'080'000},
           Case{"split", vfo([](VfoState& v) { v.split = true; }), 7'074'000, 7'080'000},
           Case{"split reversed", vfo([](VfoState& v) { v.split = v.reverse = true; }), 7'080'000, 7'074'000},
           Case{"B with dual watch, RIT and XIT", vfo([](VfoState& v) {
                  // Dual watch keeps reception on A although B is selected: 7,074,000 + 100 for
                  // receive, while transmit stays on B at 7,080,000 - 200.
                  v.active_vfo = Vfo::B;
                  v.dual_watch = v.rit_enabled = v.xit_enabled = true;
                  v.rit_offset_hz = 100;
                  v.xit_offset_hz = -200;
                }),
                7'074'100, 7'079'800},
           Case{"reverse ignores RIT and XIT", vfo([](VfoState& v) {
                  // Without split, reverse leaves both directions on A, and the 500 Hz offsets are
                  // dropped.
                  v.reverse = v.rit_enabled = v.xit_enabled = true;
                  v.rit_offset_hz = v.xit_offset_hz = 500;
                }),
                7'074'000, 7'074'000},
           Case{"RIT below zero", vfo([](VfoState& v) {
                  v.vfo_a_hz = 5'000;
                  v.rit_enabled = true;
                  // 5,000 - 10,000 would wrap round to a huge unsigned value, so the result is
                  // held at 0. RIT acts on receive alone, so transmit stays at 5,000.
                  v.rit_offset_hz = -10'000;
                }),
                0, 5'000},
           Case{"XIT below zero", vfo([](VfoState& v) {
                  v.vfo_a_hz = 5'000;
                  v.xit_enabled = true;
                  v.xit_offset_hz = -5'000;
                }),
                5'000, 0},
       }) {
    EXPECT_EQ(c.vfo.rx_frequency(), c.rx) << c.what;
    EXPECT_EQ(c.vfo.tx_frequency(), c.tx) << c.what;
  }
}

// The four processing objects that `push_vfo_to_link` retunes, built together so that a test can
// check them after the call.
struct Chains {
  RxBackend rx{radio_messages::dsp_profile::Full{}, Mode::USB, 48'000, 1024};
  TxBackend tx{radio_messages::dsp_profile::Full{}, Mode::USB, 1024};
  SpectrumProcessor rx_spectrum{4096, spectrum::SpectrumWindow{}};
  SpectrumProcessor tx_spectrum{4096, spectrum::SpectrumWindow{}};
};

TEST(Radio, PushVfoToLinkTunesChainsSpectraAndHardwareWithTheOffset) {
  Radio radio(device(HwType::Hermes, 2));
  Chains chains;
  radio.state.vfo.vfo_b_hz = 7'080'000;
  radio.state.vfo.split = true;
  radio.state.qrg_offset_hz = -100;
  // Each push sends two commands and runs to its end before the test reads any, so the channel
  // needs room for both.
  auto [link_tx, link_rx] = base::channel<protocol::Protocol1Command>(4);
  testing::run_awaitable(
      radio.push_vfo_to_link(chains.rx, chains.tx, chains.rx_spectrum, chains.tx_spectrum, link_tx));
  // The QRG offset is applied to the hardware commands alone. The stored state and the spectrum
  // centres keep the resolved frequencies, with transmit on B because of split.
  EXPECT_EQ(radio.state.receivers[0].frequency, 7'074'000u);
  EXPECT_EQ(radio.state.tx.frequency, 7'080'000u);
  EXPECT_EQ(chains.rx_spectrum.center_hz, 7'074'000u);
  EXPECT_EQ(chains.tx_spectrum.center_hz, 7'080'000u);
  // The receive command is sent before the transmit command, and the reads below rely on that
  // order. The offset gives 7,074,000 - 100 = 7,073,900.
  const auto rx_cmd = std::get<protocol::command::SetRxFrequency>(*link_rx.try_recv());
  EXPECT_EQ(rx_cmd.ddc, 0u);
  EXPECT_EQ(rx_cmd.hz, 7'073'900u);
  EXPECT_EQ(std::get<protocol::command::SetTxFrequency>(*link_rx.try_recv()).hz, 7'079'900u);
  EXPECT_EQ(names(drain(radio)), (std::vector<std::string_view>{"RxFrequency", "VfoState"}));

  // A QRG offset below the resolved frequency tunes the hardware to 0.
  radio.state.vfo = VfoState{};
  // The new VfoState has cleared split, but the offset of -100 is still set, so 50 - 100 is held
  // at 0 in both directions.
  radio.state.vfo.vfo_a_hz = radio.state.vfo.vfo_b_hz = 50;
  testing::run_awaitable(
      radio.push_vfo_to_link(chains.rx, chains.tx, chains.rx_spectrum, chains.tx_spectrum, link_tx));
  EXPECT_EQ(std::get<protocol::command::SetRxFrequency>(*link_rx.try_recv()).hz, 0u);
  EXPECT_EQ(std::get<protocol::command::SetTxFrequency>(*link_rx.try_recv()).hz, 0u);
}

TEST(Radio, OutOfRangeReceiversWarnAndChangeNothing) {
  Radio radio(device(HwType::HermesLite, 2));
  base::log::Capture capture("warn");
  const RadioState before = radio.state;
  // Indices count from zero, so 2 is the first invalid one for a radio with two receivers; the
  // "max" in the warning is the receiver count.
  radio.set_rx_mode(2, Mode::AM);
  radio.set_rx_filter(5, 1, 2);
  radio.set_rx_frequency(9, 1);
  EXPECT_TRUE(capture.contains("set_rx_mode: RX 2 out of range (max 2)"));
  EXPECT_TRUE(capture.contains("set_rx_filter: RX 5 out of range (max 2)"));
  EXPECT_TRUE(capture.contains("set_rx_frequency: RX 9 out of range (max 2)"));
  EXPECT_EQ(radio.state.receivers, before.receivers);
  EXPECT_TRUE(drain(radio).empty());
}

TEST(Radio, ReceiverStatusListsEveryReceiverThenTheVfos) {
  Radio radio(device(HwType::Hermes, 2));
  radio.set_rx_frequency(1, 3'573'000);
  // Discards the event from the frequency change so that the list below holds just the status
  // report.
  drain(radio);
  radio.emit_receiver_status();
  const auto events = drain(radio);
  EXPECT_EQ(names(events), (std::vector<std::string_view>{"RxFrequency", "RxMode", "RxFilter", "RxFrequency", "RxMode",
                                                          "RxFilter", "VfoState"}));
  // Events come in groups of three per receiver, so index 3 is the frequency of receiver 1.
  EXPECT_EQ(std::get<event::RxFrequency>(events[3]).hz, 3'573'000u);
  EXPECT_EQ(radio.state.vfo.vfo_a_hz, 7'074'000u) << "a receiver's own frequency leaves the VFOs alone";
}

// ---- run-loop helpers ---------------------------------------------------------------------

TEST(FramePool, KeepsEightEmptiedBuffersAndHandsBackTheNewest) {
  FramePool pool;
  EXPECT_FALSE(pool.take());
  // The buffers have room for at least 100 to 108 floats. The first eight fill the pool and the
  // ninth is turned away, so `take` returns the one made with i = 7, of size 107.
  for (int i = 0; i < 9; ++i) {
    std::vector<float> buffer(100 + i, 1.0f);
    pool.put(std::move(buffer));
  }
  EXPECT_EQ(pool.size(), FramePool::max_kept);
  const auto newest = pool.take();
  ASSERT_TRUE(newest);
  // The contents are cleared but the allocation survives, which is what makes reusing the buffer
  // worthwhile.
  EXPECT_TRUE(newest->empty());
  EXPECT_GE(newest->capacity(), 107u) << "the ninth was freed; the eighth is the newest kept";
}

TEST(Resample, LinearTo48kAndBoundedBeforeAllocating) {
  const std::vector<float> three{0.0f, 1.0f, 3.0f};
  // Output sample i is read at input position i × 0.5. Sample 3 falls at 1.5, halfway between 1
  // and 3, giving 2; sample 5 falls at 2.5, past the last input, so the final value is held.
  EXPECT_EQ(*resample_to_48k(three, 24'000), (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 3.0f}));
  // Going down from 96 kHz picks positions 0 and 2 with no averaging of the samples between them.
  EXPECT_EQ(*resample_to_48k(std::vector<float>{1, 2, 3, 4}, 96'000), (std::vector<float>{1, 3}));
  EXPECT_EQ(*resample_to_48k(three, 48'000), three);
  // A rate of 0 returns the input unchanged, which avoids a division by zero.
  EXPECT_EQ(*resample_to_48k(three, 0), three);
  EXPECT_TRUE(resample_to_48k({}, 8'000)->empty());
  // 3 samples claimed at 1 Hz would be 144,000 samples: within a 60 s loop. A client's
  // 2^22 samples at 1 Hz would be 2e11: refused without trying.
  EXPECT_EQ(resample_to_48k(three, 1)->size(), 144'000u);
  const std::vector<float> long_buffer(std::size_t{1} << 22);
  EXPECT_FALSE(resample_to_48k(long_buffer, 1));
  // The length limit holds even when the rate needs no conversion: 4,194,304 samples at 48 kHz
  // last about 87 s.
  EXPECT_FALSE(resample_to_48k(long_buffer, 48'000)) << "87 s is longer than any loop";
  // Exactly 60 s is still accepted: 480,000 samples × 6 gives 2,880,000, the limit itself.
  EXPECT_EQ(resample_to_48k(std::vector<float>(60 * 8000), 8'000)->size(), max_resampled_samples);
}

TEST(Radio, DualWatchBackendOnlyWithTheFullProfile) {
  Radio radio(device(HwType::Hermes, 1));
  const DspProfile lite = radio_messages::dsp_profile::LiteF32{63};
  EXPECT_FALSE(radio.build_dual_watch_backend(radio_messages::dsp_profile::Full{}, 48'000, 1024)) << "dual watch off";
  radio.state.vfo.dual_watch = true;
  // Set before the build, because the new backend takes its mode and frequency from receiver 0 at
  // that point.
  radio.state.receivers[0].mode = Mode::CWU;
  base::log::Capture capture("warn");
  // A lite profile yields no second backend even with dual watch on, and the refusal is logged.
  EXPECT_FALSE(radio.build_dual_watch_backend(lite, 48'000, 1024));
  EXPECT_TRUE(capture.contains("Dual-watch requested but unsupported (profile LiteF32 { filter_taps: 63 }, "
                               "dsp-full=true) — lite backends have no NCO"));
  auto second = radio.build_dual_watch_backend(radio_messages::dsp_profile::Full{}, 48'000, 1024);
  ASSERT_TRUE(second);
  ASSERT_NE(second->full(), nullptr);
  EXPECT_EQ(second->full()->mode(), Mode::CWU);
  EXPECT_EQ(second->full()->frequency_hz, radio.state.receivers[0].frequency) << "receiver 0's state applied";
}

TEST(MergeDiscovery, OneEntryPerMacProtocolOneFirstAndFailuresLogged) {
  // Builds devices that differ just in the last MAC byte and the protocol, so the MAC decides
  // which entries count as the same radio.
  auto at = [](std::uint8_t last, protocol::ProtocolVersion version) {
    DiscoveredDevice d = device(HwType::Hermes, 4);
    d.mac.bytes[5] = last;
    d.protocol = version;
    return d;
  };
  using protocol::ProtocolVersion;
  // MAC 1 answers on both protocols. The Protocol 1 entry is kept and the other dropped, and the
  // remaining Protocol 2 devices follow after all the Protocol 1 ones.
  const std::vector p1{at(1, ProtocolVersion::P1), at(2, ProtocolVersion::P1)};
  const std::vector p2{at(3, ProtocolVersion::P2), at(1, ProtocolVersion::P2)};
  EXPECT_EQ(merge_discovery_results(p1, p2),
            (std::vector{at(1, ProtocolVersion::P1), at(2, ProtocolVersion::P1), at(3, ProtocolVersion::P2)}));

  base::log::Capture capture("warn");
  // The same failure is passed in each position in turn, so the protocol number in the warning
  // must come from the argument's place. One side failing does not lose the devices found by the
  // other.
  const protocol::DiscoveryResult failed = std::unexpected(protocol::ProtocolError::timeout());
  EXPECT_EQ(merge_discovery_results(failed, p2), p2);
  EXPECT_EQ(merge_discovery_results(p1, failed), p1);
  EXPECT_TRUE(capture.contains("Protocol 1 discovery failed: timeout"));
  EXPECT_TRUE(capture.contains("Protocol 2 discovery failed: timeout"));
}

}  // namespace
}  // namespace corvat::radio::radio_test
