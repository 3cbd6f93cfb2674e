// Microphone frames from the client (0xB0 on the media channel) into the DSP session's
// microphone buffer, decoded to 48 kHz mono.
//
//   dsp::MicFrameDecoder mic;                        // one per DSP session
//   dsp::handle_mic_frame(mic, writer, frame_bytes); // decode, push, count
//
// Frame: 0xB0, codec byte (0 PCM, 1 u-law, 2 Opus, 3 adaptive PCM), two bytes not read, the
// sample count (u16 LE), then the payload. A bad frame is dropped and logged; it never ends
// the session. The Opus and adaptive decoders are made on their codec's first frame and
// keep their state for the session's lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"
#include "corvat/audio/mic_buffer.hpp"

namespace corvat::proxy::dsp {

inline constexpr std::uint8_t frame_mic = 0xB0;
// The largest Opus frame: 120 ms at 48 kHz.
inline constexpr std::size_t max_opus_mic_samples = 5760;

// ITU-T G.711 u-law expansion to a 16-bit value.
std::int16_t ulaw_expand(std::uint8_t code) noexcept;

class MicFrameDecoder {
 public:
  MicFrameDecoder();
  ~MicFrameDecoder();
  MicFrameDecoder(const MicFrameDecoder&) = delete;
  MicFrameDecoder& operator=(const MicFrameDecoder&) = delete;

  // The frame's samples at 48 kHz (valid until the next call), or none when it is dropped.
  std::optional<std::span<const float>> decode(std::span<const std::uint8_t> frame);

  bool has_opus() const noexcept { return opus_ != nullptr; }
  bool has_adaptive() const noexcept { return adaptive_.has_value(); }

 private:
  std::optional<std::span<const float>> decode_opus(std::size_t n, std::span<const std::uint8_t> payload);

  struct OpusDeleter {
    void operator()(void* decoder) const noexcept;
  };
  std::unique_ptr<void, OpusDeleter> opus_;
  std::optional<adaptive_pcm::AdaptivePcmDecoder> adaptive_;
  std::vector<float> samples_;
};

// Decodes one binary media message of a DSP session and pushes its samples into the
// microphone buffer; counts frames and overflows process-wide.
void handle_mic_frame(MicFrameDecoder& decoder, audio::MicBuffer& writer, std::span<const std::uint8_t> frame);

}  // namespace corvat::proxy::dsp
