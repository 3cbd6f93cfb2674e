// Data channels through one peer connection, in a private network namespace (the executable
// re-runs itself under `unshare -rn`): our stack to our stack (messages per second, 1 KiB
// round trips, CPU per message), and werift to our stack (run from webrtc/tests/peers after
// scripts/test-peers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

webrtc::Configuration on(std::string_view address) {
  webrtc::Configuration c;
  c.local_addresses = {std::string(address)};
  return c;
}

// One io_context thread carries both peers (as one runtime thread would).
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::jthread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

Loop& loop() {
  static Loop l;
  return l;
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The counting side: "bench" messages are counted, "echo" messages sent back. In bench mode
// ("count:N" first) it answers "done" after N messages.
struct Receiver {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> expected{0};
  std::atomic<bool> echo{false};
  base::Notify arrived;
  double cpu_at_first = 0;
  double cpu_at_last = 0;

  void attach(webrtc::PeerConnection& pc) {
    pc.on_data_channel([this](webrtc::DataChannel channel) {
      channel.on_message([this, channel](webrtc::Message m) -> asio::awaitable<void> {
        auto c = channel;
        co_await handle(c, std::move(m), this);
      });
    });
  }

  static asio::awaitable<void> handle(webrtc::DataChannel channel, webrtc::Message m, Receiver* self) {
    if (self->echo || channel.label() == "echo") {
      (void)co_await channel.send(std::move(m));
      co_return;
    }
    if (!m.binary) {
      if (m.data.starts_with("count:")) self->expected = std::stoull(m.data.substr(6));
      if (m.data == "echo") self->echo = true;
      co_return;
    }
    const auto n = ++self->received;
    if (n == 1) self->cpu_at_first = cpu_seconds();
    if (self->expected != 0 && n == self->expected) {
      self->cpu_at_last = cpu_seconds();
      (void)co_await channel.send(webrtc::Message::text("done"));
    }
    self->arrived.notify_waiters();
  }
};

struct OurPair {
  std::shared_ptr<webrtc::PeerConnection> offerer;
  std::shared_ptr<webrtc::PeerConnection> answerer;
  std::optional<webrtc::DataChannel> bulk;
  std::optional<webrtc::DataChannel> echo;
  Receiver receiver;
  base::Notify echoed;
  std::atomic<std::uint64_t> echoes{0};
};

asio::awaitable<bool> connect(OurPair& p) {
  auto ex = co_await asio::this_coro::executor;
  p.offerer = webrtc::PeerConnection::create(ex, on(testing::netns::first_address));
  p.answerer = webrtc::PeerConnection::create(ex, on(testing::netns::second_address));
  p.receiver.attach(*p.answerer);
  p.bulk = *p.offerer->create_data_channel("bulk");
  p.echo = *p.offerer->create_data_channel("echo");
  p.echo->on_message([&p](webrtc::Message) -> asio::awaitable<void> {
    ++p.echoes;
    p.echoed.notify_waiters();
    co_return;
  });
  auto offer = co_await p.offerer->offer();
  if (!offer) co_return false;
  auto answer = co_await p.answerer->answer(*offer);
  if (!answer || !p.offerer->set_remote_description(*answer)) co_return false;
  for (int i = 0; i < 1000 && p.offerer->state() != webrtc::PeerConnectionState::connected; ++i) co_await sleep(10ms);
  co_await sleep(200ms);  // channels open
  co_return p.offerer->state() == webrtc::PeerConnectionState::connected;
}

OurPair& pair() {
  static OurPair* p = [] {
    auto* made = new OurPair;
    if (!loop().run(connect(*made))) {
      std::fprintf(stderr, "webrtc_bench: the two peers did not connect\n");
      std::exit(1);
    }
    return made;
  }();
  return *p;
}

asio::awaitable<void> send_batch(OurPair& p, std::uint64_t count, std::uint64_t target) {
  const webrtc::Message message = webrtc::Message::bytes(std::string(1024, 'b'));
  for (std::uint64_t i = 0; i < count; ++i) (void)co_await p.bulk->send(message);
  while (p.receiver.received < target) {
    auto armed = p.receiver.arrived.select_branch();
    if (p.receiver.received >= target) break;
    co_await base::select(std::move(armed));
  }
}

void BM_OurToOur_1KiB_Messages(benchmark::State& state) {
  auto& p = pair();
  const std::uint64_t batch = 20000;
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    sent += batch;
    loop().run(send_batch(p, batch, p.receiver.received + batch));
  }
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["cpu_us_per_msg"] = cpu / static_cast<double>(sent) * 1e6;  // both ends
  state.counters["msgs_per_cpu_s"] = static_cast<double>(sent) / cpu;
  state.counters["cores_busy"] = cpu / wall;
}
BENCHMARK(BM_OurToOur_1KiB_Messages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

asio::awaitable<std::vector<double>> ping_pong(OurPair& p, int rounds) {
  const webrtc::Message message = webrtc::Message::bytes(std::string(1024, 'e'));
  std::vector<double> rtts;
  for (int i = 0; i < rounds; ++i) {
    const auto target = p.echoes + 1;
    const auto t = std::chrono::steady_clock::now();
    auto armed = p.echoed.select_branch();
    (void)co_await p.echo->send(message);
    while (p.echoes < target) {
      co_await base::select(std::move(armed));
      armed = p.echoed.select_branch();
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  co_return rtts;
}

void BM_OurToOur_1KiB_RoundTrip(benchmark::State& state) {
  auto& p = pair();
  std::vector<double> all;
  for (auto _ : state) {
    auto rtts = loop().run(ping_pong(p, 1000));
    all.insert(all.end(), rtts.begin(), rtts.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["rtt_p50_us"] = all[all.size() / 2];
  state.counters["rtt_p99_us"] = all[all.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_OurToOur_1KiB_RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// werift's JavaScript SCTP is far slower than ours: a few thousand messages measure it.
constexpr int werift_messages = 5000;

struct WeriftResult {
  nlohmann::json result;
  double our_cpu_per_msg_us = 0;
  std::string error;
};

asio::awaitable<WeriftResult> werift_to_us(std::string peers) {
  WeriftResult out;
  auto ex = co_await asio::this_coro::executor;
  nlohmann::json options = nlohmann::json::object();
  options["address"] = std::string(testing::netns::first_address);
  options["scenario"] = "bench";
  options["count"] = werift_messages;
  std::vector<std::string> argv{"node", "werift_peer.mjs", options.dump()};
  auto child = testing::ChildProcess::start(ex, argv, peers);
  if (!child) {
    out.error = child.error();
    co_return out;
  }
  auto pc = webrtc::PeerConnection::create(ex, on(testing::netns::second_address));
  auto receiver = std::make_unique<Receiver>();
  receiver->attach(*pc);
  std::string offer;
  while (offer.empty()) {
    auto line = co_await (*child)->read_line(30s);
    if (!line) {
      out.error = "werift gave no offer";
      co_return out;
    }
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.contains("offer")) offer = value["offer"];
  }
  auto answer = co_await pc->answer(offer);
  if (!answer) {
    out.error = answer.error().text();
    co_return out;
  }
  (*child)->write_line(nlohmann::json{{"answer", *answer}}.dump());
  for (;;) {
    auto line = co_await (*child)->read_line(300s);
    if (!line) {
      out.error = "werift ended without a result";
      break;
    }
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.contains("result")) {
      out.result = value["result"];
      break;
    }
  }
  out.our_cpu_per_msg_us = (receiver->cpu_at_last - receiver->cpu_at_first) / werift_messages * 1e6;
  if (!out.result.value("ok", false))
    out.error = "we received " + std::to_string(receiver->received) + " of " + std::to_string(receiver->expected) +
                ": " + out.result.dump();
  co_await pc->close();
  co_return out;
}

void BM_WeriftToOur_1KiB(benchmark::State& state) {
  const std::string peers = std::string(CORVAT_WEBRTC_PEERS_DIR);
  if (!std::filesystem::exists(peers + "/node_modules/werift")) {
    state.SkipWithError("werift is not installed: run scripts/test-peers");
    return;
  }
  WeriftResult r;
  for (auto _ : state) r = loop().run(werift_to_us(peers));
  if (!r.error.empty() || !r.result.value("ok", false)) {
    state.SkipWithError((r.error.empty() ? r.result.dump() : r.error).c_str());
    return;
  }
  state.counters["msgs_per_s"] = r.result.value("messages_per_second", 0.0);
  state.counters["rtt_p50_us"] = r.result.value("rtt_p50_us", 0.0);
  state.counters["rtt_p99_us"] = r.result.value("rtt_p99_us", 0.0);
  state.counters["our_cpu_us_per_msg"] = r.our_cpu_per_msg_us;
}
BENCHMARK(BM_WeriftToOur_1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // ICE gathers on every interface: run in a namespace of our own, over a veth pair.
  testing::netns::exec_self_in_namespace(argc, argv);
  if (!testing::netns::inside()) return 1;
  std::string why;
  if (!testing::netns::setup_veth_pair(&why) || !testing::netns::accept_local_sources(&why)) {
    std::fprintf(stderr, "webrtc_bench: %s\n", why.c_str());
    return 1;
  }
  base::log::init_from_env();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);  // the peers and their threads end with the process
}
