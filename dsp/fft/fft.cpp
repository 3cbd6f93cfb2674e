/*
 * Wraps FFTW for complex and real transforms. Complex plans are shared between ComplexFft objects
 * through a cache of weak pointers and run on whatever FftBuffer the caller passes, while each
 * RealFft owns its two arrays and the plans bound to them. FFTW's planner is not thread-safe, so
 * creating and destroying plans goes through one mutex; executing needs no lock. Wrong sizes, lack
 * of memory and failed planning end the process.
 */
#include "corvat/dsp/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace corvat::dsp {
namespace {

// A size or buffer mismatch is a programming error, never input.
[[noreturn]] void fatal(std::string_view message) {
  std::fputs(fmt::format("fatal: {}\n", message).c_str(), stderr);
  std::abort();
}

}  // namespace

std::mutex& fft_planner_mutex() {
  // A function-local static is built on first use, so even a transform set up during static
  // initialisation finds a working mutex.
  static std::mutex mutex;
  return mutex;
}

FftBuffer::FftBuffer(std::size_t n) : size_(n) {
  if (n == 0) return;
  data_ = reinterpret_cast<std::complex<double>*>(fftw_malloc(sizeof(fftw_complex) * n));
  if (data_ == nullptr) fatal("out of memory for an FFT buffer");
  // fftw_malloc returns uninitialised memory, so a new buffer is cleared here.
  zero();
}

// The source is left with no data and size 0, so its destructor frees nothing.
FftBuffer::FftBuffer(FftBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FftBuffer& FftBuffer::operator=(FftBuffer&& other) noexcept {
  // Without this check a self-move would free the array and then keep the dangling pointer.
  if (this != &other) {
    if (data_ != nullptr) fftw_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FftBuffer::~FftBuffer() {
  if (data_ != nullptr) fftw_free(data_);
}

void FftBuffer::zero() {
  // The size check keeps memset away from the null pointer of an empty buffer.
  if (size_ != 0) std::memset(static_cast<void*>(data_), 0, sizeof(fftw_complex) * size_);
}

struct ComplexFft::Plan {
  fftw_plan plan = nullptr;
  ~Plan() {
    // Takes the planner mutex, which is not recursive: releasing the last reference to a plan
    // while holding that mutex would deadlock.
    std::lock_guard lock(fft_planner_mutex());
    fftw_destroy_plan(plan);
  }
};

namespace {

// Plans in use, by (size, direction, in place); a plan lives while a transform holds it.
using PlanKey = std::tuple<std::size_t, int, bool>;
std::map<PlanKey, std::weak_ptr<const ComplexFft::Plan>>& plan_cache() {
  static std::map<PlanKey, std::weak_ptr<const ComplexFft::Plan>> cache;
  return cache;
}
std::mutex& plan_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Plans on aligned scratch buffers: every FftBuffer comes from fftw_malloc with the same
// alignment, which is what FFTW asks of the arrays a plan is later executed on.
std::shared_ptr<const ComplexFft::Plan> shared_plan(std::size_t n, int sign, bool in_place) {
  // Held during planning too, so two threads asking for the same size end up with one plan. The
  // order is cache mutex first, planner mutex second; the Plan destructor takes just the second,
  // so the two cannot block each other.
  std::lock_guard cache_lock(plan_cache_mutex());
  // A first request inserts an empty weak pointer, and a plan no longer in use leaves an expired
  // one. In both cases lock() gives null and the slot is filled again below.
  auto& slot = plan_cache()[{n, sign, in_place}];
  if (auto existing = slot.lock()) return existing;
  FftBuffer in(n);
  FftBuffer out(in_place ? 0 : n);
  auto* src = reinterpret_cast<fftw_complex*>(in.data());
  auto* dst = in_place ? src : reinterpret_cast<fftw_complex*>(out.data());
  auto plan = std::make_shared<ComplexFft::Plan>();
  {
    std::lock_guard lock(fft_planner_mutex());
    // FFTW_ESTIMATE picks a plan without timing trial runs. The cast to int is in range because
    // the constructor limits n to 2^30. The scratch arrays can go afterwards, since execute()
    // names its own arrays.
    plan->plan = fftw_plan_dft_1d(static_cast<int>(n), src, dst, sign, FFTW_ESTIMATE);
  }
  if (plan->plan == nullptr) fatal(fmt::format("FFTW could not plan a transform of size {}", n));
  slot = plan;
  return plan;
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n, FftDirection direction) : size_(n) {
  if (n == 0 || n > (std::size_t{1} << 30)) fatal(fmt::format("FFT size out of range ({})", n));
  const int sign = direction == FftDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
  // Two plans, because FFTW requires the arrays at execution to be in place or separate just as
  // they were at planning.
  in_place_ = shared_plan(n, sign, true);
  out_of_place_ = shared_plan(n, sign, false);
}

// Several threads may run the same object at once on different buffers. FFTW does not scale:
// forward and then backward multiplies the data by n.
void ComplexFft::execute(FftBuffer& buf) const {
  if (buf.size() != size_) {
    fatal(fmt::format("FFT buffer length mismatch: {} for a plan of {}", buf.size(), size_));
  }
  auto* data = reinterpret_cast<fftw_complex*>(buf.data());
  fftw_execute_dft(in_place_->plan, data, data);
}

void ComplexFft::execute(const FftBuffer& in, FftBuffer& out) const {
  if (in.size() != size_ || out.size() != size_ || in.data() == out.data()) {
    fatal(fmt::format("FFT buffers unfit for an out-of-place plan of {}: {} and {}", size_, in.size(), out.size()));
  }
  // FFTW keeps the input of an out-of-place complex transform intact (its default).
  auto* src = reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(in.data()));
  fftw_execute_dft(out_of_place_->plan, src, reinterpret_cast<fftw_complex*>(out.data()));
}

namespace {

// FFTW's single- and double-precision interfaces behind one name.
template <class T>
struct Fftw;

// The two specialisations must not be mixed: memory and plans of one precision go back through the
// same precision's functions.
template <>
struct Fftw<double> {
  using plan = fftw_plan;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void free(void* p) { fftw_free(p); }
  static plan r2c(int n, double* in, std::complex<double>* out) {
    return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<fftw_complex*>(out), FFTW_ESTIMATE);
  }
  static plan c2r(int n, std::complex<double>* in, double* out) {
    return fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(in), out, FFTW_ESTIMATE);
  }
  static void execute(void* p) { fftw_execute(static_cast<plan>(p)); }
  static void destroy(void* p) { fftw_destroy_plan(static_cast<plan>(p)); }
};

template <>
struct Fftw<float> {
  using plan = fftwf_plan;
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void free(void* p) { fftwf_free(p); }
  static plan r2c(int n, float* in, std::complex<float>* out) {
    return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), FFTW_ESTIMATE);
  }
  static plan c2r(int n, std::complex<float>* in, float* out) {
    return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), out, FFTW_ESTIMATE);
  }
  static void execute(void* p) { fftwf_execute(static_cast<plan>(p)); }
  static void destroy(void* p) { fftwf_destroy_plan(static_cast<plan>(p)); }
};

}  // namespace

