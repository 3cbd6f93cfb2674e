/*
 * Sends 48000 Hz audio as 16-bit samples at a lower rate and brings such samples back to 48000 Hz.
 * Encoding picks a rate code from the passband, runs the block through a Decimator and writes the
 * outputs behind a seven-byte header; decoding checks the body length, then feeds the samples to
 * an Interpolator. Both filters take their taps from design_lowpass_fir and keep a ring of recent
 * input, so blocks must arrive in stream order. After the first block, only a changed rate code
 * replaces a filter, which clears its history.
 */
#include "corvat/adaptive-pcm/adaptive_pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>

namespace corvat::adaptive_pcm {
namespace {

[[noreturn]] void stop(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void require_factor(std::uint32_t factor) {
  if (factor == 0) stop("factor must be ≥ 1");
}

constexpr std::size_t header_size = 7;
// The header carries the count in two bytes, so a 65536th sample would make it wrap to 0.
constexpr std::size_t max_samples = 65535;

}  // namespace

// Each rate divides 48000 exactly, giving factors 32, 24, 16, 12, 8, 6 and 4 for codes 0 to 6;
// code 9 is clamped to index 6 and gives 4.
std::uint32_t factor_for_code(std::uint8_t code) noexcept {
  return audio_rate / rates[std::min<std::size_t>(code, rates.size() - 1)];
}

std::vector<float> design_lowpass_fir(std::size_t ntaps, double cutoff) {
  std::vector<float> taps(ntaps);
  const double centre = (static_cast<double>(ntaps) - 1.0) / 2.0;
  const double span = ntaps > 1 ? static_cast<double>(ntaps - 1) : 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < ntaps; ++i) {
    const double c = static_cast<double>(i) - centre;
    // At the centre the quotient would be 0/0, so its limit is used; this happens only for an odd
    // ntaps, as an even count puts the centre between two taps.
    const double sinc = std::abs(c) < 1e-12 ? 2.0 * cutoff
                                            : std::sin(2.0 * std::numbers::pi * cutoff * c) / (std::numbers::pi * c);
    const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span);
    const double tap = window * sinc;
    taps[i] = static_cast<float>(tap);
    sum += tap;
  }
  if (std::abs(sum) > 1e-12) {
    const float gain = static_cast<float>(1.0 / sum);
    for (float& t : taps) t *= gain;
  }
  return taps;
}

Interpolator::Interpolator(std::uint32_t factor) : factor_(factor) {
  require_factor(factor);
  if (factor == 1) return;
  const std::size_t l = factor;
  const std::size_t n = l < 3 ? 32 : 16 * l;
  // The cutoff is 95 % of half the low rate: for a factor of 6 it is 0.95 / 12 of 48000 Hz, or
  // 3800 Hz against a limit of 4000.
  std::vector<float> h = design_lowpass_fir(n, 0.95 / (2.0 * static_cast<double>(l)));
  phase_length_ = (n + l - 1) / l;
  h.resize(l * phase_length_, 0.0f);
  phases_.resize(l * phase_length_);
  // Each phase reversed (oldest sample first) and scaled by L for unit gain.
  for (std::size_t k = 0; k < l; ++k) {
    for (std::size_t j = 0; j < phase_length_; ++j) {
      phases_[k * phase_length_ + j] = h[k + l * (phase_length_ - 1 - j)] * static_cast<float>(l);
    }
  }
  history_.assign(phase_length_, 0.0f);
}

void Interpolator::push(float x, std::vector<float>& out) {
  if (factor_ == 1) {
    out.push_back(x);
    return;
  }
  const std::size_t p = phase_length_;
  history_[write_] = x;
  // Once advanced, write_ marks the oldest sample, which is where the sums below start.
  write_ = write_ + 1 == p ? 0 : write_ + 1;
  for (std::size_t k = 0; k < factor_; ++k) {
    const float* taps = &phases_[k * p];
    float acc = 0.0f;
    for (std::size_t j = 0; j < p; ++j) {
      std::size_t idx = write_ + j;
      if (idx >= p) idx -= p;
      acc += taps[j] * history_[idx];
    }
    out.push_back(acc);
  }
}

Decimator::Decimator(std::uint32_t factor) : factor_(factor) {
  require_factor(factor);
  if (factor == 1) return;
  const std::size_t n = std::max<std::size_t>(16 * static_cast<std::size_t>(factor), 32);
  taps_ = design_lowpass_fir(n, 0.95 / (2.0 * static_cast<double>(factor)));
  history_.assign(n, 0.0f);
}

void Decimator::push(float x, std::vector<float>& out) {
  if (factor_ == 1) {
    out.push_back(x);
    return;
  }
  const std::size_t n = taps_.size();
  history_[write_] = x;
  write_ = write_ + 1 == n ? 0 : write_ + 1;
  if (++phase_ < factor_) return;
  phase_ = 0;
  // Two contiguous runs instead of a modulo per tap: oldest sample first.
  const std::size_t first = n - write_;
  float acc = 0.0f;
  // With 96 taps and write_ at 10, taps 0 to 85 meet slots 10 to 95 and taps 86 to 95 meet slots 0
  // to 9.
  for (std::size_t g = 0; g < first; ++g) acc += taps_[g] * history_[write_ + g];
  for (std::size_t g = first; g < n; ++g) acc += taps_[g] * history_[g - first];
  out.push_back(acc);
}

