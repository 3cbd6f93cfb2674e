// Icom network audio: receive packets through the audio task to its queue, on loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "corvat/testing/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvat;
using namespace corvat::cat::icom_net;
using udp = asio::ip::udp;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The radio side: answers the handshake, then sends `count` 20 ms audio packets as fast as the
// task takes them (a window of 32 in flight so the kernel buffer never overflows).
asio::awaitable<void> receive_run(std::size_t count) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket radio(executor, udp::endpoint(asio::ip::make_address_v4("127.26.9.1"), 0));
  auto stream = IcomStream::bind(executor);
  (void)stream->connect(radio.local_endpoint().address().to_v4(), radio.local_endpoint().port());
  auto [rx_sender, rx] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  auto [tx, tx_receiver] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  base::StopFlag stop;
  testing::Spawned<void> task(static_cast<asio::io_context&>(executor.context()),
                              IcomAudio::run(std::move(*stream), std::move(rx_sender), std::move(tx_receiver), stop,
                                             48000, "bench"));
  udp::endpoint client;
  Bytes buffer(4096);
  for (bool ready = false; !ready;) {
    const auto n = co_await radio.async_receive_from(asio::buffer(buffer), client, asio::use_awaitable);
    const auto type = proto::get_u16le(buffer, 4);
    if (n < 16) continue;
    auto answer = proto::write_header(16, type == 3 ? PacketType::IAmHere : PacketType::AreYouReady, type == 6, 7, 0);
    if (type == 3 || type == 6) radio.send_to(asio::buffer(answer), client);
    ready = type == 6;
  }
  auto packet = proto::write_header(1944, PacketType::Data, 0, 7, 0);
  std::size_t sent = 0, got = 0;
  while (got < count) {
    while (sent < count && sent - got < 32) {
      proto::put_u16le(packet, 6, static_cast<std::uint16_t>(sent + 1));
      radio.send_to(asio::buffer(packet), client);
      ++sent;
    }
    auto block = co_await rx.recv();
    if (!block) break;
    ++got;
  }
  stop.stop();
  asio::steady_timer settle(executor, std::chrono::milliseconds(20));
  co_await settle.async_wait(asio::use_awaitable);
}

void BM_IcomAudioReceive(benchmark::State& state) {
  constexpr std::size_t packets = 5000;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    testing::run_awaitable(receive_run(packets));
    cpu += cpu_seconds() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets));
  // CPU per stream at the radio's real rate of 50 packets/s, in percent of one core.
  state.counters["cpu_pct_at_50pps"] = cpu / static_cast<double>(state.iterations() * packets) * 50 * 100;
}
BENCHMARK(BM_IcomAudioReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
