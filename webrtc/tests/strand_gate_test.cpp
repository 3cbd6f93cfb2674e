#include "strand_gate.hpp"

#include "dtls_transport.hpp"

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

// A DTLS transport's retransmission timer belongs to the connection's context. The transport's
// last holder may be the GLib thread (an SCTP association's callbacks hold it) after the
// context has been destroyed, or as it is: its timer must then never reach the freed timer
// service (ASan: heap-use-after-free in ~io_object_impl, a test's end after a session closed).
TEST(StrandGate, ATransportLetGoAroundItsContextsEndNeverReachesItsFreedTimerService) {
  for (int round = 0; round < 2'000; ++round) {
    std::optional<boost::asio::io_context> io(std::in_place);
    auto transport = DtlsTransport::create(StrandGate::open(io->get_executor()), DtlsTransport::Role::client,
                                           sdp::Fingerprint{}, {});
    if (round == 0) {
      // Plainly after: the context is gone before the transport.
      io.reset();
      transport.reset();
      continue;
    }
    std::barrier both(2);
    const int lag = round % 300;
    std::jthread holder([&both, lag, held = std::move(transport)]() mutable {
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
