// The run loop's receive path: each received I/Q block becomes spectrum rows, the I/Q taps,
// meters and the stereo audio frame, before the transmit work of the same block.
#include "hermes/run_loop_receive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"

namespace corvat::radio::detail {

namespace {

constexpr std::string_view receive_log_target = "corvat_radio::radio";

using RxClock = std::chrono::steady_clock;

constexpr std::size_t receive_spectrum_size = 4096;
// Meters and load figures go out every tenth block.
constexpr std::uint32_t meter_every = 10;
// Dual watch hears VFO B only inside receiver 0's 48 kHz output band.
constexpr double dual_watch_reach_hz = 24'000.0;

// Receive level calibration by board, dB added to the chain's level.
double board_calibration_db(protocol::HwType board) {
  switch (board.kind()) {
    case protocol::HwType::OrionMkII: return -14.0;
    case protocol::HwType::HermesLite: return -19.0;
    default: return -20.0;
  }
}

std::size_t spectrum_ratio(std::uint32_t rate) { return std::max<std::size_t>(1, rate / 48'000); }

}  // namespace

ReceivePath::ReceivePath(Radio& radio, SoundOutput& output, const LoopSettings& settings, std::uint32_t rate,
                         std::size_t block)
    : radio_(radio),
      output_(output),
      settings_(settings),
      rate_(rate),
      block_(block),
      spectrum_(receive_spectrum_size, spectrum::SpectrumWindow{3}) {}

void ReceivePath::build() {
  rx_.emplace(st().dsp_profile, st().receivers.at(0).mode, rate_, block_);
  push_state();
  rx_->keep_recent_input();
  dual_ = radio_.build_dual_watch_backend(st().dsp_profile, rate_, block_);
  spectrum_.set_averaging(spectrum::SpectrumAveraging::exponential(0.8));
  spectrum_.sample_rate = rate_;
  spectrum_.center_hz = st().receivers[0].frequency;
  tap_a_ = radio_.iq_tap_a;
  tap_b_ = radio_.iq_tap_b;
  rx_block_.assign(rx_->input_block_len(), {});
  dual_block_.assign(rx_block_.size(), {});
  spec_block_.assign(receive_spectrum_size, {});
}

void ReceivePath::streaming_started() {
  rx_acc_.emplace(rx_->input_block_len());
  spec_acc_.emplace(receive_spectrum_size);
  ratio_ = spectrum_ratio(rate_);
  ratio_count_ = 0;
}

void ReceivePath::push_state() {
  rx_->apply_rx_state(st().receivers[0], radio_messages::taps(st().rx_filter_size));
}

void ReceivePath::push_state_to_dual() {
  if (dual_ && !st().receivers.empty())
    dual_->apply_rx_state(st().receivers[0], radio_messages::taps(st().rx_filter_size));
}

void ReceivePath::reapply_settings() {
  if (!rx_) return;
  const auto& s = settings_;
  rx_->set_rx_eq_enabled(s.rx_eq_enabled);
  if (s.rx_eq_gains) rx_->set_rx_eq_gains((*s.rx_eq_gains)[0], (*s.rx_eq_gains)[1], (*s.rx_eq_gains)[2]);
  if (s.freq_shift_hz && rx_->full()) rx_->full()->set_freq_shift(*s.freq_shift_hz);
}

// ---- rebuilds -----------------------------------------------------------------------------

void ReceivePath::rebuild_input(bool keep_buffered) {
  const std::size_t in = rx_->input_block_len();
  if (rx_block_.size() < in) {
    rx_block_.resize(in);
    dual_block_.resize(in);
  }
  protocol::IqAccumulator next(in);
  if (keep_buffered && rx_acc_) rx_acc_->move_into(next);
  rx_acc_.emplace(std::move(next));
}

void ReceivePath::replace_backend(Mode mode, std::uint32_t rate, std::size_t block) {
  RxBackend next(st().dsp_profile, mode, rate, block);
  if (rx_) next.keep_fixed_gain_of(*rx_);
  next.apply_rx_state(st().receivers[0], radio_messages::taps(st().rx_filter_size));
  // At the same rate the new chain takes over from the old without a hole; at another the
  // old one's input and chain are of no use to it.
  if (rx_ && rate == rate_) {
    next.take_over_from(std::move(*rx_));
  } else {
    next.keep_recent_input();
  }
  rx_.emplace(std::move(next));
}

void ReceivePath::rebuild(Mode mode, std::size_t block) {
  block_ = block;
  replace_backend(mode, rate_, block);
  // The new chain may take another input block per output block; the samples waiting for
  // the old one's are its.
  rebuild_input(true);
}

void ReceivePath::rebuild_dual_watch() {
  dual_ = radio_.build_dual_watch_backend(st().dsp_profile, rate_, block_);
  dual_shift_hz_.reset();
}

void ReceivePath::rebuild_for_rate(std::uint32_t rate) {
  replace_backend(st().receivers[0].mode, rate, block_);
  rate_ = rate;
  reapply_settings();
  rebuild_dual_watch();
  rebuild_input(false);
  spectrum_.sample_rate = rate;
  ratio_ = spectrum_ratio(rate);
  ratio_count_ = 0;
  spec_acc_.emplace(receive_spectrum_size);
}

// ---- per block ----------------------------------------------------------------------------

void ReceivePath::on_block(std::span<const IqSample> block, const ReceiveGate& gate) {
  if (!gate.loop_playing) spectrum_rows(block);
  if (!gate.keyed) send_taps(block);
  if (gate.loop_playing) return;
  rx_acc_->push(block);
  while (rx_acc_->pop_block(rx_block_)) process(std::span(rx_block_).first(rx_acc_->block_size()), gate);
}

void ReceivePath::spectrum_rows(std::span<const IqSample> block) {
  spec_acc_->push(block);
  while (spec_acc_->pop_block(spec_block_)) {
    if (++ratio_count_ < ratio_) continue;
    ratio_count_ = 0;
    // Bins from the pool the session's spectrum sender gives back to: no row allocated per frame.
    SpectrumFrame row{radio_.spectrum_pool->take().value_or(std::vector<float>{})};
    spectrum_.process_into(spec_block_, row);
    (void)radio_.task_ends.spectrum.try_send(std::move(row));
  }
}

void ReceivePath::send_taps(std::span<const IqSample> block) {
  for (auto* tap : {&tap_a_, &tap_b_}) {
    if (*tap && (*tap)->enabled && (*tap)->enabled->load(std::memory_order_relaxed))
      (void)(*tap)->sender.try_send(protocol::IqBlock(block.begin(), block.end()));
  }
}

void ReceivePath::process_dual(std::span<const IqSample> block) {
  const double offset = static_cast<double>(st().vfo.vfo_b_hz) - static_cast<double>(st().receivers[0].frequency);
  auto copy = std::span(dual_block_).first(block.size());
  if (std::abs(offset) >= dual_watch_reach_hz) {
    std::ranges::fill(copy, IqSample{});
  } else {
    std::ranges::copy(block, copy.begin());
    if (!dual_shift_hz_ || *dual_shift_hz_ != -offset) {
      if (auto* full = dual_->full()) full->set_freq_shift(-offset);
      dual_shift_hz_ = -offset;
    }
  }
  dual_->process(copy);
}

void ReceivePath::process(std::span<IqSample> block, const ReceiveGate& gate) {
  const auto started = RxClock::now();
  if (dual_) process_dual(block);
  const std::size_t produced = rx_->process(block);
  if (produced != block_)
    CORVAT_ERROR(receive_log_target,
                 "[DSP] RX produced {} samples for a {}-sample block (IQ block {}); buffers are out of step", produced,
                 block_, block.size());
  const double block_s = static_cast<double>(block_) / 48'000.0;
  rx_load_sum_ += std::chrono::duration<double>(RxClock::now() - started).count() / block_s;
  ++rx_load_count_;
  if (++meter_blocks_ >= meter_every) meters();
  audio(block, std::min(block_, produced), gate);
}

void ReceivePath::count_tx_load(double fraction) {
  tx_load_sum_ += fraction;
  ++tx_load_count_;
}

void ReceivePath::meters() {
  meter_blocks_ = 0;
  const double level = rx_->rx_level_db() + board_calibration_db(st().board) + radio_.adc_gain_calibration;
  const double s_meter = std::clamp((level + 121.0) / 108.0, 0.0, 1.0);
  const double agc = rx_->full() != nullptr ? rx_->full()->agc_gain_db() : 0.0;
  radio_.send_event(event::RxMeter{level, s_meter, agc});
  const double rx_load = rx_load_count_ ? rx_load_sum_ / static_cast<double>(rx_load_count_) : 0.0;
  const double tx_load = tx_load_count_ ? tx_load_sum_ / static_cast<double>(tx_load_count_) : 0.0;
  radio_.send_event(event::DspLoad{rx_load, tx_load});
  rx_load_sum_ = tx_load_sum_ = 0.0;
  rx_load_count_ = tx_load_count_ = 0;
}

void ReceivePath::audio(std::span<const IqSample> block, std::size_t n, const ReceiveGate& gate) {
  if (!output_.active()) return;
  // The monitor replaces the receive audio while transmitting voice. A CW transmission gives
  // the monitor nothing (its samples never pass the voice chain): the receive frames go on,
  // silent while keyed, so a remote client's playout never runs dry.
  if (gate.keyed && st().tx.monitor_enabled && !radio_messages::is_cw(st().tx.mode)) return;
  const Mode mode = st().receivers[0].mode;
  double gain = radio_.volume * (radio_messages::is_cw(mode) ? 4.0 : 1.0);
  if (gate.keyed || gate.loop_recording) gain = 0.0;
  // A gain that changed since the last block (CW's is four times a voice mode's) moves
  // across this one: a step there would be a click.
  // Muting (keyed, recording) is at once, as is coming back from it.
  const double from = gain > 0 && audio_gain_ && *audio_gain_ > 0 ? *audio_gain_ : gain;
  audio_gain_ = gain;
  const bool wfm_stereo = mode == Mode::WFM && rx_->full() != nullptr;
  auto stereo = output_.frame();
  for (std::size_t k = 0; k < n; ++k) {
    const double g = from + (gain - from) * static_cast<double>(k + 1) / static_cast<double>(n);
    const double m = block[k].real();
    float left, right;
    if (wfm_stereo) {
      const double s = block[k].imag();
      left = static_cast<float>(std::clamp(g * (m + s), -1.0, 1.0));
      right = static_cast<float>(std::clamp(g * (m - s), -1.0, 1.0));
    } else {
      left = static_cast<float>(std::clamp(g * m, -1.0, 1.0));
      right = dual_ ? static_cast<float>(std::clamp(g * dual_block_[k].real(), -1.0, 1.0)) : left;
    }
    stereo[2 * k] = left;
    stereo[2 * k + 1] = right;
  }
  output_.send_receive(radio_.out_of_phase && !dual_);
}

}  // namespace corvat::radio::detail
