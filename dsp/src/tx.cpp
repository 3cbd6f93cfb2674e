/*
 * Turns microphone audio into the transmit signal: input is sanitized, run through a chain of
 * stages from metering to modulation, scaled by the output gain and bounded to full scale. The
 * mode fixes the chain's passband and modulator, and whether a peak limiter or a plain clamp does
 * the bounding. Several setters write straight into stages of the current chain, so those settings
 * last only as long as that chain. Level readings are taken before the output gain.
 */
#include "corvat/dsp/tx.hpp"

#include <algorithm>
#include <cmath>

#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"
#include "peak_limiter.hpp"

namespace corvat::dsp {

namespace {

// The floor meets the formula at 1e-40, which is -400 dB, so silence and NaN give a finite reading
// without a jump.
double power_db(double power) { return power > 1e-40 ? 10.0 * std::log10(power) : -400.0; }

Sample tx_sanitized(Sample x) {
  // Infinities and NaN become zero, since a NaN would stay in the recursive envelopes further down
  // the chain.
  auto fix = [](double v) { return std::isfinite(v) ? std::clamp(v, -TxDsp::max_input, TxDsp::max_input) : 0.0; };
  return {fix(x.real()), fix(x.imag())};
}

// Modes whose modulator output can exceed full scale: the sidebands (a filter's overshoot
// after CESSB, or anything when the owner switched ALC and CESSB off), DSB and AM (the
// carrier on top of the audio).
bool needs_limiter(Mode mode) {
  switch (mode) {
    case Mode::CWL:
    case Mode::CWU:
    case Mode::FM:
    case Mode::WFM:
    case Mode::SPEC:
    case Mode::TUNE:
      return false;
    default:
      return true;
  }
}

std::unique_ptr<detail::PeakLimiter> limiter_for(Mode mode) {
  // Ramps of 2 x 128 samples: the gain's spectrum is narrow next to a 2.8 kHz passband.
  return needs_limiter(mode) ? std::make_unique<detail::PeakLimiter>((TxDsp::limiter_delay + 2) / 2) : nullptr;
}

}  // namespace

std::pair<double, double> tx_passband(Mode mode) {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DIGL:
    case Mode::DIGU:
      return {100, 2900};
    case Mode::DSB:
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      return {50, 5000};
    case Mode::FM:
      return {50, 8000};
    case Mode::CWL:
    case Mode::CWU:
    case Mode::SPEC:
    case Mode::TUNE:
    case Mode::WFM:
      return {50, 20000};
  }
  return {50, 20000};
}

StageChain build_tx_chain(Mode mode, std::uint32_t sample_rate, std::size_t block_size) {
  const auto [low, high] = tx_passband(mode);
  StageChain chain;
  chain.sample_rate = sample_rate;
  // Order matters: the audio stages come first, the ALC sets the level that CESSB then clips, and
  // the second meter sits behind the modulator to read the modulated signal.
  chain.stages.reserve(13);
  chain.stages.push_back(std::make_unique<MicMeter>(sample_rate));
  chain.stages.push_back(std::make_unique<MicAutoGain>(sample_rate));
  chain.stages.push_back(std::make_unique<Vox>(sample_rate));
  chain.stages.push_back(std::make_unique<Eq>(sample_rate));
  chain.stages.push_back(std::make_unique<Bpf>(sample_rate, block_size, low, high));
  chain.stages.push_back(std::make_unique<RealGainComp>());
  chain.stages.push_back(std::make_unique<Leveler>(sample_rate));
  chain.stages.push_back(std::make_unique<StftCompressor>(sample_rate));
  chain.stages.push_back(std::make_unique<Compressor>(sample_rate));
  chain.stages.push_back(std::make_unique<Alc>(mode, sample_rate));
  chain.stages.push_back(std::make_unique<Cessb>(mode, sample_rate, block_size));
  chain.stages.push_back(std::make_unique<Modulator>(mode, sample_rate));
  chain.stages.push_back(std::make_unique<AlcMeter>(sample_rate));
  return chain;
}

