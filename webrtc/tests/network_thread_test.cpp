// How far the network thread is behind, as the on-air watch reads it: nothing while it waits in
// its poll, and the time it has been held up while something keeps it from coming round.
#include "corvat/webrtc/network_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "glib_loop.hpp"

namespace corvat::webrtc::network_thread_test {
namespace {

using namespace std::chrono_literals;

// Whether `done` holds within 30 s, polled.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(NetworkThread, IsBehindWhileHeldUpAndNotWhileItWaits) {
  run_on_glib_thread([] {});  // started
  // Waiting in its poll with nothing to do it is not behind, however long it waits.
  EXPECT_TRUE(eventually([] { return network_thread_behind() < 100ms; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(network_thread_behind(), 100ms);

  // Held up (busy, as a thread the host does not run): behind by the time it has been held.
  std::atomic<bool> seen{false};
  std::jthread hold([&] {
    run_on_glib_thread([&] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    });
  });
  EXPECT_TRUE(eventually([] { return network_thread_behind() >= 300ms; })) << "never seen behind while held";
  seen = true;
  hold.join();
  // Back in its poll.
  EXPECT_TRUE(eventually([] { return network_thread_behind() < 100ms; }));
}

}  // namespace
}  // namespace corvat::webrtc::network_thread_test
