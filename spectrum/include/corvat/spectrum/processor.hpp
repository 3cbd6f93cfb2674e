// One row of power in dB per block of complex baseband, for the client's spectrum and
// waterfall display. The owner stores the centre frequency and sample rate, which are
// copied into every frame, and chooses how rows are averaged.
//
//   SpectrumProcessor spectrum(4096, SpectrumWindow{3});  // Blackman-Harris
//   spectrum.set_averaging(SpectrumAveraging::exponential(0.8));
//   SpectrumFrame row = spectrum.process(iq);  // row.bins[2048] is 0 Hz
//   spectrum.process_into(iq, row);             // the same into row, its room reused
//
// A processor belongs to one task; nothing inside is shared or locked.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvat::spectrum {

// 1: periodic Hann, 2: symmetric Hamming, 3 and any other value: symmetric
// 4-term Blackman-Harris.
struct SpectrumWindow {
  std::uint32_t selector = 3;
};

// How successive rows are combined.
struct SpectrumAveraging {
  enum class Kind : std::uint8_t { None, Exponential, PeakHold };
  Kind kind = Kind::None;
  // Exponential only: the weight of the held row (not of the new one).
  double alpha = 0.0;

  static SpectrumAveraging none() { return {}; }
  static SpectrumAveraging exponential(double alpha) { return {Kind::Exponential, alpha}; }
  static SpectrumAveraging peak_hold() { return {Kind::PeakHold, 0.0}; }
  friend bool operator==(const SpectrumAveraging&, const SpectrumAveraging&) = default;
};

struct SpectrumFrame {
  // Power in dB, from the most negative frequency to the most positive; 0 Hz at
  // index size / 2. A bin without power reads -300.
  std::vector<float> bins;
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;
};

class SpectrumProcessor {
 public:
  // A size that is not a power of two stops the process.
  SpectrumProcessor(std::size_t size, SpectrumWindow window);
  ~SpectrumProcessor();
  SpectrumProcessor(SpectrumProcessor&&) noexcept;
  SpectrumProcessor& operator=(SpectrumProcessor&&) noexcept;

  // Any length: short blocks are zero-padded, long ones cut to the first size samples.
  SpectrumFrame process(std::span<const std::complex<double>> samples);
  // As process, into `row`: its bins keep their room, so a row handed back by its consumer
  // costs no allocation.
  void process_into(std::span<const std::complex<double>> samples, SpectrumFrame& row);

  // Replaces the averaging and restarts it with the next frame.
  void set_averaging(SpectrumAveraging value) {
    averaging = value;
    reset_average();
  }
  // Empties the held row: the next frame equals the instantaneous row.
  void reset_average() { held_.clear(); }

  std::size_t size() const noexcept { return size_; }
  std::uint32_t window_selector() const noexcept { return selector_; }
  std::span<const double> window() const noexcept { return window_; }

  // Written by the owner; a change of `averaging` must go with reset_average().
  SpectrumAveraging averaging;
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;

 private:
  struct Fft;

  std::size_t size_;
  std::uint32_t selector_;
  std::vector<double> window_;
  double scale_;
  std::unique_ptr<Fft> fft_;
  std::vector<float> power_;
  std::vector<float> shifted_;
  std::vector<float> held_;
};

}  // namespace corvat::spectrum
