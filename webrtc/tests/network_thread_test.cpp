// How far the network thread is behind, as the on-air watch reads it: nothing while it waits in
// its poll before the poll's time is up, and the time it has been held up while something keeps it
// from coming round.
#include "corvat/webrtc/network_thread.hpp"

#include <gtest/gtest.h>

#include <glib.h>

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
  // A timer far off: the thread's poll has a time, which it is not behind before it is up.
  GSource* far_off = g_timeout_source_new_seconds(600);
  g_source_set_callback(far_off, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  run_on_glib_thread([&] { g_source_attach(far_off, glib_context()); });
  // Waiting in its poll it is not behind, however long it has waited: 0 all along, not merely
  // little (the wait never counts).
  EXPECT_TRUE(eventually([] { return network_thread_behind() == std::chrono::steady_clock::duration::zero(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(network_thread_behind(), std::chrono::steady_clock::duration::zero());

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
  EXPECT_TRUE(eventually([] { return network_thread_behind() == std::chrono::steady_clock::duration::zero(); }));
  run_on_glib_thread([&] { g_source_destroy(far_off); });
  g_source_unref(far_off);
}

}  // namespace
}  // namespace corvat::webrtc::network_thread_test
