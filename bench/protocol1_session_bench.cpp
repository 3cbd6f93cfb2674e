// A Protocol 1 session streaming from the simulated radio, keyed for the second half of the run
// with a 48 kHz transmit producer: at 384 kHz with four DDCs (the most datagrams a radio sends),
// and at 48 kHz with one (one datagram per transmit packet, the commonest case). Reports:
// - receive packets lost: sequence gaps, and samples that never reached their channel
//   (counted in packets);
// - the CPU time of the thread that runs the streaming task as a fraction of one core, for the
//   whole run and for the unkeyed and keyed halves apart, split into user and system time, and
//   its wake-ups per second (on a virtual machine a wake-up costs far more than the protocol
//   work). The simulator works on a thread of its own and is not counted, apart from what the
//   kernel does on the task's thread for the loopback datagrams the task sends;
// - how often the thread of the block consumers wakes up;
// - the spread of the intervals between keyed transmit packets as the radio receives them, and
//   the radio's transmit FIFO level they imply. The simulator stamps arrivals on its own
//   thread, which at 10,000 packets a second is busy: packets it handles in one go get nearly
//   the same stamp.
//
// The run lasts CORVAT_BENCH_SECONDS seconds (60 by default).
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/protocol/protocol1_session.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvat;
using namespace std::chrono_literals;
using protocol::protocol1::Protocol1Session;
using SteadyClock = std::chrono::steady_clock;

