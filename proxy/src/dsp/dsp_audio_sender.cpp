/*
 * Runs one loop per session that splits each interleaved stereo frame into left and right, gives
 * the frame back to the pool, then encodes and sends the left before the right. Encoder states
 * live as long as the coroutine, the second only while dual watch is on. A failed send on either
 * stream ends both.
 */
#include "dsp_audio_sender.hpp"

#include <optional>
#include <variant>

#include "corvat/base/select.hpp"
#include "corvat/radio/radio.hpp"
#include "dsp_audio_encoder.hpp"

namespace corvat::proxy::dsp {

boost::asio::awaitable<void> audio_sender(base::Receiver<std::vector<float>> audio, std::shared_ptr<MediaSink> sink,
                                          base::Notify stop, std::shared_ptr<const MediaStateCell> media,
                                          std::shared_ptr<radio::FramePool> pool, Cell<bool> second_channel) {
  AudioEncoderState main(frame_main_audio);
  std::optional<AudioEncoderState> second;
  std::vector<float> left;
  std::vector<float> right;
  left.reserve(2048);
  right.reserve(2048);

  for (;;) {
    auto frame = co_await next_unless_stopped(audio, stop);
    if (!frame) co_return;

    const std::size_t n = frame->size() / 2;
    // Read once per frame, so filling the right channel and encoding it can't disagree.
    const bool dual = n > 0 && second_channel->load(std::memory_order_relaxed);
    left.clear();
    right.clear();
    for (std::size_t i = 0; i < n; ++i) left.push_back((*frame)[2 * i]);
    if (dual)
      for (std::size_t i = 0; i < n; ++i) right.push_back((*frame)[2 * i + 1]);
    if (pool) pool->put(std::move(*frame));
    if (n == 0) continue;

    // One snapshot serves both streams, so a settings change never falls between them.
    const std::shared_ptr<const MediaState> now = media->load();
    const auto main_ended = co_await encode_audio_frame(left, main, *now, *sink);
    if (main_ended) co_return;
    if (dual) {
      if (!second) second.emplace(frame_second_audio);
      const auto second_ended = co_await encode_audio_frame(right, *second, *now, *sink);
      if (second_ended) co_return;
    } else {
      second.reset();
    }
  }
}

}  // namespace corvat::proxy::dsp
