#include "spectral_nr.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_math.hpp"

namespace corvat::dsp {

template <std::size_t N>
std::array<double, N> periodic_hann() {
  std::array<double, N> w{};
  for (std::size_t i = 0; i < N; ++i) {
    w[i] = 0.5 * (1.0 - std::cos(detail::two_pi * static_cast<double>(i) / static_cast<double>(N)));
  }
  return w;
}

template std::array<double, 512> periodic_hann<512>();
template std::array<double, 1024> periodic_hann<1024>();

SpectralNr::SpectralNr() : window_(periodic_hann<size>()) {}

void SpectralNr::clear() {
  noise_ready_ = false;
  noise_.fill(0.0);
  overlap_.fill(0.0);
  previous_.fill(0.0);
}

void SpectralNr::process_hop() {
  for (std::size_t i = 0; i < hop; ++i) {
    frame_[i] = {previous_[i] * window_[i], 0.0};
    frame_[hop + i] = {hop_in[i] * window_[hop + i], 0.0};
  }
  previous_ = hop_in;
  forward_.execute(frame_, spectrum_);
  for (std::size_t k = 0; k < size; ++k) {
    const double m = std::hypot(spectrum_[k].real(), spectrum_[k].imag());
    if (!noise_ready_) {
      noise_[k] = m;
    } else if (m < 2.0 * noise_[k]) {
      noise_[k] = 0.95 * noise_[k] + 0.05 * m;
    }
    if (m > 1e-30) spectrum_[k] *= std::max(0.01 * m, m - reduction * noise_[k]) / m;
  }
  noise_ready_ = true;
  inverse_.execute(spectrum_, frame_);
  constexpr double scale = 1.0 / size;
  for (std::size_t i = 0; i < hop; ++i) {
    hop_out[i] = frame_[i].real() * scale + overlap_[i];
    overlap_[i] = frame_[hop + i].real() * scale;
  }
}

}  // namespace corvat::dsp
