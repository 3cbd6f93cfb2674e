#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/backend_common.hpp"
#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/rx_q15.hpp"
#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/demodulator.hpp"
#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/rx_audio.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/radio/backend.hpp"

namespace corvat::radio {

using detail::lite_sample;
using detail::lite_unsupported;
using detail::Overloaded;

namespace {

constexpr float rx_lite_rate = 48000.0f;
// Output frames of input a backend keeps for a successor's run-in: the longest band-pass
// (4096 taps at 48 kHz) and the AGC's look-ahead fill in it.
constexpr std::size_t recent_frames = 6144;
// Output frames over which a successor's audio glides in from the old backend's (5 ms).
constexpr std::size_t take_over_fade = 240;
// The float lite chain of the LiteUsdx profile: short filters for the smallest hosts.
constexpr std::size_t usdx_taps = 63;

}  // namespace

// InputDecimator ----------------------------------------------------------------------

std::optional<InputDecimator> InputDecimator::create(std::uint32_t input_rate) {
  const float factor = std::round(static_cast<float>(input_rate) / rx_lite_rate);
  if (!(factor >= 2.0f)) return std::nullopt;
  return InputDecimator(input_rate, static_cast<std::size_t>(factor));
}

// The decimator bounds very large factors; the block length follows the factor it runs.
InputDecimator::InputDecimator(std::uint32_t input_rate, std::size_t factor)
    : i_(input_rate, rx_lite_rate), q_(input_rate, rx_lite_rate), factor_(std::min<std::size_t>(factor, i_.factor())) {}

std::size_t InputDecimator::decimate(std::span<std::complex<float>> block) noexcept {
  std::size_t out = 0;
  for (const std::complex<float> x : block) {
    const auto i = i_.push(x.real());
    const auto q = q_.push(x.imag());
    // The two decimators are identical, so they always yield together.
    if (i && q) block[out++] = {*i, *q};
  }
  return out;
}

// Records ---------------------------------------------------------------------------------

struct RxBackend::Full {
  dsp::RxDsp rx;
  std::size_t block_size;
  NrSettings nr;
};

template <class Chain>
struct RxBackend::Lite {
  Chain chain;
  std::optional<InputDecimator> decimator;
  std::vector<std::complex<float>> buffer;
  std::size_t block_size;
  std::size_t taps;
  // A mode or filter change in progress: the chain as it was, heard while the changed one
  // settles (`settle` frames), then faded into it (`fade` frames); `done` counts the
  // frames since the change.
  std::optional<Chain> outgoing = {};
  std::vector<std::complex<float>> outgoing_buffer = {};
  std::size_t settle = 0, fade = 0, done = 0;
};

namespace {

template <class T>
T* rx_stage(dsp::RxDsp& rx) {
  return dsp::find_stage<T>(rx.chain());
}

template <class Record>
std::unique_ptr<Record> make_lite(std::uint64_t taps, Mode mode, std::uint32_t input_rate, std::size_t block_size) {
  const std::size_t usable = dsp_lite::usable_taps(taps);
  auto r = std::unique_ptr<Record>(new Record{decltype(Record::chain)(usable), InputDecimator::create(input_rate), {}, block_size, usable});
  r->chain.set_mode(mode);
  r->buffer.reserve(block_size * (r->decimator ? r->decimator->factor() : 1));
  return r;
}

// A lite chain changes its demodulator or its band-pass between two samples: a copy of
// the chain as it was goes on being heard until the changed one has settled (a new
// demodulator's filters fill for up to 5 ms), then fades into it over 5 ms. The chains
// are small enough to run twice for that long.
constexpr std::size_t lite_mode_settle = 480;  // 10 ms at 48 kHz
constexpr std::size_t lite_fade = 240;

template <class Record>
void begin_handover(Record& r, std::size_t settle) {
  // During a handover the old chain is still what is heard: it stays the one faded from,
  // and the changed chain still needs what is left of its settling.
  const std::size_t remaining = r.outgoing && r.settle > r.done ? r.settle - r.done : 0;
  if (!r.outgoing) r.outgoing.emplace(r.chain);
  r.settle = std::max(settle, remaining);
  r.fade = lite_fade;
  r.done = 0;
}

template <class Record>
void process_lite(Record& r, std::span<std::complex<float>> frames) {
  if (!r.outgoing) {
    r.chain.process(frames);
    return;
  }
  r.outgoing_buffer.assign(frames.begin(), frames.end());
  r.outgoing->process(r.outgoing_buffer);
  r.chain.process(frames);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::size_t at = r.done + k;
    if (at >= r.settle + r.fade) break;
    const auto w = at < r.settle ? 0.0f
                                  : static_cast<float>(dsp::glide_weight(static_cast<double>(at - r.settle),
                                                                         static_cast<double>(r.fade)));
    frames[k] = r.outgoing_buffer[k] + (frames[k] - r.outgoing_buffer[k]) * w;
  }
  r.done += frames.size();
  if (r.done >= r.settle + r.fade) r.outgoing.reset();
}

// The rate of the stages behind the demodulator (the WFM demodulator decimates by 4).
double audio_rate(const dsp::RxDsp& rx) {
  const double rate = rx.chain_rate();
  return rx.effective_mode() == Mode::WFM ? rate / 4.0 : rate;
}

}  // namespace

