// The run loop's state and steps, shared by its translation units (receive and transmit
// path, command handling, the sound-card threads). Private to the radio library.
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
#include "corvat/base/interval.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/run_loop.hpp"
#include "corvat/radio/tx_sequencer.hpp"
#include "command_table.hpp"
#include "mode_rules.hpp"
#include "run_loop_keyer.hpp"
#include "run_loop_mic.hpp"
#include "run_loop_output.hpp"
#include "run_loop_receive.hpp"
#include "run_loop_reconnect.hpp"

namespace corvat::radio::detail {

inline constexpr std::string_view loop_log_target = "corvat_radio::radio";

enum class Handled { Continue, Stop };

// The command table's pipeline is the loop's: its rebuilds, its sequencer, its rate limits.
class RunLoop final : private Pipeline {
 public:
  RunLoop(Radio& radio, RunOptions options);
  ~RunLoop() override;
  boost::asio::awaitable<std::expected<void, RadioError>> run();

 private:
  using Instant = base::Clock::time_point;
  RadioState& st() { return radio_.state; }
  double cw_pitch() const;
  bool tx_is_cw() const;

  // ---- connection (run_loop.cpp) ----
  boost::asio::awaitable<bool> connect_once();  // true: connected
  void after_connect();
  Capabilities capabilities() const;
  boost::asio::awaitable<void> shutdown_link();
  void connection_lost();
  // Sleeps the back-off while taking commands; true when Stop came.
  boost::asio::awaitable<bool> reconnect_wait();
  boost::asio::awaitable<void> flush_link();
  void link(protocol::Protocol1Command command) { pending_link_.push_back(std::move(command)); }

  // ---- each received block, and the transmit path (run_loop_transmit.cpp) ----
  void on_iq_block(std::span<const IqSample> block);
  void transmit_after_block(std::size_t block_len);
  // Each takes the 48 kHz transmit samples the received block stands for.
  void cw_transmit(std::size_t n);
  void voice_input(std::size_t n);
  void loop_playback(std::size_t n);
  void tx_blocks();
  // Carries out what the sequencer decided: link commands, the chain, the session's PTT.
  void apply(const TxActions& actions);
  void push_tx_spectrum(std::span<const IqSample> samples);
  void on_status(const protocol::LinkStatus& status);
  void on_debug_tick();
  void on_tx_tick();

  // ---- commands (run_loop_commands.cpp) ----
  boost::asio::awaitable<Handled> handle(RadioCommand command);
  struct TxLoopCommands;
  std::uint32_t rate() const override { return rx_path_.rate(); }
  std::size_t block() const override { return audio_block_; }
  void rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) override;
  void rebuild_for_profile() override;
  void rebuild_for_rate(std::uint32_t rate) override;
  bool rebuild_dual_watch() override;
  void rx_mode_changed(Mode mode) override;
  void tx_mode_changed(Mode mode) override;
  void set_tune(bool on) override;
  void vox_switched(bool on) override;
  bool defer(const RxState& state, std::optional<ChangeOrigin> origin) override;
  bool defer(const TxState& state, std::optional<ChangeOrigin> origin) override;
  void flush_deferred();
  void reapply_tx();
  void reapply_loop_settings();
  void set_ptt(bool on);
  void stop_playback_for_ptt();
  // The transmit chain starts afresh: a playback began or ended outside the sequencer's phases.
  void restart_tx_chain();
  void vfo_retune();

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

  // the transmit path
  std::optional<TxBackend> tx_;
  SpectrumProcessor tx_spectrum_;
  SpectrumProcessor monitor_spectrum_;
  protocol::IqAccumulator tx_acc_;
  protocol::IqAccumulator tx_spec_acc_;
  protocol::IqAccumulator mon_acc_;
  std::vector<IqSample> tx_block_, scratch_, mon_block_, tx_spec_block_;

  std::optional<base::Receiver<RadioCommand>> commands_;
  std::optional<LinkStreams> streams_;
  std::vector<protocol::Protocol1Command> pending_link_;
  bool stop_requested_ = false;
  Reconnection reconnection_;

  // transmit sequencing, and its diagnostics
  TxSequencer seq_;
  std::uint64_t mic_samples_total_ = 0, iq_blocks_sent_ = 0;
  double iq_peak_ = 0.0;

  // rate limits of whole-state commands
  std::optional<Instant> last_rx_apply_, last_tx_apply_;
  std::optional<RxState> pending_rx_;
  std::optional<TxState> pending_tx_;
  std::optional<ChangeOrigin> pending_rx_origin_, pending_tx_origin_;

  MicAndTxLoop mic_;
};


}  // namespace corvat::radio::detail
