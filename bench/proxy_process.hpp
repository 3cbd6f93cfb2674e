// The pieces the benches that run the corvat-proxy executable share: the server in a process of
// its own, clients forked from the bench (one process each, talking to it over two pipes), and
// what the server's threads cost, thread by thread, from /proc/<pid>/task.
//
//   bench::ProxyProcess proxy;
//   proxy.start({{"CORVAT_LOG", "warn"}});
//   const auto before = bench::ThreadTimes::of(proxy.pid);
//   …
//   const auto threads = bench::ThreadTimes::of(proxy.pid).since(before);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "corvat/testing/http_client.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "loop.hpp"
#include "thread_cpu.hpp"

namespace corvat::bench {

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the server answered an offer: its status (0 when nothing came back, or the answer did
// not apply) and its body.
struct OfferReply {
  int status = 0;
  std::string body;
};

// Posts `pc`'s offer to the server's /api/offer and applies its answer when it is one.
inline boost::asio::awaitable<OfferReply> offer_to(webrtc::PeerConnection& pc, std::uint16_t proxy_port) {
  auto offer = co_await pc.offer();
  if (!offer) co_return OfferReply{};
  const std::string body = nlohmann::json{{"type", "offer"}, {"sdp", *offer}}.dump();
  auto response = testing::raw_http(proxy_port,
                                    "POST /api/offer HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  if (!response) co_return OfferReply{};
  OfferReply reply{.status = static_cast<int>(response->status), .body = response->body};
  if (reply.status != 200) co_return reply;
  const auto answer = nlohmann::json::parse(response->body, nullptr, false).value("sdp", std::string());
  if (!pc.set_remote_description(answer)) reply.status = 0;
  co_return reply;
}

// A browser's connection to the server, before its offer: gathering on the namespace's first
// address, with the two channels a page opens.
struct ClientConnection {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> control;
  std::optional<webrtc::DataChannel> media;

  explicit ClientConnection(boost::asio::io_context& io)
      : pc(webrtc::PeerConnection::create(io.get_executor(), [] {
          webrtc::Configuration config;
          config.local_addresses = {std::string(testing::netns::first_address)};
          return config;
        }())),
        control(*pc->create_data_channel("corvat-control")),
        media(*pc->create_data_channel("corvat-media")) {}
};

// Posts `pc`'s offer to the server's /api/offer and applies its answer; false on any failure.
inline boost::asio::awaitable<bool> exchange_offer(webrtc::PeerConnection& pc, std::uint16_t proxy_port) {
  const auto reply = co_await offer_to(pc, proxy_port);
  co_return reply.status == 200;
}

// A "name:\tvalue" line of a /proc status file; 0 when absent.
inline std::uint64_t status_field(const std::string& status_path, std::string_view name) {
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  return 0;
}

// CPU seconds (user and system) and voluntary context switches of each thread of a process, by
// thread id, with the thread's name.
struct ThreadTimes {
  struct Thread {
    std::string name;
    double cpu = 0;
    std::uint64_t switches = 0;
  };
  std::map<std::string, Thread> threads;

  static ThreadTimes of(pid_t pid) {
    ThreadTimes out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string dir = task.path().string();
      std::ifstream comm(dir + "/comm");
      Thread t;
      std::getline(comm, t.name);
      const auto times = user_system(dir + "/stat");
      t.cpu = times.user + times.system;
      t.switches = status_field(dir + "/status", "voluntary_ctxt_switches");
      out.threads[task.path().filename().string()] = std::move(t);
    }
    return out;
  }
  // Per thread since `before` (threads started meanwhile count from zero), busiest first.
  std::vector<Thread> since(const ThreadTimes& before) const {
    std::vector<Thread> out;
    for (const auto& [id, now] : threads) {
      Thread t = now;
      if (const auto it = before.threads.find(id); it != before.threads.end()) {
        t.cpu -= it->second.cpu;
        t.switches -= it->second.switches;
      }
      out.push_back(std::move(t));
    }
    std::ranges::sort(out, [](const Thread& a, const Thread& b) { return a.cpu > b.cpu; });
    return out;
  }
};

// "name 12% name 3% …": the threads that used at least `floor` of a core.
inline std::string busy_threads(const std::vector<ThreadTimes::Thread>& threads, double seconds, double floor = 0.02) {
  std::string out;
  for (const auto& t : threads)
    if (t.cpu / seconds >= floor) out += t.name + " " + std::to_string(int(100 * t.cpu / seconds)) + "% ";
  return out;
}

// The cores CORVAT_BENCH_SERVER_CORES lists ("0,1" or "2-3"), as the server's affinity; an
// empty set when it is unset. A core the machine does not have stops the server at start.
inline cpu_set_t server_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const char* text = std::getenv("CORVAT_BENCH_SERVER_CORES");
  for (const char* p = text; p != nullptr && *p != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p) break;
    long last = first;
    if (*end == '-') {
      p = end + 1;
      last = std::strtol(p, &end, 10);
      if (end == p) break;
    }
    for (long core = first; core <= last && core < CPU_SETSIZE; ++core)
      if (core >= 0) CPU_SET(static_cast<int>(core), &set);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',') break;
  }
  return set;
}

// The corvat-proxy executable, serving offers on 127.0.0.1. CORVAT_PROXY_EXECUTABLE in the
// environment runs another build (old and new in turn); CORVAT_BENCH_SERVER_CORES pins the
// server (every thread it starts) to those cores, as on a small host, while the clients and
// radios of the bench run wherever the scheduler puts them.
struct ProxyProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;

  // `env`: variables set for the server only (e.g. its log level).
  bool start(const std::vector<std::pair<std::string, std::string>>& env) {
    port = testing::free_port();
    const cpu_set_t cores = server_cores();
    const std::string home = "/tmp/corvat-proxy-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (CPU_COUNT(&cores) > 0 && ::sched_setaffinity(0, sizeof cores, &cores) != 0) {
        std::perror("corvat-proxy on CORVAT_BENCH_SERVER_CORES");
        ::_exit(126);
      }
      const std::string port_text = std::to_string(port);
      const char* executable = std::getenv("CORVAT_PROXY_EXECUTABLE");
      ::execl(executable != nullptr ? executable : CORVAT_PROXY_EXECUTABLE, "corvat-proxy", "--bind", "127.0.0.1",
              "--port", port_text.c_str(), "--max-sessions", "64", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return testing::wait_until_listening(port, 10000);
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(std::exchange(pid, -1), nullptr, 0);
    }
  }
  ~ProxyProcess() { stop(); }
  // User and system time of every thread of the process.
  double cpu_seconds() const {
    const auto t = user_system("/proc/" + std::to_string(pid) + "/stat");
    return t.user + t.system;
  }
};

// A forked client and the two pipes to it; killed with the object.
struct ClientProcess {
  pid_t pid = -1;
  int from_child = -1, to_child = -1;
  ~ClientProcess() {
    if (from_child >= 0) ::close(from_child);
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Forks `body(to_parent, from_parent)`, which must not return; nullptr when a pipe fails.
  template <class Body>
  static std::unique_ptr<ClientProcess> fork(Body body) {
    int up[2], down[2];
    if (::pipe(up) != 0) return nullptr;
    if (::pipe(down) != 0) {
      ::close(up[0]), ::close(up[1]);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      body(up[1], down[0]);
      std::_Exit(1);
    }
    ::close(up[1]);
    ::close(down[0]);
    auto c = std::make_unique<ClientProcess>();
    c->pid = pid, c->from_child = up[0], c->to_child = down[1];
    return c;
  }
};

}  // namespace corvat::bench
