/*
 * Turns blocks of float samples into framed messages in one of four codecs and sends each through
 * the sink before going on. The entry point at the bottom picks a path by the codec in the media
 * snapshot and drops the encoders the other paths had built, so a codec switch starts clean. The
 * paths share the state's buffers and, except for adaptive PCM, one sequence number that moves
 * only after a successful send. In the coroutines a result of true means that a send failed and
 * the stream is over.
 */
#include "dsp_audio_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opus/opus.h>

#include "corvat/base/log.hpp"

namespace corvat::proxy::dsp {
namespace {

// A 1024-sample PCM message.
constexpr std::size_t message_capacity = 6 + 2 * 1024;

// The state holds the encoder as a plain void pointer, so its header needs no Opus include; this
// is the one place that casts it back.
OpusEncoder* as_opus_encoder(void* p) { return static_cast<OpusEncoder*>(p); }

// Six bytes: type, codec, then two 16-bit values. The count is in samples, not bytes. Clearing
// keeps the capacity, so the buffer is reused from message to message.
void put_header(std::vector<std::uint8_t>& out, std::uint8_t frame_type, std::uint8_t codec, std::uint16_t seq,
                std::uint16_t count) {
  out.clear();
  out.push_back(frame_type);
  out.push_back(codec);
  append_le<std::uint16_t>(out, seq);
  append_le<std::uint16_t>(out, count);
}

}  // namespace

std::int16_t pcm_value(float sample) noexcept {
  // Tested first because a NaN passes through clamp unchanged, and converting it to an integer is
  // undefined.
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

// The bias makes bit 7 or a higher one always set, and the clip keeps the sum within 32767, so the
// exponent fits 0 to 7. For 1000 the magnitude is 1132; shifted by 7 that is 8, so the exponent is
// 3, the mantissa is (1132 >> 6) & 15 = 1, and the inverted 0x31 gives 0xCE.
std::uint8_t ulaw_code(std::int16_t value) noexcept {
  constexpr int clip = 32635;
  constexpr int bias = 132;
  const int sign = value < 0 ? 1 : 0;
  const int magnitude = std::min(std::abs(static_cast<int>(value)), clip) + bias;
  int exponent = 7;
  for (int shifted = magnitude >> 7; exponent > 0 && (shifted & (1 << exponent)) == 0;) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~(sign << 7 | exponent << 4 | mantissa));
}

void AudioEncoderState::OpusDeleter::operator()(void* encoder) const noexcept {
  opus_encoder_destroy(as_opus_encoder(encoder));
}

AudioEncoderState::AudioEncoderState(std::uint8_t frame_type) : frame_type_(frame_type) {
  message_.reserve(message_capacity);
  opus_pending_.reserve(2 * opus_frame_samples);
  // Resized, not just reserved: both buffers are written through iterators or raw pointers, so
  // their elements must exist.
  opus_frame_.resize(opus_frame_samples);
  opus_packet_.resize(opus_max_packet);
}

AudioEncoderState::~AudioEncoderState() = default;
AudioEncoderState::AudioEncoderState(AudioEncoderState&&) noexcept = default;
AudioEncoderState& AudioEncoderState::operator=(AudioEncoderState&&) noexcept = default;

// The three paths, with access to the state's buffers.
struct AudioEncoderPaths {
  // Samples still waiting for a full frame are thrown away, so old audio can't surface if Opus is
  // chosen again. The sequence number stays and runs on across the switch.
  static void drop_opus(AudioEncoderState& s) {
    s.opus_.reset();
    s.opus_built_for_ = 0;
    s.opus_pending_.clear();
  }

  static void drop_adaptive(AudioEncoderState& s) { s.adaptive_.reset(); }

  // Waits for the sink to finish, since the span usually points into the state's message buffer,
  // which the next message overwrites.
  static boost::asio::awaitable<bool> send(MediaSink& sink, std::span<const std::uint8_t> bytes, const char* what) {
    auto sent = co_await sink.send(bytes);
    if (!sent) {
      log_send_error(sink, what, sent.error());
      co_return true;
    }
    co_return false;
  }

  static boost::asio::awaitable<bool> pcm(std::span<const float> block, AudioEncoderState& s, std::uint8_t codec,
                                          MediaSink& sink) {
    // The header's count is 16 bits wide. A longer block is skipped without using a sequence
    // number, and the stream goes on.
    if (block.size() > std::numeric_limits<std::uint16_t>::max()) co_return false;
    auto& m = s.message_;
    put_header(m, s.frame_type_, codec, s.seq_, static_cast<std::uint16_t>(block.size()));
    if (codec == static_cast<std::uint8_t>(AudioCodec::Ulaw)) {
      for (float x : block) m.push_back(ulaw_code(pcm_value(x)));
    } else {
      for (float x : block) append_le<std::uint16_t>(m, static_cast<std::uint16_t>(pcm_value(x)));
    }
    auto failed = co_await send(sink, m, "DSP audio DC send error");
    if (failed) co_return true;
    // Wraps from 65535 to 0.
    ++s.seq_;
    co_return false;
  }

