// Passthrough relay: a paced Protocol 1 receive stream (1032-byte frames at 384 kHz, about
// 3,050 datagrams/s per session) from a radio stand-in through the corvat-proxy executable to
// WebRTC clients of our own stack, one process each, in a private network namespace (the
// executable re-runs itself under `unshare -rn`). Reports per run: datagrams delivered per
// second, added latency from the radio's send to the client's receive (median, p99), and the
// proxy process's CPU (all its threads) per session and per datagram delivered.
//
// BM_PassthroughOnAFullHost/<relay rank: 0 as started by a runtime thread (nice 0), 1 its own>/
// <datagrams per second>: one session's stream while the proxy's cores (CORVAT_BENCH_SERVER_CORES,
// "0,1" unless set) are full: on each, a busy loop at nice -10 (a lane full of receive work) and
// one at nice 0 (a compile). The client and its radio, on the other cores at SCHED_FIFO 10 (so that
// the rest of the host does not add gaps of its own), report the gaps between the frames the
// client gets: over 2 ms and over 10 ms, the longest, and the 99.9th percentile, with the latency
// from the radio. Run as root the namespace is made with `unshare -n`, keeping the privilege real-time
// scheduling needs (in a user namespace, as other users get, every rank is refused).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "netns_main.hpp"
#include "proxy_process.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;
using Clock = std::chrono::steady_clock;
using bench::ClientProcess;
using bench::Loop;
using bench::ProxyProcess;
using bench::ThreadTimes;
using bench::busy_threads;
using bench::read_all;
using bench::sleep;
using bench::write_all;

namespace {

constexpr double datagrams_per_second = 384000.0 / 126.0;  // 63 samples per subframe, two per frame
constexpr auto run_time = 4s;

ProxyProcess& proxy_process() {
  static ProxyProcess* p = [] {
    auto* made = new ProxyProcess;
    if (!made->start({{"CORVAT_LOG", "warn"}})) {
      std::fprintf(stderr, "passthrough_bench: corvat-proxy did not start\n");
      std::exit(1);
    }
    return made;
  }();
  return *p;
}

// The radio stand-in: one UDP socket per session on v0; a client's first datagram (the Start
// packet, relayed by the proxy) tells it where to stream. Frame n carries n in the bytes of
// its first I/Q sample that the compact form keeps, and the send time of n is recorded.
struct Radio {
  asio::io_context io;
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("10.77.0.1"), 0)};
  asio::ip::udp::endpoint client;
  std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(1 << 20);
};

// What a client saw: arrival latencies in microseconds.
struct ClientSide {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> control;
  std::optional<webrtc::DataChannel> media;
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::vector<double> arrivals_us;  // since `measured_from`, every frame's
  Clock::time_point measured_from;
  std::atomic<std::uint64_t> frames{0};
  Radio* radio = nullptr;
  std::atomic<bool> measuring{false};
};

std::uint32_t frame_number(const std::string& m) {
  // Compact frame, one receiver: the first sample's kept bytes are at 11..14.
  const auto* b = reinterpret_cast<const std::uint8_t*>(m.data());
  if (m.size() == 515 && b[0] == 0xEE) return std::uint32_t(b[11]) << 24 | b[12] << 16 | b[13] << 8 | b[14];
  return 0;
}

void fill_frame(std::vector<std::uint8_t>& f, std::uint32_t n) {
  f[4] = static_cast<std::uint8_t>(n >> 24), f[5] = static_cast<std::uint8_t>(n >> 16);
  f[6] = static_cast<std::uint8_t>(n >> 8), f[7] = static_cast<std::uint8_t>(n);
  // First sample of subframe 1: I bytes 0,1 and Q bytes 3,4 are kept by the compact form.
  f[16] = static_cast<std::uint8_t>(n >> 24), f[17] = static_cast<std::uint8_t>(n >> 16);
  f[19] = static_cast<std::uint8_t>(n >> 8), f[20] = static_cast<std::uint8_t>(n);
}

asio::awaitable<bool> connect_client(ClientSide& c, asio::io_context& client_io, std::uint16_t proxy_port) {
  webrtc::Configuration config;
  config.local_addresses = {"10.77.0.1"};
  c.pc = webrtc::PeerConnection::create(client_io.get_executor(), config);
  c.control = *c.pc->create_data_channel("corvat-control");
  c.media = *c.pc->create_data_channel("corvat-media");
  c.media->on_message([&c](webrtc::Message m) -> asio::awaitable<void> {
    const auto now = Clock::now();
    const auto n = frame_number(m.data);
    ++c.frames;
    if (n != 0 && c.measuring) {
      std::lock_guard lock(c.mutex);
      c.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - c.radio->sent_at[n % c.radio->sent_at.size()]).count());
      c.arrivals_us.push_back(std::chrono::duration<double, std::micro>(now - c.measured_from).count());
    }
    co_return;
  });
  auto awaited = co_await bench::exchange_offer(*c.pc, proxy_port);
  if (!awaited) co_return false;
  for (int i = 0; i < 1000 && c.media->state() != webrtc::ChannelState::open; ++i) co_await sleep(10ms);
  co_return c.media->state() == webrtc::ChannelState::open;
}

