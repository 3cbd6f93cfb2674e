// The run loop's sound output: the receive audio and the transmit monitor as 48 kHz stereo
// frames of one block, to the local sound card or, for a headless radio, to the session's
// sink (never both). Private to the radio library.
//
//   SoundOutput out(radio, host);
//   co_await out.start(sidetone);                    // the sink, or the sound card
//   out.set_block(block);                            // after every block-size change
//   fill(out.frame()); out.send_receive(out_of_phase);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/radio/radio.hpp"
#include "hermes/run_loop_audio.hpp"

namespace corvat::radio::detail {

class SoundOutput {
 public:
  SoundOutput(Radio& radio, std::shared_ptr<audio::StreamHost> host);

  // Takes the session's sink when the radio has one; otherwise starts the sound card.
  boost::asio::awaitable<void> start(std::shared_ptr<audio::Sidetone> sidetone);
  // Another sound card (none: the default); a headless radio has none to change.
  boost::asio::awaitable<void> set_device(std::optional<std::string> name);
  void stop();

  // The session takes the audio: the host's sound cards stay closed.
  bool headless() const { return sink_.has_value(); }
  bool active() const { return playback_.has_value() || sink_.has_value(); }

  // Exactly one block: a frame is sent whole, so a larger buffer would repeat stale audio.
  void set_block(std::size_t block);
  // Interleaved left/right, one block.
  std::span<float> frame() { return stereo_; }
  // The receive frame; out of phase: the local right channel inverted (a sink never is).
  void send_receive(bool out_of_phase);
  // The transmit monitor: no phase setting, and a full sink drops it silently.
  void send_monitor();

 private:
  void adopt(SoundStart<audio::PlaybackProducer>& started, bool restart);
  void send(bool monitor, bool out_of_phase);

  Radio& radio_;
  std::shared_ptr<audio::StreamHost> host_;
  std::shared_ptr<audio::Sidetone> sidetone_;
  std::optional<audio::PlaybackProducer> playback_;
  std::vector<SoundThread> threads_;
  std::optional<base::Sender<std::vector<float>>> sink_;
  std::shared_ptr<FramePool> pool_;
  std::vector<float> stereo_, inverted_;
};

}  // namespace corvat::radio::detail
