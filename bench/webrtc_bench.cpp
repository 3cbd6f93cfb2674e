// Data channels through one peer connection, in a private network namespace (the executable
// re-runs itself under `unshare -rn`): our stack to our stack (messages per second, 1 KiB
// round trips, CPU per message at each end), and werift to our stack (run from
// webrtc/tests/peers after scripts/test-peers).
//
// Our stack to our stack: the receiving peer runs in a child process (this executable again,
// with --receiver), so that each end's CPU time is its own process's: the sending end's is
// this process's, the receiving end's the child reports over the data channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "netns_main.hpp"
#include "thread_cpu.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;

namespace {

// This process's CPU time, every thread.
double cpu_seconds() { return bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The CPU time of this process's GLib thread ("webrtc-glib"), which reads, decrypts and feeds
// SCTP for every connection of the process; 0 before it runs.
double glib_cpu_seconds() {
  for (const long tid : bench::thread_ids()) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "webrtc-glib") return bench::cpu_seconds(bench::thread_cpu_clock(tid));
  }
  return 0;
}

// Both of an end's figures, in CPU seconds.
struct EndCpu {
  double process = 0;
  double glib = 0;
  EndCpu operator-(const EndCpu& o) const { return {process - o.process, glib - o.glib}; }
};
EndCpu end_cpu() { return {cpu_seconds(), glib_cpu_seconds()}; }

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
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The counting side: "bench" messages are counted, "echo" messages sent back. In bench mode
// ("count:N" first) it answers "done" once N messages have arrived in all; "cpu?" is answered
// with "cpu:", this process's CPU seconds and its GLib thread's.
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
      if (m.data == "cpu?")
        (void)co_await channel.send(
            webrtc::Message::text(fmt::format("cpu:{:.9f} {:.9f}", cpu_seconds(), glib_cpu_seconds())));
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

// The sending end here, the receiving end in a child process.
struct OurPair {
  std::unique_ptr<testing::ChildProcess> child;
  std::shared_ptr<webrtc::PeerConnection> offerer;
  std::optional<webrtc::DataChannel> bulk;
  std::optional<webrtc::DataChannel> echo;
  std::uint64_t sent = 0;  // bulk messages so far
  // From the receiving end's "done" and "cpu:" answers.
  std::atomic<std::uint64_t> batches_done{0};
  std::atomic<double> receiver_cpu{-1};
  std::atomic<double> receiver_glib_cpu{0};
  base::Notify answered;
  base::Notify echoed;
  std::atomic<std::uint64_t> echoes{0};
};