TxDsp::TxDsp(Mode mode, std::size_t block_size)
    : chain_(build_tx_chain(mode, rate, block_size)),
      limiter_(limiter_for(mode)),
      block_size_(block_size),
      mode_(mode) {
  apply_cw();
}

// Defaulted here, where PeakLimiter is a complete type, because unique_ptr needs that to destroy
// it.
TxDsp::TxDsp(TxDsp&&) noexcept = default;
TxDsp& TxDsp::operator=(TxDsp&&) noexcept = default;
TxDsp::~TxDsp() = default;

void TxDsp::apply_cw() {
  // Copies the pitch and rise fields into the modulator; build_tx_chain() puts one in the chain
  // for every mode, so the pointer is used unchecked.
  auto* modulator = find_stage<Modulator>(chain_);
  modulator->set_cw_pitch_hz(cw_pitch_hz);
  modulator->set_rise_ms(cw_rise_ms);
}

void TxDsp::set_mode(Mode mode, std::size_t block_size) {
  mode_ = mode;
  block_size_ = block_size;
  // The new stages start from their own defaults, so ALC ceiling, compressor and microphone gain
  // settings must be made again; output_gain_ lives outside the chain and stays.
  chain_ = build_tx_chain(mode, rate, block_size);
  limiter_ = limiter_for(mode);
  apply_cw();
}

void TxDsp::set_mic_auto_gain(bool on) { find_stage<MicAutoGain>(chain_)->set_enabled(on); }

void TxDsp::set_alc_max_level_db(double db) { find_stage<Alc>(chain_)->set_ceiling_db(db); }

void TxDsp::set_compressor_ratio(double ratio) { find_stage<Compressor>(chain_)->set_ratio(ratio); }

void TxDsp::set_compressor_threshold_db(double db) { find_stage<Compressor>(chain_)->set_threshold_db(db); }

void TxDsp::set_output_gain(double gain) {
  if (std::isnan(gain)) return;
  output_gain_ = std::clamp(gain, 0.0, 1.0);
}

void TxDsp::reset() {
  for (auto& stage : chain_.stages) stage->reset();
  if (limiter_) limiter_->reset();
  mic_level_db_ = -400.0;
  output_peak_db_ = -400.0;
  alc_gain_db_ = 0.0;
}

void TxDsp::process(std::span<Sample> block) {
  if (!active) {
    // Stages are not run while inactive, so their state and the level readings stay as they were.
    std::fill(block.begin(), block.end(), Sample{});
    return;
  }
  for (auto& x : block) x = tx_sanitized(x);
  chain_.process(block);

  mic_level_db_ = power_db(find_stage<MicMeter>(chain_)->mean_power());
  output_peak_db_ = power_db(find_stage<AlcMeter>(chain_)->peak_power());
  // Alc clamps its gain to 0.001 or more, which keeps the logarithm finite: 0.5 reads about -6 dB
  // and the floor -60 dB.
  alc_gain_db_ = 20.0 * std::log10(find_stage<Alc>(chain_)->gain());

  if (std::abs(output_gain_ - 1.0) > 1e-10) {
    for (auto& x : block) x *= output_gain_;
  }
  if (limiter_) {
    limiter_->process(block);
  } else {
    // Bounded by construction; only rounding can leave a hair above full scale.
    for (auto& x : block) detail::clamp_to_full_scale(x);
  }
}

void TxDsp::process_audio(std::span<Sample> block) {
  for (auto& x : block) x = tx_sanitized(x);
  for (auto& stage : chain_.stages) {
    // Stopping ahead of the modulator leaves the audio unmodulated but already past the ALC and
    // CESSB stages; the output peak and ALC readings are not refreshed.
    if (stage->name() == "Modulator") break;
    stage->process(block);
  }
  mic_level_db_ = power_db(find_stage<MicMeter>(chain_)->mean_power());
  if (std::abs(output_gain_ - 1.0) > 1e-10) {
    for (auto& x : block) x *= output_gain_;
  }
}

}  // namespace corvat::dsp
