// CI-V: the frame scanner alone, request/reply exchanges with a simulated radio through a
// pseudo-terminal pair, and the CPU an idle radio costs while it is polled as a CAT radio
// without transceive is (frequency every 250 ms) and while nothing is asked at all.
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvat;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A transport on the pty's slave end (pseudo-terminals have no modem lines to set).
std::optional<cat::CivTransport> open_on(asio::io_context& io, const testing::Pty& pty) {
  std::optional<cat::CivTransport> civ;
  asio::co_spawn(io, [](std::string path, std::optional<cat::CivTransport>& out) -> asio::awaitable<void> {
    auto opened = co_await cat::CivTransport::open(
        path, 115200, 0x94, false, false,
        [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
    if (opened) out = std::move(*opened);
  }(pty.slave_path(), civ), asio::detached);
  io.run_for(200ms);
  return civ;
}

void BM_CivScan(benchmark::State& state) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 100; ++i) {
    const auto f = cat::civ::frame::encode_frame({0xE0, 0x94, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(stream.size());
  for (auto _ : state) {
    buffer.assign(stream.begin(), stream.end());
    auto frames = cat::civ::decode_frames(buffer);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CivScan);

// One query and its reply through the transport's task, the pty and the radio's thread.
void BM_CivExchangeOverPty(benchmark::State& state) {
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94});
  radio.attach(pty.master());
  asio::io_context io;
  auto civ = open_on(io, pty);
  if (!civ) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  std::size_t failures = 0;
  const std::size_t allocations_before = corvat::testing::allocations_on_this_thread();
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto reply = co_await civ->query(0x03);
      if (!reply) ++failures;
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  }
  const std::size_t allocations = corvat::testing::allocations_on_this_thread() - allocations_before;
  civ.reset();
  io.run_for(50ms);
  state.counters["failures"] = static_cast<double>(failures);
  // Heap allocations of the caller and the transport's task per exchange (the bench's own
  // spawn of the caller included).
  state.counters["allocs_per_exchange"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CivExchangeOverPty)->UseRealTime();

// Unsolicited transceive frames from the radio through the pty to a subscriber of the
// transport, 1000 per iteration (lost ones counted as delivered: they crossed the scanner).
void BM_CivUnsolicitedOverPty(benchmark::State& state) {
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94});
  radio.attach(pty.master());
  asio::io_context io;
  auto civ = open_on(io, pty);
  if (!civ) {
    state.SkipWithError("cannot open the pty");
    return;
  }
  constexpr int per_iteration = 1000;
  std::vector<std::uint8_t> blob;
  for (int i = 0; i < per_iteration; ++i) {
    const auto f = cat::civ::frame::encode_frame({0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}});
    blob.insert(blob.end(), f.begin(), f.end());
  }
  auto frames = civ->subscribe();
  for (auto _ : state) {
    int seen = 0;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (seen < per_iteration) {
        auto next = co_await frames.recv();
        if (next) {
          ++seen;
        } else if (next.error().kind == base::BroadcastError::Kind::lagged) {
          seen += static_cast<int>(next.error().skipped);
        } else {
          break;
        }
      }
      done = true;
    }, asio::detached);
    // From another thread: the pty holds only a few kB, so the write waits for our reads.
    std::jthread writer([&] { radio.inject(blob); });
    while (!done) io.run_one();
  }
  civ.reset();
  io.run_for(50ms);
  state.SetItemsProcessed(state.iterations() * per_iteration);
}
BENCHMARK(BM_CivUnsolicitedOverPty)->UseRealTime();

// The runtime thread's CPU over 3 s with a transport open: polled every `poll_ms` (0: never).
void BM_CivIdleRadioCpu(benchmark::State& state) {
  const auto poll = std::chrono::milliseconds(state.range(0));
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94});
  radio.attach(pty.master());
  for (auto _ : state) {
    asio::io_context io;
    const double cpu_before = thread_cpu_seconds();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto civ = co_await cat::CivTransport::open(
          pty.slave_path(), 115200, 0x94, false, false,
          [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
      if (!civ) co_return;
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor);
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < end) {
        if (poll.count() > 0) {
          (void)co_await civ->query(0x03);
          (void)co_await civ->read_pair_bcd(0x15, 0x02);
          timer.expires_after(poll);
        } else {
          timer.expires_at(end);
        }
        co_await timer.async_wait(asio::use_awaitable);
      }
    }, asio::detached);
    io.run();
    const double cpu = thread_cpu_seconds() - cpu_before;
    state.counters["cpu_percent"] = cpu / 3.0 * 100.0;
  }
}
BENCHMARK(BM_CivIdleRadioCpu)->Arg(0)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
