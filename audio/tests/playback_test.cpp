// The playback fill callback: latency trim, start gate, gap handling and the sidetone.
#include "playback.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace corvat::audio::playback_test {
namespace {

// Pairs a playback state with the producing end of its ring. The state is optional because it
// takes the ring's consumer, which exists only once the constructor body runs. With low set,
// playback starts without waiting for the start level.
struct Player {
  Player(std::uint32_t rate, std::uint16_t channels, std::shared_ptr<Sidetone> tone = nullptr, bool low = false) {
    auto [p, c] = make_sample_ring(ring_capacity(rate, channels));
    producer = std::move(p);
    state.emplace(rate, channels, std::move(c), std::move(tone), low);
  }
  std::vector<float> fill(std::size_t n) {
    // Prefilled with -99, so a place the callback leaves unwritten passes for neither silence nor
    // ramp audio.
    std::vector<float> out(n, -99.0f);
    state->fill(out);
    return out;
  }
  void push_ramp(std::size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    // The whole ramp must fit in the ring; a partial push would shift the sample positions the
    // tests count on.
    ASSERT_EQ(producer.push(v), n);
  }
  SampleProducer producer;
  std::optional<PlaybackState> state;
};

bool silent(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

TEST(Playback, LevelsFollowRateAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t ring, max, start, underrun;
  };
  // The levels are times multiplied by rate and channels: 400 ms for the maximum, 120 ms for the
  // start level, 20 ms for the underrun limit. At 44100 mono that gives 17640, 5292 and 882. The
  // ring in these rows is the larger of 38400 samples and 100 ms, so 384000 stereo gets 76800.
  const Case cases[] = {{48000, 2, 38400, 38400, 11520, 1920}, {48000, 1, 38400, 19200, 5760, 960},
                        {44100, 1, 38400, 17640, 5292, 882}, {96000, 2, 38400, 76800, 23040, 3840},
                        {384000, 2, 76800, 307200, 92160, 15360}, {400000, 1, 40000, 160000, 48000, 8000}};
  for (const auto& c : cases) {
    Player p(c.rate, c.channels);
    EXPECT_EQ(ring_capacity(c.rate, c.channels), c.ring);
    EXPECT_EQ(p.state->max_buffered(), c.max);
    EXPECT_EQ(p.state->start_level(), c.start);
    EXPECT_EQ(p.state->underrun_limit(), c.underrun);
  }
}

TEST(Playback, SilentUntil120MsAreBuffered) {
  Player p(48000, 2);
  // One stereo frame short of the 11520 start level. The silent fill must leave the ring
  // untouched, since the next one begins with sample 1.
  p.push_ramp(11518);
  EXPECT_TRUE(silent(p.fill(960)));
  p.push_ramp(2, 11519.0f);
  auto out = p.fill(960);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[959], 960.0f);

  Player low(48000, 2, nullptr, true);
  low.push_ramp(10);
  out = low.fill(960);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[9], 10.0f);
  EXPECT_EQ(out[10], 0.0f);
}

TEST(Playback, DropsTheOldestAudioBeyond400Ms) {
  Player p(48000, 1);
  p.push_ramp(24000);  // 500 ms
  auto out = p.fill(480);
  EXPECT_EQ(out[0], 4801.0f);  // the oldest 100 ms are gone
}

TEST(Playback, GapsOf20MsCloseTheGateUntil120MsAreBufferedAgain) {
  struct Case {
    const char* name;
    std::vector<std::size_t> short_fills;  // samples short per 480-sample buffer; 0 = full buffer
    bool closed;
  };
  const Case cases[] = {
      {"one 20 ms gap", {960}, true},
      {"short gaps adding up", {480, 240, 240}, true},
      {"short gaps below 20 ms", {480, 240}, false},
      {"full buffer in between", {480, 0, 480}, false},
  };
  for (const auto& c : cases) {
    Player p(48000, 1);
    // 5760 samples open the gate and play out in exactly twelve fills of 480, so the drain below
    // ends with no shortfall counted yet.
    p.push_ramp(5760);
    p.fill(480);
    ASSERT_TRUE(p.state->started());
    while (p.producer.room() < ring_capacity(48000, 1)) p.fill(480);  // drain
    for (std::size_t shortfall : c.short_fills) {
      // A shortfall of 960 becomes one fill of 960 with nothing pushed; 240 pushes 240 and asks
      // for 480. Shortfalls totalling 960 close the gate, and a full buffer in between starts the
      // sum again from zero.
      std::size_t n = shortfall > 480 ? shortfall : 480;
      p.push_ramp(n - shortfall);
      p.fill(n);
    }
    EXPECT_EQ(p.state->started(), !c.closed) << c.name;
  }
  // A closed gate plays nothing, not even what is buffered, until the level is back.
  Player p(48000, 1);
  p.push_ramp(5760);
  // One fill empties the ring and the next is 960 short, which closes the gate. The 100 samples
  // pushed afterwards are far below 5760.
  p.fill(5760);
  p.fill(960);
  p.push_ramp(100);
  EXPECT_TRUE(silent(p.fill(480)));
}

