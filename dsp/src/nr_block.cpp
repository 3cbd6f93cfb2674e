#include "corvat/dsp/nr_block.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "corvat/base/log.hpp"
#include "embedded_weights.hpp"
#include "nr_algorithms.hpp"

namespace corvat::dsp {

namespace {

constexpr std::string_view nr_block_log_target = "corvat_dsp::nr";

std::string_view mode_name(NrMode mode) {
  return radio_messages::EnumTraits<NrMode>::names[static_cast<std::size_t>(mode)];
}

// Tells once per process which weight sets the build carries.
void announce_weights() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool nr6 = !ssb_weights().empty();
    CORVAT_INFO(nr_block_log_target, "NR: embedded weight sets: NR2 {} bytes, NR3 {} bytes, NR6 {}",
                weights_blob(WeightSet::Nr2).size(), weights_blob(WeightSet::Nr3).size(),
                nr6 ? fmt::format("{} bytes", ssb_weights().size()) : std::string("absent (Nr6 passes audio through)"));
  });
}

}  // namespace

std::span<const std::uint8_t> ssb_weights() { return detail::embedded_weights("nr6"); }

NrBlock::Algorithms::Algorithms(double sample_rate)
    : stock(std::make_unique<StockRnnNr>()),
      ssb(std::make_unique<SsbRnnNr>(ssb_weights())),
      expander(sample_rate) {}

NrBlock::NrBlock(std::uint32_t sample_rate)
    : algorithms_(std::make_unique<Algorithms>(static_cast<double>(sample_rate))), sample_rate_(sample_rate) {
  announce_weights();
  CORVAT_INFO(nr_block_log_target, "NrBlock: initialized with 'rnn-nr' feature ENABLED");
}

NrBlock::~NrBlock() = default;

void NrBlock::process(std::span<Sample> block) {
  if (wfm_ || block.empty()) return;
  auto& a = *algorithms_;
  switch (mode_) {
    case NrMode::Off:
      return;
    case NrMode::Nr1:
      a.spectral_framer.process(a.spectral, block);
      return;
    case NrMode::Nr2:
    case NrMode::Nr3:
      if (a.stock->has_model()) a.stock->process(block);
      return;
    case NrMode::Nr6:
      if (a.ssb->has_model()) a.ssb->process_block(block, sample_rate_);
      return;
    case NrMode::MultibandExpander:
      a.expander_framer.process(a.expander, block);
      return;
    case NrMode::OmLsa:
      for (auto& x : block) x.real(a.omlsa.process_sample(x.real()));
      return;
  }
}

void NrBlock::set_mode(NrMode mode) {
  if (mode == mode_) return;
  CORVAT_INFO(nr_block_log_target, "NR: switching from {} to {}", mode_name(mode_), mode_name(mode));
  mode_ = mode;
  auto& a = *algorithms_;
  a.clear_spectral();
  const WeightSet wanted = mode == NrMode::Nr3 ? WeightSet::Nr3 : WeightSet::Nr2;
  // Nr2 and Nr3 start from their own weights; other modes keep the set for a later return.
  a.stock->select(mode == NrMode::Nr2 || mode == NrMode::Nr3 ? wanted : a.stock->weight_set());
  a.ssb->reset();
  a.reset_expander();
}

void NrBlock::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  auto& a = *algorithms_;
  a.clear_spectral();
  a.stock = std::make_unique<StockRnnNr>();
  a.ssb = std::make_unique<SsbRnnNr>(ssb_weights());
  if (std::abs(a.expander.sample_rate - static_cast<double>(rate)) >= 0.5) {
    a.expander.sample_rate = rate;
    a.expander.configure_rate();
    a.reset_expander();
  }
  const NrMode current = mode_;
  mode_ = NrMode::Off;
  set_mode(current);
}

void NrBlock::set_wfm(bool on) {
  if (on == wfm_) return;
  wfm_ = on;
  clear_all();
}

void NrBlock::clear_all() {
  auto& a = *algorithms_;
  a.clear_spectral();
  a.stock->select(a.stock->weight_set());
  a.ssb->reset();
  a.reset_expander();
  a.omlsa.reset();
}

void NrBlock::set_reduction(double factor) {
  if (!std::isfinite(factor)) return;
  auto& a = *algorithms_;
  a.spectral.reduction = std::clamp(factor, 0.0, 10.0);
  a.expander.floor_db = std::clamp(-7.5 * std::clamp(factor, 0.05, 10.0), -24.0, -1.0);
}

void NrBlock::set_strength(float strength) {
  if (!std::isfinite(strength)) return;
  auto& a = *algorithms_;
  // A negative exponent would turn a band gain of 0 into infinity.
  const float exponent = std::max(strength, 0.0f);
  a.stock->set_exponent(exponent);
  a.ssb->set_exponent(exponent);
  const double d = std::clamp(static_cast<double>(strength), 0.05, 3.0);
  a.expander.ratio_high = std::max(1.5 * d + 1.0, 1.0);
  a.expander.ratio_low = std::max(0.5 * d + 1.0, 1.0);
  a.omlsa.set_strength_index(strength < 0.8f ? 0 : strength >= 1.5f ? 2 : 1);
}

void NrBlock::set_release_ms(float ms) {
  if (!std::isfinite(ms)) return;
  algorithms_->expander.set_release(std::clamp(static_cast<double>(ms) / 1000.0, 0.02, 0.5));
}

void NrBlock::set_threshold_db(float db) {
  if (!std::isfinite(db)) return;
  algorithms_->expander.threshold_db = std::clamp(static_cast<double>(db), 0.0, 20.0);
}

void NrBlock::set_knee_db(float db) {
  if (!std::isfinite(db)) return;
  algorithms_->expander.knee_db = std::clamp(static_cast<double>(db), 0.5, 20.0);
}

}  // namespace corvat::dsp
