// A CAT-controlled transceiver with its sound card (or an Icom radio's network audio) as one
// radio task: the same queues, events, spectrum frames and stereo 48 kHz audio as every
// other radio. The radio demodulates by itself; the task mirrors its state, polls what it
// does not report, moves its audio and keys it.
//
//   TraditionalRadio radio(rig, cfg.radio_options());
//   auto events = std::move(*radio.ends.events);         // the opener takes each end
//   auto commands = radio.ends.commands;                   // and keeps its own sender
//   radio.audio_sink = audio_tx;                          // before the task starts
//   radio.mic_source = mic;
//   auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();
//   auto task = base::spawn(ex, TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
//   auto ready = co_await ready_rx.recv();                   // success or the failure text
//
// The task ends on Stop, when every command sender is gone, when a newer session claims the
// radio's port (`port_claim`), or when the radio's CAT link closes; however it ends (aborted too), the transmitter is left unkeyed. A radio that can be
// reopened (`reopen`, a network radio) whose link is lost tells the client the cause, reopens
// it with a growing wait (Reconnecting, then Reconnected once it answers) and goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/cat/error.hpp"
#include "corvat/cat/port_claim.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/ends.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::audio {
class StreamHost;
}

namespace corvat::radio {

class FramePool;

namespace traditional {
struct RadioCore;
}

// Why a CAT radio's task ended with an error: "CAT: {}", "audio: {}" or "CAT link lost: {}".
// A lost link is the one cause a caller may answer by opening the radio again.
struct TraditionalError {
  struct Audio {
    std::string text;
  };
  // The transport's cause ("CI-V serial closed (EOF)", a network link's).
  struct LinkLost {
    std::string cause;
  };
  std::variant<cat::CatError, Audio, LinkLost> cause;

  std::string to_string() const;
};

class TraditionalRadio {
 public:
  // Queues of 256 commands and events and 8 spectrum frames each.
  TraditionalRadio(std::shared_ptr<cat::Transceiver> cat, config::TraditionalRadioOptions options);
  ~TraditionalRadio();
  TraditionalRadio(TraditionalRadio&&) noexcept;
  TraditionalRadio& operator=(TraditionalRadio&&) noexcept;

  // The task body. `ready` gets success once the radio is connected, or the failure text
  // ("radio not responding (CAT read timed out)", "audio device unavailable: …"). Returns
  // the audio error when the sound card could not be opened, and `LinkLost` when the CAT
  // link went away while running: the client is then sent an `Error` event with the cause,
  // and the task unkeys what it still can and powers the radio off (when configured) first.
  static boost::asio::awaitable<std::expected<void, TraditionalError>> run(
      TraditionalRadio radio, base::OneshotSender<std::expected<void, std::string>> ready);

  // The opener's ends. The record gives up its own command sender when the task starts, so
  // the task sees the end of its commands when the opener's clones are gone.
  RadioEnds ends;
  // Stereo f32 blocks at 48 kHz; installed by the opener before the task starts.
  std::optional<base::Sender<std::vector<float>>> audio_sink;
  // The client's microphone; installed by the opener.
  std::shared_ptr<audio::MicSource> mic_source;
  // Spare audio buffers the session's sender gives back; none: each block is a new one.
  std::shared_ptr<FramePool> frame_pool;
  // This session's claim on the radio (its serial port, or a network radio's address). When a
  // newer session claims it, the task unkeys the radio, tells its client "radio taken over by
  // a newer session" and ends, letting the port go at once (its teardown bounded, what is
  // still queued for the radio dropped); the radio is not powered off.
  std::shared_ptr<const cat::PortClaim> port_claim;
  // None: the radio's spectrum rows are made anew (the same field on every radio kind).
  std::shared_ptr<FramePool> spectrum_pool;

  // Where the waits (power-on, sound-card retry, polls, ticks) take their time, and the sound
  // system the audio thread opens the card on (null: ALSA). Tests replace both.
  base::Clock* clock = &base::default_clock();
  std::shared_ptr<audio::StreamHost> audio_host;

  // Opens the radio again after its link was lost (null: could not); empty for a radio whose
  // task ends with its link (a serial one).
  std::function<boost::asio::awaitable<std::shared_ptr<cat::Transceiver>>()> reopen;

 private:
  std::shared_ptr<traditional::RadioCore> core_;
};

}  // namespace corvat::radio

template <>
struct fmt::formatter<corvat::radio::TraditionalError> : fmt::formatter<std::string> {
  auto format(const corvat::radio::TraditionalError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
