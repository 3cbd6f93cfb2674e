// The run loop: the wiring of its parts (receive path, transmit path and sequencer,
// microphone and TX loop, keyer control, sound output, reconnection), the link, the main
// select and the commands that span parts. Private to the radio library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "hermes/tx_sequencer.hpp"
#include "hermes/command_table.hpp"
#include "common/cw_not_sent.hpp"
#include "common/mode_rules.hpp"
#include "hermes/run_loop_keyer.hpp"
#include "hermes/run_loop_mic.hpp"
#include "hermes/run_loop_output.hpp"
#include "hermes/run_loop_receive.hpp"
#include "hermes/run_loop_reconnect.hpp"
#include "hermes/run_loop_transmit.hpp"

namespace corvat::radio::detail {

inline constexpr std::string_view loop_log_target = "corvat_radio::radio";

enum class Handled { Continue, Stop };

// A whole state (receiver 0's or the transmitter's) is applied at most once a second; one
// that arrives inside the second waits for the tick, the latest replacing an earlier one.
template <class State>
class WholeStateLimit {
 public:
  using Instant = base::Clock::time_point;
  // True when `state` waits; false: it is applied now and the second starts.
  bool defer(Instant now, const State& state, std::optional<ChangeOrigin> origin) {
    if (within_second(now)) {
      pending_ = state;
      origin_ = origin;
      return true;
    }
    applied_ = now;
    pending_.reset();
    origin_.reset();
    return false;
  }
  // The waiting state once its second is over (applied from `now`), with its origin.
  std::optional<std::pair<State, std::optional<ChangeOrigin>>> due(Instant now) {
    if (!pending_ || within_second(now)) return std::nullopt;
    applied_ = now;
    auto out = std::make_pair(std::move(*pending_), std::exchange(origin_, std::nullopt));
    pending_.reset();
    return out;
  }

 private:
  // Inside the second after the last one applied (and when the clock went back).
  bool within_second(Instant now) const {
    return applied_ && (now < *applied_ || now - *applied_ < std::chrono::seconds(1));
  }
  std::optional<Instant> applied_;
  std::optional<State> pending_;
  std::optional<ChangeOrigin> origin_;
};

// The command table's pipeline is the loop's: its rebuilds, its sequencer, its rate limits.
class RunLoop final : private Pipeline {
 public:
  RunLoop(Radio& radio, RunOptions options);
  ~RunLoop() override;
  boost::asio::awaitable<std::expected<void, RadioError>> run();

 private:
  using Instant = base::Clock::time_point;
  RadioState& st() { return radio_.state; }
  bool tx_is_cw() const;

  // ---- connection (run_loop.cpp) ----
  boost::asio::awaitable<bool> connect_once();  // true: connected
  void after_connect();
  Capabilities capabilities() const;
  boost::asio::awaitable<void> shutdown_link();
  // A transmission that a Stop ends is released (`release_transmitter`) before the Stop.
  boost::asio::awaitable<void> release_before_stop();
  // The session's release: whatever keyed the transmitter (PTT, VOX, the keyer, the client's
  // key, TUNE, an on-air playback) lets go at once, and the link drops its backlog.
  void release_transmitter();
  // The samples over which the link fades a released CW carrier: the envelope's rise time.
  std::size_t release_ramp() const;
  // `taken`: a newer session took the stream; nothing will reconnect.
  void connection_lost(bool taken);
  // Sleeps the back-off while taking commands; true when Stop came.
  boost::asio::awaitable<bool> reconnect_wait();
  // A newer session started the radio: the loop ends, leaving its stream alone.
  void stream_taken();
  boost::asio::awaitable<void> flush_link();
  void link(protocol::Protocol1Command command) { pending_link_.push_back(std::move(command)); }