// The tone an ideal sidetone plays: `key` says whether the key is down at each frame.
std::vector<float> reference_tone(std::uint32_t rate, std::uint16_t channels, double frequency, float volume,
                                  const std::function<bool(std::size_t)>& key, std::size_t frames,
                                  const std::function<double(std::size_t)>& frequency_at = {}) {
  std::vector<float> out(frames * channels);
  // At 48000 the envelope moves by 1/240 per frame.
  double phase = 0, envelope = 0, ramp = 1.0 / (0.005 * rate);
  for (std::size_t f = 0; f < frames; ++f) {
    envelope = key(f) ? std::min(envelope + ramp, 1.0) : std::max(envelope - ramp, 0.0);
    // The raised cosine eases the linear envelope in and out: 0 gives 0, 0.5 gives 0.5, 1 gives 1.
    // One test compares these floats for equality, so reordering the arithmetic could make it
    // fail.
    float s = static_cast<float>(std::sin(phase) * 0.5 * (1 - std::cos(std::numbers::pi * envelope)) * volume);
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = s;
    double freq = frequency_at ? frequency_at(f) : frequency;
    phase += 2 * std::numbers::pi * freq / rate;
    if (phase >= 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
  }
  return out;
}

TEST(Sidetone, KeyEdgesPlay2880FramesApartWhateverTheBufferSize) {
  auto key = [](std::size_t f) { return f < 2880 || f >= 5760; };
  auto expected = reference_tone(48000, 2, 600, 0.5f, key, 8000);
  // At 16000 a single fill holds all three edges; at 1002, which is 501 frames, the edge at frame
  // 2880 falls inside the sixth buffer.
  for (std::size_t buffer : {64u, 480u, 1002u, 16000u}) {  // whole stereo frames
    auto tone = Sidetone::create(600, 0.5f);
    Player p(48000, 2, tone);  // ring empty, gate closed: the tone sounds over silence
    // The first argument is the gap in milliseconds since the previous edge. 60 ms is 2880 frames,
    // so the third edge lands at frame 5760.
    tone->push_key_edge(0, true);
    tone->push_key_edge(60, false);
    tone->push_key_edge(60, true);
    std::vector<float> got;
    while (got.size() < expected.size()) {
      auto out = p.fill(std::min(buffer, expected.size() - got.size()));
      got.insert(got.end(), out.begin(), out.end());
    }
    auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_EQ(diff.first, got.end()) << "buffer " << buffer << " differs at sample " << (diff.first - got.begin())
                                     << ": " << *diff.first << " vs " << *diff.second;
    EXPECT_TRUE(tone->key_down.load());
  }
  // Full volume 240 frames (5 ms) after key-down; silence 240 frames after key-up.
  EXPECT_NE(expected[2 * 239], 0.0f);
  EXPECT_EQ(expected[2 * (2880 + 240)], 0.0f);
  EXPECT_NE(expected[2 * 5760], 0.0f);
}

TEST(Sidetone, ShortKeyDownTurnsBackWithoutAJumpAndPitchChangesKeepPhase) {
  auto tone = Sidetone::create(600, 0.7f);
  Player p(48000, 1, tone);
  tone->push_key_edge(0, true);
  // The envelope climbs only to 96/240 = 0.4, a gain of about 0.35, and must fall from there
  // rather than from 1, reaching zero near frame 192.
  tone->push_key_edge(2, false);  // 2 ms: 96 frames, never full volume
  auto first = p.fill(480);
  tone->frequency_hz.store(700);  // takes effect at the next buffer
  auto second = p.fill(480);
  first.insert(first.end(), second.begin(), second.end());
  auto expected = reference_tone(
      48000, 1, 600, 0.7f, [](std::size_t f) { return f < 96; }, 960,
      [](std::size_t f) { return f < 479 ? 600.0 : 700.0; });
  // The phase step of the last frame of a buffer is the old one; the new pitch starts
  // with the next buffer's first step.
  for (std::size_t f = 0; f < 960; ++f) EXPECT_NEAR(first[f], expected[f], 1e-6) << f;
  EXPECT_LT(std::abs(tone->envelope.load()), 1e-12);
}

TEST(Sidetone, NoSidetonePlaysRingAudioAndSilenceOnly) {
  Player p(48000, 1, nullptr, true);
  p.push_ramp(3);
  auto out = p.fill(6);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 0}));
}

TEST(Sidetone, EdgesBeyondTheRingAreDroppedAndNoRingMeansNoEdge) {
  auto tone = Sidetone::create(600, 0.7f);
  tone->push_key_edge(0, true);  // no stream yet: dropped
  auto edges = tone->attach_edge_ring();
  // The tick values serve as sequence numbers. 1024 edges fit, so the last one, with 1024 ticks,
  // is refused and the oldest stay, unlike in the microphone queue.
  for (std::uint32_t i = 0; i < 1025; ++i) tone->push_key_edge(i, i % 2 == 0);
  std::size_t n = 0;
  while (auto e = edges.pop()) {
    EXPECT_EQ(e->ticks, n);
    ++n;
  }
  EXPECT_EQ(n, 1024u);
}

}  // namespace
}  // namespace corvat::audio::playback_test
