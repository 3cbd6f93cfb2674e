// A session too many for the host: refused with what the client is told, before anything of a
// session is built.
#include "signaling/admission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signaling/signaling.hpp"
#include "startup/server.hpp"
#include "test_support.hpp"

namespace corvat::proxy::signaling::admission_test {
namespace {

using test::LiveServer;
using test::run_command;

base::LaneLoad load(std::size_t leases, double cores, double demand, double worst_wait = 0.0) {
  return {.lanes = 2, .leases = leases, .cores = cores, .demand = demand, .worst_wait = worst_wait};
}

// Room means one more session like the average one still fits in 90 % of the cores, and no
// lane already waits a quarter of its time for a CPU (other work on the host counts).
TEST(Admission, OneMoreSessionMustFitBesideTheOthers) {
  struct Case {
    const char* what;
    base::LaneLoad load;
    bool behind;
  };
  for (const Case& c : {
           Case{"nothing on the lanes yet, whatever the host", load(0, 1, 3.0, 0.9), false},
           Case{"4 sessions on one core", load(4, 1, 0.24), false},
           Case{"15 sessions filling one core", load(15, 1, 0.85), true},
           Case{"16 sessions on two cores", load(16, 2, 1.12), false},
           Case{"the same two cores nearly full", load(24, 2, 1.75), true},
           Case{"a light load whose lane waits for other work", load(4, 1, 0.4, 0.3), true},
       }) {
    EXPECT_EQ(lanes_would_fall_behind(c.load), c.behind) << c.what;
  }
}

// Over HTTP, as a browser offers: 503 with the sessions there are, and no slot kept.
TEST(Admission, ABusyHostRefusesTheOfferWithA503SayingSo) {
  auto router = build_router(ServerSettings{});
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));
  set_host_load([] { return std::optional(load(16, 1, 0.95)); });
  const auto offered = run_command(fmt::format(
      "curl -sS -w '\\n%{{http_code}}' -H 'content-type: application/json' --data-binary "
      "'{{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n\"}}' '{}'",
      server.url("/api/offer")));
  set_host_load({});
  EXPECT_EQ(offered.output, "the host is busy: 0 sessions\n503");
  EXPECT_EQ(active_sessions(), 0u);
}

}  // namespace
}  // namespace corvat::proxy::signaling::admission_test