asio::awaitable<bool> connect(OurPair& p) {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> argv{"/proc/self/exe", "--receiver"};
  auto child = testing::ChildProcess::start(ex, argv);
  if (!child) co_return false;
  p.child = std::move(*child);
  p.offerer = webrtc::PeerConnection::create(ex, on(testing::netns::first_address));
  p.bulk = *p.offerer->create_data_channel("bulk");
  p.echo = *p.offerer->create_data_channel("echo");
  p.bulk->on_message([&p](webrtc::Message m) -> asio::awaitable<void> {
    if (m.data == "done") ++p.batches_done;
    if (m.data.starts_with("cpu:")) {
      std::istringstream figures(m.data.substr(4));
      double process = 0, glib = 0;
      figures >> process >> glib;
      p.receiver_glib_cpu = glib;
      p.receiver_cpu = process;
    }
    p.answered.notify_waiters();
    co_return;
  });
  p.echo->on_message([&p](webrtc::Message) -> asio::awaitable<void> {
    ++p.echoes;
    p.echoed.notify_waiters();
    co_return;
  });
  auto offer = co_await p.offerer->offer();
  if (!offer) co_return false;
  p.child->write_line(nlohmann::json{{"offer", *offer}}.dump());
  auto answer = co_await p.child->read_line(30s);
  if (!answer || !p.offerer->set_remote_description(nlohmann::json::parse(*answer, nullptr, false).value("answer", "")))
    co_return false;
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

// Waits until `ready` holds, woken by `notify`.
template <class Ready>
asio::awaitable<void> wait_until(base::Notify& notify, Ready ready) {
  while (!ready()) {
    auto armed = notify.select_branch();
    if (ready()) break;
    co_await base::select(std::move(armed));
  }
}

// The receiving end's CPU seconds so far.
asio::awaitable<EndCpu> receiver_cpu(OurPair& p) {
  p.receiver_cpu = -1;
  (void)co_await p.bulk->send(webrtc::Message::text("cpu?"));
  co_await wait_until(p.answered, [&] { return p.receiver_cpu >= 0; });
  co_return EndCpu{p.receiver_cpu.load(), p.receiver_glib_cpu.load()};
}

asio::awaitable<void> send_batch(OurPair& p, std::uint64_t count) {
  const webrtc::Message message = webrtc::Message::bytes(std::string(1024, 'b'));
  p.sent += count;
  const auto done = p.batches_done + 1;
  (void)co_await p.bulk->send(webrtc::Message::text("count:" + std::to_string(p.sent)));
  for (std::uint64_t i = 0; i < count; ++i) (void)co_await p.bulk->send(message);
  co_await wait_until(p.answered, [&] { return p.batches_done >= done; });
}

void BM_OurToOur_1KiB_Messages(benchmark::State& state) {
  auto& p = pair();
  const std::uint64_t batch = 20000;
  const EndCpu receiver_before = loop().run(receiver_cpu(p));
  const EndCpu sender_before = end_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    sent += batch;
    loop().run(send_batch(p, batch));
  }
  const EndCpu sender = end_cpu() - sender_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const EndCpu receiver = loop().run(receiver_cpu(p)) - receiver_before;
  const auto per_msg = [&](double cpu) { return cpu / static_cast<double>(sent) * 1e6; };
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["send_cpu_us_per_msg"] = per_msg(sender.process);
  state.counters["recv_cpu_us_per_msg"] = per_msg(receiver.process);
  // Of which the GLib thread's: one such thread serves every connection of a process.
  state.counters["send_glib_us_per_msg"] = per_msg(sender.glib);
  state.counters["recv_glib_us_per_msg"] = per_msg(receiver.glib);
  state.counters["cpu_us_per_msg"] = per_msg(sender.process + receiver.process);  // both ends
  state.counters["msgs_per_cpu_s"] = static_cast<double>(sent) / (sender.process + receiver.process);
  // Messages per CPU-second of the busier end: what one core carries at most.
  state.counters["msgs_per_busier_end_cpu_s"] = static_cast<double>(sent) / std::max(sender.process, receiver.process);
  state.counters["send_cores_busy"] = sender.process / wall;
  state.counters["recv_cores_busy"] = receiver.process / wall;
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

// The receiving end (--receiver): answers the offer read from standard input, counts and
// echoes, until standard input ends with the sending process.
asio::awaitable<std::string> answer_offer(std::string offer, Receiver& receiver,
                                          std::shared_ptr<webrtc::PeerConnection>& pc) {
  auto executor = co_await asio::this_coro::executor;
  pc = webrtc::PeerConnection::create(executor, on(testing::netns::second_address));
  receiver.attach(*pc);
  auto answer = co_await pc->answer(offer);
  co_return answer ? *answer : std::string();
}

int run_receiver() {
  base::log::init_from_env();
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  const std::string offer = nlohmann::json::parse(line, nullptr, false).value("offer", "");
  static Receiver receiver;
  static std::shared_ptr<webrtc::PeerConnection> pc;
  const std::string answer = loop().run(answer_offer(offer, receiver, pc));
  std::cout << nlohmann::json{{"answer", answer}}.dump() << std::endl;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--receiver") return run_receiver();
  bench::run_benchmarks_in_namespace(argc, argv, "webrtc_bench");
}
