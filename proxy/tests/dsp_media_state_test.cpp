#include "dsp/dsp_media_state.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "dsp/dsp_audio_encoder.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_media_state_test {
namespace {

namespace rm = radio_messages;
namespace ev = radio::event;
using rm::Mode;
using Passband = adaptive_pcm::SessionPassband;

// Opus at 64 kbit/s, 1024 bins at 20 rows/s, waterfall on; CWU, -400..400 at 700 Hz; keyed by PTT.
const MediaState before{{true, 1024, 20, AudioCodec::Opus, 64000}, Passband{true, -400, 400, 700}, OnAir{true, false}};

MediaState with_stream(StreamSettings stream) { return {stream, before.receive, before.on_air}; }
MediaState with_receive(Passband receive) { return {before.stream, receive, before.on_air}; }
MediaState with_on_air(OnAir on_air) { return {before.stream, before.receive, on_air}; }

rm::RxState receiver_state(Mode mode, std::int32_t low, std::int32_t high, std::uint32_t pitch) {
  rm::RxState state;
  state.mode = mode;
  state.filter_low = low;
  state.filter_high = high;
  state.cw_pitch = pitch;
  return state;
}

TEST(DspMediaState, EachChangeAndWhatItLeaves) {
  using Change = std::variant<StreamChoice, rm::RadioCommand, radio::RadioEvent, RadioGone>;
  struct Case {
    std::string name;
    Change change;
    MediaState after;
  };
  const Case cases[] = {
      {"opus32 line", StreamChoice{"opus32", AudioCodec::Opus, 32000, false, 512, 30},
       with_stream({false, 512, 30, AudioCodec::Opus, 32000})},
      {"pcm line keeps the bit rate", StreamChoice{"pcm", AudioCodec::Pcm, std::nullopt, true, 4096, 12},
       with_stream({true, 4096, 12, AudioCodec::Pcm, 64000})},
      {"mode: the radio's pass band of the mode", rm::RadioCommand(rm::cmd::SetRxMode{0, Mode::LSB}),
       with_receive({false, -2850, -150, 700})},
      {"receiver 1's mode command is not the session's audio", rm::RadioCommand(rm::cmd::SetRxMode{1, Mode::USB}),
       before},
      {"receiver 1's pass band command neither", rm::RadioCommand(rm::cmd::SetRxFilter{1, -1000, 1000}), before},
      {"receiver 1's custom pass band neither", rm::RadioCommand(rm::cmd::SetRxFilterCustom{1, 900, 200}), before},
      {"preset pass band", rm::RadioCommand(rm::cmd::SetRxFilter{0, -1000, 1000}),
       with_receive({true, -1000, 1000, 700})},
      {"custom pass band, no order check", rm::RadioCommand(rm::cmd::SetRxFilterCustom{0, 900, 200}),
       with_receive({true, 900, 200, 700})},
      {"pitch", rm::RadioCommand(rm::cmd::SetCwPitch{650}), with_receive({true, -400, 400, 650})},
      {"a command that is not the mode's", rm::RadioCommand(rm::cmd::SetRxFrequency{0, 7'074'000}), before},
      {"receiver state record", radio::RadioEvent(ev::RxState{receiver_state(Mode::FM, -8000, 8000, 500)}),
       with_receive({false, -8000, 8000, 500})},
      {"reported mode: the flag only", radio::RadioEvent(ev::RxMode{0, Mode::USB}),
       with_receive({false, -400, 400, 700})},
      {"reported pass band", radio::RadioEvent(ev::RxFilter{0, -250, 250}), with_receive({true, -250, 250, 700})},
      {"receiver 1's mode is not the session's audio", radio::RadioEvent(ev::RxMode{1, Mode::USB}), before},
      {"receiver 1's pass band neither", radio::RadioEvent(ev::RxFilter{1, 100, 2800}), before},
      {"a meter", radio::RadioEvent(ev::RxMeter{-73, 0.5, 10}), before},
      {"PTT released", radio::RadioEvent(ev::Ptt{false}), with_on_air({false, false})},
      {"a key made at the radio's front panel is not the session's",
       radio::RadioEvent(ev::Ptt{.on = true, .at_radio = true}), with_on_air({false, false})},
      {"TUNE on, PTT still on", radio::RadioEvent(ev::Tune{true}), with_on_air({true, true})},
      {"a PTT command is not the radio's report", rm::RadioCommand(rm::cmd::SetPtt{false}), before},
      {"a key-down on its way to the radio is asked: watched, not yet keyed",
       rm::RadioCommand(rm::cmd::SetTune{true}), with_on_air({true, false, rm::RadioCommand(rm::cmd::SetTune{true})})},
      {"the radio gone: nothing on the air", RadioGone{}, with_on_air({false, false})},
  };
  for (const auto& c : cases) {
    const MediaState after = std::visit([](const auto& change) { return apply(before, change); }, c.change);
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// What the adaptive PCM encoder sizes its rate by, after the commands a session sends and the
// events its radio answers with, applied to the session's cell as the control lines and the
// event sender apply them: the rate code of the next audio frame.
TEST(DspMediaState, TheAdaptiveEncoderFollowsReceiverZeroAsTheRadioReportsIt) {
  using Step = std::variant<rm::RadioCommand, radio::RadioEvent>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Passband given;
    std::uint8_t rate_code;  // 1500, 2000, 3000, 4000, 6000, 8000, 12000 Hz
  };
  // Receiver 0 in USB with its 100..3000 filter: 8000 Hz.
  const Case cases[] = {
      {"USB as the radio reports it", {}, {false, 100, 3000, 600}, 5},
      {"CWU taken", {rm::RadioCommand(rm::cmd::SetRxMode{0, Mode::CWU}), radio::RadioEvent(ev::RxMode{0, Mode::CWU})},
       {true, -400, 400, 600}, 2},
      // The radio refused the mode: it reports receiver 0 as it still is, USB with its filter.
      {"CWU refused",
       {rm::RadioCommand(rm::cmd::SetRxMode{0, Mode::CWU}), radio::RadioEvent(ev::RxMode{0, Mode::USB}),
        radio::RadioEvent(ev::RxFilter{0, 100, 3000}), radio::RadioEvent(ev::Error{"CAT set_mode(CWU): closed"})},
       {false, 100, 3000, 600}, 5},
      {"receiver 1 to CWU",
       {rm::RadioCommand(rm::cmd::SetRxMode{1, Mode::CWU}), radio::RadioEvent(ev::RxMode{1, Mode::CWU}),
        radio::RadioEvent(ev::RxFilter{1, -400, 400})},
       {false, 100, 3000, 600}, 5},
      {"receiver 1's filter", {rm::RadioCommand(rm::cmd::SetRxFilterCustom{1, -100, 100})}, {false, 100, 3000, 600}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaStateCell cell;
    cell.apply(StreamChoice{"adaptive", AudioCodec::AdaptivePcm});
    cell.apply(radio::RadioEvent(ev::RxState{receiver_state(Mode::USB, 100, 3000, 600)}));
    for (const auto& step : c.steps) std::visit([&](const auto& change) { cell.apply(change); }, step);
    const auto now = cell.load();
    EXPECT_EQ(now->receive, c.given);
    test::RecordingSink sink;
    AudioEncoderState encoder(frame_main_audio);
    const std::vector<float> block(480, 0.25f);
    ASSERT_FALSE(testing::run_awaitable(encode_audio_frame(block, encoder, *now, sink)));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0][1], adaptive_pcm::codec_byte);
    EXPECT_EQ(sink.messages[0][6], c.rate_code);
  }
}

// A key-down the radio has not answered yet (a CAT radio keys after the settings asked before
// it) is watched by the on-air watch, until the radio reports its key or a release that ends it
// follows; a release that leaves it standing at the radio (a playback's stop, a CW element's
// key-up) leaves it watched.
TEST(DspMediaState, AKeyDownIsWatchedFromItsAskUntilTheRadioAnswersOrItIsReleased) {
  using Step = std::variant<rm::RadioCommand, radio::RadioEvent>;
  rm::TxState keys;
  keys.ptt = true;
  rm::TxState unkeys;
  struct Case {
    const char* name;
    std::vector<Step> after_the_ask;
    bool still_asked;
  };
  const Case cases[] = {
      {"the radio reports it keyed", {radio::RadioEvent(ev::Ptt{true})}, false},
      {"the radio reports it never keyed (a key-down it refused)", {radio::RadioEvent(ev::Ptt{false})}, false},
      {"released before the radio took it", {rm::RadioCommand(rm::cmd::ReleaseTransmitter{})}, false},
      {"PTT off", {rm::RadioCommand(rm::cmd::SetPtt{false})}, false},
      {"a whole transmit state that unkeys", {rm::RadioCommand(rm::cmd::ApplyTxState{unkeys})}, false},
      {"a playback's stop", {rm::RadioCommand(rm::cmd::TxLoopPlayStop{})}, true},
      {"a CW element keyed and let go",
       {rm::RadioCommand(rm::cmd::SetCwKey{true}), rm::RadioCommand(rm::cmd::SetCwKey{false})}, true},
  };
  const rm::RadioCommand asks[] = {rm::cmd::SetPtt{true}, rm::cmd::ApplyTxState{keys}};
  for (const auto& ask : asks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, then {}", ask.name(), c.name));
      MediaStateCell cell;
      cell.apply(ask);
      EXPECT_TRUE(cell.load()->on_air.watched());
      EXPECT_FALSE(cell.load()->on_air.keyed());
      for (const auto& step : c.after_the_ask) std::visit([&](const auto& change) { cell.apply(change); }, step);
      EXPECT_EQ(cell.load()->on_air.asked.has_value(), c.still_asked);
    }
  }
  // A playback asked on the air is ended by its own stop.
  MediaStateCell cell;
  cell.apply(rm::RadioCommand(rm::cmd::TxLoopPlayStart{.transmit = true, .repeat = false}));
  EXPECT_TRUE(cell.load()->on_air.watched());
  cell.apply(rm::RadioCommand(rm::cmd::TxLoopPlayStop{}));
  EXPECT_FALSE(cell.load()->on_air.watched());
}

