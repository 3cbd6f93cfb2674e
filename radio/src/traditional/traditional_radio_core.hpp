// The working record of a CAT radio's task and the operations its connect sequence, main
// loop and command handling share. Private to the radio library.
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/port_claim.hpp"
#include "corvat/cat/keying.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/band_gate.hpp"
#include "common/cw_not_sent.hpp"
#include "common/mic_silence.hpp"
#include "traditional/cat_keying.hpp"
#include "traditional/setting_read_back.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"
#include "corvat/radio/tuning.hpp"
#include "traditional/traditional_audio.hpp"
#include "traditional/traditional_audio_io.hpp"
#include "traditional/traditional_polls.hpp"
#include "traditional/traditional_pump.hpp"
#include "traditional/traditional_tx_loop.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::radio {
class FramePool;
}

namespace corvat::radio::traditional {

inline constexpr std::string_view radio_log_target = "corvat_radio::traditional";

using radio_messages::RadioCommand;
using radio_messages::RxAudioSource;

// How CW is keyed: a control line of a separate serial port, a line of the radio's own CAT
// port (through the driver), or not at all, for the reason the client is told when it keys.
struct CwOff {
  std::string why = "no CW key line is configured for this radio (cw_key_line)";
};
struct CwOnCat {
  cat::ControlLine line;
};
using CwKeying = std::variant<CwOff, CwOnCat, cat::KeyLine>;

// The receive and transmit DSP objects and what was last pushed into them.
struct LoopDsp {
  RxBackend rx;
  TxBackend tx;
  std::size_t rx_block;
  std::size_t tx_block;
};

// A PTT under way with the radio, run beside the main loop: what the keying decided, and the
// task that asks the radio.
struct PttExchange {
  CatKeyingActions actions;
  base::JoinHandle<PttOutcome> task;
};

// Shared: a step beside the main loop (a setting under way) keeps the core, and the driver it
// talks to, until it has unwound, however the radio task ends.
struct RadioCore : std::enable_shared_from_this<RadioCore> {
  RadioState state;
  config::TraditionalRadioOptions options;
  // Declared before `cat`, so dropped after it: the claim is gone only once the driver is.
  std::shared_ptr<const cat::PortClaim> port_claim;
  base::StopFlag never_taken;
  std::shared_ptr<cat::Transceiver> cat;
  base::Clock* clock = nullptr;
  // Opens the radio again after its link was lost; empty: the task ends with the link.
  std::function<boost::asio::awaitable<std::shared_ptr<cat::Transceiver>>()> reopen;

  base::Sender<RadioEvent> events;
  base::Sender<spectrum::SpectrumFrame> spectrum;
  base::Sender<spectrum::SpectrumFrame> monitor_spectrum;
  base::Sender<spectrum::SpectrumFrame> tx_spectrum;
  std::optional<base::Receiver<RadioCommand>> commands;
  // The receive-only bands its session puts in force (see `dropped_for_bands`).
  std::shared_ptr<const BandGate> band_gate;
  std::optional<base::Sender<std::vector<float>>> rx_audio_out;
  std::shared_ptr<audio::MicSource> mic;
  std::shared_ptr<FramePool> frame_pool;
  std::shared_ptr<audio::StreamHost> audio_host;

  // Mirrored state the radio-state block has no room for.
  RxAudioSource rx_source = RxAudioSource::Radio;
  bool client_tx_dsp = false;
  float iq_cal_re = 0;
  float iq_cal_im = 0;

