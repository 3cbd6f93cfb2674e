// The run loop's transmit path, clocked by received blocks: CW samples, the microphone and
// TX-loop playback into the transmit chain, VOX, the transmit blocks to the link's I/Q ring,
// the transmit and monitor spectrum rows and the monitor audio. The keying is the
// sequencer's; what it decides goes back to the loop through `apply`. Private to the radio
// library.
//
//   TransmitPath tx(radio, seq, mic, output, rx, settings, block);
//   tx.build(apply, on_key);                         // the chain from the stored state
//   tx.place_key(timed_keyer_event);                 // as the keyer's events are read
//   tx.place_key(StraightKey{down}, at);             // a client's key change
//   tx.after_block(iq_len, rate, ring);              // per received I/Q block
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "common/mic_silence.hpp"
#include "hermes/key_timeline.hpp"
#include "hermes/tx_sequencer.hpp"
#include "hermes/command_table.hpp"
#include "hermes/run_loop_mic.hpp"
#include "hermes/run_loop_output.hpp"
#include "hermes/run_loop_receive.hpp"

namespace corvat::radio::detail {

class TransmitPath {
 public:
  using Apply = std::function<void(const TxActions&)>;
  // Carries out one key change at its place in the transmit stream.
  using OnKey = std::function<void(const KeyChange&)>;

  TransmitPath(Radio& radio, TxSequencer& sequencer, MicAndTxLoop& mic, SoundOutput& output, ReceivePath& rx,
               const LoopSettings& settings, std::size_t block);

  // The chain from the stored state; `apply` carries out what the sequencer decides mid-block,
  // `on_key` the key changes where they fall in it.
  void build(Apply apply, OnKey on_key);
  // A key change, to be carried out where its time puts it in the transmit stream (one
  // without a time: where the stream stands, behind those waiting).
  void place_key(const keyer::TimedKeyerEvent& e) { keys_.place(e); }
  void place_key(const KeyChange& change, std::optional<keyer::Instant> at) { keys_.place(change, at); }
  // Carries out the key changes the stream has reached; with `all`, every one waiting (the
  // stream has stopped: the link is gone).
  void apply_keys(bool all = false);
  // One received block of `iq_len` samples at `rate`; `ring` is the link's transmit I/Q (none
  // while the link is down).
  void after_block(std::size_t iq_len, std::uint32_t rate, protocol::TxIqProducer* ring);

  // The chain for another audio block and mode, or for the stored profile.
  void rebuild(Mode mode, std::size_t block);
  void rebuild_for_profile();
  // The stored transmit state and the settings it does not hold, onto the chain.
  void reapply();
  // The chain starts afresh: a playback began or ended outside the sequencer's phases.
  void restart();
  // A transmission began: its diagnostics count from zero.
  void transmission_started();
  // The operator ends a voice over: what the microphone brought up to now and the chain's part
  // block, filled out with silence, go to the link before it lets go (it then plays them out).
  void finish_over();

  TxBackend& chain() { return *tx_; }
  SpectrumProcessor& spectrum() { return spectrum_; }
  std::uint64_t mic_samples() const { return mic_samples_total_; }
  std::uint64_t blocks_sent() const { return iq_blocks_sent_; }
  // The largest sample since the last call.
  double take_peak() { return std::exchange(iq_peak_, 0.0); }

 private:
  RadioState& st() { return radio_.state; }
  // The `n` transmit samples of a block in CW, the keyer's edges carried out at their places.
  void cw_stream(std::size_t n);
  void cw(std::size_t n);
  void voice(std::size_t n);
  // Keyed by the microphone: not CW, TUNE or a playback, not releasing.
  bool speaking() const;
  // The microphone's samples, gained, into the chain's accumulator (the lead silenced).
  void take_mic(std::span<const float> read);
  void playback(std::size_t n);
  void blocks();
  void monitor(std::span<const IqSample> block);
  void push_spectrum(std::span<const IqSample> samples);
  void send(std::span<const IqSample> samples, bool trace);

  Radio& radio_;
  TxSequencer& seq_;
  MicAndTxLoop& mic_;
  SoundOutput& output_;
  ReceivePath& rx_;
  const LoopSettings& settings_;
  Apply apply_;
  OnKey on_key_;
  KeyTimeline keys_;
  std::size_t block_;
  protocol::TxIqProducer* ring_ = nullptr;
  std::optional<TxBackend> tx_;
  SpectrumProcessor spectrum_;
  SpectrumProcessor monitor_spectrum_;
  protocol::IqAccumulator acc_;
  protocol::IqAccumulator spec_acc_;
  protocol::IqAccumulator mon_acc_;
  std::vector<IqSample> block_buf_, scratch_, mon_block_, spec_block_;

  // diagnostics of the current transmission
  std::uint64_t mic_samples_total_ = 0, iq_blocks_sent_ = 0;
  MicSilenceWatch mic_watch_;
  // The over's microphone audio has begun and its first block still needs the pre-roll.
  bool preroll_due_ = false;
  // 48 kHz transmit samples since the microphone last brought any.
  std::size_t mic_quiet_for_ = 0;
  // Unkeys a remote voice PTT whose client stopped sending audio (a closed or crashed tab).
  void watch_remote_mic(std::size_t n, std::size_t mic_count);
  double iq_peak_ = 0.0;
  // The largest sample of the last transmit block the chain made.
  double last_block_peak_ = 0.0;
};

}  // namespace corvat::radio::detail