// One browser with its radio, in a process of its own (a browser has its own network thread;
// in one process every peer would share one GLib thread, which then limits the run). Talks to
// the parent over two pipes: 'R' when streaming, then 'G' starts and 'S' ends the measurement,
// after which it writes its frame count, its busiest thread's CPU seconds and its latencies.
[[noreturn]] void run_client_process(std::uint16_t proxy_port, int to_parent, int from_parent,
                                    double rate = datagrams_per_second) {
  auto fail = [&] {
    write_all(to_parent, "F", 1);
    std::_Exit(1);
  };
  Loop client_loop;
  Radio radio;
  ClientSide c;
  c.radio = &radio;
  if (!client_loop.run([&]() -> asio::awaitable<bool> { co_return co_await connect_client(c, client_loop.io, proxy_port); }()))
    fail();
  const auto port = radio.socket.local_endpoint().port();
  client_loop.run([&]() -> asio::awaitable<void> {
    auto line = webrtc::Message::text("connect:10.77.0.1:" + std::to_string(port));
    (void)co_await c.control->send(std::move(line));
    co_await sleep(50ms);
    std::vector<std::uint8_t> start(64, 0);
    start[0] = 0xEF, start[1] = 0xFE, start[2] = 0x04, start[3] = 0x01;
    auto packet = webrtc::Message::bytes(start);
    (void)co_await c.media->send(std::move(packet));
  }());
  std::array<std::uint8_t, 2048> buffer;
  radio.socket.receive_from(asio::buffer(buffer), radio.client);

  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    std::vector<std::uint8_t> frame(1032, 0x11);
    frame[0] = 0xEF, frame[1] = 0xFE, frame[2] = 0x01, frame[3] = 0x06;
    for (std::size_t sub : {8, 520}) frame[sub] = frame[sub + 1] = frame[sub + 2] = 0x7F;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (std::uint32_t n = 1; !stop; ++n) {
      next += period;
      std::this_thread::sleep_until(next);
      fill_frame(frame, n);
      radio.sent_at[n % radio.sent_at.size()] = Clock::now();
      boost::system::error_code ec;
      radio.socket.send_to(asio::buffer(frame), radio.client, 0, ec);
    }
  });
  std::this_thread::sleep_for(500ms);  // settle
  char command = 0;
  if (!write_all(to_parent, "R", 1) || !read_all(from_parent, &command, 1) || command != 'G') fail();
  c.frames = 0;
  {
    std::lock_guard lock(c.mutex);
    c.measured_from = Clock::now();
  }
  c.measuring = true;
  const auto threads_before = ThreadTimes::of(::getpid());
  if (!read_all(from_parent, &command, 1) || command != 'S') fail();
  c.measuring = false;
  const auto threads = ThreadTimes::of(::getpid()).since(threads_before);
  stop = true;
  sender.join();
  std::vector<double> latencies, arrivals;
  {
    std::lock_guard lock(c.mutex);
    latencies = c.latencies_us;
    arrivals = c.arrivals_us;
  }
  const std::uint64_t frames = c.frames, count = latencies.size();
  const double busiest = threads.empty() ? 0 : threads.front().cpu;
  write_all(to_parent, "D", 1);
  write_all(to_parent, &frames, sizeof frames);
  write_all(to_parent, &busiest, sizeof busiest);
  write_all(to_parent, &count, sizeof count);
  write_all(to_parent, latencies.data(), count * sizeof(double));
  write_all(to_parent, arrivals.data(), count * sizeof(double));
  std::_Exit(0);  // the peer and its threads end with the process
}