  std::optional<std::uint32_t> filter_width_hz;
  std::optional<base::Clock::time_point> rf_gain_changed_at;
  std::optional<base::Clock::time_point> squelch_changed_at;
  std::optional<base::Clock::time_point> filter_changed_at;
  CwKeying cw_keying = CwOff{};
  // The session's CW key as last set (a key line keys the radio without PTT).
  bool cw_key_down = false;
  // This over's refused retunes were told (see `dropped_for_bands`).
  bool retune_refusal_told = false;
  float tx_audio_gain = 1;
  float rx_audio_gain = 1;
  float tx_peak = 0;
  float volume = 1;
  std::optional<std::uint8_t> rf_gain_pct;
  std::optional<std::uint8_t> squelch_pct;
  bool iq_calibration_requested = false;
  bool scope_active = false;
  std::optional<Mode> pending_mode;
  TxLoop tx_loop;
  // The one owner of PTT, TUNE and an on-air playback's key.
  CatKeying keying;
  // When the keying last changed here, and a polled transmit state that differed from it and
  // waits for the next read to agree (with the time that read began).
  base::Clock::time_point keying_changed_at{};
  std::optional<PttResult> ptt_read_pending;
  // The one PTT exchange under way while the main loop runs (keying then does not hold the
  // loop up: audio, spectrum and commands go on while the radio is asked); the client is told
  // the key once the radio answered.
  std::optional<PttExchange> ptt_exchange;
  // The PTT last asked for while an exchange was under way, started when that one ends: only
  // the latest wanted state waits (one it superseded is never sent), and the loop never waits
  // on the radio to answer a PTT.
  std::optional<CatKeyingActions> ptt_wanted;
  bool keying_beside_loop = false;
  // A client's setting under way with the radio beside the main loop (or an unknown setting's
  // answer being shown): while the radio is asked, receive audio, spectrum and the radio's
  // reports go on; the commands after it wait for it, in order. Only the loop starts, ends and
  // awaits it.
  std::optional<base::JoinHandle<void>> setting_step;
  // Settings whose set and read-back both went unanswered: read again until the radio answers,
  // by the one read under way.
  UnknownSettings unknown;
  SettingsAsked asked;
  std::optional<base::JoinHandle<SettingsRead>> unknown_read;
  // The main loop's polls while it runs: withdrawn as a PTT exchange starts.
  Polls* polls = nullptr;
  // The commands told "radio link down — <command> not sent" since the link was lost: each
  // is told once per loss (a client keying five times a second would hear it every time).
  std::vector<std::string_view> not_sent_told;
  // Tells the client, once, that CW keys nothing here.
  detail::CwNotSent cw_not_sent;
  // The commands that tune the radio (`tunes`, at a CAT radio's reach) taken from the client so
  // far, and as many as it was told the radio is done with (`event::TuningDone`).
  std::uint64_t tunings_taken = 0;
  std::uint64_t tunings_told = 0;
  // Releases a voice key whose client went quiet; the time of the pump tick it last saw.
  detail::MicSilenceWatch mic_watch;
  std::optional<base::Clock::time_point> mic_watched_at;

  // Loop resources.
  std::optional<AudioIo> audio;
  std::optional<LoopDsp> dsp;
  std::unique_ptr<AudioPump> pump;
  // The card's loss as last told to the client.
  bool audio_lost = false;
  // The audio comes with the radio's network link (and goes with it), not from a sound card.
  bool audio_on_network = false;
  // A newer session claimed the radio: this task unkeys and ends, powering nothing off.
  bool taken_over = false;

  const cat::CatCapabilities& caps() const { return cat->capabilities(); }
  // Set when a newer session claims the radio; never for a radio without a claim.
  const base::StopFlag& taken() const { return port_claim ? port_claim->taken() : never_taken; }
  // Ends the session's hold on the radio: told to the client and logged.
  void tell_taken_over();
  RxState& rx0() { return state.receivers[0]; }
  std::uint64_t& active_vfo_hz() {
    return state.vfo.active_vfo == Vfo::B ? state.vfo.vfo_b_hz : state.vfo.vfo_a_hz;
  }
  std::uint64_t& inactive_vfo_hz() {
    return state.vfo.active_vfo == Vfo::B ? state.vfo.vfo_a_hz : state.vfo.vfo_b_hz;
  }
  void send(RadioEvent event) { (void)events.try_send(std::move(event)); }
  void send_vfo_state() { send(event::VfoState{state.vfo}); }
  TxLoopContext loop_context() {
    return TxLoopContext{tx_loop, state.tx, *cat, events, keying, mic.get(), pump ? &pump->tune : nullptr, clock};
  }

