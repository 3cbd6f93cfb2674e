// A CAT radio's 10 ms audio pump as a whole: how much audio reaches the session and the
// sound card per second, and what it sounds like, for receive, voice, TUNE and a stalled card.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "traditional_station.hpp"

namespace corvat::radio::traditional_pump_test {
namespace {

using traditional_station::Station;
using radio_messages::Mode;
using radio_messages::RxAudioSource;

// One tick moves 10 ms of audio, which at 48 kHz is 480 samples per channel, so 100 ticks carry
// 48,000.
constexpr int one_second = 100;  // ticks

// n samples of a tone, continuing from sample `from`.
std::vector<float> tone(std::size_t n, double hz, float amplitude, std::size_t from = 0) {
  std::vector<float> v(n);
  // The phase comes from the absolute index `from + i`, so chunks made with consecutive `from`
  // values join without a jump. A jump at each 10 ms seam would spread energy beyond the tone and
  // spoil the amplitude and frequency checks.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(from + i) / 48'000.0));
  return v;
}

// Takes each sample `channels` apart, starting at `c`: from {L0, R0, L1, R1} with 2 channels, c =
// 1 gives {R0, R1}. `channels` must not be zero, or the loop would not advance.
std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t c) {
  std::vector<float> out;
  for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

TEST(TraditionalPump, ASecondOfStereoCardAudioReachesTheSessionAsASecondOfItsMean) {
  Station st(2, 2);
  st.state.receivers[0].mode = Mode::USB;
  std::vector<float> heard;
  std::size_t rows = 0;
  for (int t = 0; t < one_second; ++t) {
    // The card delivers 10 ms of stereo: a 1 kHz tone on the left, silence on the right.
    const auto left = tone(480, 1000.0, 0.5f, 480 * static_cast<std::size_t>(t));
    std::vector<float> frames;
    // With the right side silent, the mean of a frame is s / 2, so the 0.5 tone must arrive at
    // 0.25. Passing on the left channel alone would give 0.5, and summing the two would as well,
    // so the level check tells a mean from both.
    for (float s : left) frames.insert(frames.end(), {s, 0.0f});
    st.card_rx.push(frames);
    st.tick();
    auto block = st.sink();
    heard.insert(heard.end(), block.begin(), block.end());
    rows += st.frames().size();
  }
  ASSERT_EQ(heard.size(), 2u * 48'000);
  const auto left = channel_of(heard, 2, 0);
  EXPECT_EQ(left, channel_of(heard, 2, 1)) << "both sides carry the same sample";
  EXPECT_NEAR(testing::tone_amplitude(left, 1000.0), 0.25, 1e-3) << "the mean of the card's two channels";
  // 48,000 / 2048 is 23 in integer division: 23 rows use 47,104 samples, and the other 896 do not
  // make a row.
  EXPECT_EQ(rows, 48'000u / 2048) << "one panadapter row per 2048 samples";
}

// Two limits meet in one tick. The session gets 2400 frames (50 ms) of the 13,000 waiting samples,
// so a backlog does not become lasting delay, while the panadapter gets six rows from 12,288 of
// them.
TEST(TraditionalPump, ABacklogIsCutForTheSessionButDrawnWhole) {
  Station st(1, 2);
  st.card_rx.push(std::vector<float>(13'000, 0.5f));
  st.tick();
  EXPECT_EQ(st.sink().size(), 2u * 2400);
  EXPECT_EQ(st.frames().size(), 13'000u / 2048) << "every sample that arrived is drawn";
}

TEST(TraditionalPump, TheRadiosAudioIsHeldBackWhenSomethingElseIsHeard) {
  // `audio_sent` is about the radio's own audio, not about the session hearing anything: during a
  // preview the session does hear sound, yet the flag is false.
  struct Case {
    const char* name;
    RxAudioSource source;
    bool scope_active;
    bool previewing;
    bool audio_sent;
    bool rows_sent;
  };
  const Case cases[] = {
      {"receiving", RxAudioSource::Radio, false, false, true, true},
      {"the radio's scope draws the panadapter", RxAudioSource::Radio, true, false, true, false},
      {"receive audio from I/Q", RxAudioSource::IqDsp, false, false, false, false},
      {"a loop preview plays", RxAudioSource::Radio, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station st(1, 2);
    st.rx_source = c.source;
    st.scope_active = c.scope_active;
    if (c.previewing) {
      st.loop.buffer.emplace();
      // One second of preview outlasts the 30 ticks, which use 14,400 samples, so it cannot run
      // out during the test. Its value differs from the card's 0.75, which lets the checks tell
      // the source from the sample value; both are exact in binary, so comparing with == is sound.
      st.loop.buffer->samples.assign(48'000, 0.125f);
      st.loop.playing = true;
    }
    std::vector<float> heard;
    std::size_t rows = 0;
    // A row needs 2048 samples and a tick brings 480, so the first row cannot come before the
    // fifth tick. Thirty ticks leave room for several.
    for (int t = 0; t < 30; ++t) {
      st.card_rx.push(std::vector<float>(480, 0.75f));
      st.tick();
      auto block = st.sink();
      heard.insert(heard.end(), block.begin(), block.end());
      rows += st.frames().size();
    }
    EXPECT_EQ(st.io.rx.available(), 0u) << "the card's audio is drained either way";
    EXPECT_EQ(rows > 0, c.rows_sent);
    const bool radio_heard = std::ranges::count(heard, 0.75f) > 0;
    EXPECT_EQ(radio_heard, c.audio_sent);
    if (c.previewing) {
      EXPECT_EQ(heard, std::vector<float>(2 * 30 * 480, 0.125f)) << "only the preview is heard";
    }
  }
}

TEST(TraditionalPump, VoiceReachesTheCardAtTheRealTimeRateWithTheMicrophoneGain) {
  struct Case {
    const char* name;
    radio_messages::DspProfile profile;
    bool client_tx_dsp;
    double mic_gain_db;
    float tx_audio_gain;
    float expected_gain;
  };
  // In the first case 6 dB is a factor of 10^(6/20), about 1.995, and the 0.5 transmit gain brings
  // the total to about 0.998. In the second the same 6 dB is set but must have no effect, so the
  // expected gain is exactly 1.
  const Case cases[] = {
      {"lite profile: mic gain, then tx gain", radio_messages::dsp_profile::LiteF32{256}, false, 6.0, 0.5f,
       static_cast<float>(std::pow(10.0, 6.0 / 20.0)) * 0.5f},
      {"client processed it: mic gain not applied again", radio_messages::dsp_profile::Full{}, true, 6.0, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station st(1, 2, c.profile);
    st.client_tx_dsp = c.client_tx_dsp;
    st.state.tx.mic_gain_db = c.mic_gain_db;
    st.tx_audio_gain = c.tx_audio_gain;
    st.state.tx.ptt = true;
    std::vector<float> said, played;
    for (int t = 0; t < one_second; ++t) {
      const auto chunk = tone(480, 700.0, 0.3f, said.size());
      said.insert(said.end(), chunk.begin(), chunk.end());
      st.mic_writer->push(chunk);
      st.tick();
      const auto p = st.played();
      played.insert(played.end(), p.begin(), p.end());
    }
    // Whole 1024-sample blocks, each written to both channels: 46 blocks in a second.
    ASSERT_EQ(played.size(), 2u * 46 * 1024);
    const auto left = channel_of(played, 2, 0);
    EXPECT_EQ(left, channel_of(played, 2, 1));
    // `left` is the shorter of the two, 47,104 samples against 48,000 said, so indexing `said` by
    // it stays in range. ASSERT ends the test at the first wrong sample instead of reporting
    // thousands.
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_FLOAT_EQ(left[i], said[i] * c.expected_gain) << i;
  }
}

TEST(TraditionalPump, ServerProcessingStopsBeforeTheModulatorAndMetersTheMicrophone) {
  Station st(1, 1);
  st.state.tx.ptt = true;
  std::vector<float> played;
  for (int t = 0; t < one_second; ++t) {
    st.mic_writer->push(tone(480, 1000.0, 0.3f, 480 * static_cast<std::size_t>(t)));
    st.tick();
    const auto p = st.played();
    played.insert(played.end(), p.begin(), p.end());
  }
  ASSERT_EQ(played.size(), 46u * 1024);
  // Audio for the radio's own modulator: the tone itself, not an I/Q baseband.
  const auto settled = std::span<const float>(played).last(24'000);
  EXPECT_NEAR(testing::dominant_frequency(settled, 300, 3000), 1000.0, 10.0);
  // A dominant frequency can be found in almost nothing, so the level is checked too.
  EXPECT_GT(testing::rms(settled), 0.05);
  const double mic_db = st.tx_backend.full()->mic_level_db();
  // The mean square of a sine of amplitude 0.3 is 0.09 / 2 = 0.045, or about -13.5 dB.
  EXPECT_NEAR(mic_db, 10.0 * std::log10(0.3 * 0.3 / 2.0), 1.0) << "the microphone meter read the tone";
}

TEST(TraditionalPump, TuneSendsTheToneAndDropsTheMicrophone) {
  Station st(1, 2);
  st.state.tx.ptt = true;
  st.state.tx.tune_enabled = true;
  st.state.tx.tune_power = 50;
  st.state.tx.mic_gain_db = 20.0;  // not for the tone
  std::vector<float> played;
  for (int t = 0; t < one_second; ++t) {
    st.mic_writer->push(std::vector<float>(480, 0.9f));
    st.tick();
    // The microphone is emptied on each tick although TUNE does not use it; otherwise old speech
    // would be waiting when the tone ends.
    EXPECT_EQ(st.mic->available(), 0u);
    const auto p = st.played();
    played.insert(played.end(), p.begin(), p.end());
  }
  ASSERT_EQ(played.size(), 2u * 46 * 1024);
  const auto left = channel_of(played, 2, 0);
  // 1 kHz has 48 samples per cycle at 48 kHz, so 981 * 48 = 47,088 is the largest whole number of
  // cycles in the 47,104 samples played. Whole cycles keep the amplitude estimate free of edge
  // error.
  EXPECT_NEAR(testing::tone_amplitude(std::span<const float>(left).first(981 * 48), 1000.0), 0.5, 5e-3);
  // The peak catches what the 1 kHz measurement would miss: microphone samples mixed in would add
  // a constant offset and lift the maximum above 0.5.
  EXPECT_NEAR(*std::ranges::max_element(left), 0.5f, 1e-3f);
}

TEST(TraditionalPump, WithoutAMicrophoneTheCardGetsNothingNotEvenSilence) {
  base::log::Capture log("info");
  Station st(1, 2);
  st.mic.reset();
  st.state.tx.ptt = true;
  st.ticks(20);
  EXPECT_EQ(log.count("pump_tx_audio: PTT on but no mic_source attached"), 20u);
  EXPECT_EQ(st.card_tx.available(), 0u);
  // The tick counter stays at zero as well, so a tick without a microphone does not count as a
  // transmit pump tick.
  EXPECT_EQ(st.pump.tx_pump_ticks, 0u);

  st.state.tx.ptt = false;  // receiving again: the card's input is fed silence
  st.tick();
  EXPECT_EQ(st.played(), std::vector<float>(2 * 480, 0.0f));
}

TEST(TraditionalPump, ReceivingFeedsTheCardSilenceAndDropsUnsentVoice) {
  Station st(1, 2);
  st.client_tx_dsp = true;  // samples pass as they are
  st.state.tx.ptt = true;
  st.mic_writer->push(std::vector<float>(480, 0.4f));
  st.tick();  // 480 samples wait for a whole block
  EXPECT_EQ(st.card_tx.available(), 0u);
  st.state.tx.ptt = false;
  st.ticks(3);
  // Three receiving ticks give 3 * 480 frames of silence in two channels. A 0.4 anywhere here
  // would be the unsent voice leaking out after PTT was released.
  EXPECT_EQ(st.played(), std::vector<float>(3 * 2 * 480, 0.0f));
  st.state.tx.ptt = true;
  st.mic_writer->push(std::vector<float>(1024, 0.2f));
  st.ticks(3);  // 480 + 480 + 64 samples
  // Had the 480 old samples been kept, the block would start with 480 values of 0.4 followed by
  // 544 of 0.2.
  EXPECT_EQ(st.played(), std::vector<float>(2 * 1024, 0.2f)) << "the earlier 480 samples were not kept";
}

// A diagnostic line every half second of transmitting, at debug level: at info a long
// transmission would fill the operator's log.
TEST(TraditionalPump, EveryFiftiethTransmittingTickLogsTheTransmitPathAtDebugLevel) {
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    base::log::Capture log(level);
    Station st(1, 2);
    st.state.tx.ptt = true;
    for (int t = 0; t < 100; ++t) {
      // The loud chunk falls on t = 49, the fiftieth tick and the first that logs, so
      // `mic_peak=0.2500` shows that the line reports the peak of its own tick.
      st.mic_writer->push(std::vector<float>(480, t == 49 ? 0.25f : 0.0f));
      st.tick();
      st.played();
    }
    const auto lines = log.messages();
    std::vector<std::string> diagnostics;
    std::ranges::copy_if(lines, std::back_inserter(diagnostics),
                         [](const std::string& l) { return l.starts_with("pump_tx_audio: mic_avail="); });
    // `level` is a `const char*`; comparing it directly with a literal would compare addresses,
    // hence the string_view.
    if (std::string_view(level) == "info") {
      EXPECT_TRUE(diagnostics.empty());
      continue;
    }
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_TRUE(diagnostics[0].starts_with("pump_tx_audio: mic_avail=480 taken=480 mic_peak=0.2500 tx_dsp_buf="))
        << diagnostics[0];
    EXPECT_NE(diagnostics[0].find(" block_size=1024 server_dsp=true"), std::string::npos) << diagnostics[0];
  }
}

TEST(TraditionalPump, AStalledCardDoesNotPileUpTransmitAudio) {
  // A ring of two blocks that the card stops draining for two seconds.
  Station st(1, 1, radio_messages::dsp_profile::Full{}, 2048);
  st.client_tx_dsp = true;
  st.state.tx.ptt = true;
  // The operator speaks 200 * 480 = 96,000 samples while nothing is read from the ring.
  for (int t = 0; t < 2 * one_second; ++t) {
    st.mic_writer->push(std::vector<float>(480, 0.1f));
    st.tick();
  }
  // The card comes back; the operator has stopped talking.
  std::size_t late = 0;
  for (int t = 0; t < one_second; ++t) {
    late += st.played().size();
    st.tick();
  }
  late += st.played().size();
  // The bound is 7872 samples, about 164 ms, out of two seconds of speech. PTT stays on while the
  // card drains, but no new voice is pushed, so what is counted here is left from the stall.
  EXPECT_LE(late, 2048u + 1024 + 4800) << "at most the ring, a block and 100 ms are played late";
}

TEST(TraditionalPump, ThroughTheSoundCardThread) {
  // A stereo USB card: what it captures reaches the session, TUNE reaches what it plays.
  auto host = std::make_shared<testing::FakeHost>();
  testing::FakeDevice card;
  card.device = audio::AudioDevice{"card", true, true};
  const audio::DeviceConfigRange stereo{2, 8000, 48000, audio::SampleFormat::F32, {}};
  card.input_configs = std::vector{stereo};
  card.output_configs = std::vector{stereo};
  host->devices_list.push_back(card);
  host->default_input_name = "card";
  host->default_output_name = "card";
  auto io = testing::run_awaitable(traditional::spawn_audio_thread({}, {}, host));
  ASSERT_TRUE(io) << io.error();
  Station st;
  // From here the station's audio runs through the fake device's streams, so the loop uses
  // `capture` and `playback` rather than `card_rx` and `played()`.
  st.io = std::move(*io);
  ASSERT_EQ(st.io.rx_channels, 2);
  ASSERT_EQ(st.io.tx_channels, 2);
  auto& capture = *host->inputs.at(0);
  auto& playback = *host->outputs.at(0);

  st.state.tx.ptt = true;
  st.state.tx.tune_enabled = true;
  st.state.tx.tune_power = 50;
  std::vector<float> heard, played;
  for (int t = 0; t < one_second; ++t) {
    // 960 floats are 480 stereo frames, one tick. Both channels hold 0.25, so their mean is
    // exactly 0.25 and `heard` can be compared sample by sample. PTT is on throughout, so the
    // check also shows that receive audio keeps flowing while transmitting.
    capture.deliver(std::vector<float>(960, 0.25f));
    st.tick();
    const auto block = st.sink();
    heard.insert(heard.end(), block.begin(), block.end());
    const auto out = playback.pull(960);
    played.insert(played.end(), out.begin(), out.end());
  }
  EXPECT_EQ(heard, std::vector<float>(2 * 48'000, 0.25f));
  const auto left = channel_of(played, 2, 0);
  EXPECT_EQ(left, channel_of(played, 2, 1));
  // The last 480 * 48 samples are 480 whole cycles of 1 kHz. Measuring the end leaves out the
  // start, where the card pulls 480 frames per tick before the first 1024-sample block is
  // complete.
  EXPECT_NEAR(testing::tone_amplitude(std::span<const float>(left).last(480 * 48), 1000.0), 0.5, 5e-3);
}

}  // namespace
}  // namespace corvat::radio::traditional_pump_test
