/*
 * Reshapes the spectrum of a sample stream with short overlapping transforms, applying per-bin
 * gains from a frequency curve and holding down strong bins. process() gathers input into hops and
 * hands out finished samples from a ring; each full hop triggers run_hop(), which slides the
 * frame, scales its spectrum and overlap-adds the result. Settings and sample rate feed
 * update_bin_gains(), which has to run again when either changes. Clearing the stream leaves the
 * curve and gains alone.
 */
#include "corvat/dsp/stft_compressor.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_math.hpp"

namespace corvat::dsp {

namespace {

constexpr std::size_t n = StftCompressor::fft_size;
constexpr std::size_t h = StftCompressor::hop;

double bounded_db(double db) {
  return std::clamp(db, StftCompressor::min_gain_db, StftCompressor::max_gain_db);
}

}  // namespace

StftCompressor::StftCompressor(std::uint32_t rate)
    : window_(n),
      frame_(n),
      windowed_(n),
      spectrum_(n),
      ola_(n),
      out_ring_(n),
      comp_gain_(n, 1.0),
      eq_gain_(n, 1.0),
      forward_(n, FftDirection::Forward),
      inverse_(n, FftDirection::Inverse),
      rate_(rate) {
  for (std::size_t i = 0; i < n; ++i) {
    // The window is applied before the forward and again after the inverse transform, so its
    // square, a plain Hann window, is what has to overlap to a constant sum.
    window_[i] = std::sqrt((1.0 - std::cos(detail::two_pi * static_cast<double>(i) / n)) / 2.0);
  }
  // Weighted overlap-add gain of the window pair at 75 % overlap (2.0 for the sqrt-Hann pair).
  double s = 0;
  for (std::size_t j = 0; j < n; j += h) s += window_[j] * window_[j];
  // The factor n undoes the gain of an unnormalised forward and inverse transform pair.
  wola_scale_ = s < 1e-6 ? 1.0 / n : 1.0 / (s * n);
}

void StftCompressor::clear_stream() {
  std::fill(frame_.begin(), frame_.end(), Sample{});
  std::fill(ola_.begin(), ola_.end(), Sample{});
  std::fill(out_ring_.begin(), out_ring_.end(), Sample{});
  pending_count_ = 0;
  out_read_ = 0;
  out_count_ = 0;
  primed_ = false;
}

void StftCompressor::set_sample_rate(std::uint32_t rate) {
  if (rate == rate_) return;
  rate_ = rate;
  update_bin_gains();
  clear_stream();
}

void StftCompressor::set_enabled(bool on) {
  if (on != enabled_) clear_stream();
  enabled_ = on;
}

// Returns how many anchors were skipped as non-finite; those beyond max_anchors are ignored
// without being counted. The stream is not cleared, so new gains apply from the next hop.
std::size_t StftCompressor::configure(const radio_messages::SpectralCompressorSettings& settings) {
  const std::size_t count = std::min<std::size_t>(settings.anchor_count, max_anchors);
  std::size_t dropped = 0;
  anchor_count_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = settings.anchors[i];
    if (!std::isfinite(a.frequency_hz) || !std::isfinite(a.comp_gain_db) || !std::isfinite(a.eq_gain_db)) {
      ++dropped;
      continue;
    }
    anchors_[anchor_count_++] = {a.frequency_hz, bounded_db(a.comp_gain_db), bounded_db(a.eq_gain_db)};
  }
  // update_bin_gains() takes the first and last anchors as the curve's ends and searches
  // neighbouring pairs, so it needs ascending frequencies.
  std::stable_sort(anchors_.begin(), anchors_.begin() + static_cast<std::ptrdiff_t>(anchor_count_),
                   [](const Anchor& x, const Anchor& y) { return x.frequency_hz < y.frequency_hz; });
  eq_enabled_ = settings.eq_enabled;
  // A non-finite gain keeps its old value.
  if (std::isfinite(settings.pre_gain_db)) pre_gain_ = detail::db_to_linear(bounded_db(settings.pre_gain_db));
  if (std::isfinite(settings.post_gain_db)) post_gain_ = detail::db_to_linear(bounded_db(settings.post_gain_db));
  update_bin_gains();
  return dropped;
}

