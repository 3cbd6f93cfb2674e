// The rule that releases a voice key whose client stopped sending its microphone, for every
// radio kind that transmits a session's microphone (a Hermes radio's run loop, a CAT radio's
// audio pump). A browser sends its microphone all the time it holds PTT: a second without a
// sample means the client is gone or its capture died, and nothing else would ever release
// the transmitter. TUNE, CW and a voice-keyer clip key without a microphone and are left alone.
//
// Late frames are not missing ones: the frames travel on a reliable, ordered channel, where a
// lost packet holds back those behind it until it is sent again, and a loss burst holds back
// everything. While the source says its samples are late (the session sees its client's
// connection hold data behind a gap, or go unheard for a moment), the second starts again:
// the client then has a whole second of a clear connection to deliver them. A client on a path
// that lost packets a moment ago may also be waiting on its own retransmission timer, which
// nothing on our side shows: it is released only once its last sample is older than the
// second and the time that wait may take (the source's `may_lag`), so a client whose capture
// stopped there is released that much later.
// A client that is gone is the session's connection watch's to release.
//
//   MicSilenceWatch watch;
//   const bool watched = MicSilenceWatch::watches(keyed_by_client_ptt, tx.mode, tx.tune_enabled, playing);
//   if (watch.observe(watched, samples_this_block, mic_samples_read, source.delay()))
//     release_with(MicSilenceWatch::client_text(watch.waited()));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::radio::detail {

class MicSilenceWatch {
 public:
  // One second of transmit time at 48 kHz.
  static constexpr std::uint64_t samples_per_ms = 48;
  static constexpr std::uint64_t limit_samples = 1000 * samples_per_ms;
  // What the client is told, and the log line (a warning), when the rule releases its key
  // after `waited` without a sample: a second on a clear path, more where the samples may lag.
  static std::string client_text(std::chrono::seconds waited) {
    return fmt::format("PTT released: no microphone audio from the client for {} s", waited.count());
  }
  static std::string log_text(std::chrono::seconds waited) {
    return fmt::format("[TX] PTT released — no microphone audio from the client for {} s", waited.count());
  }

  // Whether a key is one the rule watches: a voice key the client holds itself.
  static bool watches(bool keyed_by_client_ptt, radio_messages::Mode tx_mode, bool tune, bool clip_playing) noexcept {
    return keyed_by_client_ptt && !radio_messages::is_cw(tx_mode) && !tune && !clip_playing;
  }

  // `elapsed` 48 kHz samples of transmit time passed and `heard` microphone samples came in;
  // true when the key is to be released now: a second of silence not known to be late, and
  // the silence since the last sample longer than that second and what the samples may lag.
  // An unwatched block, or a sample, starts both counts again; a late block the first.
  bool observe(bool watched, std::uint64_t elapsed, std::size_t heard, audio::MicDelay delay) noexcept {
    if (!watched || heard > 0) {
      reset();
      return false;
    }
    // The lag is counted from the last sample, whatever was late since: a check of the
    // session's that finds its client late for a moment (the proxy itself stopped, a few
    // acknowledgements lost) must not start it again, or a client whose capture stopped on a
    // lossy path would never be released.
    since_heard_ += elapsed;
    silent_for_ = delay.late ? 0 : silent_for_ + elapsed;
    const auto lag_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.may_lag.count(), 0));
    if (silent_for_ < limit_samples || since_heard_ < limit_samples + lag_ms * samples_per_ms) return false;
    waited_ = since_heard_;
    reset();
    return true;
  }
  void reset() noexcept { silent_for_ = since_heard_ = 0; }
  // How long the last release had waited since the last sample, to the nearest second.
  std::chrono::seconds waited() const noexcept {
    constexpr std::uint64_t second = limit_samples;
    return std::chrono::seconds(std::max<std::uint64_t>((waited_ + second / 2) / second, 1));
  }

 private:
  // Samples a watched key has been held since its microphone last brought any, and the part
  // of them since its samples were last known to be late.
  std::uint64_t since_heard_ = 0;
  std::uint64_t silent_for_ = 0;
  // The first of the two when the rule last released a key.
  std::uint64_t waited_ = 0;
};

}  // namespace corvat::radio::detail
