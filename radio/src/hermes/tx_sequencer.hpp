// Transmit keying of one radio: who keyed it (PTT, VOX, the keyer's QSK, TUNE, TX-loop
// playback), the lead before modulation starts, the ramp-down of a CW envelope, the trail of
// silence before the link's PTT drops, and the 200 ms limit on any release. A pure state
// machine owned by the radio's task: requests go in, what to send and do comes out; it is
// clocked by the 48 kHz transmit samples each received block stands for, never by a timer.
//
//   TxSequencer seq;
//   apply(seq.ptt(true, /*cw=*/false));           // CwMode(false), Ptt(true), PttChanged(true)
//   const auto n = seq.advance(block.size(), rate);// 48 kHz samples of this received block
//   seq.silence_lead(mic_samples);               // the first 480 transmitted samples are silent
//   apply(seq.finish_block(chain.is_active()));  // trail counted out: Ptt(false)
//
// `apply` is the radio's: it sends `link_commands()` in order (each radio maps them onto its
// own link: Protocol 1 commands, a CAT PTT line, …), resets or keys its transmit chain as
// asked and reports `ptt_event` to its session. Any radio that transmits uses one of these.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvat::radio {

// What keyed the transmitter.
enum class KeyedBy : std::uint8_t { None, Ptt, Vox, Qsk, Tune, Loop };

// Where a transmission stands. Rx: not keyed; Lead: keyed, modulation held back; On:
// transmitting; RampDown: released, the CW envelope still decaying; Trail: released,
// silence until the link's PTT drops.
enum class TxPhase : std::uint8_t { Rx, Lead, On, RampDown, Trail };

// A keying command for the radio's link. A keying sends CwMode first, then Ptt(true).
struct KeyingCommand {
  enum class Kind : std::uint8_t { CwMode, Ptt };
  Kind kind = Kind::Ptt;
  bool on = false;
  // A voice Ptt(false) after which the link plays out the audio it already holds, within its
  // bound, before it lets go; every other voice release lets go at once.
  bool play_out = false;
  // A Ptt(false) of a released transmitter: the link drops what it holds instead of playing it
  // out, and fades a CW carrier from where the radio stands.
  bool release = false;
  friend bool operator==(const KeyingCommand&, const KeyingCommand&) = default;
};

// What one transition asks of the radio.
struct TxActions {
  std::array<KeyingCommand, 2> link{};
  std::size_t link_count = 0;
  // The PTT state the session is told (`Radio::set_ptt_state`).
  std::optional<bool> ptt_event;
  // Reset the transmit chain before its first sample: a new transmission starts clean.
  bool reset_chain = false;
  // Set the chain's CW key (forced up when PTT comes or goes in CW).
  std::optional<bool> cw_key;
  // The transmitter went from receive to keyed: per-transmission counters start over and a
  // voice transmission needs its microphone.
  bool started = false;

  std::span<const KeyingCommand> link_commands() const { return std::span(link).first(link_count); }
  void send(KeyingCommand::Kind kind, bool on, bool play_out = false) { link[link_count++] = {kind, on, play_out}; }
};

class TxSequencer {
 public:
  using IqSample = std::complex<double>;

  // Samples at 48 kHz: the voice lead (the radio's relays settle before modulation), the CW
  // lead (taken whole at the transmission's first block and sent as silence ahead of the
  // envelope, which so follows the key 20 ms later throughout) and the trail.
  static constexpr std::uint64_t voice_lead = 480;
  static constexpr std::uint64_t cw_lead = 960;
  static constexpr std::uint64_t trail = 960;
  // The most transmit samples one received block stands for.
  static constexpr std::size_t max_block = 8192;
  // The longest a release keeps the link keyed whatever the chain does: 200 ms of the
  // transmit stream. Counted in its samples, not on a clock: a host that runs the radio's task
  // late delays the ramp and the trail with the blocks that make them, and never cuts an
  // element short (a CW element without its ramp is a key click on the air).
  static constexpr std::uint64_t release_limit = 9'600;

  // ---- requests ----
  // The client's PTT. In CW a release ramps the envelope down first and keeps the link keyed
  // through the trail; in voice the link lets go once it has played out the audio it holds
  // (the over's last words), or at once when `cut` (an SWR trip).
  TxActions ptt(bool on, bool cw, bool cut = false);
  // The keyer's QSK keying (CW only; practice mode is the caller's to filter).
  TxActions qsk(bool on);
  // The VOX detector's state after this block's microphone samples (VOX on, voice modes); its
  // release plays out the over's queued audio as an operator's key-up does.
  TxActions vox(bool detector_active);
  // VOX switched off: a VOX-keyed transmission ends at once.
  TxActions vox_disabled();
  // TUNE keys a carrier (after the CW lead when not keyed yet). Off: the carrier's falling
  // edge has been made already, and the link plays it out before it lets go; with `cut` (an
  // SWR trip) at once.
  TxActions tune(bool on, bool cut = false);
  // TX-loop playback into the transmitter keys like TUNE; its end releases through the trail.
  TxActions loop_play();
  void loop_played_out();
  // Unkeys at once (a stopped playback, a mode change out of CW during a ramp-down), logging
  // `line` when something was keyed. `announce`: tell the session (a PTT request that follows
  // at once announces its own state instead).
  TxActions release_now(std::string_view line, bool announce = true);
  // The session releases the transmitter (its client fell silent, or it ends): unkeys at once
  // whatever keyed it, a release under way included, and the link drops its backlog (see
  // `KeyingCommand::release`); the chain's CW key is lifted.
  TxActions release(std::string_view line);
  // The link is gone: nothing can be sent; the session is told PTT is off.
  TxActions link_lost();

  // ---- the transmit clock, once per received block ----
  // The 48 kHz samples a received block of `len` samples at `rate` stands for (at most
  // `max_block`), the remainder carried so the transmit stream keeps pace exactly.
  std::size_t advance(std::size_t len, std::uint32_t rate);
  // How many of the next `n` transmitted samples fall in the lead; counts them off.
  std::uint64_t take_lead(std::uint64_t n);
  // Silences the lead's share of `samples` (voice from the microphone).
  void silence_lead(std::span<IqSample> samples);
  // After the block's transmit work: the ramp-down ends when the chain is quiet, the trail
  // counts the block's samples, and a release that has run `release_limit` samples is cut.
  TxActions finish_block(bool chain_active);

  // ---- state ----
  bool keyed() const noexcept { return keyed_; }
  bool releasing() const noexcept { return releasing_; }
  KeyedBy keyed_by() const noexcept { return keyed_by_; }
  TxPhase phase(bool chain_active) const noexcept;

 private:
  TxActions key(KeyedBy by, bool cw, std::uint64_t lead);
  TxActions drop(std::string_view line, bool announce = true, bool play_out = false);
  void start_release();

  bool keyed_ = false;
  bool releasing_ = false;
  bool cw_lead_ = false;
  KeyedBy keyed_by_ = KeyedBy::None;
  // Transmit samples since the release began.
  std::uint64_t released_for_ = 0;
  std::uint64_t lead_ = 0;
  std::uint64_t trail_ = 0;
  std::uint64_t pacing_remainder_ = 0;
  std::uint64_t block_samples_ = 0;
};

}  // namespace corvat::radio