TEST(DspMediaState, ACellSwapsOnlyOnChange) {
  MediaStateCell cell;
  EXPECT_EQ(*cell.load(), MediaState{});
  const auto first = cell.load();
  // The event sender applies every event; meters and the like leave the state as it is.
  cell.apply(radio::RadioEvent(ev::RxMeter{-73, 0.5, 10}));
  cell.apply(radio::RadioEvent(ev::RxFilter{1, 100, 2800}));
  EXPECT_EQ(cell.load(), first);

  cell.apply(rm::RadioCommand(rm::cmd::SetCwPitch{700}));
  const auto second = cell.load();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->receive.cw_pitch_hz, 700u);
  EXPECT_EQ(first->receive.cw_pitch_hz, 600u) << "a snapshot taken stays as it was";
}

// The fault this shape removes: with every setting in its own atomic, written one after the
// other, a block could take the bit rate of one "proxy:config:" line with the bins of the
// next, or the CW flag of CWU with the pass band of LSB. Here a writer flips between two
// lines and two modes while a reader loads; every state it sees is whole.
TEST(DspMediaState, AReaderNeverSeesHalfAChange) {
  const StreamChoice lines[] = {{"opus32", AudioCodec::Opus, 32000, true, 512, 10},
                                {"opus64", AudioCodec::Opus, 64000, false, 1024, 20}};
  const rm::RadioCommand modes[] = {rm::cmd::SetRxMode{0, Mode::CWU}, rm::cmd::SetRxMode{0, Mode::LSB}};
  const StreamSettings streams[] = {{}, {true, 512, 10, AudioCodec::Opus, 32000},
                                    {false, 1024, 20, AudioCodec::Opus, 64000}};
  const Passband receives[] = {{}, {true, -400, 400, 600}, {false, -2850, -150, 600}};
  const auto one_of = [](const auto& value, const auto& whole) { return std::ranges::find(whole, value) != std::end(whole); };

  MediaStateCell cell;
  std::atomic<bool> writing{true};
  std::size_t torn = 0;
  std::size_t reads = 0;
  std::jthread reader([&] {
    // At least a few thousand reads, and on until the writer is done.
    while (writing.load() || reads < 5000) {
      const auto now = cell.load();
      if (!one_of(now->stream, streams) || !one_of(now->receive, receives)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    cell.apply(lines[i % 2]);
    cell.apply(modes[i % 2]);
  }
  writing = false;
  reader.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

// Two writers at once (the control lines and the event sender), each changing its own
// setting: the last change of each is in the final state, whatever their interleaving.
TEST(DspMediaState, ConcurrentWritersLoseNoChange) {
  constexpr int changes = 20000;
  MediaStateCell cell;
  {
    std::jthread pitches([&] {
      for (int i = 1; i <= changes; ++i) cell.apply(rm::RadioCommand(rm::cmd::SetCwPitch{std::uint32_t(i)}));
    });
    std::jthread filters([&] {
      for (int i = 1; i <= changes; ++i) cell.apply(radio::RadioEvent(ev::RxFilter{0, -i, i}));
    });
  }
  const auto now = cell.load();
  EXPECT_EQ(now->receive.cw_pitch_hz, std::uint32_t(changes));
  EXPECT_EQ(now->receive.filter_low_hz, -changes);
  EXPECT_EQ(now->receive.filter_high_hz, changes);
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_media_state_test
