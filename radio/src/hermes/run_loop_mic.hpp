// The run loop's microphone and TX loop: the microphone slot (the session's source, or the
// host's sound-card capture on its own thread), the TX-tune capture, and the TX-loop buffer
// with its recording and playback. Keying stays with the transmit sequencer: this part only
// reads whether the transmitter is keyed. Private to the radio library.
//
//   MicAndTxLoop mic(radio, host, sequencer);
//   mic.start(headless);                             // takes the session's source, if any
//   co_await mic.for_ptt();                          // before a voice transmission
//   auto read = mic.read();                          // per block; feeds capture and recording
//   if (mic.playing()) mic.play(samples, lead, gain);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/radio/radio.hpp"
#include "hermes/tx_sequencer.hpp"
#include "hermes/run_loop_audio.hpp"

namespace corvat::radio::detail {

class MicAndTxLoop {
 public:
  MicAndTxLoop(Radio& radio, std::shared_ptr<audio::StreamHost> host, const TxSequencer& sequencer);

  // Headless: the operator is remote, so the host's microphone is never opened.
  void start(bool headless);
  // A voice PTT: stale samples of a running capture are dropped; without a source the
  // sound-card microphone opens (never for a headless radio).
  boost::asio::awaitable<void> for_ptt();
  // The TX-tune capture: MicCaptured after `duration_ms` (capped), empty without a microphone.
  boost::asio::awaitable<void> start_capture(std::uint32_t duration_ms);
  boost::asio::awaitable<void> start_recording(double max_seconds);
  void stop_recording();
  // A clip from the client, resampled to 48 kHz; an over-long one is refused whole.
  void load(std::span<const float> samples, std::uint32_t rate);
  // False (with the reason logged) when the clip cannot play now.
  bool start_playing(bool transmit, bool repeat, bool tx_is_cw);
  // The clip stopped; true when it was transmitting.
  bool stop_playing();
  // A PTT press ends a playback; true when one was running.
  bool stop_for_ptt();
  void send_status(bool playing);

  // What the microphone has for this block, already fed to a capture or recording.
  std::span<const float> read();
  enum class Played { Going, Ended, EndedTransmitting };
  // One block of the clip after `lead` silent samples, scaled by `gain`.
  Played play(std::span<IqSample> out, std::size_t lead, double gain);
  bool has_clip() const { return loop_.has_value(); }
  bool playing() const { return playing_; }
  bool recording() const { return recording_; }
  // The operator is remote: the microphone is the session's.
  bool headless() const { return headless_; }
  std::size_t available() const { return mic_ ? mic_->available() : 0; }
  // When the session's samples still to come will arrive (its client's connection may hold
  // them back).
  audio::MicDelay delay() const { return mic_ ? mic_->delay() : audio::MicDelay{}; }

  // The session's source survives a lost link (it is installed once); a capture is reopened.
  void link_lost();
  void release();
  // Events that wait for room rather than being dropped (a finished recording).
  void flush_events();

 private:
  struct Capture {
    std::vector<float> samples;
    std::size_t target = 0;
    bool owned_mic = false;
  };
  struct Clip {
    std::vector<float> samples;
    std::uint64_t capacity = 0;
    // The silence between repeats.
    std::uint64_t gap = 24'000;
    std::uint64_t position = 0;
    bool owned_mic = false;
    bool transmit = false;
    bool one_shot = false;
    bool ended = false;
  };

  boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> open();
  void adopt(SoundStart<audio::CaptureConsumer>& started);
  // The sound-card microphone for a capture or a recording; false (the reason logged after
  // `tag`, a string literal) when it cannot open.
  boost::asio::awaitable<bool> open_owned(const char* tag);
  std::size_t drain();
  void capture_consume(std::span<const float> samples);
  void record(std::span<const float> samples);
  void release_if_unused(bool owned);

  Radio& radio_;
  std::shared_ptr<audio::StreamHost> host_;
  const TxSequencer& seq_;
  bool headless_ = false;
  std::unique_ptr<audio::MicSource> mic_;
  // The slot holds the session's microphone rather than a sound-card capture.
  bool session_ = false;
  SoundThread thread_;
  std::vector<float> buffer_;
  std::optional<Capture> capture_;
  std::optional<Clip> loop_;
  bool recording_ = false, playing_ = false;
  std::uint64_t reported_ = 0;
  std::deque<RadioEvent> pending_events_;
};

}  // namespace corvat::radio::detail