void BM_Passthrough(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  auto& proxy = proxy_process();
  // This process stays single-threaded: the clients are forked from it.
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (int i = 0; i < sessions; ++i) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      run_client_process(proxy.port, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    auto& c = *clients.emplace_back(std::make_unique<ClientProcess>());
    c.pid = pid, c.from_child = up[0], c.to_child = down[1];
  }
  for (auto& c : clients) {
    char ready = 0;
    if (!read_all(c->from_child, &ready, 1) || ready != 'R') {
      state.SkipWithError("a client did not connect");
      return;
    }
  }
  const double cpu_before = proxy.cpu_seconds();
  const auto threads_before = ThreadTimes::of(proxy.pid);
  for (auto& c : clients) write_all(c->to_child, "G", 1);
  const auto started = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(run_time);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = proxy.cpu_seconds() - cpu_before;
  const auto proxy_threads = ThreadTimes::of(proxy.pid).since(threads_before);
  for (auto& c : clients) write_all(c->to_child, "S", 1);

  std::vector<double> all;
  std::uint64_t frames = 0;
  double client_busiest = 0;
  for (auto& c : clients) {
    char done = 0;
    std::uint64_t f = 0, count = 0;
    double busiest = 0;
    if (!read_all(c->from_child, &done, 1) || done != 'D' || !read_all(c->from_child, &f, sizeof f) ||
        !read_all(c->from_child, &busiest, sizeof busiest) || !read_all(c->from_child, &count, sizeof count)) {
      state.SkipWithError("a client did not report");
      return;
    }
    std::vector<double> latencies(count), arrivals(count);
    if (!read_all(c->from_child, latencies.data(), count * sizeof(double)) ||
        !read_all(c->from_child, arrivals.data(), count * sizeof(double))) {
      state.SkipWithError("a client did not report");
      return;
    }
    all.insert(all.end(), latencies.begin(), latencies.end());
    frames += f;
    client_busiest = std::max(client_busiest, busiest);
    ::waitpid(std::exchange(c->pid, -1), nullptr, 0);
  }
  const double busiest = proxy_threads.empty() ? 0 : proxy_threads.front().cpu;
  // Where the time went: the receiving side must not be what limits the run.
  std::fprintf(stderr, "%d sessions: proxy threads: %s\n", sessions, busy_threads(proxy_threads, seconds).c_str());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * double(all.size() - 1))]; };
  state.counters["datagrams_per_s"] = double(frames) / seconds;
  state.counters["per_session_per_s"] = double(frames) / seconds / sessions;
  state.counters["latency_p50_us"] = at(0.5);
  state.counters["latency_p99_us"] = at(0.99);
  state.counters["proxy_cpu_per_session_pct"] = 100.0 * cpu / seconds / sessions;
  state.counters["proxy_cpu_total_pct"] = 100.0 * cpu / seconds;
  state.counters["proxy_busiest_thread_pct"] = 100.0 * busiest / seconds;
  // What a loaded host changes least: the proxy's CPU time per datagram delivered.
  state.counters["proxy_cpu_us_per_datagram"] = frames > 0 ? 1e6 * cpu / double(frames) : 0.0;
  state.counters["client_busiest_thread_pct"] = 100.0 * client_busiest / seconds;
  clients.clear();
  std::this_thread::sleep_for(300ms);  // the proxy notices the peers are gone
}
BENCHMARK(BM_Passthrough)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- a full host ------------------------------------------------------------------------------

constexpr auto full_host_run_time = 10s;

// Busy loops on `cores`, in a process of their own: on each core one at nice -10 (a lane's
// receive work) and one at nice 0 (the host's ordinary work). Killed with the object.
std::unique_ptr<ClientProcess> fill_cores(const cpu_set_t& cores) {
  return ClientProcess::fork([cores](int to_parent, int) {
    (void)::sched_setaffinity(0, sizeof cores, &cores);
    std::vector<std::jthread> loops;
    for (int i = 0; i < CPU_COUNT(&cores); ++i) {
      for (const int nice : {-10, 0}) {
        loops.emplace_back([nice] {
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
          volatile std::uint64_t spin = 0;
          for (;;) spin = spin + 1;
        });
      }
    }
    write_all(to_parent, "R", 1);
    for (;;) ::pause();
  });
}

// The proxy's thread named `name`, or -1.
pid_t thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return -1;
}

// "SCHED_RR 1", "nice 0", ...: a thread's scheduling as the kernel has it.
std::string scheduling_of(pid_t tid) {
  sched_param param{};
  const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  if (policy < 0 || ::sched_getparam(tid, &param) != 0) return "?";
  if (policy == SCHED_RR || policy == SCHED_FIFO)
    return (policy == SCHED_RR ? "SCHED_RR " : "SCHED_FIFO ") + std::to_string(param.sched_priority);
  return "nice " + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)));
}

