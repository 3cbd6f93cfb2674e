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

namespace {

// Summed bin magnitudes below this are a silent frame (the chain's start, a muted input).
constexpr double silent_frame = 1e-12;
// Frames after the seed that all update the estimate: 32 hops, 170 ms at 48 kHz.
constexpr std::size_t learning_frames = 32;

}  // namespace

SpectralNr::SpectralNr() : window_(periodic_hann<size>()) {}

void SpectralNr::clear() {
  noise_ready_ = false;
  learning_ = 0;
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
  // The estimate is seeded by the first frame with any signal and follows every frame for a
  // while after: a chain starts with silent blocks and a rising edge (its filters' delay),
  // and an estimate seeded from those would never grow, since afterwards only magnitudes
  // below twice the estimate update it.
  double frame_level = 0.0;
  for (std::size_t k = 0; k < size; ++k) frame_level += std::abs(spectrum_[k]);
  const bool seed = !noise_ready_ && frame_level > silent_frame;
  if (seed) learning_ = learning_frames;
  for (std::size_t k = 0; k < size; ++k) {
    const double m = std::hypot(spectrum_[k].real(), spectrum_[k].imag());
    if (seed) {
      noise_[k] = m;
    } else if (learning_ > 0) {
      noise_[k] = 0.8 * noise_[k] + 0.2 * m;
    } else if (noise_ready_ && m < 2.0 * noise_[k]) {
      noise_[k] = 0.95 * noise_[k] + 0.05 * m;
    }
    if (m > 1e-30) spectrum_[k] *= std::max(0.01 * m, m - reduction * noise_[k]) / m;
  }
  if (!seed && learning_ > 0) --learning_;
  noise_ready_ = noise_ready_ || seed;
  inverse_.execute(spectrum_, frame_);
  constexpr double scale = 1.0 / size;
  for (std::size_t i = 0; i < hop; ++i) {
    hop_out[i] = frame_[i].real() * scale + overlap_[i];
    overlap_[i] = frame_[hop + i].real() * scale;
  }
}

}  // namespace corvat::dsp
