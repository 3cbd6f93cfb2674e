/*
 * Turns one binary microphone message into float samples and pushes them into the session's
 * microphone buffer. `handle_mic_frame` calls `decode`, which checks the header and picks the
 * codec branch; an empty result ends the handling before the push or the counters. PCM, u-law and
 * Opus all write into the one `samples_` vector, so the samples must be pushed before the next
 * frame is decoded. Decoder state belongs to the `MicFrameDecoder`, while the two atomic counters
 * are shared by every session.
 */
#include "dsp_mic.hpp"

#include <algorithm>
#include <atomic>

#include <opus/opus.h>

#include "corvat/base/log.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {
namespace {

constexpr std::size_t header_size = 6;

OpusDecoder* as_opus_decoder(void* p) { return static_cast<OpusDecoder*>(p); }

// Shared by every session: frames pushed, and pushes that dropped old samples.
std::atomic<std::uint64_t> frames_pushed{0};
std::atomic<std::uint64_t> overflow_events{0};

}  // namespace

std::int16_t ulaw_expand(std::uint8_t code) noexcept {
  // The cast back to eight bits drops the high bits that `~` sets after promotion to int. Code
  // 0x00 gives u = 0xFF, exponent 7, magnitude (120 + 132) << 7 = 32256 and so -32124; code 0xFF
  // gives u = 0 and so 0.
  const int u = static_cast<std::uint8_t>(~code);
  const int exponent = (u >> 4) & 0x07;
  const int magnitude = (((u & 0x0F) << 3) + 132) << exponent;
  return static_cast<std::int16_t>((u & 0x80) ? 132 - magnitude : magnitude - 132);
}

void MicFrameDecoder::OpusDeleter::operator()(void* decoder) const noexcept { opus_decoder_destroy(as_opus_decoder(decoder)); }

MicFrameDecoder::MicFrameDecoder() { samples_.reserve(max_opus_mic_samples); }
MicFrameDecoder::~MicFrameDecoder() = default;

std::optional<std::span<const float>> MicFrameDecoder::decode_opus(std::size_t n,
                                                                   std::span<const std::uint8_t> payload) {
  if (n == 0) return std::nullopt;
  if (!opus_) {
    int error = OPUS_OK;
    // On failure `opus_` stays null, so the next Opus frame tries the creation again.
    std::unique_ptr<void, OpusDeleter> made(opus_decoder_create(48000, 1, &error));
    if (error != OPUS_OK) {
      CORVAT_ERROR(log_target, "opus decoder init failed: {}", opus_strerror(error));
      return std::nullopt;
    }
    opus_ = std::move(made);
    CORVAT_INFO(log_target, "[DSP mic] Opus decoder initialised");
  }
  // The count in the frame only bounds the output: a packet that decodes to more than `room`
  // samples is an error, and one that decodes to fewer is cut to `got` below.
  const std::size_t room = std::min(n, max_opus_mic_samples);
  samples_.resize(room);
  const int got = opus_decode_float(as_opus_decoder(opus_.get()), payload.data(), static_cast<opus_int32>(payload.size()),
                                    samples_.data(), static_cast<int>(room), 0);
  if (got < 0) {
    CORVAT_WARN(log_target, "opus decode error: {}", opus_strerror(got));
    return std::nullopt;
  }
  samples_.resize(static_cast<std::size_t>(got));
  return std::span<const float>(samples_);
}

std::optional<std::span<const float>> MicFrameDecoder::decode(std::span<const std::uint8_t> frame) {
  if (frame.size() < header_size || frame[0] != frame_mic) return std::nullopt;
  const std::uint8_t codec = frame[1];
  // Low byte first: 0xC0 0x03 gives 0xC0 | 0x300 = 960 samples, 20 ms at 48 kHz.
  const std::size_t n = static_cast<std::size_t>(frame[4] | frame[5] << 8);
  const auto payload = frame.subspan(header_size);
  switch (codec) {
    case 0:
      // Only a short payload is refused; bytes beyond 2 * n are ignored.
      if (payload.size() < 2 * n) {
        CORVAT_WARN(log_target, "0xB0 PCM: short payload ({} < {})", payload.size(), 2 * n);
        return std::nullopt;
      }
      samples_.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        samples_[i] =
            static_cast<float>(static_cast<std::int16_t>(payload[2 * i] | payload[2 * i + 1] << 8)) / 32768.0f;
      return std::span<const float>(samples_);
    case 1:
      if (payload.size() < n) return std::nullopt;
      samples_.resize(n);
      for (std::size_t i = 0; i < n; ++i) samples_[i] = static_cast<float>(ulaw_expand(payload[i])) / 32768.0f;
      return std::span<const float>(samples_);
    case 2:
      return decode_opus(n, payload);
    case 3: {
      if (!adaptive_) {
        adaptive_.emplace(adaptive_pcm::AdaptivePcm::new_decoder());
        CORVAT_INFO(log_target, "[DSP mic] AdaptivePcm decoder initialised");
      }
      auto decoded = adaptive_pcm::AdaptivePcm::decode(*adaptive_, n, payload);
      if (!decoded) {
        CORVAT_WARN(log_target, "adaptive mic decode error: {}", decoded.error().text());
        return std::nullopt;
      }
      return *decoded;
    }
    default:
      CORVAT_WARN(log_target, "unknown 0xB0 codec: {}", codec);
      return std::nullopt;
  }
}

void handle_mic_frame(MicFrameDecoder& decoder, audio::MicBuffer& writer, std::span<const std::uint8_t> frame) {
  const auto samples = decoder.decode(frame);
  if (!samples) return;
  const auto result = writer.push(*samples);
  if (result.dropped > 0) {
    // `fetch_add` returns the old value, hence the + 1. A push counts once however many samples it
    // dropped, and events 1, 50, 100 and so on are logged.
    const auto event = overflow_events.fetch_add(1, std::memory_order_relaxed) + 1;
    if (event == 1 || event % 50 == 0)
      CORVAT_WARN(log_target,
                  "mic buffer overflow: dropped {} oldest samples (pushed {}/{}); {} overflow events so far",
                  result.dropped, result.pushed, samples->size(), event);
  }
  // Reading `frame[1]` below is within bounds because `decode` returns samples only for frames
  // that hold a whole header.
  const auto count = frames_pushed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % 60 == 0)
    CORVAT_DEBUG(log_target, "[DSP] mic frames received={} codec={} last_push={}/{}", count, frame[1], result.pushed,
                 samples->size());
}

}  // namespace corvat::proxy::dsp
