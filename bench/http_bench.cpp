// The HTTP server on loopback: CPU per request (client and server together, from the
// process's own accounting) for a 1 KB static file and a small route, and requests per
// second for GET /api/config from several connections at once, over HTTP/1.1 keep-alive
// and HTTP/2 with prior knowledge.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "corvat/http/static_files.hpp"
#include "corvat/proxy/config_api.hpp"
#include "corvat/testing/h2_frames.hpp"
#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace {

using namespace corvat;
namespace h2 = testing::h2;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One keep-alive client connection speaking either protocol, a request at a time.
class Client {
 public:
  Client(std::uint16_t port, bool http2) : http2_(http2), fd_(testing::connect_loopback(port, 10)) {
    if (http2_) {
      std::string start = h2::client_preface();
      const std::string increment("\x7f\xff\x00\x00", 4);  // the connection window, wide open
      start += h2::frame(h2::type_window_update, 0, 0, increment);
      send(start);
    }
  }
  ~Client() { ::close(fd_); }

  // The body length of the answer; 0 when the connection failed.
  std::size_t get(const std::string& path) {
    if (http2_) {
      std::uint32_t id = next_stream_;
      next_stream_ += 2;
      send(h2::request(id, "GET", path));
      std::size_t body = 0;
      while (auto frame = h2::read_frame(fd_)) {
        if (frame->type == h2::type_settings && (frame->flags & 1) == 0) send(h2::frame(h2::type_settings, 1, 0, ""));
        if (frame->stream != id) continue;
        if (frame->type == h2::type_data) body += frame->payload.size();
        if ((frame->flags & h2::flag_end_stream) != 0) return body;
      }
      return 0;
    }
    send(fmt::format("GET {} HTTP/1.1\r\nHost: bench\r\n\r\n", path));
    // Header, then exactly content-length bytes.
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = buffer_.find("content-length: ");
        if (at == std::string::npos) at = buffer_.find("Content-Length: ");
        std::size_t length = std::stoul(buffer_.substr(at + 16));
        while (buffer_.size() < end + 4 + length) {
          if (!fill()) return 0;
        }
        buffer_.erase(0, end + 4 + length);
        return length;
      }
      if (!fill()) return 0;
    }
  }

 private:
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  bool fill() {
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool http2_;
  int fd_;
  std::uint32_t next_stream_ = 1;
  std::string buffer_;
};

struct Site {
  testing::TempDir dir;
  Site() { testing::write_file(dir.path() / "small.txt", std::string(1024, 'x')); }
};

http::Router bench_router(const Site& site) {
  http::Router router;
  router.route("GET", "/hello", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(R"({"hello":"world"})");
  });
  proxy::config_api::register_routes(router);
  router.set_fallback(http::static_files(site.dir.path()));
  return router;
}

// CPU of the whole process per request, one connection, one request at a time.
void sequential(benchmark::State& state, const std::string& path) {
  Site site;
  testing::LiveServer server(bench_router(site));
  Client client(server.port(), state.range(0) == 2);
  client.get(path);
  double cpu_before = process_cpu_seconds();
  std::int64_t requests = 0;
  for (auto _ : state) {
    if (client.get(path) == 0) state.SkipWithError("request failed");
    ++requests;
  }
  state.counters["process_cpu_us_per_request"] = (process_cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(requests);
  state.SetLabel(state.range(0) == 2 ? "HTTP/2" : "HTTP/1.1");
}

void BM_StaticSmallFile(benchmark::State& state) { sequential(state, "/small.txt"); }
void BM_SmallRoute(benchmark::State& state) { sequential(state, "/hello"); }
BENCHMARK(BM_StaticSmallFile)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_SmallRoute)->Arg(1)->Arg(2)->UseRealTime();

// Requests per second from eight connections at once, each a request at a time.
void BM_ConfigView(benchmark::State& state) {
  Site site;
  testing::LiveServer server(bench_router(site));
  constexpr int connections = 8;
  constexpr int per_connection = 200;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&] {
        Client client(server.port(), state.range(0) == 2);
        for (int i = 0; i < per_connection; ++i) {
          if (client.get("/api/config") == 0) failed = true;
        }
      });
    }
    clients.clear();
    if (failed) state.SkipWithError("request failed");
    total += connections * per_connection;
  }
  state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 2 ? "HTTP/2" : "HTTP/1.1");
}
BENCHMARK(BM_ConfigView)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
