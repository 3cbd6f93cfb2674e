// Costs of the async primitives of base/: a value through a channel with and without a
// park, between spawned tasks on a runtime and on a lane, a select over the radio loop's six sources, and a broadcast to several readers.
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"

namespace {

using namespace corvat::base;
using namespace std::chrono_literals;

// try_send then try_recv on one thread: the uncontended cost of the queue itself.
void BM_ChannelTrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = channel<int>(256);
  for (auto _ : state) {
    (void)tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_ChannelTrySendTryRecv);

// Two tasks on one thread passing a value back and forth: every hop parks and wakes.
void BM_ChannelPingPong(benchmark::State& state) {
  boost::asio::io_context io;
  auto [ping_tx, ping_rx] = channel<int>(1);
  auto [pong_tx, pong_rx] = channel<int>(1);
  boost::asio::co_spawn(io, [](Receiver<int> in, Sender<int> out) -> boost::asio::awaitable<void> {
    for (;;) {
      auto v = co_await in.recv();
      if (!v) break;
      (void)co_await out.send(*v);
    }
  }(std::move(ping_rx), std::move(pong_tx)), boost::asio::detached);
  std::int64_t hops = 0;
  boost::asio::co_spawn(io, [&](Sender<int> out, Receiver<int> in) -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      (void)co_await out.send(1);
      (void)co_await in.recv();
      hops += 2;
    }
  }(std::move(ping_tx), std::move(pong_rx)), boost::asio::detached);
  io.run();
  state.SetItemsProcessed(hops);
}
BENCHMARK(BM_ChannelPingPong);

// A plain thread feeding a task on a 2-thread runtime through a queue of 256.
void BM_ChannelThreadToRuntime(benchmark::State& state) {
  auto runtime = Runtime::build(2);
  constexpr int batch = 10000;
  for (auto _ : state) {
    auto [tx, rx] = channel<int>(256);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < batch; ++i) (void)tx.send_blocking(i);
    });
    auto sum = (*runtime)->block_on([](Receiver<int> rx) -> boost::asio::awaitable<long> {
      long sum = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        sum += *v;
      }
      co_return sum;
    }(std::move(rx)));
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelThreadToRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two spawned tasks passing a value back and forth, as a session's radio loop and its
// senders hand blocks over: arg 0 on a runtime of one thread (each task on its strand),
// arg 1 on a lane (straight on its one thread).
void BM_SpawnedPingPong(benchmark::State& state) {
  const bool on_lane = state.range(0) == 1;
  auto runtime = Runtime::build(1, on_lane ? 1 : 0);
  auto hops = (*runtime)->block_on([](benchmark::State& state, bool on_lane) -> boost::asio::awaitable<std::int64_t> {
    auto lane = Runtime::lease_lane();
    const auto own = co_await boost::asio::this_coro::executor;
    const auto executor = on_lane ? lane->executor() : own;
    auto [ping_tx, ping_rx] = channel<int>(1);
    auto [pong_tx, pong_rx] = channel<int>(1);
    auto echo = spawn(executor, [](Receiver<int> in, Sender<int> out) -> boost::asio::awaitable<void> {
      for (;;) {
        auto v = co_await in.recv();
        if (!v) break;
        (void)co_await out.send(*v);
      }
    }(std::move(ping_rx), std::move(pong_tx)));
    auto driver = spawn(executor, [](benchmark::State& state, Sender<int> out,
                                     Receiver<int> in) -> boost::asio::awaitable<std::int64_t> {
      std::int64_t hops = 0;
      for (auto _ : state) {
        (void)co_await out.send(1);
        (void)co_await in.recv();
        hops += 2;
      }
      co_return hops;
    }(state, std::move(ping_tx), std::move(pong_rx)));
    auto hops = co_await driver.join();
    co_return hops.value_or(0);
  }(state, on_lane));
  state.SetItemsProcessed(hops.value_or(0));
}
BENCHMARK(BM_SpawnedPingPong)->Arg(0)->Arg(1)->UseRealTime();

// The radio loop's fair select over six sources (three queues, three intervals) with a
// block waiting on the first queue.
void BM_SelectFairSixSourcesOneReady(benchmark::State& state) {
  boost::asio::io_context io;
  ManualClock clock;
  auto [iq_tx, iq_rx] = channel<int>(256);
  auto [status_tx, status_rx] = channel<int>(256);
  auto [cmd_tx, cmd_rx] = channel<int>(256);
  Interval debug_tick(clock, clock.now() + 1h, 2s, MissedTick::burst);
  Interval state_tick(clock, clock.now() + 1h, 100ms, MissedTick::skip);
  Interval tx_tick(clock, clock.now() + 1h, 1ms, MissedTick::skip);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      (void)iq_tx.try_send(1);
      auto next = co_await select_fair(iq_rx, status_rx, debug_tick, state_tick, tx_tick, cmd_rx);
      benchmark::DoNotOptimize(next);
    }
  }, boost::asio::detached);
  io.run();
}
BENCHMARK(BM_SelectFairSixSourcesOneReady);

// One send to four receivers, each reading it.
void BM_BroadcastToFourReaders(benchmark::State& state) {
  auto [tx, r0] = broadcast<int>(64);
  auto r1 = tx.subscribe();
  auto r2 = tx.subscribe();
  auto r3 = tx.subscribe();
  for (auto _ : state) {
    tx.send(1);
    benchmark::DoNotOptimize(r0.try_recv());
    benchmark::DoNotOptimize(r1.try_recv());
    benchmark::DoNotOptimize(r2.try_recv());
    benchmark::DoNotOptimize(r3.try_recv());
  }
}
BENCHMARK(BM_BroadcastToFourReaders);

}  // namespace
