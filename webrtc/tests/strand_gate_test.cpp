#include "strand_gate.hpp"

#include "dtls_transport.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace corvat::webrtc {
namespace {

// Each round makes a context and what `make` holds on it, then lets another thread (as the GLib
// thread would) drop the hold as the context is destroyed. The drop comes a little later each
// round, so that it sweeps across the context's shutdown and the freeing of its services; the
// first round drops it plainly after the context has gone.
void sweep_last_release_across_the_contexts_end(
    int rounds, const std::function<std::shared_ptr<void>(boost::asio::io_context&)>& make) {
  for (int round = 0; round < rounds; ++round) {
    std::optional<boost::asio::io_context> io(std::in_place);
    auto held = make(*io);
    if (round == 0) {
      io.reset();
      held.reset();
      continue;
    }
    std::barrier both(2);
    const int lag = round % 300;
    std::jthread holder([&both, lag, last = std::move(held)]() mutable {
      both.arrive_and_wait();
      volatile int sink = 0;
      for (int spin = 0; spin < lag * 4; ++spin) sink = sink + spin;
      last.reset();
    });
    both.arrive_and_wait();
    io.reset();
  }
}

// A connection's last holder on the GLib thread lets go of its gate at the moment the runtime's
// context is destroyed (a session left behind at shutdown, a test ending): whichever comes
// first, the strand is let go while its service stands, or never touched again. Before, a gate
// whose last reference went as the context's shutdown looked for it was neither shut nor gone,
// and freed its strand into the freed service (ASan: heap-use-after-free in ~strand_impl).
TEST(StrandGate, ALastHolderLettingGoAsTheContextIsDestroyedNeverReachesItsFreedService) {
  sweep_last_release_across_the_contexts_end(
      10'000, [](boost::asio::io_context& io) { return StrandGate::open(io.get_executor()); });
}

// A DTLS transport's retransmission timer belongs to the connection's context. The transport's
// last holder may be the GLib thread (an SCTP association's callbacks hold it) after the
// context has been destroyed, or as it is: its timer must then never reach the freed timer
// service (ASan: heap-use-after-free in ~io_object_impl, a test's end after a session closed).
TEST(StrandGate, ATransportLetGoAroundItsContextsEndNeverReachesItsFreedTimerService) {
  sweep_last_release_across_the_contexts_end(2'000, [](boost::asio::io_context& io) {
    return DtlsTransport::create(StrandGate::open(io.get_executor()), DtlsTransport::Role::client,
                                 sdp::Fingerprint{}, {});
  });
}

}  // namespace
}  // namespace corvat::webrtc
