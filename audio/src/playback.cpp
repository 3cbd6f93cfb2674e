/*
 * Fills the output device's buffers from the sample ring and mixes a keyed sidetone on top. Unless
 * low latency is asked for, playback waits for a cushion of audio before it starts and again after
 * a real gap. Tone state carries over from block to block, so pitch and envelope run on without a
 * break.
 */
#include "playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace corvat::audio {

namespace {
constexpr double two_pi = 2.0 * std::numbers::pi;
// The tone's raised-cosine envelope takes 5 ms each way: no key clicks in the headphones.
constexpr double ramp_seconds = 0.005;
}  // namespace

// The limits count samples, not frames: at 48000 Hz stereo they are 38400, 11520 and 1920.
PlaybackState::PlaybackState(std::uint32_t rate, std::uint16_t channels, SampleConsumer ring,
                             std::shared_ptr<Sidetone> sidetone, bool low_latency)
    : ring_(std::move(ring)),
      max_buffered_(std::size_t{channels} * (std::uint64_t{rate} * 19200 / 48000)),  // 400 ms
      start_level_(std::size_t{channels} * (std::uint64_t{rate} * 5760 / 48000)),    // 120 ms
      underrun_limit_(std::size_t{channels} * (rate / 50)),                         // 20 ms
      low_latency_(low_latency),
      sidetone_(std::move(sidetone)),
      last_frequency_hz_(600.0),
      phase_step_(0.0),
      ramp_step_(1.0 / (ramp_seconds * rate)),
      rate_(rate),
      rate_f_(static_cast<double>(rate)),
      channels_(channels) {
  if (sidetone_) {
    edges_ = sidetone_->attach_edge_ring();
    applied_key_ = sidetone_->key_down.load(std::memory_order_relaxed);
    last_frequency_hz_ = sidetone_->frequency_hz.load(std::memory_order_relaxed);
    phase_step_ = two_pi * last_frequency_hz_ / rate_f_;
  }
}

void PlaybackState::fill(std::span<float> data) {
  const std::size_t n_total = data.size();
  std::size_t available = ring_.available();
  if (available > max_buffered_) {
    // Keep the latency bounded: drop the oldest audio beyond 400 ms.
    std::size_t excess = available - max_buffered_;
    // The scratch buffer only grows, so an excess no larger than an earlier one needs no
    // allocation.
    if (scratch_.size() < excess) scratch_.resize(excess);
    ring_.pop(std::span<float>(scratch_.data(), excess));
    available = ring_.available();
  }
  bool gate_held = false;
  if (!low_latency_ && !started_) {
    if (available < start_level_) {
      gate_held = true;
    } else {
      started_ = true;
      shortfall_ = 0;
    }
  }
  std::size_t n = gate_held ? 0 : ring_.pop(data.first(std::min(available, n_total)));
  if (!low_latency_ && started_) {
    // Only an unbroken run of short blocks adds up; one full block clears it. At 48000 Hz stereo,
    // two blocks in a row missing 960 samples each reach the limit of 1920.
    if (n == n_total) {
      shortfall_ = 0;
    } else {
      std::size_t missing = n_total - n;
      shortfall_ = shortfall_ > std::numeric_limits<std::size_t>::max() - missing ? std::numeric_limits<std::size_t>::max()
                                                                                   : shortfall_ + missing;
      if (shortfall_ >= underrun_limit_) {
        // A real gap, not jitter: wait for a cushion again before resuming.
        started_ = false;
        shortfall_ = 0;
      }
    }
  }
  // Silence has to be written before the tone, which is added to what the buffer holds.
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(n), data.end(), 0.0f);
  // Tests whether a key state exists, that is, whether there is a sidetone, and not whether the
  // key is down. A released key still needs mixing for its fade-out and for later edges.
  if (applied_key_) mix_sidetone(data);
}

void PlaybackState::mix_sidetone(std::span<float> data) {
  Sidetone& tone = *sidetone_;
  double frequency = tone.frequency_hz.load(std::memory_order_relaxed);
  if (frequency != last_frequency_hz_) {
    phase_step_ = two_pi * frequency / rate_f_;
    last_frequency_hz_ = frequency;
  }
  const double volume = tone.volume.load(std::memory_order_relaxed);
  double phase = tone.phase.load(std::memory_order_relaxed);
  double envelope = tone.envelope.load(std::memory_order_relaxed);
  bool key = *applied_key_;
  const std::size_t frames = channels_ ? data.size() / channels_ : 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (!pending_edge_) {
      if (auto edge = edges_.pop()) {
        pending_edge_ = edge;
        // Ticks become samples at 1000 ticks per second: 60 ticks at 48000 Hz are 2880 samples.
        pending_delay_ = std::uint64_t{edge->ticks} * rate_ / 1000;
      }
    }
    // Each edge takes effect its own delay after the previous one: the keyer's timing,
    // sample for sample, shifted by the output latency.
    if (pending_edge_ && samples_since_edge_ >= pending_delay_) {
      key = pending_edge_->key_down;
      pending_edge_.reset();
      samples_since_edge_ = 0;
    }
    // Stops at the maximum, so a long silence cannot wrap the count and delay the next edge.
    if (samples_since_edge_ != std::numeric_limits<std::uint64_t>::max()) ++samples_since_edge_;
    envelope = key ? std::min(envelope + ramp_step_, 1.0) : std::max(envelope - ramp_step_, 0.0);
    // The linear envelope is shaped here: 0 gives silence, 0.5 half the volume and 1 the full
    // volume.
    double sample = std::sin(phase) * 0.5 * (1.0 - std::cos(std::numbers::pi * envelope)) * volume;
    float s = static_cast<float>(sample);
    for (std::size_t c = 0; c < channels_; ++c) data[f * channels_ + c] += s;
    phase += phase_step_;
    if (phase >= two_pi) phase -= two_pi;
  }
  applied_key_ = key;
  tone.phase.store(phase, std::memory_order_relaxed);
  tone.envelope.store(envelope, std::memory_order_relaxed);
  tone.key_down.store(key, std::memory_order_relaxed);
}

}  // namespace corvat::audio
