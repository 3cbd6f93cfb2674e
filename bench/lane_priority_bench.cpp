// How the transmit path, the keyer, and the HTTP and control answers fare on a full host, with
// the runtime's threads ranked as the proxy ranks them ("new": keyer, transmitting lane, runtime
// threads real-time in that order, receive lanes at nice -10, two lanes per core,
// CORVAT_BENCH_LANES_PER_CORE) and as it did
// before ("old": the keyer and the two lanes at SCHED_RR 1, the runtime's threads at normal
// priority). Both choose lanes as the runtime now does, by load. A model of the proxy's scheduling, not the proxy itself: each
// session's receive DSP is CPU time burnt on its lane every 21.3 ms (a 1024-sample block at
// 48 kHz, CORVAT_BENCH_SESSION_SHARE of a core, 6 % by default); the keyed radio's task paces a
// Protocol 1 packet every 2.625 ms on its lane; the keyer ticks every 1 ms on its own thread; an
// HTTP answer is a task on the runtime's shared threads, a control echo the same task handing
// over to a session's lane and back. Beside them, other work of the host on the same cores: two
// busy loops at normal priority and one at SCHED_RR 1 running half of each 10 ms. The client
// asking (the browser) runs on a core of its own.
//
// BM_LanePriority/<policy 0 old, 1 new>/<cores>/<granted>/<sessions>. Counters:
//   tx_gaps       gaps over 10 ms between the keyed radio's packets (a radio's buffer runs dry)
//   tx_gap_max_ms the longest gap between two packets
//   keyer_late_max_ms, keyer_starved   the keyer tick's worst lateness, and wakes over 4 ms late
//   http_p99_ms, echo_p99_ms           answer times asked every 20 ms
// Each run lasts CORVAT_BENCH_SECONDS (6 by default) in a process of its own (refused runs drop
// the real-time privilege for good).
#include <benchmark/benchmark.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/keyer/thread_priority.hpp"

namespace {

namespace asio = boost::asio;
namespace priority = corvat::keyer::thread_priority;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvat::base::Runtime;

double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double value = text ? std::atof(text) : fallback;
  return value > 0 ? value : fallback;
}

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void burn(std::chrono::nanoseconds cpu) {
  const auto until = thread_cpu() + cpu;
  while (thread_cpu() < until) {
  }
}

void pin(int first_core, int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first_core; c < first_core + cores; ++c) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

void set_rr(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  (void)::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

void drop_realtime() {
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_RTPRIO, &none);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  (void)syscall(SYS_capset, &header, data);
}

