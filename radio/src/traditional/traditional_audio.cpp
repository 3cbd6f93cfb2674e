/*
 * Moves audio between the sound card's rings, the session and the spectrum display. On receive,
 * interleaved samples are popped, averaged to mono and scaled in buffers kept between ticks; the
 * panadapter gathers that mono across calls until one FFT is full, then lays the result around the
 * dial frequency. On transmit, a tone is generated or finished samples are scaled, clipped and
 * repeated for each channel. Sends to the session are tried once, so a full queue costs a block
 * and not a stalled tick.
 */
#include "traditional/traditional_audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "corvat/base/log.hpp"
#include "corvat/dsp/fft.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::traditional {

namespace {

constexpr std::string_view traditional_audio_log_target = "corvat_radio::traditional";
constexpr std::size_t pan_half = AudioPanadapter::fft_size / 2;
// 1000 Hz at 48000 Hz: 2 * pi * 1000 / 48000 rad per sample.
constexpr float tune_step = 0.1308997f;
constexpr float tune_two_pi = 2.0f * std::numbers::pi_v<float>;
constexpr std::size_t mic_drain_chunk = 1024;

// Tolerates one float epsilon, about 1.2e-7, so a gain that only rounding moved off 1 still skips
// the loop.
bool gain_is_unity(float gain) { return std::abs(gain - 1.0f) <= std::numeric_limits<float>::epsilon(); }

void scale_unless_unity(std::span<float> samples, float gain) {
  if (gain_is_unity(gain)) return;
  for (float& s : samples) s *= gain;
}

bool pan_upper_side(Mode mode) {
  switch (mode) {
    case Mode::USB:
    case Mode::DSB:
    case Mode::CWU:
    case Mode::DIGU:
    case Mode::SPEC:
    case Mode::TUNE: return true;
    default: return false;
  }
}

// A mode named neither here nor in pan_upper_side is drawn on both sides by frame().
bool pan_lower_side(Mode mode) { return mode == Mode::LSB || mode == Mode::CWL || mode == Mode::DIGL; }

// A buffer the session gave back, or a new one.
std::vector<float> pooled(FramePool* pool) {
  // Callers set the length and overwrite every element, so whatever a returned buffer still holds
  // does not matter.
  if (pool) {
    if (auto spare = pool->take()) return std::move(*spare);
  }
  return {};
}

}  // namespace

std::span<const float> RxAudio::take(audio::SampleConsumer& ring, std::uint16_t channels, bool wanted, float rx_gain,
                                     float volume) {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  // Rounded down to whole frames: of 7 samples in stereo 6 are taken, and the odd one stays in the
  // ring so the next pop starts on the first channel.
  const std::size_t n = ring.available() / ch * ch;
  if (frames_.size() < n) frames_.resize(n);
  const std::size_t got = ring.pop(std::span(frames_).first(n)) / ch * ch;
  const std::size_t frames = got / ch;
  // Cleared before the early return, so whole_tick() is empty after a tick that was drained
  // unwanted.
  tick_frames_ = 0;
  if (!wanted || frames == 0) return {};
  if (mono_.size() < frames) mono_.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < ch; ++c) sum += frames_[f * ch + c];
    mono_[f] = ch == 1 ? sum : sum / static_cast<float>(ch);
  }
  tick_frames_ = frames;
  std::span<float> kept(mono_.data(), frames);
  scale_unless_unity(kept, rx_gain);
  // Example: 14,400 frames (300 ms) exceed the limit, so the oldest 12,000 go, logged as 250 ms,
  // and the newest 2,400 stay.
  if (frames > backlog_limit) {
    if (const auto skipped = flushes_.note(clock_->now())) {
      CORVAT_WARN(traditional_audio_log_target, "TraditionalRadio: RX flush — dropped {} ms audio backlog, kept {} ms{}",
                  (frames * 1000 - backlog_kept * 1000) / audio_rate, 50, base::log::repeats_suffix(*skipped));
    }
    kept = kept.last(backlog_kept);
  }
  // Scales in place in mono_, so whole_tick() shows these samples with the volume applied too.
  scale_unless_unity(kept, volume);
  return kept;
}

void send_stereo(base::Sender<std::vector<float>>& out, std::span<const float> mono, FramePool* pool) {
  if (mono.empty()) return;
  std::vector<float> block = pooled(pool);
  block.resize(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) block[2 * i] = block[2 * i + 1] = mono[i];
  (void)out.try_send(std::move(block));
}

AudioPanadapter::AudioPanadapter()
    : fft_(std::make_unique<dsp::RealFft<float>>(fft_size)), window_(fft_size), db_(pan_half + 1, floor_db) {
  // The window sums to 1023.5; dividing by that sum undoes the gain which window and length give a
  // bin, so levels do not depend on fft_size.
  double sum = 0;
  for (std::size_t k = 0; k < fft_size; ++k) {
    window_[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                         static_cast<double>(fft_size - 1)));
    sum += window_[k];
  }
  scale_ = static_cast<float>(1.0 / sum);
  accumulated_.reserve(fft_size);
}

