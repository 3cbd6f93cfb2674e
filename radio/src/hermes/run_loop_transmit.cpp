// The run loop's transmit path: the 48 kHz transmit samples each received block stands for,
// through the chain to the link, the spectrum rows and the monitor.
#include "hermes/run_loop_transmit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/dsp/tx.hpp"
#include "common/band_rules.hpp"
#include "common/mode_rules.hpp"

namespace corvat::radio::detail {

namespace {

constexpr std::string_view transmit_log_target = "corvat_radio::radio";

using TxClock = std::chrono::steady_clock;

constexpr std::size_t transmit_spectrum_size = 4096;
constexpr std::size_t monitor_spectrum_size = 2048;

// Silence the radio gets ahead of an over's first block of microphone audio. The radio plays
// its transmit stream at a steady 48 kHz from then on, while the microphone comes in 20 ms
// frames (over a network, early or late by up to 20 ms) that the chain takes in blocks of
// 1024: without this much in hand, a frame that comes late after one that came early leaves
// the radio with nothing to play, and the link fills the gap with silence. The first block is
// made when the second frame is in, so all of it is margin against the frames' spread: the
// first frames 20 ms early and the later ones 20 ms late take 40 ms of it, and a busy host
// that runs this task late takes up to 15 ms more. It adds 60 ms to the microphone's way to
// the air.
constexpr std::size_t voice_preroll = 2'880;

// The most blocks of silence a key-up pushes through the chain for its held audio: 150 ms
// in blocks of 1024, more than the chain holds.
constexpr std::size_t max_flush_blocks = 7;

// A voice over's sound that goes down mid-over (a switch to CW or TUNE) does so in 5 ms, as a
// backlog cut at key-up does: a cut in one sample splatters across the band.
constexpr std::size_t voice_fade = 240;
// A chain built fresh gives out nothing of its input for the first 85 ms or so (its band-pass
// and compressor frames, the limiter's look-ahead), and its level stages settle after that:
// the chain it replaces mid-over keeps sounding 200 ms before the hand-over, which takes 10 ms
// (two modes' sounds blended faster step further than either).
constexpr std::size_t handover_after = 9'600;
constexpr std::size_t handover_fade = 480;
// TUNE's falling edge is made in steps of this many samples, the CW block.
constexpr std::size_t tune_step = 64;

// 1 down to 0 over `length` samples on a raised cosine, 0 after.
double fading(std::size_t k, std::size_t length) {
  return k < length ? (1.0 + std::cos(M_PI * static_cast<double>(k) / static_cast<double>(length))) / 2.0 : 0.0;
}

double peak_of(std::span<const IqSample> s) {
  double peak = 0.0;
  for (const auto& x : s) peak = std::max({peak, std::abs(x.real()), std::abs(x.imag())});
  return peak;
}

// The chain's share of the time `n` samples at 48 kHz stand for.
double load_since(TxClock::time_point started, std::size_t n) {
  return std::chrono::duration<double>(TxClock::now() - started).count() / (static_cast<double>(n) / 48'000.0);
}

}  // namespace

TransmitPath::TransmitPath(Radio& radio, TxSequencer& sequencer, MicAndTxLoop& mic, SoundOutput& output,
                           ReceivePath& rx, const LoopSettings& settings, std::size_t block)
    : radio_(radio),
      seq_(sequencer),
      mic_(mic),
      output_(output),
      rx_(rx),
      settings_(settings),
      block_(block),
      spectrum_(transmit_spectrum_size, spectrum::SpectrumWindow{3}),
      monitor_spectrum_(monitor_spectrum_size, spectrum::SpectrumWindow{3}),
      acc_(block),
      spec_acc_(transmit_spectrum_size),
      mon_acc_(monitor_spectrum_size) {}

void TransmitPath::build(Apply apply, OnKey on_key) {
  apply_ = std::move(apply);
  on_key_ = std::move(on_key);
  tx_.emplace(st().dsp_profile, st().tx.mode, block_);
  reapply();
  spectrum_.set_averaging(spectrum::SpectrumAveraging::exponential(0.8));
  monitor_spectrum_.set_averaging(spectrum::SpectrumAveraging::exponential(0.6));
  // The transmit and monitor rows analyse 48 kHz samples and say so.
  spectrum_.sample_rate = 48'000;
  monitor_spectrum_.sample_rate = 48'000;
  spectrum_.center_hz = st().tx.frequency;
  block_buf_.assign(block_, {});
  scratch_.assign(TxSequencer::max_block, {});
  mon_block_.assign(monitor_spectrum_size, {});
  spec_block_.assign(transmit_spectrum_size, {});
  envelope_.assign(TxSequencer::max_block, {});
  handover_buf_.assign(block_, {});
}

void TransmitPath::reapply() {
  tx_->apply_tx_state(st().tx, radio_messages::taps(st().tx_filter_size), tx_cw_pitch(st()));
  if (settings_.fm_deviation_hz) tx_->set_fm_deviation(*settings_.fm_deviation_hz);
  if (settings_.carrier_level) tx_->set_carrier_level(*settings_.carrier_level);
}

void TransmitPath::rebuild(Mode mode, std::size_t block) {
  block_ = block;
  block_buf_.assign(block, {});
  handover_buf_.assign(block, {});
  outgoing_.reset();
  acc_ = protocol::IqAccumulator(block);
  tx_.emplace(st().dsp_profile, mode, block);
  reapply();
}

void TransmitPath::rebuild_for_profile() {
  outgoing_.reset();
  tx_.emplace(st().dsp_profile, st().tx.mode, block_);
  reapply();
}

void TransmitPath::restart() {
  outgoing_.reset();
  acc_ = protocol::IqAccumulator(block_);
  tx_->reset_for_tx();
}

void TransmitPath::transmission_started() {
  mic_samples_total_ = iq_blocks_sent_ = 0;
  mic_watch_.reset();
  preroll_due_ = false;
  mic_quiet_for_ = 0;
  outgoing_.reset();
  // What the last transmission left short of a block is not this one's.
  acc_ = protocol::IqAccumulator(block_);
}

void TransmitPath::watch_remote_mic(std::size_t n, std::size_t mic_count) {
  // Only the session's microphone: a local sound card's operator is at the radio.
  // A VOX over too: its detector hears nothing while no audio comes, and would hold it.
  const bool by_mic = seq_.keyed_by() == KeyedBy::Ptt || seq_.keyed_by() == KeyedBy::Vox;
  const bool watched = mic_.headless() && !seq_.releasing() &&
                       MicSilenceWatch::watches(seq_.keyed() && by_mic, st().tx.mode,
                                                st().tx.tune_enabled, mic_.playing());
  if (!mic_watch_.observe(watched, n, mic_count, mic_.delay())) return;
  // A warning, as for every radio kind: the operator's over ended without their key-up.
  CORVAT_WARN(transmit_log_target, "{}", MicSilenceWatch::log_text(mic_watch_.waited()));
  forget_vox();
  apply_(seq_.release_now({}));
  radio_.send_event(event::Error{MicSilenceWatch::client_text(mic_watch_.waited())});
}

void TransmitPath::after_block(std::size_t iq_len, std::uint32_t rate, protocol::TxIqProducer* ring) {
  ring_ = ring;
  const std::size_t n = seq_.advance(iq_len, rate);
  tell_characters_left_out(n);
  cw_stream(n);
  tune(n);
  voice(n);
  vox_keying();
  blocks();
  apply_(seq_.finish_block(tx_->cw_keying_active()));
}

void TransmitPath::tell_characters_left_out(std::size_t n) {
  // The link leaves whole CW characters out while the stream catches up after the host ran the
  // proxy late; the operator hears the sidetone of what was keyed, and would never know.
  left_out_unsaid_ += ring_ ? ring_->take_characters_left_out() : 0;
  if (left_out_unsaid_ == 0) return;
  left_out_for_ += n;
  if (left_out_for_ < left_out_told_after) return;
  radio_.send_event(
      event::Error{fmt::format("CW: characters left out: {} (the host ran the proxy late)", left_out_unsaid_)});
  left_out_unsaid_ = 0;
  left_out_for_ = 0;
}

void TransmitPath::finish_cw_release(protocol::TxIqProducer* ring) {
  ring_ = ring;
  // In steps of the CW block at 48 kHz, as the blocks would have clocked them; the
  // sequencer's release limit ends the loop whatever the chain does.
  constexpr std::size_t step = 64;
  while (seq_.releasing() && is_cw(st().tx.mode)) {
    cw(seq_.advance(step, 48'000));
    apply_(seq_.finish_block(tx_->cw_keying_active()));
  }
}

void TransmitPath::apply_keys(bool all) {
  while (auto e = all ? keys_.take_any() : keys_.take_due()) on_key_(*e);
}

void TransmitPath::cw_stream(std::size_t n) {
  // The stream moves on in every mode (the key changes wait for their places in it); only a
  // keyed CW transmitter makes samples.
  for (std::size_t done = 0;;) {
    apply_keys();
    if (done == n) return;
    const std::size_t part = keys_.until_next(n - done);
    if (is_cw(st().tx.mode) && (seq_.keyed() || seq_.releasing())) cw(part);
    keys_.advance(part);
    done += part;
  }
}

void TransmitPath::push_spectrum(std::span<const IqSample> samples) {
  spec_acc_.push(samples);
  while (spec_acc_.pop_block(spec_block_)) (void)radio_.task_ends.tx_spectrum.try_send(spectrum_.process(spec_block_));
}

void TransmitPath::send(std::span<const IqSample> samples, bool trace) {
  const std::size_t written = ring_ ? ring_->push(samples) : 0;
  if (written == samples.size()) {
    ++iq_blocks_sent_;
  } else if (trace) {
    CORVAT_TRACE(transmit_log_target, "TX IQ ring buffer full, dropped {} samples", samples.size() - written);
  } else {
    CORVAT_DEBUG(transmit_log_target, "[CW DIAG] TX IQ ring buffer full, dropped {} samples", samples.size() - written);
  }
}

void TransmitPath::cw(std::size_t n) {
  if (n == 0) return;
  // The lead goes out as silence ahead of the envelope, all of it with the transmission's
  // first block: a linear amplifier's relays settle before the first element reaches them,
  // and the streaming task holds 20 ms of samples in hand from key-down, so a block that
  // comes late never leaves a keyed packet short. Every element keeps its length and place.
  if (const auto lead = static_cast<std::size_t>(seq_.take_lead(TxSequencer::cw_lead)); lead > 0) {
    auto quiet = std::span(scratch_).first(lead);
    std::ranges::fill(quiet, IqSample{});
    send(quiet, false);
  }
  auto samples = std::span(scratch_).first(n);
  std::ranges::fill(samples, IqSample{});
  const bool key = tx_->cw_key_down();
  const double env_before = tx_->cw_envelope();
  const auto started = TxClock::now();
  tx_->process(samples);
  rx_.count_tx_load(load_since(started, n));
  push_spectrum(samples);
  const double peak = peak_of(samples);
  iq_peak_ = std::max(iq_peak_, peak);
  const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
  CORVAT_DEBUG(transmit_log_target, "[CW DIAG] n={} key={} env={:.4f}->{:.4f} peak={:.6f} active={} drive={:.2f}", n,
               key, env_before, tx_->cw_envelope(), peak, tx_->cw_keying_active(), gain);
  send(samples, false);
}

void TransmitPath::voice(std::size_t n) {
  const auto read = mic_.read();
  const std::size_t count = read.size();
  mic_quiet_for_ = count > 0 ? 0 : mic_quiet_for_ + n;
  watch_remote_mic(n, count);
  hear_vox(read);
  // TUNE's carrier is made whatever the microphone brings (`tune`).
  if (st().tx.tune_enabled) return;
  if (speaking()) take_mic(read);
  if (mic_.playing() && !is_cw(st().tx.mode)) playback(n);
}

bool TransmitPath::vox_listens() const {
  const auto& tx = radio_.state.tx;
  return tx.vox_enabled && !is_cw(tx.mode) && !tx.tune_enabled;
}

void TransmitPath::hear_vox(std::span<const float> read) {
  if (!vox_listens()) {
    vox_.reset();
    return;
  }
  if (!read.empty()) vox_.hear(gained(read), st().tx, seq_.keyed());
}

void TransmitPath::vox_keying() {
  if (!vox_listens()) return;
  const bool was = seq_.keyed();
  // The delay has run out: the over ends as at an operator's key-up, its last sound played out.
  if (!vox_.active() && was && seq_.keyed_by() == KeyedBy::Vox) finish_over();
  const bool refused = vox_refused(was);
  apply_(seq_.vox(vox_.active() && !refused));
  if (was || !seq_.keyed()) return;
  // Keyed now: the lead goes ahead of the sound that keyed rather than over it, then that sound.
  const auto lead = static_cast<std::size_t>(seq_.take_lead(TxSequencer::voice_lead));
  auto quiet = std::span(scratch_).first(lead);
  std::ranges::fill(quiet, IqSample{});
  acc_.push(quiet);
  take_gained(vox_.onset());
}

bool TransmitPath::vox_refused(bool keyed) {
  // Judged as the detector keys, once for each time it does: a voice heard in a band keys
  // nothing, however long it speaks.
  if (keyed || !vox_.active()) {
    vox_refusal_said_ = false;
    return false;
  }
  const auto refusal = detail::key_down_refused(radio_.task_ends.band_gate.get(), radio_.state.vfo, "VOX");
  if (refusal && !vox_refusal_said_) CORVAT_INFO(transmit_log_target, "{}", *refusal);
  vox_refusal_said_ = refusal.has_value();
  return refusal.has_value();
}

bool TransmitPath::speaking() const {
  return seq_.keyed() && !mic_.playing() && !seq_.releasing() && !is_cw(radio_.state.tx.mode) &&
         !radio_.state.tx.tune_enabled;
}

std::span<IqSample> TransmitPath::gained(std::span<const float> read) {
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  auto samples = std::span(scratch_).first(std::min(read.size(), scratch_.size()));
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = {read[k] * mic_gain, 0.0};
  return samples;
}

void TransmitPath::take_mic(std::span<const float> read) { take_gained(gained(read)); }

void TransmitPath::take_gained(std::span<IqSample> samples) {
  if (samples.empty()) return;
  if (mic_samples_total_ == 0) preroll_due_ = true;
  mic_samples_total_ += samples.size();
  seq_.silence_lead(samples);
  acc_.push(samples);
}

void TransmitPath::finish_over() {
  if (!speaking()) return;
  const auto read = mic_.read();
  if (!read.empty()) mic_quiet_for_ = 0;
  take_mic(read);
  // The part block the microphone left, filled out with silence (the chain's filters ring out
  // into it), while the audio ahead of it is still in hand: from a microphone quiet for longer
  // than the pre-roll it would come after a gap, a scrap of the over's end on its own.
  if (mic_samples_total_ == 0 || mic_quiet_for_ > voice_preroll) return;
  const std::size_t part = acc_.buffered() % acc_.block_size();
  auto quiet = std::span(scratch_).first(acc_.block_size() - part);
  std::ranges::fill(quiet, IqSample{});
  acc_.push(quiet);
  blocks();
  // The chain holds the over's last 85 ms or so (its band-pass and compressor frames and the
  // limiter's look-ahead): silence pushes them out, until a block comes out silent on the wire.
  for (std::size_t k = 0; k < max_flush_blocks && last_block_peak_ >= protocol::silent_on_the_wire; ++k) {
    auto zeros = std::span(scratch_).first(acc_.block_size());
    std::ranges::fill(zeros, IqSample{});
    acc_.push(zeros);
    blocks();
  }
}

bool TransmitPath::voice_sounding() const {
  return seq_.keyed() && !seq_.releasing() && !is_cw(radio_.state.tx.mode) && !radio_.state.tx.tune_enabled;
}

void TransmitPath::fade_out() {
  if (!voice_sounding()) return;
  // The chain's next block goes on from the last one sent: the fade starts at the level the
  // radio is playing.
  const std::size_t part = acc_.buffered() % acc_.block_size();
  auto quiet = std::span(scratch_).first(acc_.block_size() - part);
  std::ranges::fill(quiet, IqSample{});
  acc_.push(quiet);
  if (!acc_.pop_block(block_buf_)) return;
  auto block = std::span(block_buf_).first(acc_.block_size());
  if (outgoing_) std::ranges::copy(block, handover_buf_.begin());
  tx_->process(block);
  if (outgoing_) blend_handover(block);
  for (std::size_t k = 0; k < block.size(); ++k) block[k] *= fading(k, voice_fade);
  push_spectrum(block);
  // An over that sent nothing yet needs no pre-roll for a block that ends it.
  preroll_due_ = false;
  send(block, true);
  acc_ = protocol::IqAccumulator(block_);
  outgoing_.reset();
}

void TransmitPath::hand_over(Mode to) {
  if (!voice_sounding()) return;
  outgoing_.emplace(std::move(*tx_));
  tx_.emplace(st().dsp_profile, to, block_);
  reapply();
  handed_over_for_ = 0;
}

void TransmitPath::blend_handover(std::span<IqSample> block) {
  auto old = std::span(handover_buf_).first(block.size());
  outgoing_->process(old);
  for (std::size_t k = 0; k < block.size(); ++k) {
    const std::size_t at = handed_over_for_ + k;
    const double keep = at < handover_after ? 1.0 : fading(at - handover_after, handover_fade);
    block[k] = old[k] * keep + block[k] * (1.0 - keep);
  }
  handed_over_for_ += block.size();
  if (handed_over_for_ >= handover_after + handover_fade) outgoing_.reset();
}

void TransmitPath::tune(std::size_t n) {
  if (!st().tx.tune_enabled || !seq_.keyed() || n == 0) return;
  carrier(n, true);
}

void TransmitPath::carrier(std::size_t n, bool key) {
  // The lead goes out whole with the first block, as CW's does: the stream's margin from the start.
  if (const auto lead = static_cast<std::size_t>(seq_.take_lead(TxSequencer::cw_lead)); lead > 0) {
    auto quiet = std::span(scratch_).first(lead);
    std::ranges::fill(quiet, IqSample{});
    send(quiet, true);
  }
  auto samples = std::span(scratch_).first(n);
  std::ranges::fill(samples, IqSample{});
  tx_->process(samples);
  // The operator's CW rise time shapes the carrier's edges as it shapes an element's.
  auto envelope = std::span(envelope_).first(n);
  tune_envelope_.set_rise_ms(static_cast<double>(st().tx.cw_rise_time_ms));
  tune_envelope_.set_key_down(key);
  tune_envelope_.process(envelope);
  for (std::size_t k = 0; k < n; ++k) samples[k] *= envelope[k].real();
  push_spectrum(samples);
  iq_peak_ = std::max(iq_peak_, peak_of(samples));
  send(samples, true);
}

void TransmitPath::ramp_down_cw(protocol::TxIqProducer* ring) {
  ring_ = ring;
  if (!is_cw(st().tx.mode) || !(seq_.keyed() || seq_.releasing())) return;
  tx_->set_cw_key(false);
  // In steps of the CW block; the fall is at most 15 ms, the bound only guards the loop.
  constexpr std::size_t most_steps = 32;
  for (std::size_t k = 0; k < most_steps && tx_->cw_keying_active(); ++k) cw(tune_step);
}

void TransmitPath::finish_tune(protocol::TxIqProducer* ring, bool cut) {
  ring_ = ring;
  // The fall is at most 15 ms; the bound only guards the loop.
  constexpr std::size_t most_steps = 32;
  if (!cut && seq_.keyed() && st().tx.tune_enabled)
    for (std::size_t k = 0; k < most_steps && (tune_envelope_.key_down() || tune_envelope_.sounding()); ++k)
      carrier(tune_step, false);
  tune_envelope_.reset();
}

void TransmitPath::playback(std::size_t n) {
  if (!mic_.has_clip()) {
    (void)mic_.stop_playing();
    return;
  }
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  auto samples = std::span(scratch_).first(n);
  // The radio's relays settle before the clip starts; the clip is not cut.
  const auto lead = static_cast<std::size_t>(seq_.take_lead(n));
  const auto played = mic_.play(samples, lead, mic_gain);
  acc_.push(samples);
  if (played == MicAndTxLoop::Played::EndedTransmitting) seq_.loop_played_out();
}

void TransmitPath::monitor(std::span<const IqSample> block) {
  const double g = std::clamp(st().tx.monitor_volume_pct / 100.0, 0.0, 1.5);
  auto stereo = output_.frame();
  for (std::size_t k = 0; k < block.size() && 2 * k + 1 < stereo.size(); ++k) {
    const auto v = static_cast<float>(std::clamp(g * block[k].real(), -1.0, 1.0));
    stereo[2 * k] = stereo[2 * k + 1] = v;
  }
  if (output_.active()) output_.send_monitor();
  for (std::size_t k = 0; k < block.size(); ++k) scratch_[k] = {block[k].real(), 0.0};
  mon_acc_.push(std::span(scratch_).first(block.size()));
  while (mon_acc_.pop_block(mon_block_))
    (void)radio_.task_ends.monitor_spectrum.try_send(monitor_spectrum_.process(mon_block_));
}

void TransmitPath::blocks() {
  while (acc_.pop_block(block_buf_)) {
    auto block = std::span(block_buf_).first(acc_.block_size());
    double pre = 0.0;
    for (const auto& x : block) pre = std::max(pre, std::abs(x.real()));
    const auto started = TxClock::now();
    if (outgoing_) std::ranges::copy(block, handover_buf_.begin());
    tx_->process(block);
    if (outgoing_) blend_handover(block);
    rx_.count_tx_load(load_since(started, block.size()));
    push_spectrum(block);
    if (mic_.playing() || (st().tx.monitor_enabled && seq_.keyed())) monitor(block);
    const double post = peak_of(block);
    iq_peak_ = std::max(iq_peak_, post);
    last_block_peak_ = post;
    if (seq_.keyed() && std::exchange(preroll_due_, false) && ring_ != nullptr) {
      // Not a block of the over's: the diagnostics count only those.
      auto quiet = std::span(scratch_).first(voice_preroll);
      std::ranges::fill(quiet, IqSample{});
      (void)ring_->push(quiet);
    }
    if (seq_.keyed()) send(block, true);
    if (iq_blocks_sent_ <= 5) {
      const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
      CORVAT_DEBUG(transmit_log_target, "TX IQ block #{}: pre_peak={:.6f}, post_peak={:.6f}, drive={:.2f}, active={}",
                   iq_blocks_sent_, pre, post, gain, true);
    }
  }
}

}  // namespace corvat::radio::detail