  // ---- operations shared by the task and its command handling ----
  // A client's command taken from the queue: counted when it tunes the radio.
  void took(const RadioCommand& command) {
    if (tunes(command, TuningReach::vfos)) ++tunings_taken;
  }
  // Nothing the client sent waits or is under way with the radio: every tuning command taken
  // is done with (run, replaced, refused or not sent), and the client is told so once.
  void tell_tuning_done() {
    if (tunings_told == tunings_taken) return;
    tunings_told = tunings_taken;
    send(event::TuningDone{tunings_taken});
  }
  // What `keying` decided, carried out (apply_cat_keying).
  boost::asio::awaitable<void> apply_keying(const CatKeyingActions& actions);
  // The PTT exchange under way has ended (or was awaited to its end): its outcome told.
  void conclude_ptt_exchange(const CatKeyingActions& actions, base::JoinHandle<PttOutcome>::Result outcome);
  // The PTT exchange beside the loop for `actions` (prepared already), on `executor`.
  void start_ptt_exchange(const CatKeyingActions& actions, const boost::asio::any_io_executor& executor);
  // The exchange under way has ended: its outcome told, and the PTT wanted meanwhile started.
  void ptt_exchange_ended(base::JoinHandle<PttOutcome>::Result outcome, const boost::asio::any_io_executor& executor);
  // No PTT exchange goes on: the one under way is abandoned, and the one wanted dropped.
  void abandon_ptt_exchange();
  // The task stops: a PTT the keying took is owed to the radio until written, whatever the
  // keying now says (a release it counts done may still wait at the port behind the exchange on
  // the line). The exchange under way is awaited to its end, and a release waiting for it is
  // sent and awaited too; a key-down waiting is dropped.
  boost::asio::awaitable<void> finish_ptt_exchanges();
  // A PTT is under way with the radio, or waits for the exchange under way: it may still act.
  bool ptt_under_way() const;
  // The radio is asked nothing more of its own (polls, the read of settings left unknown): what
  // the client asked goes next.
  void withdraw_reads();
  // A key-down is under way with the radio, or waits for the exchange under way.
  bool key_down_asked() const {
    return (ptt_exchange && ptt_exchange->actions.cat_ptt.value_or(false)) ||
           (ptt_wanted && ptt_wanted->cat_ptt.value_or(false));
  }
  // A release is under way with the radio, or waits for the exchange under way: until it ends,
  // the radio may still transmit, or may already receive.
  bool release_under_way() const {
    return (ptt_exchange && ptt_exchange->actions.cat_ptt == false) || (ptt_wanted && ptt_wanted->cat_ptt == false);
  }
  // Whether the radio took the mode (the failure is logged here).
  boost::asio::awaitable<std::expected<void, cat::CatError>> set_cat_mode(Mode mode);
  boost::asio::awaitable<void> push_rx_filter(Mode mode, std::int32_t low, std::int32_t high);
  boost::asio::awaitable<void> push_drive(std::uint8_t drive);
  // Whether the radio took the VFO's frequency (the failure is logged here).
  boost::asio::awaitable<std::expected<void, cat::CatError>> set_vfo_frequency(Vfo vfo, std::uint64_t hz);
  boost::asio::awaitable<void> set_cw_key(bool down);
  // A CW key or keyer text from the client that cannot key this radio: told once a session.
  void tell_cw_off();
  // The capability record and filter ladders, as sent at connect and after a source change.
  void send_capabilities();

  // The radio has `mode` on receiver `rx`: mirrored, shown, and receiver 0's pass band set for it.
  boost::asio::awaitable<void> take_mode(std::uint64_t rx, Mode mode);
  // The radio read back with `mode` (its data variant `data`): shown when it is not the mode
  // shown, with the receive and transmit chains rebuilt for it.
  boost::asio::awaitable<void> take_radio_mode(cat::CatMode mode, bool data);
  // The receive and transmit chains brought up to the state after a change from `before_rx`
  // and `before_tx`.
  void follow_dsp(const RxState& before_rx, const TxState& before_tx);

  // Whether the receive-only bands drop `command` where the radio takes it (after the sets
  // asked before it): a key-down in a band, or a retune that would move the radio on the air
  // into one (told, with the frequency it keeps).
  bool dropped_for_bands(const RadioCommand& command);
  boost::asio::awaitable<void> handle_command(const RadioCommand& command);
  // handle_command with the DSP follow-up and the state echoes around it.
  boost::asio::awaitable<void> apply_command_effects(const RadioCommand& command);
  // `command` run beside the loop as its setting step (see `setting_step`), on `executor`.
  void start_setting_step(RadioCommand command, const boost::asio::any_io_executor& executor);
  // `step` run beside the loop as its setting step. The step holds the core: given up with the
  // loop, it unwinds only at its next wait on the radio, which may be after the task is gone.
  void start_setting_step(boost::asio::awaitable<void> step, const boost::asio::any_io_executor& executor);
};

// What a client's command asks of a CAT radio, which decides where it runs (one entry per
// command; a command not listed is a setting).
enum class RadioAsk : std::uint8_t {
  // A setting the radio answers: it runs beside the loop as the setting step, in order.
  setting,
  // It keys or may (PTT, TUNE, CW, a whole transmit state, the transmit loop, a release), or ends
  // the task: in order, in the loop itself (the keying already asks the radio beside the loop,
  // and the loop must see each exchange it starts).
  keying,
  // It asks the radio nothing but acts on what a command before it started (a recording's
  // stop): in order, in the loop, and never held back from a silent radio.
  in_turn,
  // It changes only what this task keeps (the transmit chain, the audio, the displays' settings)
  // or nothing at all on a CAT radio (the receive DSP is the radio's): it never waits for the
  // radio, and never stands between the sets that do.
  nothing,
};
RadioAsk what_it_asks(const RadioCommand& command);

// Whether a command runs beside the loop as a setting step.
inline bool runs_beside_loop(const RadioCommand& command) { return what_it_asks(command) == RadioAsk::setting; }
// Whether a command may ask the radio anything (or key it).
inline bool asks_the_radio(const RadioCommand& command) {
  const auto asks = what_it_asks(command);
  return asks == RadioAsk::setting || asks == RadioAsk::keying;
}
// Whether a command keeps its place among those that ask the radio.
inline bool waits_its_turn(const RadioCommand& command) { return what_it_asks(command) != RadioAsk::nothing; }

// Linear gain of a dB value clamped to ±40 dB.
float gain_of_db(double db) noexcept;
double clamp_gain_db(double db) noexcept;

}  // namespace corvat::radio::traditional
