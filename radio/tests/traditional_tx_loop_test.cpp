// A CAT radio's transmit loop and microphone capture, driven as the radio task drives them:
// the commands, then 10 ms pump ticks with the session's microphone filling between them.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "traditional_station.hpp"

namespace corvat::radio::traditional_tx_loop_test {
namespace {

using traditional_station::Station;
using radio_messages::Mode;

// n samples counting up from `from`, each distinct, so a test sees which ones arrived.
std::vector<float> counting(std::size_t n, std::size_t from = 0) {
  // The +1 keeps the first sample off zero, so a clip can be told from silence. Passing the count
  // already sent as `from` continues the same series: counting(30) followed by counting(30, 30)
  // equals counting(60). Each value comes from the same expression, so tests can compare floats
  // exactly.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i + 1) * 1e-6f;
  return v;
}

// Picks the events of one type in their queued order and drops the rest. Station::events() has
// already emptied the queue by then, so a test that needs two types must keep the full list.
template <class E>
std::vector<E> only(const std::vector<RadioEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

// `recorded` is checked against the position field, which playback statuses use as well, and
// `length` is in seconds.
void expect_status(const event::TxLoopStatus& s, float recorded, float length, bool recording, bool playing) {
  EXPECT_FLOAT_EQ(s.position_s, recorded);
  EXPECT_FLOAT_EQ(s.length_s, length);
  EXPECT_EQ(s.recording, recording);
  EXPECT_EQ(s.playing, playing);
}

void play(Station& st, bool transmit, bool repeat) {
  auto ctx = st.loop_context();
  testing::run_awaitable(tx_loop_play_start(ctx, transmit, repeat));
}

TEST(TraditionalTxLoop, RecordingLimitsAreHalfASecondToAMinute) {
  // A request is clamped, then turned into samples at 48 kHz: 0.1 s is raised to 0.5 s (24,000),
  // 600 s is cut to 60 s (2,880,000), and 2.5 s passes unchanged (120,000).
  const std::pair<double, std::uint64_t> cases[] = {{0.1, 24'000}, {600.0, 2'880'000}, {2.5, 120'000}};
  for (auto [asked, limit] : cases) {
    Station st;
    auto ctx = st.loop_context();
    testing::run_awaitable(tx_loop_record_start(ctx, asked));
    ASSERT_TRUE(st.loop.buffer);
    EXPECT_EQ(st.loop.buffer->max_samples, limit) << asked;
    const auto status = only<event::TxLoopStatus>(st.events());
    ASSERT_EQ(status.size(), 1u);
    expect_status(status[0], 0.0f, static_cast<float>(limit) / 48'000.0f, true, false);
  }
}

TEST(TraditionalTxLoop, ARecordingReportsEveryTenthOfASecondAndStopsAtItsLimit) {
  Station st;
  st.mic_writer->push(std::vector<float>(300, 0.9f));  // said before the start: not recorded
  auto ctx = st.loop_context();
  testing::run_awaitable(tx_loop_record_start(ctx, 0.5));
  // Discards the status sent at the start, which also says recording and would otherwise count as
  // progress at 0 s.
  st.events();
  std::vector<float> said;
  std::vector<float> progress;
  // 60 ticks of 480 samples offer 28,800, more than the 24,000 limit, so the last ten ticks show
  // that nothing is recorded after the stop.
  for (int t = 0; t < 60; ++t) {
    const auto chunk = counting(480, said.size());
    said.insert(said.end(), chunk.begin(), chunk.end());
    st.mic_writer->push(chunk);
    st.tick();
    for (const auto& s : only<event::TxLoopStatus>(st.events())) {
      if (s.recording) progress.push_back(s.position_s);
      if (!s.recording) {
        expect_status(s, 0.5f, 0.5f, false, false);
        EXPECT_EQ(t, 49) << "the limit is reached on the 50th tick";
      }
    }
  }
  // Progress comes every 4,800 samples, which is ten ticks. The fifth tenth falls on the limit, so
  // it arrives as the stopped status and not as a progress entry.
  EXPECT_EQ(progress, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_FALSE(st.loop.recording);
  // Cuts what was said to the limit: the recording must hold exactly the first 24,000 samples,
  // with no gap at a tick boundary.
  said.resize(24'000);
  EXPECT_EQ(st.loop.buffer->samples, said);
}

TEST(TraditionalTxLoop, TheRecordingComesBackWhenItStops) {
  Station st;
  auto ctx = st.loop_context();
  testing::run_awaitable(tx_loop_record_start(ctx, 10.0));
  st.mic_writer->push(counting(480));
  st.tick();
  st.events();
  tx_loop_record_stop(ctx);
  const auto events = st.events();
  ASSERT_EQ(events.size(), 2u);
  // The position is what was recorded, 480 / 48,000 = 0.01 s, while the length is still the 10 s
  // limit. The status comes before the samples.
  expect_status(std::get<event::TxLoopStatus>(events[0]), 0.01f, 10.0f, false, false);
  EXPECT_EQ(std::get<event::TxLoopRecorded>(events[1]).samples, counting(480));
  tx_loop_record_stop(ctx);
  EXPECT_TRUE(st.events().empty()) << "only while recording";
}

TEST(TraditionalTxLoop, AZeroMillisecondCaptureTakes48FreshSamples) {
  Station st;
  st.mic_writer->push(std::vector<float>(100, 0.5f));  // waiting before the capture
  auto ctx = st.loop_context();
  capture_mic_input(ctx, 0);
  // 30 samples are short of the 48 needed, so the capture has to stay open across ticks.
  st.mic_writer->push(counting(30));
  st.tick();
  EXPECT_TRUE(only<event::MicCaptured>(st.events()).empty());
  // Makes 60 in all; the capture ends at 48 and the last 12 are left out of the event.
  st.mic_writer->push(counting(30, 30));
  st.tick();
  const auto captured = only<event::MicCaptured>(st.events());
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].samples, counting(48));
  EXPECT_EQ(captured[0].sample_rate, 48'000u);
  EXPECT_FALSE(st.loop.capture);
}

TEST(TraditionalTxLoop, ALoadedClipIsTakenTo48kHz) {
  Station st;
  auto ctx = st.loop_context();
  // 12,000 samples at 24 kHz last 0.5 s, which is 24,000 samples at 48 kHz.
  testing::run_awaitable(load_tx_loop_buffer(ctx, std::vector<float>(12'000, 0.25f), 24'000));
  ASSERT_TRUE(st.loop.buffer);
  EXPECT_EQ(st.loop.buffer->samples.size(), 24'000u);
  const auto status = only<event::TxLoopStatus>(st.events());
  ASSERT_EQ(status.size(), 1u);
  expect_status(status[0], 0.5f, 0.5f, false, false);

  // Longer than a minute once converted: refused, the clip stays.
  base::log::Capture log;
  // 500,000 samples at 8 kHz last 62.5 s, or 3,000,000 samples at 48 kHz, over the 2,880,000 that
  // a minute holds.
  testing::run_awaitable(load_tx_loop_buffer(ctx, std::vector<float>(500'000, 0.5f), 8'000));
  EXPECT_TRUE(log.contains("longer than 60 s"));
  EXPECT_EQ(st.loop.buffer->samples.size(), 24'000u);
  EXPECT_TRUE(st.events().empty());
}

TEST(TraditionalTxLoop, PlayStartRefusals) {
  struct Case {
    const char* name;
    Mode mode;
    bool ptt;
    bool with_clip;
    bool transmit;
    const char* warning;
  };
  // The first row has no clip either, yet expects the CW warning, so the mode must be checked
  // before the clip.
  const Case cases[] = {
      {"on the air in CW, even without a clip", Mode::CWU, false, false, true,
       "TraditionalRadio: voice-keyer transmit ignored in CW mode"},
      {"on the air while keyed", Mode::USB, true, true, true,
       "TraditionalRadio: TxLoopPlayStart(transmit) ignored — already keyed"},
      {"a preview while keyed", Mode::USB, true, true, false, "TraditionalRadio: TxLoop preview ignored while keyed"},
      {"no clip", Mode::USB, false, false, false, "TraditionalRadio: TxLoopPlayStart with no recorded buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    st.state.tx.mode = c.mode;
    st.state.tx.ptt = c.ptt;
    if (c.with_clip) {
      // The clip is put straight into the buffer because loading it would queue a status, and the
      // event queue must be empty at the end.
      st.loop.buffer.emplace();
      st.loop.buffer->samples.assign(480, 0.5f);
    }
    base::log::Capture log;
    play(st, c.transmit, false);
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_FALSE(st.loop.playing);
    EXPECT_TRUE(st.events().empty());
    EXPECT_EQ(st.cat->count("set_ptt"), 0);
  }
}

TEST(TraditionalTxLoop, ARepeatingPreviewPlaysTheClipThenHalfASecondOfSilence) {
  Station st;
  auto ctx = st.loop_context();
  const auto clip = counting(48'000);
  testing::run_awaitable(load_tx_loop_buffer(ctx, clip, 48'000));
  play(st, false, true);
  EXPECT_EQ(st.cat->count("set_ptt"), 0) << "a preview never keys";
  std::vector<float> heard;
  // 160 ticks give 76,800 samples: 48,000 of clip, 24,000 of silence and 4,800 of the clip's
  // second round.
  for (int t = 0; t < 160; ++t) {
    st.card_rx.push(std::vector<float>(480, 0.75f));  // the radio's audio is not heard meanwhile
    st.tick();
    const auto block = st.sink();
    // The sink is interleaved stereo, so a step of two takes one channel.
    for (std::size_t i = 0; i < block.size(); i += 2) heard.push_back(block[i]);
  }
  ASSERT_EQ(heard.size(), 160u * 480);
  std::vector<float> expected = clip;
  expected.resize(72'000, 0.0f);
  expected.insert(expected.end(), clip.begin(), clip.begin() + 4'800);
  EXPECT_EQ(heard, expected);
  EXPECT_TRUE(st.loop.playing);
}

TEST(TraditionalTxLoop, AOneShotPreviewEndsAndTheRadioIsHeardAgain) {
  Station st;
  auto ctx = st.loop_context();
  testing::run_awaitable(load_tx_loop_buffer(ctx, counting(1'000), 48'000));
  st.events();
  play(st, false, false);
  // With the load and start statuses gone, the one status counted below has to be the end of the
  // clip.
  st.events();
  std::vector<float> heard;
  for (int t = 0; t < 4; ++t) {
    st.card_rx.push(std::vector<float>(480, 0.75f));
    st.tick();
    const auto block = st.sink();
    for (std::size_t i = 0; i < block.size(); i += 2) heard.push_back(block[i]);
  }
  // 480 + 480 + 40 samples of the clip, then the radio again from the fourth tick.
  std::vector<float> expected = counting(1'000);
  // The third tick yields only the 40 samples left; the radio's audio does not fill up that block.
  expected.insert(expected.end(), 480, 0.75f);
  EXPECT_EQ(heard, expected);
  const auto status = only<event::TxLoopStatus>(st.events());
  ASSERT_EQ(status.size(), 1u);
  expect_status(status[0], 1'000 / 48'000.0f, 1'000 / 48'000.0f, false, false);
}

TEST(TraditionalTxLoop, AOneShotOnAirPlaybackKeysPlaysAndUnkeysAtItsEnd) {
  Station st(1, 2);
  st.client_tx_dsp = true;  // the clip reaches the card as it is
  auto ctx = st.loop_context();
  const auto clip = counting(3'000);
  testing::run_awaitable(load_tx_loop_buffer(ctx, clip, 48'000));
  st.events();
  play(st, true, false);
  EXPECT_EQ(st.cat->keyed, true);
  EXPECT_TRUE(st.state.tx.ptt);
  auto events = st.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<event::Ptt>(events[0]).on);
  EXPECT_TRUE(std::get<event::TxLoopStatus>(events[1]).playing);

  std::vector<float> played;
  // 3,000 samples run out on the seventh tick, as 6 x 480 is 2,880. The bound of ten stops the
  // loop if the radio is never unkeyed. The unkeying happens inside tick(), so the card is still
  // read once after it.
  for (int t = 0; t < 10 && st.state.tx.ptt; ++t) {
    st.mic_writer->push(std::vector<float>(480, 0.9f));  // the live microphone is not sent
    st.tick();
    const auto p = st.played();
    for (std::size_t i = 0; i < p.size(); i += 2) played.push_back(p[i]);
  }
  EXPECT_EQ(st.cat->keyed, false) << "the radio is unkeyed at the clip's end";
  EXPECT_FALSE(st.state.tx.ptt);
  EXPECT_FALSE(st.loop.playing);
  events = st.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(std::get<event::Ptt>(events[0]).on);
  EXPECT_FALSE(std::get<event::TxLoopStatus>(events[1]).playing);
  // Whole 1024-sample blocks reach the card; the clip is all there was.
  ASSERT_EQ(played.size(), 2u * 1024);
  EXPECT_TRUE(std::equal(played.begin(), played.end(), clip.begin()));
  // The microphone was drained during playback, so no old speech is waiting for the next
  // transmission.
  EXPECT_EQ(st.mic->available(), 0u);
}

TEST(TraditionalTxLoop, StoppingAnOnAirPlaybackUnkeys) {
  Station st;
  auto ctx = st.loop_context();
  testing::run_awaitable(load_tx_loop_buffer(ctx, counting(48'000), 48'000));
  play(st, true, true);
  // Five ticks use 2,400 of 48,000 samples and the clip repeats, so only the stop command can
  // account for the unkeying.
  st.ticks(5);
  st.events();
  testing::run_awaitable(tx_loop_play_stop(ctx));
  EXPECT_EQ(st.cat->keyed, false);
  EXPECT_FALSE(st.state.tx.ptt);
  const auto events = st.events();
  // The order matches the end of a clip: Ptt off first, then the stopped status.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(std::get<event::Ptt>(events[0]).on);
  EXPECT_FALSE(std::get<event::TxLoopStatus>(events[1]).playing);
}

}  // namespace
}  // namespace corvat::radio::traditional_tx_loop_test
