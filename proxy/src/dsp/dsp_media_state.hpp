// What the senders of a client session read of it: the stream settings the client chose and
// receiver 0's mode, one immutable value per change; and whether the radio has a transmitter
// on the air for the session, which its on-air watch reads.
//
//   auto media = std::make_shared<dsp::MediaStateCell>();   // one per client session
//   media->apply(choice);                                    // a "proxy:config:" line
//   media->apply(command);                                   // a command on its way to the radio
//   media->apply(event);                                     // what the radio reports
//   const auto now = media->load();                          // once per block
//   encode(now->stream.audio_codec, now->stream.opus_bitrate, now->receive);
//
// Writers never store a field on its own: each change builds the next value with `apply`
// and swaps it in whole, so a block never takes the codec of one change with the bit rate
// of another, nor a CW flag with the pass band of the mode before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/events.hpp"

namespace corvat::proxy::dsp {

// The receive audio codecs, as the codec byte of audio and microphone frames carries them.
enum class AudioCodec : std::uint8_t { Pcm = 0, Ulaw = 1, Opus = 2, AdaptivePcm = 3 };

// The stream settings a client chooses with its "proxy:config:" line.
struct StreamSettings {
  bool waterfall = true;
  std::uint32_t spectrum_bins = 4096;
  std::uint32_t spectrum_rate_hz = 12;
  AudioCodec audio_codec = AudioCodec::Pcm;
  std::uint32_t opus_bitrate = 32000;

  bool operator==(const StreamSettings&) const = default;
};

// A "proxy:config:" line as read: the settings it chooses, already within their bounds.
struct StreamChoice {
  std::string_view codec_name = "pcm";  // one of the fixed names of the codec table
  AudioCodec codec = AudioCodec::Pcm;
  std::optional<std::uint32_t> opus_bitrate = std::nullopt;  // the Opus choices only
  bool waterfall = true;
  std::uint32_t bins = 4096;   // a power of two in 32..4096
  std::uint32_t rate_hz = 12;  // in 1..30
};

// Whether the radio reports its transmitter keyed for the session: by PTT (voice, CW, VOX, the
// TX loop) or by TUNE, as each radio kind reports them; a key the operator made at the radio
// itself is not the session's. The session's on-air watch reads it.
//
// `asked`: the session sent a key-down the radio has not yet answered with its PTT or TUNE
// report (a CAT radio keys only after the settings asked before it, and says so once it has):
// the watch watches the client meanwhile too, so that a key-down whose client has gone is
// released before it reaches the air, not a second after. It holds that key-down: a release
// ends it only where the release ends it at the radio (a playback's stop leaves a PTT asked).
struct OnAir {
  bool ptt = false;
  bool tune = false;
  std::optional<radio_messages::RadioCommand> asked = std::nullopt;

  bool keyed() const { return ptt || tune; }
  // What the on-air watch watches the client for.
  bool watched() const { return keyed() || asked.has_value(); }
  bool operator==(const OnAir&) const = default;
};

// One value of everything a session's senders read.
struct MediaState {
  StreamSettings stream;
  // Receiver 0's mode as the session knows it: what the adaptive PCM encoder sizes its rate
  // by (not CW, -2850..2850, 600 Hz at the start).
  adaptive_pcm::SessionPassband receive;
  OnAir on_air;

  bool operator==(const MediaState&) const = default;
};

// The state after one change; what a change does not name stays.
//
// A "proxy:config:" line sets every stream setting it chooses; the bit rate only with an
// Opus choice (another codec keeps the last one).
MediaState apply(const MediaState& state, const StreamChoice& choice);
// A command the client sends to the radio: receiver 0's mode (CW or not, and the pass band the
// radio gives the mode) or pass band (given or custom), a CW pitch. It is taken at its word
// until the radio reports otherwise (a refused mode comes back with the pass band still in
// force). A key-down is asked until the radio reports its PTT or TUNE, or a release follows.
// Other receivers' commands and every other command change nothing.
MediaState apply(const MediaState& state, const radio_messages::RadioCommand& command);
// What the radio reports of receiver 0, however it came about (a preset, a whole receiver
// state, its own fallback from WFM to FM): its state record, its mode, its pass band; and its
// PTT and TUNE reports. Other receivers and other events change nothing.
MediaState apply(const MediaState& state, const radio::RadioEvent& event);
// The radio of the session is gone (its DSP session shut down): nothing is on the air for it.
struct RadioGone {};
MediaState apply(const MediaState& state, const RadioGone& gone);

// The session's current `MediaState`, shared by its writers and its senders.
class MediaStateCell {
 public:
  MediaStateCell() : now_(std::make_shared<const MediaState>()) {}
  MediaStateCell(const MediaStateCell&) = delete;
  MediaStateCell& operator=(const MediaStateCell&) = delete;

  // The state as of the last change. A sender loads it once per block and reads every
  // setting of that block from it; the load allocates nothing.
  std::shared_ptr<const MediaState> load() const { return now_.load(std::memory_order_acquire); }

  // Applies one change (`dsp::apply`) and swaps the new state in whole. A change that alters
  // nothing allocates nothing. From any thread: of two writers at once, the later one
  // applies its change to the state the earlier one left.
  template <class Change>
  void apply(const Change& change) {
    auto old = load();
    for (;;) {
      const MediaState next = dsp::apply(*old, change);
      if (next == *old) return;
      if (now_.compare_exchange_weak(old, std::make_shared<const MediaState>(next), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return;
    }
  }

 private:
  std::atomic<std::shared_ptr<const MediaState>> now_;
};

}  // namespace corvat::proxy::dsp
