#include "corvat/testing/http_client.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvat::testing::http_client_test {
namespace {

using namespace std::chrono_literals;

void ignore_signal(int) {}

// A signal that lands while the client waits for the answer (a fuzzing engine's timer, a
// profiler's) is not the server closing: the answer still arrives whole.
TEST(HttpClient, SignalsDoNotCutAnAnswerShort) {
  http::Router router;
  router.route("GET", "/slow", [](http::Request) -> boost::asio::awaitable<http::Response> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 300ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return http::Response::text(200, "late");
  });
  LiveServer server(std::move(router));

  struct sigaction action {};
  action.sa_handler = &ignore_signal;  // no SA_RESTART, like the engine's handler
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t client = ::pthread_self();
  std::atomic<bool> done{false};
  std::jthread signaller([&] {
    while (!done) {
      ::pthread_kill(client, SIGUSR1);
      std::this_thread::sleep_for(20ms);
    }
  });

  auto answer = raw_http(server.port(), "GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  done = true;
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "late");
}

}  // namespace
}  // namespace corvat::testing::http_client_test
