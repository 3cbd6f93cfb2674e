#include "corvat/dsp/nr_block.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <utility>

#include "corvat/base/log.hpp"
#include "corvat/dsp/primitives.hpp"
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

namespace {

// A reducer that starts afresh is silent, then settles, for up to a frame and its queues
// (Nr2: a 480-sample frame plus the queue's lead, about 12 ms): the one heard before goes
// on for this long, then hands over on a raised cosine of fade_s.
constexpr double warm_s = 0.05;
constexpr double fade_s = 0.01;

}  // namespace

// What runs a mode: two modes sharing one keep one state.
NrBlock::Reducer NrBlock::reducer_of(NrMode mode) {
  switch (mode) {
    case NrMode::Off: return Reducer::None;
    case NrMode::Nr1: return Reducer::Spectral;
    case NrMode::Nr2:
    case NrMode::Nr3: return Reducer::Stock;
    case NrMode::Nr6: return Reducer::Ssb;
    case NrMode::MultibandExpander: return Reducer::Expander;
    case NrMode::OmLsa: break;
  }
  return Reducer::OmLsa;
}

void NrBlock::run(NrMode mode, std::span<Sample> block, StockRnnNr& stock) {
  auto& a = *algorithms_;
  switch (mode) {
    case NrMode::Off:
      return;
    case NrMode::Nr1:
      a.spectral_framer.process(a.spectral, block);
      return;
    case NrMode::Nr2:
    case NrMode::Nr3:
      if (stock.has_model()) stock.process(block);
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

void NrBlock::process(std::span<Sample> block) {
  if (wfm_ || block.empty()) return;
  auto& a = *algorithms_;
  heard_ = true;
  if (handover_.left == 0) {
    run(mode_, block, *a.stock);
    return;
  }
  // Both run on the same audio; the listener hears the old one until the new one has
  // settled, then the glide.
  if (handover_.lead) {
    // Whole frames in, whole blocks out: this much ahead keeps every block covered.
    a.stock->lead(StockRnnNr::frame - std::gcd(block.size(), StockRnnNr::frame));
    handover_.lead = false;
  }
  handover_.scratch.assign(block.begin(), block.end());
  run(handover_.from, handover_.scratch, handover_.stock ? *handover_.stock : *a.stock);
  run(mode_, block, *a.stock);
  const double warm = handover_.total - handover_.fade;
  for (std::size_t k = 0; k < block.size() && handover_.left > 0; ++k, --handover_.left) {
    const double at = handover_.total - static_cast<double>(handover_.left);
    const double w = at < warm ? 0.0 : glide_weight(at - warm, handover_.fade);
    const double old = handover_.scratch[k].real();
    block[k].real(old + (block[k].real() - old) * w);
  }
  if (handover_.left == 0) end_handover();
}

// The reducer handed over from is cleared, so that a later return starts afresh.
void NrBlock::end_handover() {
  const Reducer from = reducer_of(handover_.from);
  handover_.left = 0;
  if (from != reducer_of(mode_)) clear(from);
  handover_.stock.reset();
}

void NrBlock::clear(Reducer reducer) {
  auto& a = *algorithms_;
  switch (reducer) {
    case Reducer::Spectral: a.clear_spectral(); break;
    case Reducer::Stock: a.stock->select(a.stock->weight_set()); break;
    case Reducer::Ssb: a.ssb->reset(); break;
    case Reducer::Expander: a.reset_expander(); break;
    // OmLsa keeps its statistics for a later return.
    case Reducer::None:
    case Reducer::OmLsa: break;
  }
}

void NrBlock::set_mode(NrMode mode) {
  if (mode == mode_) return;
  CORVAT_INFO(nr_block_log_target, "NR: switching from {} to {}", mode_name(mode_), mode_name(mode));
  auto& a = *algorithms_;
  // During a handover the listener still hears its old mode: the handover restarts from it,
  // and the mode it was settling is dropped.
  if (handover_.left == 0) {
    handover_.from = mode_;
  } else if (reducer_of(mode_) != reducer_of(handover_.from) && reducer_of(mode_) != reducer_of(mode)) {
    clear(reducer_of(mode_));
  }
  mode_ = mode;
  const Reducer from = reducer_of(handover_.from);
  const Reducer to = reducer_of(mode);
  if (!heard_) {
    // No audio has passed yet: nothing to glide from.
    handover_.from = mode;
    clear(from);
    if (to != Reducer::Stock) clear(to);
    if (to == Reducer::Stock) a.stock->select(mode == NrMode::Nr3 ? WeightSet::Nr3 : WeightSet::Nr2);
    return;
  }
  if (from == to && to != Reducer::Stock) {
    // The same state serves both: nothing to hand over.
    handover_.left = 0;
    handover_.from = mode;
    return;
  }
  const WeightSet wanted = mode == NrMode::Nr3 ? WeightSet::Nr3 : WeightSet::Nr2;
  if (from == Reducer::Stock && to == Reducer::Stock && !handover_.stock) {
    // Nr2 and Nr3 share the stock reducer: the one still heard keeps its instance.
    handover_.stock = std::exchange(a.stock, std::make_unique<StockRnnNr>());
    a.stock->set_exponent(handover_.stock->exponent());
  }
  if (to != Reducer::Stock) clear(to);
  if (to == Reducer::Stock) a.stock->select(wanted);
  handover_.lead = to == Reducer::Stock;
  const double rate = static_cast<double>(sample_rate_);
  handover_.fade = std::max(1.0, std::round(fade_s * rate));
  handover_.total = handover_.fade + (mode == NrMode::Off ? 0.0 : std::round(warm_s * rate));
  handover_.left = static_cast<std::size_t>(handover_.total);
}

void NrBlock::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  handover_.left = 0;
  handover_.stock.reset();
  auto& a = *algorithms_;
  a.clear_spectral();
  a.stock = std::make_unique<StockRnnNr>();
  a.ssb = std::make_unique<SsbRnnNr>(ssb_weights());
  if (std::abs(a.expander.sample_rate - static_cast<double>(rate)) >= 0.5) {
    a.expander.sample_rate = rate;
    a.expander.configure_rate();
    a.reset_expander();
  }
  // Everything restarted: there is nothing to glide from.
  heard_ = false;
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
  handover_.left = 0;
  handover_.stock.reset();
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
