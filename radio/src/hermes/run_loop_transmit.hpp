// The run loop's transmit path, clocked by received blocks: CW samples, the microphone and
// TX-loop playback into the transmit chain, VOX, the transmit blocks to the link's I/Q ring,
// the transmit and monitor spectrum rows and the monitor audio. The keying is the
// sequencer's; what it decides goes back to the loop through `apply`. Private to the radio
// library.
//
//   TransmitPath tx(radio, seq, mic, output, rx, settings, block);
//   tx.build(apply, on_key);                         // the chain from the stored state
//   tx.place_key(timed_keyer_event);                 // as the keyer's events are read
//   tx.place_key(StraightKey{down}, at, now);        // a client's key change
//   tx.after_block(iq_len, rate, ring);              // per received I/Q block
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "common/mic_silence.hpp"
#include "hermes/key_timeline.hpp"
#include "hermes/tx_sequencer.hpp"
#include "hermes/command_table.hpp"
#include "hermes/run_loop_mic.hpp"
#include "hermes/run_loop_output.hpp"
#include "hermes/run_loop_receive.hpp"
#include "hermes/vox_detector.hpp"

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
  void place_key(const KeyChange& change, std::optional<keyer::Instant> at, std::optional<keyer::Instant> now = {}) {
    keys_.place(change, at, now);
  }
  // Carries out the key changes the stream has reached; with `all`, every one waiting (the
  // stream has stopped: the link is gone).
  void apply_keys(bool all = false);
  // Whether key changes wait for their places in the stream (a PTT change then waits behind them).
  bool keys_waiting() const { return keys_.waiting(); }
  void drop_waiting_ptt() { keys_.drop_ptt(); }
  void drop_waiting_keys() { keys_.drop_all(); }
  // One received block of `iq_len` samples at `rate`; `ring` is the link's transmit I/Q (none
  // while the link is down).
  void after_block(std::size_t iq_len, std::uint32_t rate, protocol::TxIqProducer* ring);
  // The rest of an operator's CW release at once, without the radio's blocks (the mode leaves
  // CW for a voice mode): the envelope's ramp and the trail go to `ring` and then the sequencer
  // lets go.
  void finish_cw_release(protocol::TxIqProducer* ring);

  // The chain for another audio block and mode, or for the stored profile.
  void rebuild(Mode mode, std::size_t block);
  void rebuild_for_profile();
  // The stored transmit state and the settings it does not hold, onto the chain.
  void reapply();
  // The chain starts afresh: a playback began or ended outside the sequencer's phases.
  void restart();
  // A transmission began: its diagnostics count from zero.
  void transmission_started();
  // Something other than the VOX delay let the transmitter go (a release, the link lost): the
  // detector, which runs its delay out only on sound it hears, starts again from silence, so
  // that a client that sends nothing more does not key the radio again.
  void forget_vox() { vox_.reset(); }
  // The operator ends a voice over: what the microphone brought up to now and the chain's part
  // block, filled out with silence, go to the link before it lets go (it then plays them out).
  void finish_over();

  // ---- the sound goes down before it changes (a mode switch, TUNE) ----
  // A voice transmission's sound fades out now, where the stream stands: the chain's next
  // block (the microphone's part block and silence) on a 5 ms fade, and nothing after it.
  void fade_out();
  // A voice over goes on in the voice mode `to`: the chain it ran in keeps running beside the
  // new one until the new one has filled, and hands over to it on a fade.
  void hand_over(Mode to);
  // A CW element sounding falls over the rise time now, onto `ring` (a switch between CW modes:
  // the transmission goes on, and the keyer's next edges key the new mode).
  void ramp_down_cw(protocol::TxIqProducer* ring);
  // TUNE goes off: its carrier falls over the rise time now, onto `ring`, ahead of the link's
  // play-out release; with `cut`, nothing is made (the link lets go at once).
  void finish_tune(protocol::TxIqProducer* ring, bool cut);
  // A voice transmission is sounding: keyed, not releasing, not CW or TUNE.
  bool voice_sounding() const;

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
  // The microphone's samples, gained, into `scratch_`.
  std::span<IqSample> gained(std::span<const float> read);
  // The microphone's samples, gained, into the chain's accumulator (the lead silenced).
  void take_mic(std::span<const float> read);
  void take_gained(std::span<IqSample> samples);
  // VOX: the detector hears the microphone in the voice modes while VOX is on, keyed or not.
  bool vox_listens() const;
  // Whether the detector's key-down (the transmitter not `keyed` yet) is refused in a
  // receive-only band.
  bool vox_refused(bool keyed);
  void hear_vox(std::span<const float> read);
  // Keys at the detector's sound (which opens the over) and lets go after its delay.
  void vox_keying();
  // TUNE's carrier for `n` samples: the chain's steady carrier under a keyed envelope.
  void tune(std::size_t n);
  void carrier(std::size_t n, bool key);
  // The old chain's output for `block` (the input as it was), blended into the new one's.
  void blend_handover(std::span<IqSample> block);
  void playback(std::size_t n);
  void blocks();
  void monitor(std::span<const IqSample> block);
  void push_spectrum(std::span<const IqSample> samples);
  void send(std::span<const IqSample> samples, bool trace);
  // Tells the client of the CW characters the link left out, once for all it leaves out within
  // `left_out_told_after` of the first (one catch-up leaves characters out packet by packet);
  // `n` transmit samples of this block.
  void tell_characters_left_out(std::size_t n);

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
  VoxDetector vox_;
  bool vox_refusal_said_ = false;
  // TUNE's envelope: a CW modulator's, keyed while TUNE is on (its tone is at 0 Hz).
  dsp::Modulator tune_envelope_{Mode::CWU, 48'000};
  std::vector<dsp::Sample> envelope_;
  // The chain a voice over ran in before a mode switch, until the new one has taken over, and
  // how far the hand-over has got (samples since the switch).
  std::optional<TxBackend> outgoing_;
  std::size_t handed_over_for_ = 0;
  std::vector<IqSample> handover_buf_;
  double iq_peak_ = 0.0;
  // The largest sample of the last transmit block the chain made.
  double last_block_peak_ = 0.0;
  // CW characters the link left out and the client was not told of yet, and the transmit samples
  // since the first of them.
  static constexpr std::size_t left_out_told_after = 14'400;  // 300 ms
  std::size_t left_out_unsaid_ = 0;
  std::size_t left_out_for_ = 0;
};

}  // namespace corvat::radio::detail