std::uint8_t choose_rate_code(const SessionPassband& passband) noexcept {
  // In 64 bits: the edges come from the client and their difference may not fit 32.
  const double low = passband.filter_low_hz;
  const double high = passband.filter_high_hz;
  // The default edges give 2850 Hz, so 6270 is required and 8000 chosen; CW edges of -250 and 250
  // with pitch 600 give 850 Hz, so 1870 is required and 2000 chosen.
  const double bandwidth = passband.is_cw ? std::abs(high - low) / 2.0 + passband.cw_pitch_hz
                                          : std::max(std::abs(low), std::abs(high));
  const double required = std::max(2.0 * bandwidth * 1.1, 1.0);
  for (std::size_t code = 0; code < rates.size(); ++code) {
    if (static_cast<double>(rates[code]) >= required) return static_cast<std::uint8_t>(code);
  }
  return static_cast<std::uint8_t>(rates.size() - 1);
}

std::string DecodeError::text() const {
  return "codec3 body too short: need " + std::to_string(need) + ", got " + std::to_string(got);
}

// The factor must match code_'s initial 4, because decode builds a new interpolator only when the
// code byte differs from code_.
AdaptivePcmDecoder::AdaptivePcmDecoder() : interpolator_(factor_for_code(4)) {
  input_.reserve(512);
  output_.reserve(4096);
}

std::expected<std::span<const float>, DecodeError> AdaptivePcm::decode(
    AdaptivePcmDecoder& decoder, std::size_t n, std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(DecodeError{1, 0});
  // Compared without forming 2n + 1 first, which a wild n could overflow.
  if ((body.size() - 1) / 2 < n) {
    const std::size_t need = n > (std::numeric_limits<std::size_t>::max() - 1) / 2
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 2 * n + 1;
    return std::unexpected(DecodeError{need, body.size()});
  }
  // The raw byte is compared, so going from 6 to 9 restarts the filter although both mean factor
  // 4.
  if (body[0] != decoder.code_) {
    decoder.code_ = body[0];
    decoder.interpolator_ = Interpolator(factor_for_code(body[0]));
  }
  decoder.input_.clear();
  decoder.output_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes 0x00 0x40 give 16384, which becomes 0.5; the cast to 16 bits restores the sign, so
    // 0xFF 0xFF is -1.
    const auto v = static_cast<std::int16_t>(body[1 + 2 * i] | body[2 + 2 * i] << 8);
    decoder.input_.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
  for (float x : decoder.input_) decoder.interpolator_.push(x, decoder.output_);
  return std::span<const float>(decoder.output_);
}

AdaptivePcmEncoder::AdaptivePcmEncoder(std::uint8_t frame_type)
    : frame_type_(frame_type), decimator_(1) {
  output_.reserve(2048);
  frame_.reserve(header_size + 2 * 2048);
}

std::span<const std::uint8_t> AdaptivePcmEncoder::encode(std::span<const float> block,
                                                         const SessionPassband& passband) {
  if (block.empty()) return {};
  const std::uint8_t code = choose_rate_code(passband);
  passband_ = passband;
  // A new rate restarts the filter; a passband change within one rate keeps its history.
  if (!started_ || code != code_) {
    code_ = code;
    decimator_ = Decimator(factor_for_code(code));
    started_ = true;
  }

  output_.clear();
  for (float x : block) decimator_.push(x, output_);
  // No frame means no sequence number used, but the samples stay in the filter and count towards
  // the next output.
  if (output_.empty()) return {};

  const std::size_t n = std::min(output_.size(), max_samples);
  frame_.clear();
  frame_.push_back(frame_type_);
  frame_.push_back(codec_byte);
  frame_.push_back(static_cast<std::uint8_t>(sequence_ & 0xFF));
  frame_.push_back(static_cast<std::uint8_t>(sequence_ >> 8));
  frame_.push_back(static_cast<std::uint8_t>(n & 0xFF));
  frame_.push_back(static_cast<std::uint8_t>(n >> 8));
  frame_.push_back(code_);
  for (std::size_t i = 0; i < n; ++i) {
    const double scaled = static_cast<double>(output_[i]) * 32768.0;
    // NaN is caught first because clamp would let it through and converting it to an integer is
    // undefined. A sample of 1.0 scales to 32768 and is clamped to 32767.
    const auto v = std::isnan(scaled) ? std::int16_t{0}
                                      : static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    const auto u = static_cast<std::uint16_t>(v);
    frame_.push_back(static_cast<std::uint8_t>(u & 0xFF));
    frame_.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  ++sequence_;
  return frame_;
}

}  // namespace corvat::adaptive_pcm
