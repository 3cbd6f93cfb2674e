// The audio sender of a DSP session: stereo receive audio frames from the radio's audio
// queue out as the main stream (0xA0, left) and, while the radio's dual watch is on, the
// second stream (0xA6, right).
//
//   co_spawn(ex, dsp::audio_sender(std::move(audio_rx), sink, stop, settings, mode, pool,
//                                  second_channel), detached);
//
// Each frame buffer goes back to the radio's pool before the (possibly slow) encoding and
// sending, so the radio task can reuse it at once.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/notify.hpp"
#include "dsp_media.hpp"

namespace corvat::radio {
class FramePool;
}

namespace corvat::proxy::dsp {

// Ends when `stop` is notified, the queue closes, or the sink refuses a message.
boost::asio::awaitable<void> audio_sender(base::Receiver<std::vector<float>> audio, std::shared_ptr<MediaSink> sink,
                                          base::Notify stop, StreamSettingCells settings, ReceiveModeCells mode,
                                          std::shared_ptr<radio::FramePool> pool, Cell<bool> second_channel);

}  // namespace corvat::proxy::dsp
