#include "corvat/spectrum/processor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "corvat/dsp/fft.hpp"

namespace corvat::spectrum {
namespace {

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::vector<double> make_window(std::size_t n, std::uint32_t selector) {
  std::vector<double> w(n);
  constexpr double two_pi = 2.0 * std::numbers::pi;
  // A one-point symmetric window would divide by zero; its single value is the peak.
  const double sym = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    switch (selector) {
      case 1:
        w[i] = 0.5 * (1.0 - std::cos(two_pi * x / static_cast<double>(n)));
        break;
      case 2:
        w[i] = 0.54 - 0.46 * std::cos(two_pi * x / sym);
        break;
      default:
        w[i] = 0.35875 - 0.48829 * std::cos(two_pi * x / sym) +
               0.14128 * std::cos(2.0 * two_pi * x / sym) -
               0.01168 * std::cos(3.0 * two_pi * x / sym);
        break;
    }
  }
  return w;
}

// 10 log10 of the largest finite power: a bin that overflows to infinity reads this,
// so that no infinity reaches the averaged row, where it would stay for good.
const float max_power_db = static_cast<float>(10.0 * std::log10(std::numeric_limits<double>::max()));

}  // namespace

// Every radio task builds its processors on its own thread: the transform is planned
// through the shared wrapper, whose lock is the one every FFTW planner of the process takes.
// Out of place: FFTW runs its larger in-place transforms through a scratch buffer it
// mallocs on every call.
struct SpectrumProcessor::Fft {
  dsp::FftBuffer windowed;
  dsp::FftBuffer bins;
  dsp::ComplexFft forward;

  explicit Fft(std::size_t n) : windowed(n), bins(n), forward(n, dsp::FftDirection::Forward) {}
};

SpectrumProcessor::SpectrumProcessor(std::size_t size, SpectrumWindow window)
    : size_(size), selector_(window.selector) {
  if (!std::has_single_bit(size) || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    stop("FFT size must be a power of 2 for efficient FFT (got " + std::to_string(size) + ")");
  }
  window_ = make_window(size, selector_);
  double sum = 0.0;
  for (double v : window_) sum += v;
  scale_ = 1.0 / ((sum / static_cast<double>(size)) * static_cast<double>(size));
  fft_ = std::make_unique<Fft>(size);
  power_.assign(size, 0.0f);
  shifted_.assign(size, 0.0f);
}

SpectrumProcessor::~SpectrumProcessor() = default;
SpectrumProcessor::SpectrumProcessor(SpectrumProcessor&&) noexcept = default;
SpectrumProcessor& SpectrumProcessor::operator=(SpectrumProcessor&&) noexcept = default;

SpectrumFrame SpectrumProcessor::process(std::span<const std::complex<double>> samples) {
  SpectrumFrame row;
  process_into(samples, row);
  return row;
}

void SpectrumProcessor::process_into(std::span<const std::complex<double>> samples, SpectrumFrame& row) {
  row.center_hz = center_hz;
  row.sample_rate = sample_rate;
  std::complex<double>* windowed = fft_->windowed.data();
  const std::size_t n = std::min(size_, samples.size());
  for (std::size_t i = 0; i < n; ++i) windowed[i] = samples[i] * window_[i];
  for (std::size_t i = n; i < size_; ++i) windowed[i] = 0.0;

  fft_->forward.execute(fft_->windowed, fft_->bins);
  const std::complex<double>* work = fft_->bins.data();

  const double s2 = scale_ * scale_;
  for (std::size_t k = 0; k < size_; ++k) {
    const double p = (work[k].real() * work[k].real() + work[k].imag() * work[k].imag()) * s2;
    if (p > 1e-30) {
      power_[k] = std::isinf(p) ? max_power_db : static_cast<float>(10.0 * std::log10(p));
    } else {
      power_[k] = -300.0f;  // zero and not-a-number alike
    }
  }

  const std::size_t h = size_ / 2;
  std::copy(power_.end() - static_cast<std::ptrdiff_t>(h), power_.end(), shifted_.begin());
  std::copy(power_.begin(), power_.end() - static_cast<std::ptrdiff_t>(h),
            shifted_.begin() + static_cast<std::ptrdiff_t>(h));

  if (averaging.kind == SpectrumAveraging::Kind::None) {
    row.bins.assign(shifted_.begin(), shifted_.end());
    return;
  }
  if (held_.size() != size_) {
    held_ = shifted_;
  } else if (averaging.kind == SpectrumAveraging::Kind::Exponential) {
    // A weight that is not a number follows the input rather than poisoning the row.
    const double alpha = std::isnan(averaging.alpha) ? 0.0 : std::clamp(averaging.alpha, 0.0, 1.0);
    const float a = static_cast<float>(alpha);
    for (std::size_t k = 0; k < size_; ++k) held_[k] = held_[k] * a + shifted_[k] * (1.0f - a);
  } else {
    for (std::size_t k = 0; k < size_; ++k) held_[k] = std::max(held_[k], shifted_[k]);
  }
  row.bins.assign(held_.begin(), held_.end());
}

}  // namespace corvat::spectrum
