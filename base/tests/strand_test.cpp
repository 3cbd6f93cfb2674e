// A strand of one's own is never nested in the strand it was made from: while work holds
// that strand, work on the new one runs.
#include "corvat/base/strand.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace corvat::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OwnStrand, RunsWhileTheStrandItWasMadeFromIsHeld) {
  asio::io_context io;
  const asio::any_io_executor shared = io.get_executor();
  const std::vector<std::pair<std::string, std::function<asio::any_io_executor()>>> cases{
      {"a task's strand", [&] { return asio::make_strand(io); }},
      {"a strand of the type-erased executor", [&] { return asio::make_strand(shared); }},
      {"a strand inside a strand", [&] { return asio::make_strand(asio::any_io_executor(asio::make_strand(io))); }},
      {"a strand's own strand", [&] { return own_strand(asio::make_strand(io)); }},
  };
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (const auto& [name, make] : cases) {
    const asio::any_io_executor held = make();
    struct Turns {
      std::binary_semaphore ran{0};
      std::promise<bool> released;
    };
    auto turns = std::make_shared<Turns>();
    auto released = turns->released.get_future();
    // Holds its strand until the work on the other one has run (or gives up).
    asio::post(held, [turns] { turns->released.set_value(turns->ran.try_acquire_for(20s)); });
    asio::post(own_strand(held), [turns] { turns->ran.release(); });
    EXPECT_TRUE(released.get()) << name;
  }
  work.reset();
}

}  // namespace
}  // namespace corvat::base
