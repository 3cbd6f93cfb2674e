#include "strand_gate.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace corvat::webrtc {
namespace {

// A connection's last holder on the GLib thread lets go of its gate at the moment the runtime's
// context is destroyed (a session left behind at shutdown, a test ending): whichever comes
// first, the strand is let go while its service stands, or never touched again. Before, a gate
// whose last reference went as the context's shutdown looked for it was neither shut nor gone,
// and freed its strand into the freed service (ASan: heap-use-after-free in ~strand_impl).
TEST(StrandGate, ALastHolderLettingGoAsTheContextIsDestroyedNeverReachesItsFreedService) {
  for (int round = 0; round < 10'000; ++round) {
    std::optional<boost::asio::io_context> io(std::in_place);
    auto gate = StrandGate::open(io->get_executor());
    std::barrier both(2);
    // The holder lets go a little later each round, so that its release sweeps across the
    // context's shutdown and the freeing of its services.
    const int lag = round % 300;
    std::jthread holder([&both, lag, held = std::move(gate)]() mutable {
      both.arrive_and_wait();
      volatile int sink = 0;
      for (int spin = 0; spin < lag * 4; ++spin) sink = sink + spin;
      held.reset();
    });
    both.arrive_and_wait();
    io.reset();
  }
}

}  // namespace
}  // namespace corvat::webrtc
