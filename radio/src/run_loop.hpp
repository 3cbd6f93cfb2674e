// The run loop's state and steps, shared by its translation units (receive and transmit
// path, command handling, the sound-card threads). Private to the radio library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/audio/ring.hpp"
#include "corvat/audio/sidetone.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/keyer/handle.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/run_loop.hpp"
#include "corvat/radio/tx_sequencer.hpp"
#include "command_table.hpp"
#include "mode_rules.hpp"
#include "run_loop_audio.hpp"
#include "run_loop_keyer.hpp"
#include "run_loop_output.hpp"
#include "run_loop_reconnect.hpp"

namespace corvat::radio::detail {

inline constexpr std::string_view loop_log_target = "corvat_radio::radio";

// A TX-tune capture in progress.
struct MicCapture {
  std::vector<float> samples;
  std::size_t target = 0;
  bool owned_mic = false;
};

// The TX-loop buffer.
struct LoopBuffer {
  std::vector<float> samples;
  std::uint64_t capacity = 0;
  std::uint64_t gap = 24'000;
  std::uint64_t position = 0;
  bool owned_mic = false;
  bool transmit = false;
  bool one_shot = false;
  bool ended = false;
};

enum class Handled { Continue, Stop };

class RunLoop {
 public:
  RunLoop(Radio& radio, RunOptions options);
  ~RunLoop();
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

  // ---- receive path (run_loop_receive.cpp) and transmit path (run_loop_transmit.cpp) ----
  void on_iq_block(std::span<const IqSample> block);
  void receive_block(std::span<IqSample> block);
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
  void flush_pending_events();

  // ---- commands (run_loop_commands.cpp) ----
  boost::asio::awaitable<Handled> handle(RadioCommand command);
  bool refused_while_down(const RadioCommand& command);
  struct Online;
  void flush_deferred();
  void epilogue(DirtyFlags dirty, std::optional<ChangeOrigin> origin);
  void push_rx0(RxBackend& backend);
  void reapply_tx();
  void reapply_loop_settings();
  void set_ptt(bool on);
  void set_tune(bool on);
  void stop_playback_for_ptt();
  void leave_cw_release();
  void rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block);
  void rebuild_rx_input();
  // The receive side for another I/Q rate: backends, input blocks, spectrum decimation.
  void rebuild_for_rate(std::uint32_t rate);
  void rebuild_dual_watch();
  void loop_record(std::span<const float> samples);
  void capture_consume(std::span<const float> samples);
  void release_mic_if_unused(bool owned);
  void send_loop_status(bool playing);
  void vfo_retune();

  // ---- sound cards (run_loop_audio.cpp) ----
  // Opens the sound-card microphone; its result for the caller's log lines.
  boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> open_mic();
  void adopt_mic(SoundStart<audio::CaptureConsumer>& started);
  void release_mic();
  std::size_t drain_mic();
  boost::asio::awaitable<void> mic_for_ptt();
  boost::asio::awaitable<void> capture_mic_input(std::uint32_t duration_ms);
  boost::asio::awaitable<void> tx_loop_record_start(double max_seconds);

  Radio& radio_;
  base::Clock& clock_;
  RunOptions options_;
  std::uint32_t rate_;
  std::size_t audio_block_;
  std::optional<RxBackend> rx_;
  std::optional<RxBackend> dual_;
  std::optional<TxBackend> tx_;
  SpectrumProcessor spectrum_;
  SpectrumProcessor tx_spectrum_;
  SpectrumProcessor monitor_spectrum_;
  std::optional<protocol::IqAccumulator> rx_acc_;
  std::optional<protocol::IqAccumulator> spec_acc_;
  protocol::IqAccumulator tx_acc_;
  protocol::IqAccumulator tx_spec_acc_;
  protocol::IqAccumulator mon_acc_;
  std::vector<IqSample> rx_block_, dual_block_, spec_block_, tx_block_, scratch_, mon_block_;
  std::vector<float> mic_buf_;
  std::size_t ratio_ = 1, ratio_count_ = 0;

  std::optional<base::Receiver<RadioCommand>> commands_;
  std::optional<LinkStreams> streams_;
  std::vector<protocol::Protocol1Command> pending_link_;
  bool stop_requested_ = false;
  Reconnection reconnection_;

  // transmit sequencing, and its diagnostics
  TxSequencer seq_;
  std::uint64_t mic_samples_total_ = 0, iq_blocks_sent_ = 0;
  double iq_peak_ = 0.0;

  // receive meters and load
  std::uint32_t meter_blocks_ = 0;
  double rx_load_sum_ = 0, tx_load_sum_ = 0;
  std::uint64_t rx_load_count_ = 0, tx_load_count_ = 0;
  std::optional<double> dual_shift_hz_;

  // rate limits of whole-state commands
  std::optional<Instant> last_rx_apply_, last_tx_apply_;
  std::optional<RxState> pending_rx_;
  std::optional<TxState> pending_tx_;
  std::optional<ChangeOrigin> pending_rx_origin_, pending_tx_origin_;

  // microphone, TX-tune capture, TX loop
  bool headless_ = false;
  std::unique_ptr<audio::MicSource> mic_;
  // The slot holds the session's microphone (installed once per run, so kept across
  // reconnects) rather than a sound-card capture.
  bool mic_is_session_ = false;
  SoundThread mic_thread_;
  std::optional<MicCapture> capture_;
  std::optional<LoopBuffer> loop_;
  bool loop_recording_ = false, loop_playing_ = false;
  std::uint64_t loop_reported_ = 0;
  std::deque<RadioEvent> pending_events_;

  SoundOutput output_;
  std::optional<IqTap> tap_a_, tap_b_;

  KeyerControl keyer_;

  LoopSettings loop_settings_;
};


}  // namespace corvat::radio::detail