  // Builds the encoder for `bitrate`; false (logged) when libopus refuses.
  static bool build_opus(AudioEncoderState& s, std::uint32_t bitrate) {
    int error = OPUS_OK;
    std::unique_ptr<void, AudioEncoderState::OpusDeleter> encoder(
        opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
    if (error == OPUS_OK) {
      auto* e = as_opus_encoder(encoder.get());
      // Capped before the cast, as a value above the int range could turn negative, and libopus
      // gives some negative rates a special meaning.
      const int rate = static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max()));
      error = opus_encoder_ctl(e, OPUS_SET_BITRATE(rate));
      if (error == OPUS_OK) error = opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(9));
      if (error == OPUS_OK) error = opus_encoder_ctl(e, OPUS_SET_VBR(1));
      if (error == OPUS_OK) error = opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
    }
    if (error != OPUS_OK) {
      CORVAT_ERROR(log_target, "opus encoder init failed: {} — falling back to PCM for this frame",
                   opus_strerror(error));
      // The state still holds its earlier encoder, if any, and the bit rate it was built for, so
      // the next Opus block tries again.
      return false;
    }
    // Stored only once every setting was accepted, so a half-configured encoder never replaces a
    // working one.
    s.opus_ = std::move(encoder);
    s.opus_built_for_ = bitrate;
    s.opus_pending_.clear();
    CORVAT_INFO(log_target, "[DSP audio] Opus encoder initialised @ {} bps", bitrate);
    return true;
  }

  static boost::asio::awaitable<bool> opus(std::span<const float> block, AudioEncoderState& s, MediaSink& sink,
                                           std::uint32_t bitrate) {
    if (!s.opus_ || s.opus_built_for_ != bitrate) {
      // Sent under codec byte 0, not the Opus byte, because the payload really is PCM.
      if (!build_opus(s, bitrate)) co_return co_await pcm(block, s, 0, sink);
    }
    for (float x : block) s.opus_pending_.push_back(std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f));
    std::size_t taken = 0;
    bool failed = false;
    // Blocks need not match the frame size. With 1024-sample blocks the first gives one frame and
    // leaves 64 samples, the second leaves 128, and the fifteenth finds 896 waiting and gives two
    // frames with nothing left.
    while (!failed && s.opus_pending_.size() - taken >= opus_frame_samples) {
      std::copy_n(s.opus_pending_.begin() + static_cast<std::ptrdiff_t>(taken), opus_frame_samples,
                  s.opus_frame_.begin());
      taken += opus_frame_samples;
      const opus_int32 length =
          opus_encode_float(as_opus_encoder(s.opus_.get()), s.opus_frame_.data(), static_cast<int>(opus_frame_samples),
                            s.opus_packet_.data(), static_cast<opus_int32>(s.opus_packet_.size()));
      // Only this frame is lost: it was already counted in `taken`, so the loop moves on, and no
      // sequence number is used up.
      if (length < 0) {
        CORVAT_WARN(log_target, "opus encode error: {}", opus_strerror(length));
        continue;
      }
      auto& m = s.message_;
      put_header(m, s.frame_type_, static_cast<std::uint8_t>(AudioCodec::Opus), s.seq_,
                 static_cast<std::uint16_t>(opus_frame_samples));
      m.insert(m.end(), s.opus_packet_.begin(), s.opus_packet_.begin() + length);
      failed = co_await send(sink, m, "DSP audio DC send error");
      if (!failed) ++s.seq_;
    }
    // The rest moves up to wait for the next block.
    s.opus_pending_.erase(s.opus_pending_.begin(), s.opus_pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    co_return failed;
  }

  static boost::asio::awaitable<bool> adaptive(std::span<const float> block, AudioEncoderState& s, MediaSink& sink,
                                               const adaptive_pcm::SessionPassband& receive) {
    if (!s.adaptive_) s.adaptive_.emplace(s.frame_type_);
    const auto message = s.adaptive_->encode(block, receive);
    // An empty result means there is nothing to send for this block, which is no failure.
    if (message.empty()) co_return false;
    co_return co_await send(sink, message, "DSP audio (adaptive) DC send error");
  }
};

// An empty block returns before any encoder is dropped, so it leaves the state untouched.
boost::asio::awaitable<bool> encode_audio_frame(std::span<const float> block, AudioEncoderState& state,
                                                const MediaState& media, MediaSink& sink) {
  if (block.empty()) co_return false;
  using P = AudioEncoderPaths;
  const auto codec = static_cast<std::uint8_t>(media.stream.audio_codec);
  if (media.stream.audio_codec == AudioCodec::AdaptivePcm) {
    P::drop_opus(state);
    co_return co_await P::adaptive(block, state, sink, media.receive);
  }
  P::drop_adaptive(state);
  if (media.stream.audio_codec == AudioCodec::Opus)
    co_return co_await P::opus(block, state, sink, media.stream.opus_bitrate);
  P::drop_opus(state);
  co_return co_await P::pcm(block, state, codec, sink);
}

}  // namespace corvat::proxy::dsp
