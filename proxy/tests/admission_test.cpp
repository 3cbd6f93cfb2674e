// A session too many for the host: refused with what the client is told, before anything of a
// session is built.
#include "signaling/admission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signaling/signaling.hpp"
#include "signaling/signaling_internal.hpp"
#include "startup/server.hpp"
#include "test_support.hpp"

namespace corvat::proxy::signaling::admission_test {
namespace {

using test::LiveServer;
using test::run_command;

// Lanes on `cores` measured over the admission's window: each {ran, waited} a share of it.
base::LaneLoad load(std::size_t leases, double cores, std::vector<base::LaneShare> lanes) {
  return {.lanes = lanes.size(), .leases = leases, .cores = cores, .demand = 0.0, .window = std::move(lanes)};
}

// Room means the sessions, one more like the average one included, fit in 90 % of what the lanes
// get of the cores: all of them, less what other work held while the lanes wanted it. A lane
// waiting behind its neighbour lane on the same core loses the sessions nothing, and a lane that
// waits briefly behind a compile at normal priority still keeps up.
TEST(Admission, OneMoreSessionMustFitInWhatTheLanesGet) {
  using R = HostRoom;
  struct Case {
    const char* what;
    base::LaneLoad load;
    HostRoom room;
  };
  for (const Case& c : {
           Case{"nothing on the lanes yet, whatever the host", load(0, 1, {{0.0, 0.9}, {0.0, 0.9}}), R::room},
           Case{"4 sessions on one core", load(4, 1, {{0.12, 0.02}, {0.12, 0.02}}), R::room},
           Case{"12 heavy sessions on one core, its two lanes waiting on each other",
                load(12, 1, {{0.39, 0.3}, {0.39, 0.3}}), R::room},
           Case{"14 heavy sessions filling one core", load(14, 1, {{0.455, 0.35}, {0.455, 0.35}}), R::sessions},
           Case{"16 sessions on two cores", load(16, 2, {{0.26, 0.1}, {0.26, 0.1}, {0.26, 0.1}, {0.26, 0.1}}),
                R::room},
           Case{"the same two cores nearly full",
                load(24, 2, {{0.44, 0.3}, {0.44, 0.3}, {0.44, 0.3}, {0.44, 0.3}}), R::sessions},
           Case{"two sessions beside a compile at normal priority", load(2, 1, {{0.065, 0.03}, {0.065, 0.03}}),
                R::room},
           Case{"a listener beside a real-time program that takes half the core",
                load(1, 1, {{0.065, 0.065}, {0.0, 0.0}}), R::room},
           Case{"a listener beside a real-time program that takes nearly all of it",
                load(1, 1, {{0.05, 0.9}, {0.0, 0.0}}), R::others},
           Case{"two listeners both waiting on a real-time program on their one core",
                load(2, 1, {{0.05, 0.5}, {0.05, 0.5}}), R::others},
           Case{"the same program on one of two cores", load(2, 2, {{0.05, 0.1}, {0.05, 0.0}, {0.0, 0.0}, {0.0, 0.0}}),
                R::room},
       }) {
    EXPECT_EQ(judge_room(c.load), c.room) << c.what;
  }
}

// Over HTTP, as a browser offers: 503 saying what is busy and that a retry will do, with when
// to retry, and no slot kept.
TEST(Admission, ABusyHostRefusesTheOfferWithA503SayingWhatIsBusyAndWhenToRetry) {
  auto router = build_router(ServerSettings{});
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));
  set_host_load([] { return std::optional(load(1, 1, {{0.05, 0.9}, {0.0, 0.0}})); });
  const auto offered = run_command(fmt::format(
      "curl -sS -D - -H 'content-type: application/json' --data-binary "
      "'{{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n\"}}' '{}'",
      server.url("/api/offer")));
  set_host_load({});
  EXPECT_TRUE(offered.output.starts_with("HTTP/1.1 503")) << offered.output;
  EXPECT_NE(offered.output.find("\r\nRetry-After: 10\r\n"), std::string::npos) << offered.output;
  EXPECT_TRUE(offered.output.ends_with(
      "\r\n\r\nthe host is busy: 0 sessions, and other programs take the CPU they need; try again shortly"))
      << offered.output;
  EXPECT_EQ(active_sessions(), 0u);
}

// What a refused client reads: the sessions counted in words, and whose load it is.
TEST(Admission, TheRefusalSaysWhatIsBusy) {
  struct Case {
    HostBusy busy;
    const char* text;
  };
  for (const Case& c : {
           Case{{.sessions = 1, .others = true},
                "the host is busy: 1 session, and other programs take the CPU they need; try again shortly"},
           Case{{.sessions = 14, .others = false},
                "the host is busy: 14 sessions take the CPU it has; try again once one has ended"},
           Case{{.sessions = 1, .others = false},
                "the host is busy: 1 session takes the CPU it has; try again once one has ended"},
       }) {
    EXPECT_EQ(host_busy_text(c.busy), c.text);
  }
}

}  // namespace
}  // namespace corvat::proxy::signaling::admission_test