void BM_PassthroughOnAFullHost(benchmark::State& state) {
  const bool own_rank = state.range(0) != 0;
  const double rate = static_cast<double>(state.range(1));
  const char* set_cores = std::getenv("CORVAT_BENCH_SERVER_CORES");
  if (set_cores == nullptr) ::setenv("CORVAT_BENCH_SERVER_CORES", "0,1", 1);
  const cpu_set_t cores = bench::server_cores();
  ProxyProcess proxy;
  const bool started = proxy.start({{"CORVAT_LOG", "warn"}});
  if (set_cores == nullptr) ::unsetenv("CORVAT_BENCH_SERVER_CORES");
  if (!started) {
    state.SkipWithError("corvat-proxy did not start");
    return;
  }
  auto client = ClientProcess::fork([&](int to_parent, int from_parent) {
    // The client and its radio keep off the proxy's cores, as another host would.
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int core = 0; core < CPU_SETSIZE && core < static_cast<int>(std::thread::hardware_concurrency()); ++core)
      if (!CPU_ISSET(core, &cores)) CPU_SET(core, &others);
    if (CPU_COUNT(&others) > 0) (void)::sched_setaffinity(0, sizeof others, &others);
    // Above whatever else the host runs (other builds, other benches): the radio's pacing and the
    // client's receiving keep their time, and the gaps measured are the proxy's.
    sched_param fifo{};
    fifo.sched_priority = 10;
    (void)::sched_setscheduler(0, SCHED_FIFO, &fifo);
    run_client_process(proxy.port, to_parent, from_parent, rate);
  });
  char ready = 0;
  if (!client || !read_all(client->from_child, &ready, 1) || ready != 'R') {
    state.SkipWithError("the client did not connect");
    return;
  }
  const pid_t relay = thread_named(proxy.pid, "corvat-relay");
  if (!own_rank && relay > 0) {
    // As the runtime thread that started it left it.
    sched_param normal{};
    (void)::sched_setscheduler(relay, SCHED_OTHER, &normal);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(relay), 0);
  }
  const std::string relay_rank = relay > 0 ? scheduling_of(relay) : "no relay thread";
  auto load = fill_cores(cores);
  if (!load || !read_all(load->from_child, &ready, 1) || ready != 'R') {
    state.SkipWithError("the load did not start");
    return;
  }
  std::this_thread::sleep_for(500ms);
  write_all(client->to_child, "G", 1);
  for (auto _ : state) std::this_thread::sleep_for(full_host_run_time);
  write_all(client->to_child, "S", 1);
  char done = 0;
  std::uint64_t frames = 0, count = 0;
  double busiest = 0;
  if (!read_all(client->from_child, &done, 1) || done != 'D' || !read_all(client->from_child, &frames, sizeof frames) ||
      !read_all(client->from_child, &busiest, sizeof busiest) || !read_all(client->from_child, &count, sizeof count)) {
    state.SkipWithError("the client did not report");
    return;
  }
  std::vector<double> latencies(count), arrivals(count);
  if (!read_all(client->from_child, latencies.data(), count * sizeof(double)) ||
      !read_all(client->from_child, arrivals.data(), count * sizeof(double))) {
    state.SkipWithError("the client did not report");
    return;
  }
  load.reset();
  client.reset();
  proxy.stop();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back((arrivals[i] - arrivals[i - 1]) / 1000.0);
  std::sort(gaps.begin(), gaps.end());
  std::sort(latencies.begin(), latencies.end());
  auto at = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * double(v.size() - 1))];
  };
  std::fprintf(stderr, "relay at %s, %.0f datagrams/s on cores %s\n", relay_rank.c_str(), rate,
               set_cores != nullptr ? set_cores : "0,1");
  state.counters["delivered_per_s"] = double(frames) / std::chrono::duration<double>(full_host_run_time).count();
  state.counters["gaps_over_2ms"] = double(std::ranges::count_if(gaps, [](double g) { return g > 2.0; }));
  state.counters["gaps_over_10ms"] = double(std::ranges::count_if(gaps, [](double g) { return g > 10.0; }));
  state.counters["gap_p999_ms"] = at(gaps, 0.999);
  state.counters["gap_max_ms"] = gaps.empty() ? 0.0 : gaps.back();
  state.counters["latency_p99_ms"] = at(latencies, 0.99) / 1000.0;
  state.counters["latency_max_ms"] = latencies.empty() ? 0.0 : latencies.back() / 1000.0;
}
BENCHMARK(BM_PassthroughOnAFullHost)
    ->ArgsProduct({{0, 1}, {3050, 24000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Root keeps its privilege in a network namespace of its own (no user namespace): the proxy's
  // real-time ranks are then granted, as on a host set up to grant them.
  if (!testing::netns::inside() && ::geteuid() == 0) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-n"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("CORVAT_TEST_NETNS_CHILD", "1", 1);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  bench::run_benchmarks_in_namespace(argc, argv, "passthrough_bench", [] { proxy_process().stop(); });
}