// The host's other work on the measured cores, in a process of its own.
pid_t start_other_work(int cores) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  pin(0, cores);
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i)
    loops.emplace_back([] {
      for (;;) burn(10ms);
    });
  loops.emplace_back([] {
    set_rr(1);
    for (;;) {
      burn(5ms);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& t : loops) t.join();
  std::_Exit(0);
}

struct Figures {
  double tx_gaps = 0, tx_gap_max_ms = 0, keyer_late_max_ms = 0, keyer_starved = 0, http_p99_ms = 0, echo_p99_ms = 0;
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

asio::awaitable<void> receive_session(std::chrono::nanoseconds per_block, const std::atomic<bool>* stop,
                                      corvat::base::LaneLease lease) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = Clock::now();
  while (!stop->load()) {
    next += 21333us;
    burn(per_block);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  (void)lease;
}

asio::awaitable<void> keyed_radio(const std::atomic<bool>* stop, std::vector<double>* gaps_ms,
                                  corvat::base::LaneLease lease) {
  corvat::base::LaneTransmitting transmitting;
  transmitting.set(true);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto last = Clock::now();
  auto next = last;
  while (!stop->load()) {
    next += 2625us;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    gaps_ms->push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    // A late wake sends what is due at once, as the sender catches up.
    if (now > next + 20ms) next = now;
  }
  (void)lease;
}

Figures run(bool new_policy, int cores, bool granted, int sessions) {
  corvat::base::log::set_filter("off");
  pin(0, cores);
  if (!granted) drop_realtime();
  corvat::base::ThreadSetup setup;
  std::size_t lanes = 2;
  if (new_policy) {
    lanes = std::max(2, cores * static_cast<int>(env_number("CORVAT_BENCH_LANES_PER_CORE", 2)));
    setup.runtime_thread = [] { priority::raise_current(priority::Rank::request); };
    setup.lane = [] { priority::raise_current(priority::Rank::receive); };
    setup.lane_transmitting = [](bool on) {
      priority::set_current_rank(on ? priority::Rank::transmit : priority::Rank::receive);
    };
  } else {
    setup.lane = [] { set_rr(1); };
  }
  auto runtime = Runtime::build(2, lanes, setup);
  if (!runtime) std::_Exit(3);
  std::atomic<bool> stop{false};
  const auto per_block = std::chrono::nanoseconds(
      static_cast<long>(env_number("CORVAT_BENCH_SESSION_SHARE", 0.06) * 21'333'000.0));
  std::vector<double> tx_gaps;
  // Every session leases its lane from a runtime thread, as a DSP connect does; the keyed radio
  // comes last, onto the lane the choice gives it.
  auto lanes_for = (*runtime)->block_on([](int sessions, std::chrono::nanoseconds per_block, std::atomic<bool>* stop,
                                           std::vector<double>* gaps) -> asio::awaitable<bool> {
    for (int i = 0; i < sessions; ++i) {
      auto lease = Runtime::lease_lane();
      if (!lease) co_return false;
      auto ex = lease->executor();
      (void)corvat::base::spawn(ex, receive_session(per_block, stop, std::move(*lease)));
      auto current = co_await asio::this_coro::executor;
      co_await asio::steady_timer(current, 20ms).async_wait(asio::use_awaitable);
    }
    auto lease = Runtime::lease_lane();
    if (!lease) co_return false;
    auto ex = lease->executor();
    (void)corvat::base::spawn(ex, keyed_radio(stop, gaps, std::move(*lease)));
    co_return true;
  }(sessions, per_block, &stop, &tx_gaps));
  if (!lanes_for || !*lanes_for) std::_Exit(4);

  std::vector<double> keyer_late;
  std::thread keyer([&] {
    if (new_policy)
      priority::raise_current();
    else
      set_rr(1);
    auto next = Clock::now();
    while (!stop.load()) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      keyer_late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - next).count());
      if (Clock::now() > next + 4ms) next = Clock::now();
    }
  });

  // The browser, on a core of its own: an HTTP request on the runtime's threads, and a control
  // line that goes to a session's lane and comes back as its echo.
  std::vector<double> http_ms, echo_ms;
  std::thread browser([&] {
    pin(cores + 1, 1);
    auto echo_lane = (*runtime)->block_on([]() -> asio::awaitable<std::optional<corvat::base::LaneLease>> {
      co_return Runtime::lease_lane();
    }());
    const auto seconds = env_number("CORVAT_BENCH_SECONDS", 6.0);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      const auto asked = Clock::now();
      std::promise<void> answered;
      asio::post((*runtime)->executor(), [&] {
        burn(200us);  // reading the request, writing the configuration's JSON
        answered.set_value();
      });
      answered.get_future().wait();
      http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (!echo_lane || !*echo_lane) continue;
      const auto sent = Clock::now();
      std::promise<void> echoed;
      asio::post((*runtime)->executor(), [&] {
        asio::post((**echo_lane).executor(), [&] {
          burn(50us);  // the radio applies the retune and reports it
          asio::post((*runtime)->executor(), [&] { echoed.set_value(); });
        });
      });
      echoed.get_future().wait();
      echo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  });
  browser.join();
  stop = true;
  keyer.join();
  (*runtime)->stop();
  Figures f;
  for (double g : tx_gaps) {
    f.tx_gaps += g > 10.0 ? 1 : 0;
    f.tx_gap_max_ms = std::max(f.tx_gap_max_ms, g);
  }
  for (double l : keyer_late) {
    f.keyer_late_max_ms = std::max(f.keyer_late_max_ms, l);
    f.keyer_starved += l > 4.0 ? 1 : 0;
  }
  f.http_p99_ms = p99(http_ms);
  f.echo_p99_ms = p99(echo_ms);
  return f;
}

void BM_LanePriority(benchmark::State& state) {
  const bool new_policy = state.range(0) != 0;
  const int cores = static_cast<int>(state.range(1));
  const bool granted = state.range(2) != 0;
  const int sessions = static_cast<int>(state.range(3));
  Figures f;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return state.SkipWithError("pipe");
    const pid_t other = start_other_work(cores);
    const pid_t child = ::fork();
    if (child == 0) {
      const Figures measured = run(new_policy, cores, granted, sessions);
      (void)!::write(pipe_fds[1], &measured, sizeof measured);
      std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    const bool read = ::read(pipe_fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(pipe_fds[0]);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::waitpid(child, nullptr, 0);
    if (!read) return state.SkipWithError("the measured process ended without figures");
  }
  state.counters["tx_gaps"] = f.tx_gaps;
  state.counters["tx_gap_max_ms"] = f.tx_gap_max_ms;
  state.counters["keyer_late_max_ms"] = f.keyer_late_max_ms;
  state.counters["keyer_starved"] = f.keyer_starved;
  state.counters["http_p99_ms"] = f.http_p99_ms;
  state.counters["echo_p99_ms"] = f.echo_p99_ms;
}

// At the knee (95 % of the cores in sessions' DSP) and past it (130 %).
void Configurations(benchmark::internal::Benchmark* b) {
  const double share = env_number("CORVAT_BENCH_SESSION_SHARE", 0.06);
  for (int cores : {1, 2})
    for (double load : {0.95, 1.3})
      for (int granted : {1, 0})
        for (int policy : {0, 1})
          b->Args({policy, cores, granted, static_cast<long>(load * cores / share)});
}

BENCHMARK(BM_LanePriority)->Apply(Configurations)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
