// A CAT radio's transmit loop (a voice keyer: record the operator's microphone, or load a
// clip, then play it to the operator or on the air) and the short microphone capture a
// client takes for its level check. The radio task owns one `TxLoop`; the commands change it
// here and the 10 ms audio pump feeds it the microphone and takes its playback.
//
//   TxLoopContext ctx{loop, state.tx, *cat, event_tx, keying, mic};
//   co_await tx_loop_record_start(ctx, 5.0);        // the pump records 5 s of microphone
//   co_await tx_loop_play_start(ctx, true, false);  // keys the radio, plays once
//   ...                                             // the pump unkeys at the clip's end
//
// All audio here is mono f32 at 48000 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/cat/transceiver.hpp"
#include "traditional/cat_keying.hpp"
#include "traditional/traditional_polls.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::traditional {

// A recorded or loaded clip and where its playback stands.
struct LoopBuffer {
  // Repetitions are half a second apart.
  static constexpr std::uint64_t default_gap = 24'000;

  std::vector<float> samples;
  std::uint64_t max_samples = 1;  // the recording limit; a loaded clip's own length
  std::uint64_t gap_samples = default_gap;
  std::uint64_t position = 0;  // beyond the samples plays silence (the gap)
  bool transmit = false;       // on the air, else a preview to the client
  bool stop_at_end = false;    // else it repeats
};

// A client's microphone level check: the samples so far and how many it wants.
struct MicCapture {
  std::vector<float> samples;
  std::size_t target = 0;
};

struct TxLoop {
  std::optional<LoopBuffer> buffer;
  bool recording = false;
  bool playing = false;
  std::uint64_t reported = 0;  // recorded length at the last progress event
  std::optional<MicCapture> capture;

  // Playing to the client rather than on the air: the radio's own receive audio is held
  // back meanwhile.
  bool previewing() const noexcept { return playing && buffer && !buffer->transmit; }
  bool playing_on_air() const noexcept { return playing && buffer && buffer->transmit; }
};

class TuneTone;

// What the loop's commands touch of the radio task.
struct TxLoopContext {
  TxLoop& loop;
  TxState& tx;  // the mode; `ptt` and `tune_enabled` are the keying's, mirrored
  cat::Transceiver& cat;
  base::Sender<RadioEvent>& events;
  CatKeying& keying;
  audio::MicSource* mic = nullptr;  // none until the session installs one
  TuneTone* tone = nullptr;         // the pump's TUNE carrier; none before the pump runs
  base::Clock* clock = nullptr;     // when a PTT went unanswered; none: time zero

  base::Clock::time_point now() const { return clock ? clock->now() : base::Clock::time_point{}; }
};

// A command that drew no answer, or a garbled one: the radio may have taken it (its answer was
// lost or late), or not. A refusal, or a link closed, is the radio's last word.
bool answer_lost(const cat::CatError& e);

// Keys or unkeys the radio over CAT, once more when the first try went unanswered or came back
// garbled; a failure is returned (apply_cat_keying logs and tells it as "CAT set_ptt({}): {}").
// What each try drew from the radio is noted in `hearing`.
boost::asio::awaitable<cat::CatResult<void>> set_cat_ptt(cat::Transceiver& cat, bool on, Hearing& hearing);

// What came of a PTT sent to the radio: no error (it took it), or the error and the radio's
// transmit state read back after it (unreadable: as it was before); and whether the radio
// answered any of it (its answers show it is there as much as a poll's do).
struct PttOutcome {
  std::optional<cat::CatError> error;
  bool keyed = false;
  bool read_back = false;  // the radio said its transmit state after the PTT failed (`keyed`)
  Hearing hearing;
};

// The exchange with the radio for one PTT: the set (once more when the first went unanswered
// or came back garbled) and, when it was not taken, the radio's state read back. Touches
// nothing but the radio: the loop runs it as a task of its own and concludes it when it ends.
boost::asio::awaitable<PttOutcome> exchange_cat_ptt(cat::Transceiver& cat, bool on, bool keyed_before);
// The parts of `apply_cat_keying` before the exchange and after it.
void prepare_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions);
void conclude_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions, const PttOutcome& outcome);

// Carries out what the keying decided, in this order: the playback ends (its status sent), a
// new carrier is readied, the PTT goes to the radio, the transmit state takes the keying's
// `ptt` and `tune_enabled`, and the client gets the news and the keying's words. When the
// radio did not take the PTT, the keying takes the radio's real state (read back where it can
// be), and the client is told that state and the error text instead of the words. The only
// writer of those fields and the only sender of Ptt and Tune events of a CAT radio.
boost::asio::awaitable<void> apply_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions);

// Starts a capture of max(1, duration_ms) ms, replacing a running one; what the microphone
// held before is thrown away. The pump sends MicCaptured when it is full.
void capture_mic_input(TxLoopContext& ctx, std::uint32_t duration_ms);

// A new empty clip of 0.5..60 s that the pump fills from the microphone; a playback stops,
// and an on-air one unkeys the radio.
boost::asio::awaitable<void> tx_loop_record_start(TxLoopContext& ctx, double max_seconds);
void tx_loop_record_stop(TxLoopContext& ctx);
// A client's clip at `rate`, taken to 48 kHz by the radio core's bounded conversion; a clip
// longer than a recording may be is refused with a warning and changes nothing. Otherwise a
// recording and a playback stop, and an on-air playback unkeys the radio.
boost::asio::awaitable<void> load_tx_loop_buffer(TxLoopContext& ctx, std::span<const float> samples,
                                                 std::uint32_t rate);

// Starts a playback; with `transmit` it keys the radio first. Refused (a warning, nothing
// changed) in CW, while keyed, or without a clip.
boost::asio::awaitable<void> tx_loop_play_start(TxLoopContext& ctx, bool transmit, bool repeat);
// Stops a playback; an on-air one unkeys the radio.
boost::asio::awaitable<void> tx_loop_play_stop(TxLoopContext& ctx);
// An on-air playback the pump found at its end: unkeys the radio, tells the client.
boost::asio::awaitable<void> end_on_air_playback(TxLoopContext& ctx);

// The client keyed or unkeyed by hand, or started TUNE: the playback ends without an event
// (the client sees the key change itself).
inline void stop_tx_loop_playback(TxLoop& loop) noexcept { loop.playing = false; }

// ---- the pump's share (every 10 ms tick) --------------------------------------------------

// While a capture or a recording runs, moves what the microphone holds into them
// (`scratch` grows to the largest read); sends MicCaptured, TxLoopStatus and TxLoopRecorded
// as they fill.
void feed_mic_to_loop(TxLoop& loop, audio::MicSource* mic, std::vector<float>& scratch,
                      base::Sender<RadioEvent>& events);

// Writes the playback's next samples into `out` (at most its size) and returns how many; a
// repeating clip comes round after its gap, a one-shot one stops at its last sample. Sets
// `ended` when the one-shot playback reached its end in this call.
std::size_t play_loop(LoopBuffer& buffer, std::span<float> out, bool& ended) noexcept;

// TxLoopStatus as things stand: recorded and limit seconds (zeros without a clip), recording,
// playing.
void send_loop_status(const TxLoop& loop, base::Sender<RadioEvent>& events);

}  // namespace corvat::radio::traditional