template <class OnFull, class OnLite>
void RxBackend::dispatch(OnFull&& on_full, OnLite&& on_lite) {
  std::visit(Overloaded{
                 [&](std::unique_ptr<Full>& f) { on_full(*f); },
                 [&](auto& lite) { on_lite(lite->chain); },
             },
             backend_);
}

RxBackend::RxBackend(const DspProfile& profile, Mode mode, std::uint32_t input_rate, std::size_t block_size) {
  std::visit(Overloaded{
                 [&](const radio_messages::dsp_profile::Full&) {
                   backend_ = std::unique_ptr<Full>(new Full{dsp::RxDsp(mode, input_rate, block_size), block_size, {}});
                 },
                 [&](const radio_messages::dsp_profile::LiteF32& p) {
                   backend_ = make_lite<LiteF32>(p.filter_taps, mode, input_rate, block_size);
                 },
                 [&](const radio_messages::dsp_profile::LiteQ15& p) {
                   backend_ = make_lite<LiteQ15>(p.filter_taps, mode, input_rate, block_size);
                 },
                 [&](const radio_messages::dsp_profile::LiteUsdx&) {
                   backend_ = make_lite<LiteF32>(usdx_taps, mode, input_rate, block_size);
                 },
             },
             static_cast<const DspProfile::variant&>(profile));
}

// The input a backend saw last, oldest overwritten first.
struct RxBackend::Recent {
  std::vector<IqSample> ring;
  std::size_t at = 0, filled = 0;

  void record(std::span<const IqSample> x) {
    const std::size_t size = ring.size();
    if (size == 0) return;
    if (x.size() >= size) x = x.last(size);
    const std::size_t first = std::min(x.size(), size - at);
    std::copy_n(x.begin(), first, ring.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(first), x.end(), ring.begin());
    at = (at + x.size()) % size;
    filled = std::min(size, filled + x.size());
  }
  // The last n samples recorded (n at most `filled`), oldest first.
  std::vector<IqSample> last(std::size_t n) const {
    std::vector<IqSample> out(n);
    const std::size_t size = ring.size();
    for (std::size_t k = 0; k < n; ++k) out[k] = ring[(at + size - n + k) % size];
    return out;
  }
};

// The backend taken over from, heard once more at the start of the next block.
struct RxBackend::Outgoing {
  std::unique_ptr<RxBackend> chain;
  std::vector<IqSample> scratch;
};

RxBackend::RxBackend(RxBackend&&) noexcept = default;
RxBackend& RxBackend::operator=(RxBackend&&) noexcept = default;
RxBackend::~RxBackend() = default;

std::size_t RxBackend::process(std::span<IqSample> block) {
  if (recent_) recent_->record(block);
  if (!outgoing_) return process_chain(block);
  // The old chain hears this block too, padded with silence to its own block length: what
  // it outputs for the block's samples depends on nothing after them.
  auto& old = *outgoing_;
  const std::size_t step = std::max<std::size_t>(old.chain->input_block_len(), 1);
  old.scratch.assign((block.size() + step - 1) / step * step, IqSample{});
  std::copy(block.begin(), block.end(), old.scratch.begin());
  const std::size_t old_n = old.chain->process(old.scratch);
  const std::size_t n = process_chain(block);
  const std::size_t fade = std::min({n, old_n, take_over_fade});
  for (std::size_t k = 0; k < fade; ++k) {
    const double w = dsp::glide_weight(static_cast<double>(k), static_cast<double>(fade));
    block[k] = old.scratch[k] + (block[k] - old.scratch[k]) * w;
  }
  outgoing_.reset();
  return n;
}

