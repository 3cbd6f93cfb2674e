#include "corvat/dsp/rx.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/demodulator.hpp"
#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/rx_audio.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/radio-messages/passband.hpp"

namespace corvat::dsp {

namespace {

Mode effective_mode_for(Mode mode, std::uint32_t input_rate) {
  // Wideband FM needs a 192 kHz chain for its 19 kHz pilot and 38 kHz subcarrier.
  return mode == Mode::WFM && input_rate < 192000 ? Mode::FM : mode;
}

using radio_messages::is_cw;

// The data, spectrum and tune modes never squelch.
bool squelch_mode(Mode mode) {
  return mode != Mode::DIGL && mode != Mode::DIGU && mode != Mode::DRM && mode != Mode::SPEC && mode != Mode::TUNE;
}

Sample rx_sanitized(Sample x) {
  auto fix = [](double v) { return std::isfinite(v) ? std::clamp(v, -RxDsp::max_input, RxDsp::max_input) : 0.0; };
  return {fix(x.real()), fix(x.imag())};
}

// Index of the demodulator: every stage after it works on audio.
constexpr std::size_t demodulator_index = 4;

}  // namespace

namespace rx {

StageChain build_chain(Mode mode, std::uint32_t sample_rate, std::size_t block_size) {
  const auto [low, high] = radio_messages::default_filter_edges(mode);
  StageChain chain;
  chain.sample_rate = sample_rate;
  chain.stages.reserve(12);
  chain.stages.push_back(std::make_unique<FreqShift>(sample_rate));
  chain.stages.push_back(std::make_unique<NoiseBlanker>());
  chain.stages.push_back(std::make_unique<Bpf>(sample_rate, block_size, low, high));
  chain.stages.push_back(std::make_unique<RxMeter>());
  chain.stages.push_back(std::make_unique<Demodulator>(mode, sample_rate));
  chain.stages.push_back(std::make_unique<Squelch>(sample_rate));
  chain.stages.push_back(std::make_unique<Agc>(sample_rate));
  chain.stages.push_back(std::make_unique<NrBlock>(sample_rate));
  chain.stages.push_back(std::make_unique<Anf>());
  chain.stages.push_back(std::make_unique<RxEq>(sample_rate));
  chain.stages.push_back(std::make_unique<SuperhetEmulator>(sample_rate));
  chain.stages.push_back(std::make_unique<OutputGain>());
  auto* squelch = find_stage<Squelch>(chain);
  squelch->configure(mode == Mode::FM, squelch_mode(mode));
  return chain;
}

}  // namespace rx

RxDsp::RxDsp(Mode mode, std::uint32_t input_rate, std::size_t block_size)
    : block_size_(block_size), input_rate_(input_rate), mode_(mode), effective_mode_(mode) {
  const auto [low, high] = radio_messages::default_filter_edges(effective_mode_for(mode, input_rate));
  filter_low_hz = low;
  filter_high_hz = high;
  rebuild();
}

void RxDsp::set_mode(Mode mode) {
  mode_ = mode;
  const Mode effective = effective_mode_for(mode, input_rate_);
  const auto [low, high] = radio_messages::default_filter_edges(effective);
  filter_low_hz = low;
  filter_high_hz = high;
  // Wideband FM runs its own chain rate: going in or out of it rebuilds.
  if (effective == Mode::WFM || effective_mode_ == Mode::WFM || chain_.stages.size() <= demodulator_index) {
    rebuild();
    return;
  }
  // Every other change keeps the chain running (the band-pass's history, the AGC's gain and
  // look-ahead, the noise reduction) and swaps only the demodulator; the old one is heard
  // once more, fading into the new one at the start of the next block.
  meet_level_ = meet_level_ || ((effective == Mode::FM) != (effective_mode_ == Mode::FM));
  effective_mode_ = effective;
  auto& slot = chain_.stages[demodulator_index];
  if (!outgoing_demod_) outgoing_demod_ = std::move(slot);
  slot = std::make_unique<Demodulator>(effective, chain_rate_);
  apply_settings();
}

void RxDsp::set_input_rate(std::uint32_t rate) {
  input_rate_ = rate;
  rebuild();
}

void RxDsp::rebuild() {
  effective_mode_ = effective_mode_for(mode_, input_rate_);
  const double target = effective_mode_ == Mode::WFM ? 192000.0 : 48000.0;
  ddc_.reset();
  outgoing_demod_.reset();
  meet_level_ = false;
  chain_rate_ = input_rate_;
  if (input_rate_ > 0 && std::round(input_rate_ / target) >= 2) {
    ddc_.emplace(input_rate_, target);
    const double out = std::round(ddc_->output_rate());
    chain_rate_ = out >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(out);
  }
  chain_ = rx::build_chain(effective_mode_, chain_rate_, block_size_);
  apply_settings();
}

void RxDsp::apply_settings() {
  const bool wfm = effective_mode_ == Mode::WFM;
  if (auto* agc = find_stage<Agc>(chain_)) agc->set_cw_mode(is_cw(effective_mode_));
  auto* demod = find_stage<Demodulator>(chain_);
  if (demod != nullptr) demod->set_cw_pitch(cw_pitch_hz);
  if (auto* bpf = find_stage<Bpf>(chain_)) bpf->set_band(filter_low_hz, filter_high_hz);
  if (auto* superhet = find_stage<SuperhetEmulator>(chain_)) {
    superhet->set_strength(superhet_strength);
    superhet->set_enabled(superhet_enabled);
  }
  if (demod != nullptr) {
    demod->set_fm_deemphasis(fm_deemphasis);
    demod->set_wfm_deemphasis(wfm_deemphasis);
  }
  if (auto* squelch = find_stage<Squelch>(chain_)) {
    squelch->configure(effective_mode_ == Mode::FM, squelch_mode(effective_mode_));
    if (!squelch->active()) squelch->reopen();
    squelch->set_enabled(squelch_enabled);
    squelch->set_level(squelch_level);
    // A squelch that stays active keeps its state; one that is not must not hold audio.
    if (!squelch->active()) squelch->reopen();
  }
  for (std::size_t i = demodulator_index + 1; i < chain_.stages.size(); ++i) {
    if (wfm) chain_.stages[i]->set_sample_rate(chain_rate_ / 4);
    chain_.stages[i]->set_wfm(wfm);
  }
}

std::uint64_t RxDsp::decimation() const {
  const std::uint64_t factor = ddc_ ? ddc_->factor() : 1;
  return effective_mode_ == Mode::WFM ? factor * 4 : factor;
}

std::size_t RxDsp::process(std::span<Sample> block) {
  const std::size_t n = block.size();
  if (!enabled) {
    const auto out = static_cast<std::size_t>(n / decimation());
    std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(out), Sample{});
    rx_level_db_ = -200.0;
    return out;
  }
  for (auto& x : block) {
    // One comparison per component on the common path; NaN fails it like a giant does.
    if (!(std::abs(x.real()) <= max_input) || !(std::abs(x.imag()) <= max_input)) x = rx_sanitized(x);
  }
  const std::size_t m = ddc_ ? ddc_->process(block) : n;
  if (effective_mode_ == Mode::FM) {
    auto* demod = find_stage<Demodulator>(chain_);
    auto* squelch = find_stage<Squelch>(chain_);
    if (demod != nullptr && squelch != nullptr) {
      squelch->set_fm_noise_ratio(demod->noise_rms() / std::max(demod->audio_rms(), 1e-12));
    }
  }
  const std::size_t out = run_chain(block.first(m));
  const auto* meter = find_stage<RxMeter>(chain_);
  const double level = meter != nullptr ? meter->level() : 0.0;
  rx_level_db_ = level > 1e-30 ? 20.0 * std::log10(level) : -200.0;
  return out;
}

