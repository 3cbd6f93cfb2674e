// A session too many for the host: refused with what the client is told, before anything of a
// session is built.
#include "signaling/admission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"

#include "signaling/signaling.hpp"
#include "signaling/signaling_internal.hpp"
#include "startup/server.hpp"
#include "test_support.hpp"

namespace corvat::proxy::signaling::admission_test {
namespace {

using namespace std::chrono_literals;
using test::LiveServer;
using test::run_command;

// Lanes on `cores` measured over the admission's window: each {ran, waited} a share of it.
base::LaneLoad load(std::size_t leases, double cores, std::vector<base::LaneShare> lanes, double beside = 0.0) {
  return {.lanes = lanes.size(),
          .leases = leases,
          .cores = cores,
          .demand = 0.0,
          .window = std::move(lanes),
          .beside = beside,
          .span = 10s};
}

// A load judged with `sessions` settled sessions (each session with a lease, admitted long ago).
HostRoom judge(const base::LaneLoad& load) {
  Admission admission;
  return admission.judge(load, load.leases, base::Clock::time_point{} + 1h).room;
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
           // The data channels' thread runs at real-time priority beside the lanes on the same
           // core: its CPU is the sessions' (the lanes hold only part of what they cost), and
           // the lanes' wait behind it is not other programs'.
           Case{"13 heavy sessions on one core, a third of their work on the network thread",
                load(13, 1, {{0.29, 0.5}, {0.29, 0.5}}, 0.29), R::sessions},
           Case{"6 of them", load(6, 1, {{0.14, 0.2}, {0.14, 0.2}}, 0.14), R::room},
       }) {
    EXPECT_EQ(judge(c.load), c.room) << c.what;
  }
}

// A host of `cores` on which each session, from `start_up` after its admission, costs `cost`
// of a core, and the first one `shared` more (work that one session costs as much as many: the
// lanes and the network thread wake as often for one as for several): a third of it on the network thread beside the two lanes per core, which runs
// first (real-time priority), the rest shared by the lanes; past what the cores can run the
// lanes wait. Read as the runtime measures it: over the last ten seconds.
class FakeHost {
 public:
  FakeHost(double cost, double cores, double shared = 0.0) : cost_(cost), cores_(cores), shared_(shared) {}
  static constexpr auto start_up = 1500ms;
  static constexpr auto window = 10s;

  void start(base::Clock::time_point at) { started_.push_back(at + start_up); }
  void end_one() { started_.pop_back(); }
  std::size_t sessions() const { return started_.size(); }
  // The cores' worth the sessions want once all have started.
  double demand() const { return started_.empty() ? 0.0 : shared_ + cost_ * static_cast<double>(started_.size()); }

  base::LaneLoad read(base::Clock::time_point now) const {
    const auto from = std::max(now - window, begun_);
    const double span = std::chrono::duration<double>(now - from).count();
    double wanted = 0.0;  // cores' worth over the window
    for (const auto at : started_)
      if (at < now) wanted += cost_ * std::chrono::duration<double>(now - std::max(at, from)).count() / span;
    if (!started_.empty() && started_.front() < now)
      wanted += shared_ * std::chrono::duration<double>(now - std::max(started_.front(), from)).count() / span;
    const double beside = std::min(cores_, wanted / 3.0);
    const double lanes_want = wanted - wanted / 3.0;
    const double lanes_ran = std::min(lanes_want, cores_ - beside);
    const std::size_t lanes = 2 * static_cast<std::size_t>(cores_);
    // Each lane waits behind its neighbour on its core and the network thread's share of the
    // core while they run, and for all the work the cores cannot run.
    const double lane_ran = lanes_ran / static_cast<double>(lanes);
    const double waited = (lane_ran + beside / cores_) * std::min(1.0, wanted / cores_) +
                          (lanes_want - lanes_ran) / static_cast<double>(lanes);
    base::LaneLoad load{.lanes = lanes,
                        .leases = started_.size(),
                        .cores = cores_,
                        .demand = 0.0,
                        .window = std::vector<base::LaneShare>(lanes, {lane_ran, waited}),
                        .beside = beside,
                        .span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from)};
    return load;
  }

 private:
  double cost_;
  double cores_;
  double shared_;
  base::Clock::time_point begun_{};
  std::vector<base::Clock::time_point> started_;
};

// Heavy sessions offered one after another, each once the one before streams (3 s apart), as
// pages are opened one after another, and a refused page offering again every 3 s for a minute:
// on a core that cannot carry them all, the sessions stop before they fill the core, refused as
// the sessions' load, and stay so while they run; on a host that can carry them, all are let
// in. Once sessions end and their end shows, one is let in again.
TEST(Admission, SessionsOfferedOneAfterAnotherAreRefusedBeforeTheCoreIsFull) {
  struct Case {
    const char* what;
    double cost, cores;
    std::size_t least, most;  // let in
    double shared = 0.0;
  };
  for (const Case& c : {
           Case{"a slow core: 16 heavy sessions need 1.6 of it", 0.1, 1, 7, 9},
           Case{"a fast core: 16 need 0.64 of it", 0.04, 1, 16, 16},
           Case{"two slow cores", 0.1, 2, 16, 16},
           // The first session costs 0.26 and each further one 0.06: by the average of the
           // first few, the fourth would not fit.
           Case{"a slow core whose sessions share much of their work", 0.06, 1, 9, 11, 0.2},
       }) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    base::ManualClock clock(io);
    clock.advance(1h);
    FakeHost host(c.cost, c.cores, c.shared);
    Admission admission;
    std::vector<std::shared_ptr<const Newcomer>> held;
    std::vector<HostRoom> refusals;
    const auto offer = [&] {
      auto verdict = admission.judge(host.read(clock.now()), host.sessions(), clock.now());
      if (verdict.room != HostRoom::room) return verdict.room;
      held.push_back(std::move(verdict.newcomer));
      host.start(clock.now());
      return HostRoom::room;
    };
    for (int second = 3; second <= 120 && host.sessions() < 16; second += 3) {
      clock.advance(3s);
      if (const auto room = offer(); room != HostRoom::room) refusals.push_back(room);
    }
    EXPECT_GE(host.sessions(), c.least);
    EXPECT_LE(host.sessions(), c.most);
    EXPECT_LE(host.demand(), admission_core_share * c.cores + 1e-9);
    if (c.most == 16) {
      EXPECT_TRUE(refusals.empty());
      continue;
    }
    ASSERT_GE(refusals.size(), 20u);
    EXPECT_EQ(std::ranges::count(refusals, HostRoom::sessions), std::ssize(refusals));
    // The last minute's offers were all refused.
    clock.advance(3s);
    EXPECT_EQ(offer(), HostRoom::sessions);
    // Two end; once the window has seen it, one more is let in.
    host.end_one();
    host.end_one();
    held.resize(host.sessions());
    clock.advance(11s);
    EXPECT_EQ(offer(), HostRoom::room);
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
