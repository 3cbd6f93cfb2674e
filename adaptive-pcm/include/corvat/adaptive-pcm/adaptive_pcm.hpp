// The adaptive PCM audio codec (codec byte 3 of the media channel's audio frames):
// plain 16-bit PCM at the lowest of seven rates that still carries the receive
// passband, brought back to 48000 Hz on the far side.
//
//   AdaptivePcmEncoder encoder(frame_type);
//   auto frame = encoder.encode(block_48k, passband);  // empty: nothing to send yet
//
//   AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
//   auto audio = AdaptivePcm::decode(decoder, n, body);  // 48000 Hz, or DecodeError
//
// Body: byte 0 the rate code, then n signed 16-bit little-endian samples (n travels in
// the enclosing frame). Both directions keep their filter history between calls, so
// blocks need not be multiples of the rate factor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvat::adaptive_pcm {

inline constexpr std::uint8_t codec_byte = 3;
inline constexpr std::uint32_t audio_rate = 48000;
// The low rates by rate code; a code above 6 is read as 6.
inline constexpr std::array<std::uint32_t, 7> rates{1500, 2000, 3000, 4000, 6000, 8000, 12000};

// 48000 / rate for a rate code.
std::uint32_t factor_for_code(std::uint8_t code) noexcept;

// Taps of a Hamming-windowed sinc low-pass with unit gain at 0 Hz; cutoff as a
// fraction of the sample rate.
std::vector<float> design_lowpass_fir(std::size_t ntaps, double cutoff);

// Polyphase interpolator by L: every input sample yields exactly L outputs.
class Interpolator {
 public:
  // A factor of 0 stops the process; 1 passes samples through.
  explicit Interpolator(std::uint32_t factor);
  // Appends `factor()` samples to `out`.
  void push(float x, std::vector<float>& out);
  std::uint32_t factor() const noexcept { return factor_; }
  // Phase k, tap j at [k * phase_length() + j].
  std::span<const float> phases() const noexcept { return phases_; }
  std::size_t phase_length() const noexcept { return phase_length_; }

 private:
  std::uint32_t factor_;
  std::size_t phase_length_ = 0;
  std::vector<float> phases_;
  std::vector<float> history_;
  std::size_t write_ = 0;
};

// Low-pass decimator by M: one output after every M-th input.
class Decimator {
 public:
  // A factor of 0 stops the process; 1 copies samples.
  explicit Decimator(std::uint32_t factor);
  // Appends an output sample to `out` when one is due.
  void push(float x, std::vector<float>& out);
  std::uint32_t factor() const noexcept { return factor_; }
  std::uint32_t phase() const noexcept { return phase_; }
  std::span<const float> taps() const noexcept { return taps_; }

 private:
  std::uint32_t factor_;
  std::vector<float> taps_;
  std::vector<float> history_;
  std::size_t write_ = 0;
  std::uint32_t phase_ = 0;
};

// What the client session keeps of its receive passband (it hands the encoder the values of
// one change before every block).
struct SessionPassband {
  bool is_cw = false;
  std::int32_t filter_low_hz = -2850;
  std::int32_t filter_high_hz = 2850;
  std::uint32_t cw_pitch_hz = 600;

  bool operator==(const SessionPassband&) const = default;
};

// The lowest rate code that carries the passband.
std::uint8_t choose_rate_code(const SessionPassband& passband) noexcept;

struct DecodeError {
  std::size_t need = 0;
  std::size_t got = 0;
  // "codec3 body too short: need 7, got 6"
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

class AdaptivePcmDecoder {
 public:
  AdaptivePcmDecoder();
  std::uint8_t rate_code() const noexcept { return code_; }
  std::uint32_t factor() const noexcept { return interpolator_.factor(); }

 private:
  friend struct AdaptivePcm;
  std::uint8_t code_ = 4;
  Interpolator interpolator_;
  std::vector<float> input_;
  std::vector<float> output_;
};

struct AdaptivePcm {
  // A decoder at rate code 4 (6000 Hz).
  static AdaptivePcmDecoder new_decoder() { return {}; }
  // `n` from the frame header, `body` the bytes after it. The samples at 48000 Hz stay
  // valid until the next call on this decoder. A short body leaves the decoder as it was.
  static std::expected<std::span<const float>, DecodeError> decode(
      AdaptivePcmDecoder& decoder, std::size_t n, std::span<const std::uint8_t> body);
};

class AdaptivePcmEncoder {
 public:
  // `frame_type` is the session's frame type byte, written first in every frame.
  explicit AdaptivePcmEncoder(std::uint8_t frame_type);

  // Takes one block of 48000 Hz samples; returns the finished receive-audio frame
  // (valid until the next call), or an empty span when the block gave no sample at
  // the low rate. The rate is chosen anew from `passband` for every block.
  std::span<const std::uint8_t> encode(std::span<const float> block, const SessionPassband& passband);

  // The current rate code; meaningless before the first non-empty block.
  std::uint8_t rate_code() const noexcept { return code_; }
  std::uint16_t sequence() const noexcept { return sequence_; }
  // The passband values of the last block.
  const SessionPassband& passband() const noexcept { return passband_; }
  const Decimator* decimator() const noexcept { return started_ ? &decimator_ : nullptr; }

 private:
  bool started_ = false;
  std::uint8_t frame_type_;
  std::uint8_t code_ = 0;
  std::uint16_t sequence_ = 0;
  SessionPassband passband_{};
  Decimator decimator_;
  std::vector<float> output_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace corvat::adaptive_pcm
