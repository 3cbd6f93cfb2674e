// Runs one coroutine to completion on a fresh io_context (optionally with several threads).
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvat::protocol::test {

// Bridges a coroutine to plain blocking code: the completion handler keeps its exception or value,
// which the caller rethrows or returns once `io` has run out of work.
template <class T>
T run_awaitable(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context io(threads);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::jthread> helpers;
  // Counts from 1 because the calling thread runs `io` too: 4 threads means three helpers.
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  // Joins the helpers, so whatever one wrote is visible to the reads below.
  helpers.clear();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace corvat::protocol::test
