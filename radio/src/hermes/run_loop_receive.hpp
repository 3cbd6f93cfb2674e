// The run loop's receive path: receiver 0's backend and the dual-watch one, the input and
// spectrum accumulators at the radio's I/Q rate, the spectrum rows, the I/Q taps, the
// meters and load figures, and the receive audio into the sound output. Private to the
// radio library.
//
//   ReceivePath rx(radio, output, settings, rate, block);
//   rx.build();                                      // backends from the stored state
//   rx.streaming_started();                          // after every connect
//   rx.on_block(iq, {.keyed = …});                   // per I/Q block from the radio
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/radio/radio.hpp"
#include "hermes/command_table.hpp"
#include "hermes/run_loop_output.hpp"

namespace corvat::radio::detail {

// What the transmit side decides about a received block.
struct ReceiveGate {
  bool keyed = false;
  // TX-loop playback: the receiver rests (no rows, no audio) while the clip plays.
  bool loop_playing = false;
  // TX-loop recording: the receive audio is muted so the room is not recorded twice.
  bool loop_recording = false;
};

class ReceivePath {
 public:
  ReceivePath(Radio& radio, SoundOutput& output, const LoopSettings& settings, std::uint32_t rate, std::size_t block);

  // Receiver 0's and the dual-watch backend from the stored state, and the spectrum rows.
  void build();
  // A connect: the accumulators start empty.
  void streaming_started();
  void on_block(std::span<const IqSample> block, const ReceiveGate& gate);
  // The transmit chain's share of a block's time, for the load figures.
  void count_tx_load(double fraction);

  // Rebuilds: another mode's block size, another profile, another I/Q rate, dual watch.
  void rebuild(Mode mode, std::size_t block);
  void rebuild_for_rate(std::uint32_t rate);
  void rebuild_dual_watch();
  // Receiver 0's stored state onto its backend (and the dual-watch one when it runs).
  void push_state();
  void push_state_to_dual();
  // What a client set that the state records do not hold, onto a rebuilt backend.
  void reapply_settings();

  std::uint32_t rate() const { return rate_; }
  RxBackend& backend() { return *rx_; }
  RxBackend* dual() { return dual_ ? &*dual_ : nullptr; }
  SpectrumProcessor& spectrum() { return spectrum_; }
  // Input samples per audio block (the decimation of the chain).
  std::size_t input_block() const { return rx_->input_block_len(); }

 private:
  RadioState& st() { return radio_.state; }
  // A new backend for receiver 0 in place of the one running, with the stored state.
  void replace_backend(Mode mode, std::uint32_t rate, std::size_t block);
  // The input accumulator for the backend's block length; `keep_buffered` passes the samples
  // waiting on to it.
  void rebuild_input(bool keep_buffered);
  void spectrum_rows(std::span<const IqSample> block);
  void send_taps(std::span<const IqSample> block);
  void process(std::span<IqSample> block, const ReceiveGate& gate);
  void process_dual(std::span<const IqSample> block);
  void meters();
  void audio(std::span<const IqSample> block, std::size_t n, const ReceiveGate& gate);

  Radio& radio_;
  SoundOutput& output_;
  const LoopSettings& settings_;
  std::uint32_t rate_;
  std::size_t block_;
  std::optional<RxBackend> rx_;
  std::optional<RxBackend> dual_;
  std::optional<double> dual_shift_hz_;
  SpectrumProcessor spectrum_;
  std::optional<protocol::IqAccumulator> rx_acc_;
  std::optional<protocol::IqAccumulator> spec_acc_;
  std::vector<IqSample> rx_block_, dual_block_, spec_block_;
  // One spectrum row per `ratio_` blocks keeps the rows at 48 kHz's pace at any rate.
  std::size_t ratio_ = 1, ratio_count_ = 0;
  std::optional<IqTap> tap_a_, tap_b_;

  // The gain the last audio block left with.
  std::optional<double> audio_gain_;
  std::uint32_t meter_blocks_ = 0;
  double rx_load_sum_ = 0, tx_load_sum_ = 0;
  std::uint64_t rx_load_count_ = 0, tx_load_count_ = 0;
};

}  // namespace corvat::radio::detail
