// A client's event loop for the benches: one io_context on a thread of its own, with a way to
// run a task on it and wait for its result, and a sleep for its tasks.
//
//   bench::Loop loop;
//   bool ok = loop.run(start_session(…));   // on the loop's thread; this thread waits
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvat::bench {

struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::jthread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvat::bench