std::size_t RxDsp::run_chain(std::span<Sample> block) {
  if (!outgoing_demod_) return chain_.process(block);
  std::size_t m = block.size();
  for (std::size_t i = 0; i < chain_.stages.size(); ++i) {
    if (i == demodulator_index) {
      demodulate_across(block.first(m));
    } else {
      chain_.stages[i]->process(block.first(m));
    }
    m = chain_.stages[i]->output_len(m);
  }
  return m;
}

// The old demodulator and the new one on the same baseband, the first 5 ms gliding from
// the old's audio to the new's on a raised cosine: a mode change neither steps nor falls
// silent.
void RxDsp::demodulate_across(std::span<Sample> block) {
  fade_scratch_.assign(block.begin(), block.end());
  outgoing_demod_->process(fade_scratch_);
  chain_.stages[demodulator_index]->process(block);
  if (meet_level_) {
    // FM's audio is at its deviation's level whatever the signal's strength; the other
    // demodulators' follows the signal. The gain the AGC held for the one is tens of dB off
    // for the other, and its timing would take a second or two to get there.
    double peak = 0;
    for (const Sample& x : block) peak = std::max(peak, std::abs(x));
    if (auto* agc = find_stage<Agc>(chain_)) {
      const double ratio = agc->meet_level(peak);
      for (Sample& x : fade_scratch_) x *= ratio;
    }
    meet_level_ = false;
  }
  const std::size_t fade = std::min<std::size_t>(block.size(), std::lround(chain_rate_ * 0.005));
  for (std::size_t k = 0; k < fade; ++k) {
    const double w = glide_weight(static_cast<double>(k), static_cast<double>(fade));
    block[k] = fade_scratch_[k] + (block[k] - fade_scratch_[k]) * w;
  }
  if (!block.empty()) outgoing_demod_.reset();
}

void RxDsp::set_freq_shift(double hz) {
  if (auto* shift = find_stage<FreqShift>(chain_)) shift->set_shift_hz(hz);
}

double RxDsp::agc_gain_db() const {
  const auto* agc = find_stage<Agc>(chain_);
  return agc != nullptr ? 20.0 * std::log10(agc->gain()) : 0.0;
}

}  // namespace corvat::dsp
