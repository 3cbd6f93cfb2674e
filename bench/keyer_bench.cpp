// Lateness of the "cw-keyer" thread's 1 ms wakes while every core is busy at normal
// priority, with the thread at SCHED_RR (as it raises itself) and with real-time
// scheduling refused. The real keyer runs, kept active by a held paddle; a wrapper around
// its paddle input measures how late each 1 ms wait returns.
//
// CORVAT_KEYER_LATENESS_SECONDS sets the length of each run (default 60).
#include <benchmark/benchmark.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "corvat/base/log.hpp"
#include "corvat/keyer/handle.hpp"

namespace {

using namespace corvat::keyer;
using Clock = std::chrono::steady_clock;

class TimedPaddle final : public PaddleInput {
 public:
  TimedPaddle(std::unique_ptr<PaddleInput> inner, std::vector<double>* lateness_us, std::mutex* mutex)
      : inner_(std::move(inner)), lateness_(lateness_us), mutex_(mutex) {}
  PaddleState wait_change(Timeout timeout) override {
    auto start = Clock::now();
    auto s = inner_->wait_change(timeout);
    if (timeout && *timeout <= std::chrono::milliseconds(1)) {
      double late = std::chrono::duration<double, std::micro>(Clock::now() - (start + *timeout)).count();
      std::lock_guard lock(*mutex_);
      lateness_->push_back(std::max(late, 0.0));
    }
    return s;
  }
  PaddleState state() const override { return inner_->state(); }
  std::string description() const override { return inner_->description(); }

 private:
  std::unique_ptr<PaddleInput> inner_;
  std::vector<double>* lateness_;
  std::mutex* mutex_;
};

// Takes real-time scheduling away from threads this thread creates from now on.
bool set_realtime_allowed(bool allowed) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto& effective = data[CAP_SYS_NICE / 32].effective;
  if (allowed)
    effective |= 1u << (CAP_SYS_NICE % 32);
  else
    effective &= ~(1u << (CAP_SYS_NICE % 32));
  if (syscall(SYS_capset, &header, data) != 0) return false;
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  limit.rlim_cur = allowed ? limit.rlim_max : 0;
  return setrlimit(RLIMIT_RTPRIO, &limit) == 0;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

void BM_KeyerTickLateness(benchmark::State& state) {
  // The priority line shows whether the thread really runs at SCHED_RR.
  corvat::base::log::set_filter("error,corvat_keyer::thread_priority=info");
  const bool realtime = state.range(0) != 0;
  const char* env = std::getenv("CORVAT_KEYER_LATENESS_SECONDS");
  const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
  const unsigned load_threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < load_threads; ++i)
      load.emplace_back([&stop] {
        volatile double x = 1.0;
        while (!stop.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.0);
      });
    std::vector<double> lateness;
    std::mutex mutex;
    bool dropped = !realtime && set_realtime_allowed(false);
    {
      KeyerConfig config;
      config.speed_wpm = 30;
      auto [keyboard, handle] = KeyboardPaddle::create();
      auto [keyer, events] =
          KeyerHandle::spawn(config, std::make_unique<TimedPaddle>(std::move(keyboard), &lateness, &mutex), nullptr);
      if (dropped) set_realtime_allowed(true);
      handle.inject(PaddleEvent::DitDown);  // keeps the keyer active: 1 ms waits
      auto end = Clock::now() + seconds;
      while (Clock::now() < end) {
        while (events.try_recv()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      keyer.stop();
    }
    stop = true;
    for (auto& t : load) t.join();
    std::lock_guard lock(mutex);
    state.counters["wakes"] = static_cast<double>(lateness.size());
    state.counters["p50_us"] = percentile(lateness, 0.50);
    state.counters["p99_us"] = percentile(lateness, 0.99);
    state.counters["max_us"] = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
  }
  state.SetLabel(fmt::format("{} s, {} busy threads, {}", seconds.count(), load_threads,
                             realtime ? "SCHED_RR" : "normal priority"));
}
BENCHMARK(BM_KeyerTickLateness)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
