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

// Drops of full headless sinks, counted over every radio of the process.
std::atomic<std::uint64_t> sink_drops{0};

// Receive level calibration by board, dB added to the chain's level.
double board_calibration_db(protocol::HwType board) {
  // Added in receive_block() before the S-meter scale is worked out, so a change here shifts both
  // the level and the meter reading.
  switch (board.kind()) {
    case protocol::HwType::OrionMkII: return -14.0;
    case protocol::HwType::HermesLite: return -19.0;
    default: return -20.0;
  }
}

}  // namespace


void RunLoop::flush_pending_events() {
  while (!pending_events_.empty()) {
    // A failed try_send drops what it was given: a copy goes, the original waits for room.
    auto sent = radio_.event_sender.try_send(pending_events_.front());
    // Any failure ends the pass with the event still at the front, which keeps the order. A full
    // channel is tried again on the next block; on a closed one nobody will read the events, so
    // the queue is emptied.
    if (!sent) {
      if (sent.error() == base::ChannelError::closed) pending_events_.clear();
      break;
    }
    pending_events_.pop_front();
  }
}

void RunLoop::on_iq_block(std::span<const IqSample> block) {
  flush_pending_events();
  // While a clip plays, received blocks feed neither the spectrum nor, further down, the receive
  // chain. The transmit work at the end still runs, as it is clocked by these blocks.
  if (!loop_playing_) {
    spec_acc_->push(block);
    while (spec_acc_->pop_block(spec_block_)) {
      // Thins the rows: with a ratio of 4, three blocks are popped and dropped and the fourth
      // becomes a row. Popping them all the same keeps the accumulator from growing.
      if (++ratio_count_ < ratio_) continue;
      ratio_count_ = 0;
      SpectrumFrame row{radio_.spectrum_pool->take().value_or(std::vector<float>{})};
      spectrum_.process_into(spec_block_, row);
      (void)radio_.spectrum_sender.try_send(std::move(row));
    }
  }
  if (midi_) {
    while (auto message = midi_->try_recv()) {
      KeyerNotice notice;
      notice.kind = static_cast<std::uint8_t>(message->kind);
      notice.data = {static_cast<std::uint8_t>(message->on), message->channel, message->number, message->value};
      radio_.send_event(event::KeyerOutput{notice});
    }
  }
  // The taps get the raw block, before any receive processing, and only while not transmitting. A
  // full tap loses the block rather than holding up the loop.
  if (!seq_.keyed()) {
    for (auto* tap : {&tap_a_, &tap_b_}) {
      if (*tap && (*tap)->enabled && (*tap)->enabled->load(std::memory_order_relaxed))
        (void)(*tap)->sender.try_send(protocol::IqBlock(block.begin(), block.end()));
    }
  }
  if (!loop_playing_) {
    rx_acc_->push(block);
    while (rx_acc_->pop_block(rx_block_)) receive_block(std::span(rx_block_).first(rx_acc_->block_size()));
  }
  transmit_after_block(block.size());
}

