// The run loop's transmit path, clocked by received blocks: CW samples, the microphone and
// TX-loop playback into the transmit chain, VOX, the transmit blocks to the link and the
// monitor, and the keyer's events; the keying itself is the sequencer's.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "corvat/base/log.hpp"
#include "corvat/dsp/tx.hpp"
#include "run_loop.hpp"

namespace corvat::radio::detail {

namespace {

using TxClock = std::chrono::steady_clock;

// Takes the larger of the two components, not the magnitude: (0.6, 0.8) gives 0.8. An empty span
// gives 0.
double peak_of(std::span<const IqSample> s) {
  double peak = 0.0;
  for (const auto& x : s) peak = std::max({peak, std::abs(x.real()), std::abs(x.imag())});
  return peak;
}

}  // namespace


// Carries out what the sequencer decided; all keying in the loop passes through here. The chain is
// reset before a key state is set, so the key acts on the fresh chain, and the PTT event goes out
// after the link commands have been issued.
void RunLoop::apply(const TxActions& actions) {
  if (actions.reset_chain) tx_->reset_for_tx();
  if (actions.cw_key) tx_->set_cw_key(*actions.cw_key);
  for (const auto& c : actions.link_commands()) {
    if (c.kind == KeyingCommand::Kind::CwMode)
      link(protocol::command::SetCwMode{c.on});
    else
      link(protocol::command::SetPtt{c.on});
  }
  // The counters restart with each transmission, which also brings back the log lines for its
  // first blocks in tx_blocks().
  if (actions.started) mic_samples_total_ = iq_blocks_sent_ = 0;
  if (actions.ptt_event) radio_.set_ptt_state(*actions.ptt_event);
}

// Gathers samples until a spectrum block is full, so one call may send no row or several. A row
// that finds no room is dropped.
void RunLoop::push_tx_spectrum(std::span<const IqSample> samples) {
  tx_spec_acc_.push(samples);
  while (tx_spec_acc_.pop_block(tx_spec_block_))
    (void)radio_.tx_spectrum_sender.try_send(tx_spectrum_.process(tx_spec_block_));
}

void RunLoop::cw_transmit(std::size_t n) {
  if (n == 0) return;
  auto samples = std::span(scratch_).first(n);
  // The chain makes the CW signal from its key and envelope, so its input is only silence of the
  // right length.
  std::ranges::fill(samples, IqSample{});
  // The lead only times its log line: the envelope follows the key from the first sample.
  (void)seq_.take_lead(n);
  const bool key = tx_->cw_key_down();
  const double env_before = tx_->cw_envelope();
  const auto started = TxClock::now();
  tx_->process(samples);
  // The samples are counted at 48 kHz, so n / 48000 is the time they last: 480 samples are 10 ms.
  rx_path_.count_tx_load(std::chrono::duration<double>(TxClock::now() - started).count() / (n / 48'000.0));
  push_tx_spectrum(samples);
  const double peak = peak_of(samples);
  iq_peak_ = std::max(iq_peak_, peak);
  const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
  CORVAT_DEBUG(loop_log_target, "[CW DIAG] n={} key={} env={:.4f}->{:.4f} peak={:.6f} active={} drive={:.2f}", n, key,
               env_before, tx_->cw_envelope(), peak, tx_->cw_keying_active(), gain);
  // CW goes straight to the link from here and does not pass through the accumulator that
  // tx_blocks() empties. Only a block written in full counts as sent.
  const std::size_t written = streams_ ? streams_->tx_iq.push(samples) : 0;
  if (written == n)
    ++iq_blocks_sent_;
  else
    CORVAT_DEBUG(loop_log_target, "[CW DIAG] TX IQ ring buffer full, dropped {} samples", n - written);
}

void RunLoop::voice_input(std::size_t n) {
  // Read on every call, whatever the branches below do with the samples.
  const auto read = mic_.read();
  const std::size_t count = read.size();
  const bool cw = tx_is_cw();
  // Decibels to a linear factor: 20 dB is 10, 0 dB is 1, and -20 dB is 0.1.
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  // Feeds the VOX detector while nothing is transmitted yet. The samples go no further than that;
  // once keyed, the branch below sends them to the chain.
  if (!seq_.keyed() && st().tx.vox_enabled && !cw && count > 0) {
    auto samples = std::span(scratch_).first(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = {read[k] * mic_gain, 0.0};
    tx_->run_vox(samples);
  }
  if (st().tx.tune_enabled && seq_.keyed()) {
    // The TUNE carrier comes from the chain whatever its input: paced silence keeps it going
    // with or without a microphone.
    auto samples = std::span(scratch_).first(n);
    std::ranges::fill(samples, IqSample{});
    // Uses n, the length clocked by the received block, and returns so that neither the microphone
    // nor a clip is added to the carrier.
    tx_acc_.push(samples);
    return;
  }
  // A playing clip replaces the microphone, and a release in progress takes no new speech.
  if (seq_.keyed() && !mic_.playing() && !seq_.releasing() && !cw && count > 0) {
    mic_samples_total_ += count;
    auto samples = std::span(scratch_).first(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = {read[k] * mic_gain, 0.0};
    // Applied before the samples reach the accumulator, so the start of the transmission is silent
    // while the lead lasts.
    seq_.silence_lead(samples);
    tx_acc_.push(samples);
  }
  if (mic_.playing() && !cw) loop_playback(n);
}

void RunLoop::loop_playback(std::size_t n) {
  // Playback without a clip would have nothing to push, so it is ended here.
  if (!mic_.has_clip()) {
    (void)mic_.stop_playing();
    return;
  }
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  auto samples = std::span(scratch_).first(n);
  // The radio's relays settle before the clip starts; the clip is not cut.
  const auto lead = static_cast<std::size_t>(seq_.take_lead(n));
  const auto played = mic_.play(samples, lead, mic_gain);
  tx_acc_.push(samples);
  // Only a clip that was being transmitted has keying to end when it runs out; after local
  // playback the sequencer is left alone.
  if (played == MicAndTxLoop::Played::EndedTransmitting) seq_.loop_played_out();
}

void RunLoop::tx_blocks() {
  while (tx_acc_.pop_block(tx_block_)) {
    auto block = std::span(tx_block_).first(tx_acc_.block_size());
    double pre = 0.0;
    // The real part is enough for the input peak, since voice_input() writes zero into the
    // imaginary part.
    for (const auto& x : block) pre = std::max(pre, std::abs(x.real()));
    const auto started = TxClock::now();
    tx_->process(block);
    if (st().tx.tune_enabled) {
      // In TUNE the lead is cut from the output, not the input: the carrier comes from the chain
      // even with silent input, so silencing the input would not hold it back.
      const auto quiet = static_cast<std::size_t>(seq_.take_lead(block.size()));
      std::fill_n(block.begin(), quiet, IqSample{});
    }
    rx_path_.count_tx_load(std::chrono::duration<double>(TxClock::now() - started).count() /
                           (static_cast<double>(block.size()) / 48'000.0));
    push_tx_spectrum(block);
    // Playback is heard even when it is not transmitted; otherwise the monitor needs both its
    // setting and a keyed transmitter. In these same cases receive_block() leaves the frame alone,
    // so the two do not overwrite each other.
    if (mic_.playing() || (st().tx.monitor_enabled && seq_.keyed())) {
      // Percent to a factor: 80 % gives 0.8, and anything above 150 % is held at 1.5. The samples
      // are clamped again below, as a factor over 1 can exceed full scale.
      const double g = std::clamp(st().tx.monitor_volume_pct / 100.0, 0.0, 1.5);
      auto stereo = output_.frame();
      for (std::size_t k = 0; k < block.size() && 2 * k + 1 < stereo.size(); ++k) {
        const auto v = static_cast<float>(std::clamp(g * block[k].real(), -1.0, 1.0));
        stereo[2 * k] = stereo[2 * k + 1] = v;
      }
      if (output_.active()) output_.send_monitor();
      // The scratch buffer is free again here, because voice_input() has already copied its
      // samples into the accumulator.
      for (std::size_t k = 0; k < block.size(); ++k) scratch_[k] = {block[k].real(), 0.0};
      mon_acc_.push(std::span(scratch_).first(block.size()));
      while (mon_acc_.pop_block(mon_block_))
        (void)radio_.monitor_spectrum_sender.try_send(monitor_spectrum_.process(mon_block_));
    }
    const double post = peak_of(block);
    iq_peak_ = std::max(iq_peak_, post);
    // A clip played locally comes through this loop too; this check is what keeps it off the link.
    if (seq_.keyed()) {
      const std::size_t written = streams_ ? streams_->tx_iq.push(block) : 0;
      if (written == block.size())
        ++iq_blocks_sent_;
      else
        CORVAT_TRACE(loop_log_target, "TX IQ ring buffer full, dropped {} samples", block.size() - written);
    }
    if (iq_blocks_sent_ <= 5) {
      const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
      CORVAT_DEBUG(loop_log_target, "TX IQ block #{}: pre_peak={:.6f}, post_peak={:.6f}, drive={:.2f}, active={}",
                   iq_blocks_sent_, pre, post, gain, true);
    }
  }
}

void RunLoop::transmit_after_block(std::size_t block_len) {
  // Turns the received block into the number of transmit samples due: 1920 samples at 192 kHz last
  // 10 ms, which is 480 samples at 48 kHz.
  const std::size_t n = seq_.advance(block_len, rx_path_.rate());
  const bool cw = tx_is_cw();
  if (cw && (seq_.keyed() || seq_.releasing())) cw_transmit(n);
  voice_input(n);
  // Follows voice_input(), which has just run the detector, and precedes tx_blocks(), so the
  // keying VOX causes is in force when the blocks are sent.
  if (st().tx.vox_enabled && !cw) apply(seq_.vox(tx_->vox_triggered()));
  tx_blocks();
  // Comes last, so the sequencer judges the end of a release with this block's samples already
  // handed on and the current state of the CW envelope.
  apply(seq_.finish_block(tx_->cw_keying_active()));
}

void RunLoop::on_tx_tick() {
  const bool cw = tx_is_cw();
  while (auto ev = keyer_.next_event()) {
    // Outside CW the events are still taken from the queue but dropped, so they cannot key the
    // transmitter late when the mode returns to CW.
    if (!cw) continue;
    switch (*ev) {
      case keyer::KeyerEvent::KeyDown:
      case keyer::KeyerEvent::KeyUp: {
        const bool down = *ev == keyer::KeyerEvent::KeyDown;
        tx_->set_cw_key(down);
        CORVAT_DEBUG(loop_log_target, "[CW KEYER] {} -> cw_key={}, env={:.4f}", down ? "KeyDown" : "KeyUp", down,
                     tx_->cw_envelope());
        radio_.send_event(event::CwKey{down});
        break;
      }
      case keyer::KeyerEvent::PttOn:
      case keyer::KeyerEvent::PttOff:
        // In practice mode the key events above still reach the chain and the clients, but PTT is
        // not requested, so the keyer does not start a transmission.
        if (!keyer_.practice()) apply(seq_.qsk(*ev == keyer::KeyerEvent::PttOn));
        break;
    }
  }
}

}  // namespace corvat::radio::detail
