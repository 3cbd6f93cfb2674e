// Complex 64-bit FFTs of one size, planned once and shared.
//
//   FftBuffer buf(2048);
//   ComplexFft forward(2048, FftDirection::Forward);
//   forward.execute(buf);                    // in place, unnormalised
//
// FFTW's planner is not thread-safe: every plan of the process is made under
// `fft_planner_mutex()` (also for code that calls FFTW itself). Plans of equal size and
// direction are shared by reference; executing a plan is thread-safe.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace corvat::dsp {

std::mutex& fft_planner_mutex();

// A buffer of complex samples aligned for the FFT's vector code.
class FftBuffer {
 public:
  explicit FftBuffer(std::size_t n);
  FftBuffer(const FftBuffer&) = delete;
  FftBuffer& operator=(const FftBuffer&) = delete;
  FftBuffer(FftBuffer&& other) noexcept;
  FftBuffer& operator=(FftBuffer&& other) noexcept;
  ~FftBuffer();

  std::complex<double>* data() { return data_; }
  const std::complex<double>* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::complex<double>& operator[](std::size_t i) { return data_[i]; }
  const std::complex<double>& operator[](std::size_t i) const { return data_[i]; }
  std::span<std::complex<double>> span() { return {data_, size_}; }
  void zero();

 private:
  std::complex<double>* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class FftDirection { Forward, Inverse };

class ComplexFft {
 public:
  ComplexFft(std::size_t n, FftDirection direction);

  // Transforms buf in place; buf.size() must equal size(). FFTW runs its larger in-place
  // transforms (from 1024 or 2048 points, by the CPU's vector unit) through a scratch
  // buffer it allocates on every call: a per-block path uses the out-of-place form below.
  void execute(FftBuffer& buf) const;
  // Transforms in into out (two distinct buffers of size()); in is left as it was. Never
  // allocates.
  void execute(const FftBuffer& in, FftBuffer& out) const;
  std::size_t size() const { return size_; }

  struct Plan;

 private:
  std::shared_ptr<const Plan> in_place_;
  std::shared_ptr<const Plan> out_of_place_;
  std::size_t size_;
};

// A real transform of length n with its own aligned buffers, planned once (float or
// double; any n, not only powers of two).
//
//   RealFft<float> fft(960);
//   std::copy(frame.begin(), frame.end(), fft.time());
//   fft.forward();                           // time() -> spectrum(), n/2 + 1 bins
//   fft.inverse();                           // spectrum() -> time(), unnormalised
//
// The inverse overwrites spectrum() as scratch (FFTW's complex-to-real transforms do).
template <class T>
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  T* time() { return time_; }
  std::complex<T>* spectrum() { return spectrum_; }
  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  void forward();
  void inverse();

 private:
  std::size_t size_;
  T* time_ = nullptr;
  std::complex<T>* spectrum_ = nullptr;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace corvat::dsp
