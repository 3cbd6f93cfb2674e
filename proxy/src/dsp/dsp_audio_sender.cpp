#include "dsp_audio_sender.hpp"

#include <optional>
#include <variant>

#include "corvat/base/select.hpp"
#include "corvat/radio/radio.hpp"
#include "dsp_audio_encoder.hpp"

namespace corvat::proxy::dsp {

boost::asio::awaitable<void> audio_sender(base::Receiver<std::vector<float>> audio, std::shared_ptr<MediaSink> sink,
                                          base::Notify stop, StreamSettingCells settings, ReceiveModeCells mode,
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
    const std::uint8_t codec = settings.audio_codec->load(std::memory_order_relaxed);
    const bool dual = n > 0 && second_channel->load(std::memory_order_relaxed);
    left.clear();
    right.clear();
    for (std::size_t i = 0; i < n; ++i) left.push_back((*frame)[2 * i]);
    if (dual)
      for (std::size_t i = 0; i < n; ++i) right.push_back((*frame)[2 * i + 1]);
    if (pool) pool->put(std::move(*frame));
    if (n == 0) continue;

    if (co_await encode_audio_frame(left, main, codec, *sink, *settings.opus_bitrate, mode)) co_return;
    if (dual) {
      if (!second) second.emplace(frame_second_audio);
      if (co_await encode_audio_frame(right, *second, codec, *sink, *settings.opus_bitrate, mode)) co_return;
    } else {
      second.reset();
    }
  }
}

}  // namespace corvat::proxy::dsp