void RxBackend::keep_recent_input() {
  if (recent_) return;
  const std::size_t frames = std::visit([](const auto& b) { return b->block_size; }, backend_);
  const std::size_t per_frame = frames > 0 ? input_block_len() / frames : 1;
  recent_ = std::make_unique<Recent>();
  recent_->ring.assign(recent_frames * std::max<std::size_t>(per_frame, 1), IqSample{});
}

void RxBackend::take_over_from(RxBackend&& before) {
  keep_fixed_gain_of(before);
  if (auto* rx = full(); rx != nullptr && before.full() != nullptr) {
    auto* agc = rx_stage<dsp::Agc>(*rx);
    const auto* old_agc = rx_stage<dsp::Agc>(*before.full());
    if (agc != nullptr && old_agc != nullptr) agc->continue_from(*old_agc);
  }
  // The run-in: the whole blocks of this chain's length that fit in what the old one kept.
  if (before.recent_) {
    const std::size_t step = std::max<std::size_t>(input_block_len(), 1);
    std::vector<IqSample> run_in = before.recent_->last(before.recent_->filled / step * step);
    for (std::size_t at = 0; at < run_in.size(); at += step) (void)process_chain(std::span(run_in).subspan(at, step));
  }
  recent_ = std::move(before.recent_);
  if (!recent_) keep_recent_input();
  before.outgoing_.reset();
  outgoing_ = std::make_unique<Outgoing>();
  outgoing_->chain = std::make_unique<RxBackend>(std::move(before));
}

std::size_t RxBackend::process_chain(std::span<IqSample> block) {
  return std::visit(Overloaded{
                        [&](std::unique_ptr<Full>& f) {
                          const std::size_t n = f->rx.process(block);
                          // The chain's AGC can overshoot: its voice attack is tens of
                          // milliseconds, so without look-ahead a peak after weak noise
                          // leaves at up to 80 dB of gain, and even with it a strong
                          // out-of-band carrier leaves a few percent over. Nothing above
                          // full scale leaves the receiver: it would wrap or clip later.
                          for (IqSample& x : block.first(n)) {
                            x = {std::clamp(x.real(), -1.0, 1.0), std::clamp(x.imag(), -1.0, 1.0)};
                          }
                          return n;
                        },
                        [&](auto& lite) {
                          auto& r = *lite;
                          r.buffer.resize(block.size());
                          for (std::size_t k = 0; k < block.size(); ++k) {
                            r.buffer[k] = {lite_sample(block[k].real()), lite_sample(block[k].imag())};
                          }
                          const std::size_t n = r.decimator ? r.decimator->decimate(r.buffer) : block.size();
                          const std::span<std::complex<float>> frames(r.buffer.data(), n);
                          process_lite(r, frames);
                          // As for the full chain: nothing above full scale leaves the receiver
                          // (a chain heard before its AGC has met a strong signal can be).
                          for (std::size_t k = 0; k < n; ++k) {
                            block[k] = {std::clamp(static_cast<double>(frames[k].real()), -1.0, 1.0),
                                        std::clamp(static_cast<double>(frames[k].imag()), -1.0, 1.0)};
                          }
                          return n;
                        },
                    },
                    backend_);
}

void RxBackend::set_mode(Mode mode) {
  std::visit(Overloaded{
                 [&](std::unique_ptr<Full>& f) {
                   // A rebuilt chain's noise-reduction block starts from its defaults; one
                   // the mode change kept keeps its settings.
                   const auto* before = rx_stage<dsp::NrBlock>(f->rx);
                   f->rx.set_mode(mode);
                   if (rx_stage<dsp::NrBlock>(f->rx) != before) f->nr = {};
                 },
                 [&](auto& lite) {
                   begin_handover(*lite, lite_mode_settle);
                   lite->chain.set_mode(mode);
                 },
             },
             backend_);
}

void RxBackend::set_superhet_strength(float strength) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(strength)) return;
        const double s = std::clamp(static_cast<double>(strength), 0.0, 1.0);
        f.rx.superhet_strength = s;
        if (auto* sh = rx_stage<dsp::SuperhetEmulator>(f.rx)) sh->set_strength(s);
      },
      [](auto&) { lite_unsupported("superhet emulator"); });
}

void RxBackend::set_superhet_enabled(bool on) {
  dispatch(
      [&](Full& f) {
        f.rx.superhet_enabled = on;
        if (auto* sh = rx_stage<dsp::SuperhetEmulator>(f.rx)) sh->set_enabled(on);
      },
      [](auto&) { lite_unsupported("superhet emulator"); });
}

