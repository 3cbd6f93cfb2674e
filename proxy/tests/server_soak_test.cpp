// The proxy's router under a scaled-down mix of honest and hostile requests, round after
// round: once the first rounds have filled what is filled once (caches, pools, the log's
// repeat counters), the heap in use and the thread count stay flat. A request path that
// keeps something for each request, or a pool that never lets a thread go, shows here as
// growth over the second half.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <span>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "corvat/base/heap.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/proxy/config_api.hpp"
#include "live_config/live_config.hpp"
#include "startup/server.hpp"
#include "corvat/testing/h2_frames.hpp"
#include "corvat/testing/heap_in_use.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace corvat::proxy::server_soak_test {
namespace {

using namespace std::chrono_literals;
using test::LiveServer;
using corvat::testing::heap_in_use;
namespace h2 = corvat::testing::h2;

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

std::string http1(std::string_view method, std::string_view path, std::string_view body = {},
                  std::string_view extra_headers = {}) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "{}Content-Length: {}\r\n\r\n{}",
      method, path, extra_headers, body.size(), body);
}

// One round of the mix: what settings pages and clients do, beside refused documents,
// malformed offers, an HTTP/2 body left unfinished and a burst of stream resets.
void one_round(std::uint16_t port) {
  const std::string config_headers = "Origin: http://127.0.0.1:8080\r\nx-corvat-config: 1\r\n";
  std::string many_bands;
  for (int i = 0; i < 300; ++i) many_bands += fmt::format("{}[1,2]", i ? "," : "");
  const std::string requests[] = {
      http1("GET", "/api/devices"),
      http1("GET", "/api/config"),
      http1("POST", "/api/config", R"({"radios":[],"disabled":[],"names":{"AA":"n"},"cloud":{}})", config_headers),
      http1("POST", "/api/config",
            fmt::format(R"({{"radios":[],"disabled":[],"names":{{}},"cloud":{{}},"rtl":[{{"rx_only_bands":[{}]}}]}})",
                        many_bands),
            config_headers),
      http1("POST", "/api/offer", R"({"sdp":"v=0",)"),
      http1("POST", "/api/offer", R"({"sdp":1,"type":"offer"})"),
      http1("GET", "/no/such/page"),
  };
  for (const auto& request : requests) {
    int fd = corvat::testing::connect_loopback(port, 20);
    ASSERT_GE(fd, 0);
    corvat::testing::send_all(fd, request);
    EXPECT_TRUE(corvat::testing::read_until_closed(fd).starts_with("HTTP/1.1 ")) << request.substr(0, 40);
    ::close(fd);
  }
  int fd = corvat::testing::connect_loopback(port, 20);
  ASSERT_GE(fd, 0);
  std::string bytes = h2::client_preface() + h2::request(1, "POST", "/api/config", false) +
                      h2::frame(h2::type_data, 0, 1, std::string(30000, ' '));
  for (std::uint32_t stream = 3; stream < 3 + 2 * 50; stream += 2)
    bytes += h2::request(stream, "GET", "/api/devices") + h2::rst_stream(stream, h2::cancel);
  corvat::testing::send_all(fd, bytes);
  std::this_thread::sleep_for(20ms);
  ::close(fd);
}

// GET /api/devices looks for radios by broadcast: the whole run stays in a namespace of
// its own.
TEST(ServerSoak, HeapAndThreadsStayFlatOverTheSecondHalf) {
  CORVAT_RUN_IN_NETNS("ServerSoak.HeapAndThreadsStayFlatOverTheSecondHalf");
  corvat::testing::TempDir dir;
  CONFIG_PATH.reset_for_tests();
  CONFIG_PATH.set(dir.path() / "proxy.toml");
  CONFIG.replace({});
  proxy::config_api::set_file_as_read(std::nullopt);
  base::detail::set_blocking_idle_limit(50ms);
  auto router = build_router(ServerSettings{});
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));
  const std::size_t threads_at_rest = thread_count();

  constexpr int rounds = 10;
  std::vector<std::size_t> heap;
  std::vector<std::size_t> threads;
  for (int round = 0; round < rounds; ++round) {
    one_round(server.port());
    // At rest: no connection left, every blocking thread past its idle time.
    for (int i = 0; i < 400 && (server.listener().connection_count() > 0 || thread_count() > threads_at_rest); ++i)
      std::this_thread::sleep_for(10ms);
    base::trim_heap();
    heap.push_back(heap_in_use());
    threads.push_back(thread_count());
  }
  base::detail::set_blocking_idle_limit(30s);
  CONFIG_PATH.reset_for_tests();

  std::printf("heap in use by round: %s\nthreads by round: %s\n", fmt::format("{}", heap).c_str(),
              fmt::format("{}", threads).c_str());
  const auto second_half = std::span(heap).subspan(rounds / 2);
  // A little slack for what the allocator and the log keep from one round to the next; a
  // path that keeps a request's worth each round passes it within a few rounds.
  EXPECT_LE(std::ranges::max(second_half) - second_half.front(), 64u * 1024)
      << fmt::format("heap in use by round: {}", heap);
  EXPECT_EQ(threads.back(), threads_at_rest) << fmt::format("threads by round: {}", threads);
}

}  // namespace
}  // namespace corvat::proxy::server_soak_test
