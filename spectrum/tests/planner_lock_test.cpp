// FFTW's planner is one per process and not thread-safe: the spectrum processors, the DSP
// library's transforms and the test helpers' analysis must all plan under one lock.
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/dsp/fft.hpp"
#include "corvat/spectrum/processor.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::spectrum::planner_lock_test {
namespace {

std::vector<std::complex<double>> tone(std::size_t n, double bin) {
  std::vector<std::complex<double>> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::polar(1.0, 2.0 * std::numbers::pi * bin * static_cast<double>(i) / static_cast<double>(n));
  }
  return v;
}

std::vector<double> real_tone(std::size_t n, double hz, double rate) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  return v;
}

TEST(PlannerLock, EveryPlannerWaitsForTheOneLock) {
  // Sizes no other test of this process plans, so each of these really plans.
  const struct {
    const char* who;
    std::function<void()> plan;
  } planners[] = {
      {"spectrum processor", [] { SpectrumProcessor p(std::size_t{1} << 14, SpectrumWindow{3}); }},
      {"complex transform", [] { dsp::ComplexFft fft(3000, dsp::FftDirection::Inverse); }},
      {"tone analysis", [] { testing::analyze_tone(real_tone(4321, 1000, 48000), 48000); }},
  };
  for (const auto& planner : planners) {
    std::atomic<bool> done = false;
    std::unique_lock held(dsp::fft_planner_mutex());
    std::jthread t([&] {
      planner.plan();
      done = true;
    });
    // A planner with a lock of its own would finish well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << planner.who << " planned while the planner lock was held";
    held.unlock();
    t.join();
    EXPECT_TRUE(done) << planner.who;
  }
}

TEST(PlannerLock, PlansFromManyThreadsAtOnceGiveRightAnswers) {
  // Every thread plans and drops transforms of its own sizes through all three users at
  // once; a planner race shows as a crash, a sanitizer report or a wrong row.
  constexpr int rounds = 12;
  std::vector<int> good(8, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < good.size(); ++t) {
      threads.emplace_back([&good, t] {
        for (int r = 0; r < rounds; ++r) {
          const std::size_t n = std::size_t{128} << ((t + static_cast<std::size_t>(r)) % 6);
          SpectrumProcessor p(n, SpectrumWindow{1});
          const auto bins = p.process(tone(n, 5.0)).bins;
          const bool row_ok = std::max_element(bins.begin(), bins.end()) - bins.begin() ==
                              static_cast<std::ptrdiff_t>(n / 2 + 5);

          const std::size_t m = 1000 + 37 * t + static_cast<std::size_t>(r);
          dsp::FftBuffer buf(m);
          buf[1] = 1.0;
          dsp::ComplexFft(m, dsp::FftDirection::Forward).execute(buf);
          const bool fft_ok = std::abs(buf[m / 4] - std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(m / 4) /
                                                                        static_cast<double>(m))) < 1e-9;

          const double hz = 500.0 + 100.0 * static_cast<double>(t);
          const auto a = testing::analyze_tone(real_tone(4800 + 10 * static_cast<std::size_t>(r), hz, 48000), 48000);
          const bool tone_ok = std::abs(a.frequency_hz - hz) < 1.0;

          good[t] += row_ok && fft_ok && tone_ok;
        }
      });
    }
  }
  for (std::size_t t = 0; t < good.size(); ++t) EXPECT_EQ(good[t], rounds) << "thread " << t;
}

}  // namespace
}  // namespace corvat::spectrum::planner_lock_test