void RxBackend::set_cw_pitch(double hz) {
  dispatch(
      [&](Full& f) {
        if (!std::isfinite(hz)) return;
        f.rx.cw_pitch_hz = hz;
        if (auto* d = rx_stage<dsp::Demodulator>(f.rx)) d->set_cw_pitch(hz);
      },
      [](auto&) { lite_unsupported("CW pitch"); });
}

void RxBackend::set_filter(double low_hz, double high_hz) {
  std::visit(Overloaded{
                 [&](std::unique_ptr<Full>& f) {
                   if (!std::isfinite(low_hz) || !std::isfinite(high_hz)) return;
                   f->rx.filter_low_hz = low_hz;
                   f->rx.filter_high_hz = high_hz;
                   if (auto* bpf = rx_stage<dsp::Bpf>(f->rx)) bpf->set_band(low_hz, high_hz);
                 },
                 [&](auto& lite) {
                   // The new band is heard at once, faded in over 5 ms.
                   begin_handover(*lite, 0);
                   lite->chain.set_filter(lite_sample(low_hz), lite_sample(high_hz));
                 },
             },
             backend_);
}

void RxBackend::set_filter_size(std::size_t taps) {
  dispatch(
      [&](Full& f) {
        if (auto* bpf = rx_stage<dsp::Bpf>(f.rx)) bpf->set_filter_size(taps);
      },
      [](auto&) { lite_unsupported("set_filter_size"); });
}

void RxBackend::set_nb_enabled(bool on) {
  dispatch(
      [&](Full& f) {
        if (auto* nb = rx_stage<dsp::NoiseBlanker>(f.rx)) nb->set_enabled(on);
      },
      [&](auto& chain) { chain.set_nb_enabled(on); });
}

void RxBackend::set_nb_threshold(double threshold) {
  dispatch(
      [&](Full& f) {
        if (auto* nb = rx_stage<dsp::NoiseBlanker>(f.rx)) nb->set_threshold(threshold);
      },
      [&](auto& chain) { chain.set_nb_threshold(static_cast<float>(std::clamp(threshold, 0.0, 1.0))); });
}

void RxBackend::set_nr_mode(NrMode mode) {
  dispatch(
      [&](Full& f) {
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_mode(mode);
      },
      [](auto&) { lite_unsupported("NR"); });
}

// The noise-reduction parameters refuse NaN and keep what they had, as the stages do.

void RxBackend::set_nr_reduction(double reduction) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(reduction)) return;
        f.nr.reduction = std::clamp(reduction, 0.0, 10.0);
        // Each step of reduction lowers the floor by 7.5 dB, within -24..-1 dB.
        f.nr.floor_db = std::clamp(std::clamp(reduction, 0.05, 10.0) * -7.5, -24.0, -1.0);
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_reduction(reduction);
      },
      [](auto&) { lite_unsupported("NR"); });
}

void RxBackend::set_nr_strength(float strength) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(strength)) return;
        f.nr.strength = strength;
        const double s = std::clamp(static_cast<double>(strength), 0.05, 3.0);
        f.nr.factor_a = std::max(1.0 + 1.5 * s, 1.0);
        f.nr.factor_b = std::max(1.0 + 0.5 * s, 1.0);
        f.nr.level = strength < 0.8f ? 0 : strength < 1.5f ? 1 : 2;
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_strength(strength);
      },
      [](auto&) { lite_unsupported("NR strength"); });
}

void RxBackend::set_nr_release_ms(float ms) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(ms)) return;
        const double d = std::clamp(static_cast<double>(ms) / 1000.0, 0.02, 0.5);
        f.nr.release_s = d;
        // Per 512-sample analysis hop.
        f.nr.release_coef = std::exp(-512.0 / audio_rate(f.rx) / d);
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_release_ms(ms);
      },
      [](auto&) { lite_unsupported("NR release"); });
}

void RxBackend::set_nr_threshold_db(float db) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(db)) return;
        f.nr.threshold_db = std::clamp(static_cast<double>(db), 0.0, 20.0);
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_threshold_db(db);
      },
      [](auto&) { lite_unsupported("NR threshold"); });
}

void RxBackend::set_nr_knee_db(float db) {
  dispatch(
      [&](Full& f) {
        if (std::isnan(db)) return;
        f.nr.knee_db = std::clamp(static_cast<double>(db), 0.5, 20.0);
        if (auto* nr = rx_stage<dsp::NrBlock>(f.rx)) nr->set_knee_db(db);
      },
      [](auto&) { lite_unsupported("NR knee"); });
}