// Outside the anchors the end values hold; between them the dB values are interpolated linearly,
// so halfway from 0 to 6 dB is 3 dB. With no anchors every gain is 1.
void StftCompressor::update_bin_gains() {
  const auto curve = anchors();
  for (std::size_t i = 0; i <= n / 2; ++i) {
    const double f = static_cast<double>(rate_) / n * static_cast<double>(i);
    double comp_db = 0, eq_db = 0;
    if (!curve.empty()) {
      if (f <= curve.front().frequency_hz) {
        comp_db = curve.front().comp_gain_db, eq_db = curve.front().eq_gain_db;
      } else if (f >= curve.back().frequency_hz) {
        comp_db = curve.back().comp_gain_db, eq_db = curve.back().eq_gain_db;
      } else {
        for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
          const auto& lo = curve[k];
          const auto& hi = curve[k + 1];
          if (lo.frequency_hz <= f && f <= hi.frequency_hz) {
            const double span = hi.frequency_hz - lo.frequency_hz;
            const double t = span < 1e-9 ? 0.0 : (f - lo.frequency_hz) / span;
            comp_db = lo.comp_gain_db + t * (hi.comp_gain_db - lo.comp_gain_db);
            eq_db = lo.eq_gain_db + t * (hi.eq_gain_db - lo.eq_gain_db);
            break;
          }
        }
      }
    }
    comp_gain_[i] = detail::db_to_linear(comp_db);
    eq_gain_[i] = detail::db_to_linear(eq_db);
  }
  // The negative-frequency bins take the curve of their mirror.
  for (std::size_t j = 1; j < n / 2; ++j) {
    comp_gain_[n - j] = comp_gain_[j];
    eq_gain_[n - j] = eq_gain_[j];
  }
}

void StftCompressor::process(std::span<Sample> block) {
  if (!enabled_) return;
  if (!primed_) {
    // The ring is clear: the prefill is its first fft_size - hop zeros.
    out_count_ = n - h;
    primed_ = true;
  }
  for (auto& x : block) {
    pending_[pending_count_++] = x;
    if (out_count_ > 0) {
      x = out_ring_[out_read_];
      out_read_ = (out_read_ + 1) % n;
      --out_count_;
    } else {
      x = Sample{};
    }
    // Each hop takes h samples out of the ring and puts h back, so the count swings between n - h
    // and n - 2h: the ring neither runs dry nor overwrites unread samples.
    if (pending_count_ == h) {
      run_hop();
      pending_count_ = 0;
    }
  }
}

void StftCompressor::run_hop() {
  std::copy(frame_.begin() + h, frame_.end(), frame_.begin());
  std::copy(pending_.begin(), pending_.end(), frame_.end() - h);
  for (std::size_t j = 0; j < n; ++j) windowed_[j] = frame_[j] * window_[j];
  forward_.execute(windowed_, spectrum_);

  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double g_curve = comp_gain_[k] * (eq_enabled_ ? eq_gain_[k] : 1.0);
    // A bin is never lifted above a normalised magnitude of 1.
    const double a = std::abs(pre_gain_ * spectrum_[k]) / n;
    // With a = 0.5 and a curve gain of 4, g is held to 2. With a = 2 it becomes 0.5, so a bin
    // already above 1 is turned down even on a flat curve.
    const double g = a > 1e-30 ? std::min(g_curve, 1.0 / a) : g_curve;
    const double factor = pre_gain_ * g;
    spectrum_[k] *= factor;
    // The mirror bin shares the factor found for its positive partner. Bins 0 and n / 2 have no
    // mirror and must be scaled only once.
    if (k >= 1 && k < n / 2) spectrum_[n - k] *= factor;
  }
  inverse_.execute(spectrum_, windowed_);

  const double scale = wola_scale_ * post_gain_;
  for (std::size_t j = 0; j < n; ++j) ola_[j] += windowed_[j] * (scale * window_[j]);
  // The oldest h samples have now received their share from every frame that overlaps them, so
  // they are final and can leave.
  for (std::size_t j = 0; j < h; ++j) {
    out_ring_[(out_read_ + out_count_) % n] = ola_[j];
    ++out_count_;
  }
  std::copy(ola_.begin() + h, ola_.end(), ola_.begin());
  std::fill(ola_.end() - h, ola_.end(), Sample{});
}

}  // namespace corvat::dsp