  // ---- each received block, status and ticks ----
  void on_iq_block(std::span<const IqSample> block);
  // Carries out what the sequencer decided: link commands, the chain, the session's PTT.
  void apply(const TxActions& actions);
  void on_status(const protocol::LinkStatus& status);
  void on_debug_tick();
  void on_tx_tick();
  // Moves the keyer's events to the transmit path, which carries them out at their places.
  void read_keyer();
  void on_key_change(const KeyChange& change);
  // A client's key-down with nothing keying the transmitter: told once a session.
  void tell_cw_without_ptt();
  void on_keyer_event(keyer::KeyerEvent e);

  // ---- commands (run_loop_commands.cpp) ----
  boost::asio::awaitable<Handled> handle(RadioCommand command);
  // Whether the receive-only bands drop `command` here (common/band_rules.hpp): a key-down in a
  // band, or a retune that would move the transmitter on the air into one (told).
  bool dropped_for_bands(const RadioCommand& command);
  // Whether a key-down the loop makes of its own accord (`what`) is refused in a band; logged.
  bool key_down_refused(std::string_view what) const;
  struct TxLoopCommands;
  std::uint32_t rate() const override { return rx_path_.rate(); }
  std::size_t block() const override { return audio_block_; }
  void rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) override;
  void rebuild_for_profile() override;
  void rebuild_for_rate(std::uint32_t rate) override;
  bool rebuild_dual_watch() override;
  void rx_mode_changed(Mode mode) override;
  void tx_mode_changing(Mode to) override;
  void tx_mode_changed(Mode mode) override;
  void set_tune(bool on) override;
  // TUNE ends at once, without its falling edge (an SWR trip, a lost link).
  void cut_tune();
  void end_tune(bool cut);
  // The link's transmit ring, none while it is down.
  protocol::TxIqProducer* tx_ring() { return streams_ ? &streams_->tx_iq : nullptr; }
  void vox_switched(bool on) override;
  bool place_cw_key(const radio_messages::cmd::SetCwKey& c) override;
  bool defer(const RxState& state, std::optional<ChangeOrigin> origin) override;
  bool defer(const TxState& state, std::optional<ChangeOrigin> origin) override;
  void flush_deferred();
  void reapply_tx();
  // `cut`: a voice release that lets go at once (an SWR trip), not after the over's last words.
  void set_ptt(bool on, bool cut = false);
  // A client's PTT command carried out: a playback stops, a release ends TUNE too.
  void client_ptt(bool on);
  void stop_playback_for_ptt();

  Radio& radio_;
  base::Clock& clock_;
  RunOptions options_;
  // The audio block of the current transmit mode: receive and transmit chains and the
  // output frames all run at it.
  std::size_t audio_block_;
  // What a client set that the state records do not hold (both chains read it on a rebuild).
  LoopSettings loop_settings_;
  SoundOutput output_;
  ReceivePath rx_path_;
  KeyerControl keyer_;

  std::optional<base::Receiver<RadioCommand>> commands_;
  std::optional<LinkStreams> streams_;
  // Offers the link's command queue to releases decided beside this task, while the link is up.
  std::shared_ptr<protocol::StreamRelease> stream_release_;
  // The last connect's claim on the radio's stream, kept across a loss: a newer session that
  // starts the radio meanwhile ends the reconnecting too. Set once that happens.
  std::shared_ptr<const protocol::StreamClaim> claim_;
  base::StopFlag stream_taken_;
  std::vector<protocol::Protocol1Command> pending_link_;
  bool stop_requested_ = false;
  // This over's refused retunes were told (see `dropped_for_bands`).
  bool retune_refusal_told_ = false;
  CwNotSent cw_not_sent_;
  Reconnection reconnection_;

  TxSequencer seq_;
  base::LaneTransmitting transmitting_;

  // rate limits of whole-state commands
  WholeStateLimit<RxState> rx_limit_;
  WholeStateLimit<TxState> tx_limit_;

  MicAndTxLoop mic_;
  TransmitPath tx_path_;
};


}  // namespace corvat::radio::detail