AudioPanadapter::~AudioPanadapter() = default;

// Leftover samples wait in accumulated_ for the next call. At 480 samples a tick a frame completes
// every fourth or fifth tick, with the mode and centre of the call that completes it; frames do
// not overlap.
void AudioPanadapter::push(std::span<const float> mono, Mode mode, std::uint64_t center_hz,
                           base::Sender<spectrum::SpectrumFrame>& frames, FramePool* pool) {
  for (float s : mono) {
    accumulated_.push_back(s);
    if (accumulated_.size() < fft_size) continue;
    (void)frames.try_send(frame(mode, center_hz, pool));
    accumulated_.clear();
  }
}

spectrum::SpectrumFrame AudioPanadapter::frame(Mode mode, std::uint64_t center_hz, FramePool* pool) {
  float* time = fft_->time();
  for (std::size_t k = 0; k < fft_size; ++k) time[k] = accumulated_[k] * window_[k];
  fft_->forward();
  // Squared because std::norm gives the squared magnitude, which is also why the logarithm below
  // is multiplied by 10 and not 20.
  const float scale2 = scale_ * scale_;
  for (std::size_t i = 0; i <= pan_half; ++i) {
    const float p = scale2 * std::norm(fft_->spectrum()[i]);
    // Digital silence gives a power of zero, whose logarithm is minus infinity; the floor keeps
    // the row finite.
    db_[i] = p > 1e-30f ? 10.0f * std::log10(p) : floor_db;
  }
  spectrum::SpectrumFrame out{pooled(pool), center_hz, audio_rate};
  out.bins.assign(fft_size, floor_db);
  const bool upper = pan_upper_side(mode);
  const bool lower = pan_lower_side(mode);
  // The centre lies between bins 1023 and 1024, each 23.4 Hz wide. A 1000 Hz tone peaks near FFT
  // bin 43: at 1067 on the upper side, mirrored to 980 on the lower. A side not drawn stays at
  // floor_db.
  for (std::size_t i = 0; i < pan_half; ++i) {
    if (upper || !lower) out.bins[pan_half + i] = db_[i];
    if (lower || !upper) out.bins[pan_half - 1 - i] = std::max(out.bins[pan_half - 1 - i], db_[i]);
  }
  return out;
}

std::optional<spectrum::SpectrumFrame> scope_frame(const cat::ScopeSweep& sweep) {
  if (sweep.receiver != 0) return std::nullopt;
  // A sweep reporting no full scale is divided by 1, not by zero.
  const float full = sweep.full_scale == 0 ? 1.0f : static_cast<float>(sweep.full_scale);
  spectrum::SpectrumFrame out{std::vector<float>(sweep.points.size()), sweep.center_hz,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(sweep.span_hz, 0xFFFF'FFFFu))};
  for (std::size_t i = 0; i < sweep.points.size(); ++i)
    out.bins[i] = -120.0f + 120.0f * static_cast<float>(sweep.points[i]) / full;
  return out;
}

void drain_mic(audio::MicSource& mic) {
  std::array<float, mic_drain_chunk> discard{};
  // Stops on an empty read as well, so a source that reports samples but yields none cannot hold
  // the tick here.
  while (mic.available() > 0)
    if (mic.read(discard) == 0) break;
}

void TuneTone::produce(std::uint8_t tune_power, audio::MicSource* mic, std::vector<float>& out) {
  if (mic) drain_mic(*mic);
  // Percentages above 100 are held at full scale: 50 gives 0.5, 150 gives 1.
  const float a = std::min(static_cast<float>(tune_power) / 100.0f, 1.0f);
  for (std::size_t i = 0; i < tx_samples_per_tick; ++i) {
    out.push_back(a * std::sin(phase_));
    // The phase carries over to the next tick, so blocks join without a click; wrapping it keeps
    // the float small enough to add the step accurately.
    phase_ = std::fmod(phase_ + tune_step, tune_two_pi);
  }
}

void write_tx_block(std::span<const float> samples, float tx_gain, std::uint16_t channels,
                    audio::SampleProducer& ring, float& tx_peak) {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  for (float s : samples) {
    const float v = s * tx_gain;
    // The peak only rises here; resetting it is up to whoever owns the variable.
    tx_peak = std::max(tx_peak, std::abs(v));
    const float out = std::clamp(v, -1.0f, 1.0f);
    for (std::size_t c = 0; c < ch; ++c) ring.push(std::span<const float>(&out, 1));
  }
}

void write_rx_silence(audio::SampleProducer& ring, std::uint16_t channels, std::size_t scratch_size) {
  static constexpr std::array<float, 1024> zeros{};
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  std::size_t left = std::min({tx_samples_per_tick * ch, scratch_size, ring.room()});
  while (left > 0) {
    // Stereo needs 960 zeros, one pass; four channels need 1920, written as 1024 and then 896.
    const std::size_t n = std::min(left, zeros.size());
    const std::size_t pushed = ring.push(std::span<const float>(zeros.data(), n));
    if (pushed == 0) break;
    left -= pushed;
  }
}

}  // namespace corvat::radio::traditional