void RxBackend::set_anf_enabled(bool on) {
  dispatch(
      [&](Full& f) {
        if (auto* anf = rx_stage<dsp::Anf>(f.rx)) anf->set_enabled(on);
      },
      [&](auto& chain) { chain.set_anf_enabled(on); });
}

void RxBackend::set_agc_mode(AgcMode mode) {
  dispatch(
      [&](Full& f) {
        if (auto* agc = rx_stage<dsp::Agc>(f.rx)) agc->set_mode(mode);
      },
      [&](auto& chain) { chain.set_agc_mode(mode); });
  // Switching the AGC off freezes the gain it reached: the gain heard from now on.
  if (mode == AgcMode::Fixed) fixed_gain_db_ = chain_fixed_gain_db();
}

void RxBackend::set_agc_decay_ms(float ms) {
  dispatch(
      [&](Full& f) {
        if (auto* agc = rx_stage<dsp::Agc>(f.rx)) agc->set_decay_ms(ms);
      },
      [&](auto& chain) { chain.set_agc_decay_ms(ms); });
}

void RxBackend::set_agc_target_db(float db) {
  dispatch(
      [&](Full& f) {
        if (auto* agc = rx_stage<dsp::Agc>(f.rx)) agc->set_target_db(db);
      },
      [&](auto& chain) { chain.set_agc_target_db(db); });
}

void RxBackend::set_agc_fixed_gain_db(double db) {
  given_fixed_gain_db_ = db;
  put_fixed_gain_db(db);
}

void RxBackend::put_fixed_gain_db(double db) {
  dispatch(
      [&](Full& f) {
        if (auto* agc = rx_stage<dsp::Agc>(f.rx)) agc->set_fixed_gain_db(db);
      },
      [&](auto& chain) { chain.set_agc_fixed_gain_db(db); });
  fixed_gain_db_ = chain_fixed_gain_db();
}

std::optional<double> RxBackend::chain_fixed_gain_db() {
  std::optional<double> gain;
  dispatch(
      [&](Full& f) {
        if (const auto* agc = rx_stage<dsp::Agc>(f.rx)) gain = agc->fixed_gain();
      },
      [&](auto& chain) {
        if constexpr (requires { chain.agc_fixed_gain(); }) gain = chain.agc_fixed_gain();
      });
  if (!gain) return std::nullopt;
  return 20.0 * std::log10(*gain);
}

void RxBackend::keep_fixed_gain_of(const RxBackend& before) {
  given_fixed_gain_db_ = before.given_fixed_gain_db_;
  fixed_gain_db_ = before.fixed_gain_db_;
}

void RxBackend::set_deemphasis(Deemphasis value) {
  dispatch(
      [&](Full& f) {
        f.rx.fm_deemphasis = value;
        if (auto* d = rx_stage<dsp::Demodulator>(f.rx)) d->set_fm_deemphasis(value);
      },
      [&](auto& chain) { chain.set_deemphasis(value); });
}

void RxBackend::set_squelch(bool enabled, double level) {
  const double bounded = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
  dispatch(
      [&](Full& f) {
        f.rx.squelch_enabled = enabled;
        f.rx.squelch_level = bounded;
        if (auto* sq = rx_stage<dsp::Squelch>(f.rx)) {
          sq->set_enabled(enabled);
          sq->set_level(bounded);
          // A squelch that no longer acts must not keep the audio shut.
          if (!sq->active()) sq->reopen();
        }
      },
      [&](auto& chain) { chain.set_squelch(enabled, static_cast<float>(bounded)); });
}

void RxBackend::set_rx_eq_enabled(bool on) {
  dispatch(
      [&](Full& f) {
        if (auto* eq = rx_stage<dsp::RxEq>(f.rx)) eq->set_enabled(on);
      },
      [&](auto& chain) { chain.set_eq_enabled(on); });
}

void RxBackend::set_rx_eq_gains(double low_db, double mid_db, double high_db) {
  dispatch(
      [&](Full& f) {
        if (auto* eq = rx_stage<dsp::RxEq>(f.rx)) eq->set_gains(low_db, mid_db, high_db);
      },
      [&](auto& chain) {
        chain.set_eq_gains(lite_sample(low_db), lite_sample(mid_db), lite_sample(high_db));
      });
}

