// The audio work of a CAT radio's 10 ms pump, as small objects the radio task owns: the
// receive side (sound card ring -> mono -> session), the panadapter drawn from that audio
// or from the radio's own scope, and the transmit side's tone, gain and clipping.
//
//   RxAudio rx;                                    // built once, reused every tick
//   auto mono = rx.take(ring, channels, true, rx_gain, volume);
//   send_stereo(rx_out, mono);
//   panadapter.push(mono, mode, frequency_hz, spectrum_tx);
//   tone.produce(power, mic.get(), tx_buffer);     // TUNE
//   write_tx_block(block, tx_gain, tx_channels, tx_ring, tx_peak);
//
// All audio is f32 at 48000 Hz; blocks to the session are interleaved stereo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/audio/ring.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::dsp {
template <class T>
class RealFft;
}

namespace corvat::radio {
class FramePool;
}

namespace corvat::radio::traditional {

using radio_messages::Mode;

inline constexpr std::uint32_t audio_rate = 48'000;
// The most transmit audio one 10 ms tick produces: the real-time rate.
inline constexpr std::size_t tx_samples_per_tick = 480;

// The receive side of one tick.
class RxAudio {
 public:
  // `clock` times the summary of repeated flushes (the process's clock when none is given).
  explicit RxAudio(const base::Clock* clock = nullptr) : clock_(clock ? clock : &base::default_clock()) {}

  // More than this (250 ms) in one tick is a backlog: played late it would only grow.
  static constexpr std::size_t backlog_limit = 12'000;
  // What is kept of a backlog (50 ms).
  static constexpr std::size_t backlog_kept = 2'400;

  // Takes every whole frame the ring holds and returns it as mono (the mean of each frame's
  // channels) with the receive gain, cut to the newest 50 ms when it is a backlog, and the
  // volume. When the audio is not wanted (the session hears something else) it is drained and
  // nothing is returned. The span stays valid until the next call.
  std::span<const float> take(audio::SampleConsumer& ring, std::uint16_t channels, bool wanted, float rx_gain,
                              float volume);
  // All of the last tick's mono audio, a cut backlog included (its dropped part with the
  // gain only): the panadapter draws what arrived, the session hears what was kept.
  std::span<const float> whole_tick() const noexcept { return {mono_.data(), tick_frames_}; }

 private:
  std::vector<float> frames_ = std::vector<float>(1920);
  std::vector<float> mono_ = std::vector<float>(1920);
  std::size_t tick_frames_ = 0;
  // A capture device running faster than real time flushes on every tick: the first flush
  // is logged, then at most one line a second with the count.
  const base::Clock* clock_;
  base::log::Repeats flushes_;
};

// Writes each sample twice (left, right) into a block for the session and sends it without
// waiting; a full or closed queue drops it. The block is one the session gave back to
// `pool` when there is one, so a steady stream allocates nothing.
void send_stereo(base::Sender<std::vector<float>>& out, std::span<const float> mono, FramePool* pool = nullptr);

// A spectrum drawn from the receive audio: 2048-point Hann-windowed FFTs of the mono stream,
// laid around the dial frequency on the side the mode listens to.
class AudioPanadapter {
 public:
  static constexpr std::size_t fft_size = 2048;
  static constexpr float floor_db = -180.0f;

  AudioPanadapter();
  ~AudioPanadapter();
  AudioPanadapter(const AudioPanadapter&) = delete;
  AudioPanadapter& operator=(const AudioPanadapter&) = delete;

  // Adds a tick's mono audio; each time 2048 samples are gathered, a frame centred on
  // `center_hz` goes to `frames` without waiting (a full queue drops it). Its row is a
  // buffer taken from `pool` when there is one.
  void push(std::span<const float> mono, Mode mode, std::uint64_t center_hz,
            base::Sender<spectrum::SpectrumFrame>& frames, FramePool* pool = nullptr);

 private:
  spectrum::SpectrumFrame frame(Mode mode, std::uint64_t center_hz, FramePool* pool);

  std::unique_ptr<dsp::RealFft<float>> fft_;
  std::vector<float> window_;
  float scale_ = 0;
  std::vector<float> accumulated_;
  std::vector<float> db_;
};

// The radio's own scope sweep as a frame: receiver 0 only, each point p at -120 + 120 * p / s dB
// for a full scale s.
std::optional<spectrum::SpectrumFrame> scope_frame(const cat::ScopeSweep& sweep);

// Throws away what the microphone holds: while the radio sends a tone or a recording, the
// operator's live audio must not pile up and go out late afterwards.
void drain_mic(audio::MicSource& mic);

// The TUNE carrier: a 1000 Hz tone at tune_power percent of full scale.
class TuneTone {
 public:
  // Drains the microphone (when there is one) and appends one tick of tone to `out`.
  void produce(std::uint8_t tune_power, audio::MicSource* mic, std::vector<float>& out);

 private:
  float phase_ = 0;
};

// Writes processed transmit samples to the sound card: each scaled by the transmit gain and
// clipped to ±1 (the card's full scale), once per output channel. `tx_peak` tracks the
// largest magnitude before clipping, so the meter shows how far the level overshoots.
void write_tx_block(std::span<const float> samples, float tx_gain, std::uint16_t channels,
                    audio::SampleProducer& ring, float& tx_peak);

// While receiving the radio's audio input is fed silence, so its sound card never runs dry:
// min(one tick of frames, the scratch size, the ring's room) zero samples.
void write_rx_silence(audio::SampleProducer& ring, std::uint16_t channels, std::size_t scratch_size);

}  // namespace corvat::radio::traditional