template <class T>
RealFft<T>::RealFft(std::size_t n) : size_(n) {
  if (n < 2 || n > (std::size_t{1} << 26)) fatal(fmt::format("real FFT size out of range ({})", n));
  time_ = static_cast<T*>(Fftw<T>::alloc(sizeof(T) * n));
  spectrum_ = static_cast<std::complex<T>*>(Fftw<T>::alloc(sizeof(std::complex<T>) * bins()));
  if (time_ == nullptr || spectrum_ == nullptr) fatal("out of memory for an FFT buffer");
  {
    std::lock_guard lock(fft_planner_mutex());
    // Both plans are tied to these two arrays, so the arrays must stay in place as long as the
    // plans live.
    forward_plan_ = Fftw<T>::r2c(static_cast<int>(n), time_, spectrum_);
    inverse_plan_ = Fftw<T>::c2r(static_cast<int>(n), spectrum_, time_);
  }
  if (forward_plan_ == nullptr || inverse_plan_ == nullptr) {
    fatal(fmt::format("FFTW could not plan a real transform of size {}", n));
  }
  std::fill_n(time_, n, T{});
  std::fill_n(spectrum_, bins(), std::complex<T>{});
}

template <class T>
RealFft<T>::~RealFft() {
  {
    // Plans go first, under the planner mutex, and then the arrays they point to.
    std::lock_guard lock(fft_planner_mutex());
    Fftw<T>::destroy(forward_plan_);
    Fftw<T>::destroy(inverse_plan_);
  }
  Fftw<T>::free(time_);
  Fftw<T>::free(spectrum_);
}

template <class T>
void RealFft<T>::forward() {
  Fftw<T>::execute(forward_plan_);
}

// FFTW's complex-to-real transform may overwrite its input, so the spectrum is not to be relied on
// afterwards. The result is n times the original signal after forward() and inverse(), as nothing
// is scaled here.
template <class T>
void RealFft<T>::inverse() {
  Fftw<T>::execute(inverse_plan_);
}

// The member definitions live here, so another element type would fail to link without its own
// line and an Fftw specialisation.
template class RealFft<float>;
template class RealFft<double>;

}  // namespace corvat::dsp