void RxBackend::apply_rx_state(const radio_messages::RxState& state, std::size_t filter_size) {
  set_superhet_strength(state.superhet_strength);
  set_superhet_enabled(state.superhet_enabled);
  if (auto* rx = full()) rx->frequency_hz = state.frequency;
  set_cw_pitch(static_cast<double>(state.cw_pitch));
  set_filter(state.filter_low, state.filter_high);
  set_filter_size(filter_size);
  set_nb_enabled(state.nb_enabled);
  set_nb_threshold(state.nb_threshold);
  set_nr_mode(state.nr_mode);
  set_nr_reduction(state.nr_reduction);
  set_nr_strength(state.nr_strength);
  set_nr_release_ms(state.nr_release_ms);
  set_nr_threshold_db(state.nr_threshold_db);
  set_nr_knee_db(state.nr_knee_db);
  set_anf_enabled(state.anf_enabled);
  // A mode change re-applies the whole state, and a rebuilt chain's AGC freezes unity when
  // it is switched off: with the AGC off the gain heard is kept unless `gain_db` is new.
  const std::optional<double> heard = fixed_gain_db_;
  set_agc_mode(state.agc_mode);
  set_agc_decay_ms(state.agc_decay_ms);
  set_agc_target_db(state.agc_target_db);
  if (heard && given_fixed_gain_db_ == state.gain_db) {
    put_fixed_gain_db(*heard);
  } else {
    set_agc_fixed_gain_db(state.gain_db);
  }
  if (auto* rx = full()) {
    // The stage leaves a look-ahead that did not change alone: rebuilding drops its audio.
    if (auto* agc = rx_stage<dsp::Agc>(*rx)) agc->set_lookahead_ms(state.agc_lookahead_ms);
    set_deemphasis(state.fm_deemphasis);
    rx->wfm_deemphasis = state.wfm_deemphasis;
    if (auto* d = rx_stage<dsp::Demodulator>(*rx)) d->set_wfm_deemphasis(state.wfm_deemphasis);
  } else {
    set_deemphasis(state.fm_deemphasis);
  }
  set_squelch(state.squelch_enabled, state.squelch_level);
}

double RxBackend::rx_level_db() const {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<Full>& f) { return f->rx.rx_level_db(); },
                        [](const auto& lite) { return lite->chain.level_db(); },
                    },
                    backend_);
}

std::size_t RxBackend::input_block_len() const {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<Full>& f) {
                          return static_cast<std::size_t>(f->rx.decimation()) * f->block_size;
                        },
                        [](const auto& lite) {
                          return lite->block_size * (lite->decimator ? lite->decimator->factor() : 1);
                        },
                    },
                    backend_);
}

RxBackend::Kind RxBackend::kind() const noexcept {
  if (std::holds_alternative<std::unique_ptr<LiteF32>>(backend_)) return Kind::LiteF32;
  if (std::holds_alternative<std::unique_ptr<LiteQ15>>(backend_)) return Kind::LiteQ15;
  return Kind::Full;
}

dsp::RxDsp* RxBackend::full() noexcept {
  auto* f = std::get_if<std::unique_ptr<Full>>(&backend_);
  return f != nullptr ? &(*f)->rx : nullptr;
}

dsp_lite::LiteRx* RxBackend::lite_f32() noexcept {
  auto* l = std::get_if<std::unique_ptr<LiteF32>>(&backend_);
  return l != nullptr ? &(*l)->chain : nullptr;
}

dsp_lite::LiteRxQ15* RxBackend::lite_q15() noexcept {
  auto* l = std::get_if<std::unique_ptr<LiteQ15>>(&backend_);
  return l != nullptr ? &(*l)->chain : nullptr;
}

const InputDecimator* RxBackend::input_decimator() const noexcept {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<Full>&) -> const InputDecimator* { return nullptr; },
                        [](const auto& lite) -> const InputDecimator* {
                          return lite->decimator ? &*lite->decimator : nullptr;
                        },
                    },
                    backend_);
}

std::size_t RxBackend::lite_filter_taps() const noexcept {
  return std::visit(Overloaded{
                        [](const std::unique_ptr<Full>&) -> std::size_t { return 0; },
                        [](const auto& lite) { return lite->taps; },
                    },
                    backend_);
}

const NrSettings* RxBackend::nr_settings() const noexcept {
  const auto* f = std::get_if<std::unique_ptr<Full>>(&backend_);
  return f != nullptr ? &(*f)->nr : nullptr;
}

}  // namespace corvat::radio
