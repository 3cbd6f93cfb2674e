// The run loop's receive path: each received I/Q block becomes spectrum rows, meters, the
// receive-audio taps and the stereo audio frame, before the transmit work of the same block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "run_loop.hpp"

namespace corvat::radio::detail {

namespace {

using RxClock = std::chrono::steady_clock;

// Receive level calibration by board, dB added to the chain's level.
double board_calibration_db(protocol::HwType board) {
  switch (board.kind()) {
    case protocol::HwType::OrionMkII: return -14.0;
    case protocol::HwType::HermesLite: return -19.0;
    default: return -20.0;
  }
}

}  // namespace


void RunLoop::on_iq_block(std::span<const IqSample> block) {
  mic_.flush_events();
  if (!mic_.playing()) {
    spec_acc_->push(block);
    while (spec_acc_->pop_block(spec_block_)) {
      if (++ratio_count_ < ratio_) continue;
      ratio_count_ = 0;
      (void)radio_.spectrum_sender.try_send(spectrum_.process(spec_block_));
    }
  }
  keyer_.forward_midi();
  if (!seq_.keyed()) {
    for (auto* tap : {&tap_a_, &tap_b_}) {
      if (*tap && (*tap)->enabled && (*tap)->enabled->load(std::memory_order_relaxed))
        (void)(*tap)->sender.try_send(protocol::IqBlock(block.begin(), block.end()));
    }
  }
  if (!mic_.playing()) {
    rx_acc_->push(block);
    while (rx_acc_->pop_block(rx_block_)) receive_block(std::span(rx_block_).first(rx_acc_->block_size()));
  }
  transmit_after_block(block.size());
}

void RunLoop::receive_block(std::span<IqSample> block) {
  const auto started = RxClock::now();
  if (dual_) {
    const double offset =
        static_cast<double>(st().vfo.vfo_b_hz) - static_cast<double>(st().receivers[0].frequency);
    auto copy = std::span(dual_block_).first(block.size());
    if (std::abs(offset) >= 24'000.0) {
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
  const std::size_t produced = rx_->process(block);
  if (produced != audio_block_)
    CORVAT_ERROR(loop_log_target, "[DSP] RX produced {} samples for a {}-sample block (IQ block {}); buffers are out of step",
                 produced, audio_block_, block.size());
  const std::size_t n = std::min(audio_block_, produced);
  const double block_s = static_cast<double>(audio_block_) / 48'000.0;
  rx_load_sum_ += std::chrono::duration<double>(RxClock::now() - started).count() / block_s;
  ++rx_load_count_;

  if (++meter_blocks_ >= 10) {
    meter_blocks_ = 0;
    const double level =
        rx_->rx_level_db() + board_calibration_db(st().board) + radio_.adc_gain_calibration;
    const double s_meter = std::clamp((level + 121.0) / 108.0, 0.0, 1.0);
    const double agc = rx_->full() != nullptr ? rx_->full()->agc_gain_db() : 0.0;
    radio_.send_event(event::RxMeter{level, s_meter, agc});
    const double rx_load = rx_load_count_ ? rx_load_sum_ / static_cast<double>(rx_load_count_) : 0.0;
    const double tx_load = tx_load_count_ ? tx_load_sum_ / static_cast<double>(tx_load_count_) : 0.0;
    radio_.send_event(event::DspLoad{rx_load, tx_load});
    rx_load_sum_ = tx_load_sum_ = 0.0;
    rx_load_count_ = tx_load_count_ = 0;
  }

  if (!output_.active()) return;
  if (mic_.playing()) return;
  if (seq_.keyed() && st().tx.monitor_enabled) return;
  const Mode mode = st().receivers[0].mode;
  double gain = radio_.volume * ((mode == Mode::CWL || mode == Mode::CWU) ? 4.0 : 1.0);
  if (seq_.keyed() || mic_.recording()) gain = 0.0;
  const bool wfm_stereo = mode == Mode::WFM && rx_->full() != nullptr;
  auto stereo = output_.frame();
  for (std::size_t k = 0; k < n; ++k) {
    const double m = block[k].real();
    float left, right;
    if (wfm_stereo) {
      const double s = block[k].imag();
      left = static_cast<float>(std::clamp(gain * (m + s), -1.0, 1.0));
      right = static_cast<float>(std::clamp(gain * (m - s), -1.0, 1.0));
    } else {
      left = static_cast<float>(std::clamp(gain * m, -1.0, 1.0));
      right = dual_ ? static_cast<float>(std::clamp(gain * dual_block_[k].real(), -1.0, 1.0)) : left;
    }
    stereo[2 * k] = left;
    stereo[2 * k + 1] = right;
  }
  output_.send_receive(radio_.out_of_phase && !dual_);
}

}  // namespace corvat::radio::detail