void RunLoop::receive_block(std::span<IqSample> block) {
  // The timing covers the dual-watch chain too, so the load shows the whole receive cost of a
  // block.
  const auto started = RxClock::now();
  if (dual_) {
    const double offset =
        static_cast<double>(st().vfo.vfo_b_hz) - static_cast<double>(st().receivers[0].frequency);
    auto copy = std::span(dual_block_).first(block.size());
    // A second VFO 24 kHz or more away gets silence. The chain is still run on it, so the right
    // channel is rewritten instead of repeating old audio.
    if (std::abs(offset) >= 24'000.0) {
      std::ranges::fill(copy, IqSample{});
    } else {
      std::ranges::copy(block, copy.begin());
      // The shift is set only when it changes. With VFO B 10 kHz above the receiver the offset is
      // +10000 and the shift -10000, which brings B to the centre.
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
  // The cap keeps the loop below inside the audio block when the chain returns more samples than
  // expected.
  const std::size_t n = std::min(audio_block_, produced);
  const double block_s = static_cast<double>(audio_block_) / 48'000.0;
  // Load is processing time over the time the block lasts: 480 samples last 10 ms at 48 kHz, so 2
  // ms of work adds 0.2.
  rx_load_sum_ += std::chrono::duration<double>(RxClock::now() - started).count() / block_s;
  ++rx_load_count_;

  // Meters and load go out on every tenth block. The load is the mean since the last report, and
  // both sums restart after it.
  if (++meter_blocks_ >= 10) {
    meter_blocks_ = 0;
    const double level =
        rx_->rx_level_db() + board_calibration_db(st().board) + radio_.adc_gain_calibration;
    // Maps -121 dB to 0 and -13 dB to 1; a level of -67 dB gives 54 / 108 = 0.5.
    const double s_meter = std::clamp((level + 121.0) / 108.0, 0.0, 1.0);
    const double agc = rx_->full() != nullptr ? rx_->full()->agc_gain_db() : 0.0;
    radio_.send_event(event::RxMeter{level, s_meter, agc});
    const double rx_load = rx_load_count_ ? rx_load_sum_ / static_cast<double>(rx_load_count_) : 0.0;
    const double tx_load = tx_load_count_ ? tx_load_sum_ / static_cast<double>(tx_load_count_) : 0.0;
    radio_.send_event(event::DspLoad{rx_load, tx_load});
    rx_load_sum_ = tx_load_sum_ = 0.0;
    rx_load_count_ = tx_load_count_ = 0;
  }

  if (!playback_ && !sink_) return;
  if (loop_playing_) return;
  // With the monitor on, tx_blocks() fills and sends the frame while keyed; a receive frame as
  // well would make two for one block.
  if (seq_.keyed() && st().tx.monitor_enabled) return;
  const Mode mode = st().receivers[0].mode;
  double gain = radio_.volume * ((mode == Mode::CWL || mode == Mode::CWU) ? 4.0 : 1.0);
  // Keyed without a monitor, or recording a clip: the frame is still sent, but silent, so the
  // outputs keep their pace.
  if (seq_.keyed() || loop_recording_) gain = 0.0;
  const bool wfm_stereo = mode == Mode::WFM && rx_->full() != nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    const double m = block[k].real();
    float left, right;
    if (wfm_stereo) {
      // In stereo WFM the real part carries the sum and the imaginary part the difference: 0.5 and
      // 0.2 at gain 1 give 0.7 left and 0.3 right.
      const double s = block[k].imag();
      left = static_cast<float>(std::clamp(gain * (m + s), -1.0, 1.0));
      right = static_cast<float>(std::clamp(gain * (m - s), -1.0, 1.0));
    } else {
      left = static_cast<float>(std::clamp(gain * m, -1.0, 1.0));
      right = dual_ ? static_cast<float>(std::clamp(gain * dual_block_[k].real(), -1.0, 1.0)) : left;
    }
    stereo_[2 * k] = left;
    stereo_[2 * k + 1] = right;
  }
  send_audio_frame(false);
}

// Pushes the stereo frame to the local output and the headless sink. The receive frame
// (not the monitor) honours the out-of-phase setting and counts sink drops.
void RunLoop::send_audio_frame(bool transmit_monitor) {
  if (playback_) {
    // Not used with dual watch, whose right channel holds the second receiver and would be lost.
    // The inverted copy has its own buffer, so the sink below still gets the plain frame.
    if (!transmit_monitor && radio_.out_of_phase && !dual_) {
      for (std::size_t k = 0; k < audio_block_; ++k) {
        stereo_inv_[2 * k] = stereo_[2 * k];
        stereo_inv_[2 * k + 1] = -stereo_[2 * k];
      }
      playback_->push(stereo_inv_);
    } else {
      playback_->push(stereo_);
    }
  }
  if (sink_) {
    auto frame = pool_->take().value_or(std::vector<float>{});
    frame.assign(stereo_.begin(), stereo_.end());
    auto sent = sink_->try_send(std::move(frame));
    if (!sent) {
      if (!transmit_monitor) {
        // fetch_add returns the count before the addition, hence the +1. The warning appears for
        // drop 1, then 100, 200 and so on, so a stalled sink does not flood the log.
        const auto drops = sink_drops.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (drops == 1 || drops % 100 == 0)
          CORVAT_WARN(loop_log_target, "headless audio sink full, dropping frame ({} drops so far)", drops);
      }
    }
  }
}

}  // namespace corvat::radio::detail