// CPU time of another thread so far.
double cpu_seconds(std::jthread& thread) {
  clockid_t id{};
  if (::pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system CPU seconds and voluntary context switches (each one a sleep: a wake-up
// follows) of one thread of this process, from /proc.
struct ThreadTimes {
  double user = 0, system = 0, wakeups = 0;
};
ThreadTimes thread_times(pid_t tid) {
  ThreadTimes t;
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) t.user = std::stod(field) / tick;
    if (i == 15) t.system = std::stod(field) / tick;
  }
  std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) t.wakeups = std::stod(line.substr(24));
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void run_session(benchmark::State& state, std::uint32_t rate, std::uint8_t ddcs, std::size_t receivers) {
  const char* env = std::getenv("CORVAT_BENCH_SECONDS");
  const auto seconds = std::chrono::seconds(env != nullptr ? std::max(4, std::atoi(env)) : 60);

  for (auto _ : state) {
    testing::RadioSimConfig config;
    config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.40.1"), 1024);
    config.record_limit = 400'000;
    auto sim = std::move(*testing::RadioSim::start(config));
    base::log::Capture capture("warn");

    protocol::DiscoveredDevice device;
    device.addr = sim->endpoint();
    device.hw_type = protocol::HwType::HermesLite;

    asio::io_context io;
    std::optional<Protocol1Session> session;
    std::vector<base::Receiver<protocol::IqBlock>> iq;
    std::optional<protocol::TxIqProducer> tx;
    base::Sender<protocol::Protocol1Command> commands;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto opened = co_await Protocol1Session::connect(device);
      opened->set_sample_rate(rate);
      opened->set_ddc_count(ddcs);
      for (std::size_t d = 0; d < receivers; ++d) iq.push_back(opened->rx_iq_stream(d));
      tx.emplace(opened->tx_iq_sink());
      commands = opened->command_sender();
      (void)co_await opened->start();
      (void)co_await opened->send_initial_registers();
      session.emplace(std::move(*opened));
    }, asio::detached);
    io.run();
    io.restart();

    // The streaming task on a thread of its own, so that its CPU time can be read.
    asio::co_spawn(io, Protocol1Session::run(std::move(*session)), asio::detached);
    std::atomic<pid_t> streaming_tid{0};
    std::jthread streaming([&] {
      streaming_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      ::pthread_setname_np(::pthread_self(), "p1-streaming");
      io.run();
    });

    // The radio core's side: one task per DDC on a runtime thread of its own.
    std::atomic<std::uint64_t> blocks{0}, samples{0};
    asio::io_context core;
    for (auto& rx : iq)
      asio::co_spawn(core, [](base::Receiver<protocol::IqBlock>& rx, std::atomic<std::uint64_t>& blocks,
                              std::atomic<std::uint64_t>& samples) -> asio::awaitable<void> {
        for (;;) {
          auto block = co_await rx.recv();
          if (!block) break;
          blocks.fetch_add(1, std::memory_order_relaxed);
          samples.fetch_add(block->size(), std::memory_order_relaxed);
        }
      }(rx, blocks, samples), asio::detached);
    std::atomic<pid_t> consumers_tid{0};
    std::jthread consumers([&core, &consumers_tid] {
      consumers_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      ::pthread_setname_np(::pthread_self(), "p1-consumers");
      core.run();
    });

    // Let the radio settle on the new rate and DDC count, then count from here.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t sent_before = sim->packets_sent();
    const std::uint64_t blocks_before = blocks.load();
    const std::uint64_t samples_before = samples.load();
    const auto started = SteadyClock::now();
    const double cpu_before = cpu_seconds(streaming);
    const ThreadTimes times_before = thread_times(streaming_tid);
    const ThreadTimes consumers_before = thread_times(consumers_tid);

    std::this_thread::sleep_for(seconds / 2);
    const double idle_elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const double idle_cpu = cpu_seconds(streaming) - cpu_before;
    const ThreadTimes times_idle = thread_times(streaming_tid);
    // Keyed: 10 ms of audio every 10 ms after 20 ms up front, as a sound-card path writes it.
    sim->clear_received();
    std::vector<protocol::IqSample> chunk(480, protocol::IqSample(0.25, 0.0));
    tx->push(std::vector<protocol::IqSample>(960, protocol::IqSample(0.25, 0.0)));
    (void)commands.send_blocking(protocol::command::SetPtt{true});
    auto next = SteadyClock::now();
    while (SteadyClock::now() - started < seconds) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      tx->push(chunk);
    }
    (void)commands.send_blocking(protocol::command::SetPtt{false});
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    const double cpu = cpu_seconds(streaming) - cpu_before;
    const ThreadTimes times = thread_times(streaming_tid);
    const ThreadTimes consumers_after = thread_times(consumers_tid);
    const std::uint64_t sent = sim->packets_sent() - sent_before;
    std::this_thread::sleep_for(50ms);
    const std::uint64_t delivered = samples.load() - samples_before;
    const std::uint64_t delivered_blocks = blocks.load() - blocks_before;
    (void)commands.send_blocking(protocol::command::Stop{});
    streaming.join();
    consumers.join();

    // The radio's transmit FIFO as the simulator sees it: 126 samples per keyed packet,
    // drained at 48 kHz; a level that reaches zero before the next packet is an underrun.
    std::vector<double> intervals;
    std::optional<SteadyClock::time_point> last, first;
    double level = 0, fifo_min = 1e9, fifo_max = 0, underruns = 0;
    for (const auto& d : sim->received()) {
      if (d.bytes.size() != 1032 || (d.bytes[11] & 0x01) == 0) continue;
      if (last) {
        const double gap = std::chrono::duration<double>(d.at - *last).count();
        intervals.push_back(gap * 1000);
        if (level - gap * 48'000 <= 0) ++underruns;
        level = std::max(0.0, level - gap * 48'000);
      }
      if (!first) first = d.at;
      last = d.at;
      level += 126;
      if (d.at - *first > 100ms) {
        fifo_min = std::min(fifo_min, level);
        fifo_max = std::max(fifo_max, level);
      }
    }
    // 2 × 19 samples per packet per DDC with four, 2 × 63 with one; the last packets may still
    // be in flight when counted, and a block may be part-filled at either end.
    const double samples_per_packet = 2.0 * (504 / (ddcs * 6 + 2));
    const double missing = static_cast<double>(receivers * sent) - static_cast<double>(delivered) / samples_per_packet;
    state.counters["seconds"] = elapsed;
    state.counters["rx_packets"] = static_cast<double>(sent);
    state.counters["loss_lines"] = static_cast<double>(capture.count("P1 Packet loss"));
    state.counters["packets_missing"] = std::max(0.0, missing - 8.0 * static_cast<double>(receivers));
    state.counters["blocks_per_s"] = static_cast<double>(delivered_blocks) / elapsed;
    state.counters["cpu_fraction"] = cpu / elapsed;
    state.counters["user_fraction"] = (times.user - times_before.user) / elapsed;
    state.counters["system_fraction"] = (times.system - times_before.system) / elapsed;
    state.counters["wakeups_per_s"] = (times.wakeups - times_before.wakeups) / elapsed;
    // The radio core's side: how often the blocks handed on woke it.
    state.counters["consumer_wakeups_per_s"] = (consumers_after.wakeups - consumers_before.wakeups) / elapsed;
    // The unkeyed first half alone, and the keyed second half.
    state.counters["idle_cpu_fraction"] = idle_cpu / idle_elapsed;
    state.counters["idle_wakeups_per_s"] = (times_idle.wakeups - times_before.wakeups) / idle_elapsed;
    state.counters["keyed_cpu_fraction"] = (cpu - idle_cpu) / (elapsed - idle_elapsed);
    state.counters["keyed_wakeups_per_s"] = (times.wakeups - times_idle.wakeups) / (elapsed - idle_elapsed);
    state.counters["tx_packets"] = static_cast<double>(intervals.size() + 1);
    state.counters["tx_interval_p50_ms"] = percentile(intervals, 0.5);
    state.counters["tx_interval_p99_ms"] = percentile(intervals, 0.99);
    state.counters["tx_interval_max_ms"] = intervals.empty() ? 0 : std::ranges::max(intervals);
    state.counters["tx_interval_min_ms"] = intervals.empty() ? 0 : std::ranges::min(intervals);
    state.counters["fifo_min"] = fifo_min;
    state.counters["fifo_max"] = fifo_max;
    state.counters["fifo_underruns"] = underruns;
  }
}
void BM_Protocol1Session384kHzFourDdcs(benchmark::State& state) {
  // The radio link hands on DDC 0 only; a server-side DSP session may take all four.
  run_session(state, 384'000, 4, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_Protocol1Session384kHzFourDdcs)->ArgName("receivers")->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Protocol1Session48kHzOneDdc(benchmark::State& state) { run_session(state, 48'000, 1, 1); }
BENCHMARK(BM_Protocol1Session48kHzOneDdc)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
