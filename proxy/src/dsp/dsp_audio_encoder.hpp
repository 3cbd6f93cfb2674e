// Receive audio of a DSP session as media-channel messages: 16-bit PCM, G.711 u-law, Opus
// (48 kHz mono, 960-sample frames) or adaptive PCM, one encoder state per stream.
//
//   dsp::AudioEncoderState main(0xA0);
//   bool failed = co_await dsp::encode_audio_frame(block, main, codec, sink, *opus_bitrate, mode);
//
// Every buffer is allocated when the state is built; a block costs no allocation of its own
// (the sink copies each message once). The Opus encoder is rebuilt only when the bit rate
// changes; the adaptive encoder keeps its filter while its rate code stays.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {

inline constexpr std::uint8_t frame_main_audio = 0xA0;
inline constexpr std::uint8_t frame_second_audio = 0xA6;
inline constexpr std::size_t opus_frame_samples = 960;
inline constexpr std::size_t opus_max_packet = 4000;

// The 16-bit value of one sample: clamped to -1..1, times 32767, truncated; NaN gives 0.
std::int16_t pcm_value(float sample) noexcept;
// The G.711 u-law code of a 16-bit value (0 gives 0xFF).
std::uint8_t ulaw_code(std::int16_t value) noexcept;

class AudioEncoderState {
 public:
  explicit AudioEncoderState(std::uint8_t frame_type);
  ~AudioEncoderState();
  AudioEncoderState(AudioEncoderState&&) noexcept;
  AudioEncoderState& operator=(AudioEncoderState&&) noexcept;

  std::uint8_t frame_type() const noexcept { return frame_type_; }
  // The sequence number of the next PCM, u-law or Opus message.
  std::uint16_t seq() const noexcept { return seq_; }
  std::size_t opus_pending() const noexcept { return opus_pending_.size(); }
  bool has_opus() const noexcept { return opus_ != nullptr; }
  std::uint32_t opus_built_for() const noexcept { return opus_built_for_; }
  const adaptive_pcm::AdaptivePcmEncoder* adaptive() const noexcept { return adaptive_ ? &*adaptive_ : nullptr; }

 private:
  struct OpusDeleter {
    void operator()(void* encoder) const noexcept;
  };
  friend struct AudioEncoderPaths;

  std::vector<std::uint8_t> message_;
  std::vector<float> opus_pending_;
  std::vector<float> opus_frame_;
  std::vector<std::uint8_t> opus_packet_;
  std::unique_ptr<void, OpusDeleter> opus_;
  std::uint32_t opus_built_for_ = 0;
  std::optional<adaptive_pcm::AdaptivePcmEncoder> adaptive_;
  std::uint16_t seq_ = 0;
  std::uint8_t frame_type_;
};

// Encodes one block of 48 kHz mono samples in `codec` and sends what it produced, each send
// waited for. True when a send failed (the stream ends); false otherwise, also when nothing
// was sent. Codec 2 is Opus, 3 adaptive PCM, 1 u-law; any other byte is PCM under that byte.
boost::asio::awaitable<bool> encode_audio_frame(std::span<const float> block, AudioEncoderState& state,
                                                std::uint8_t codec, MediaSink& sink,
                                                const std::atomic<std::uint32_t>& opus_bitrate,
                                                const ReceiveModeCells& mode);

}  // namespace corvat::proxy::dsp
