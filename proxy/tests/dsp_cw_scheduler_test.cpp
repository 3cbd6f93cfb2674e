#include "dsp/dsp_cw_scheduler.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"

namespace corvat::proxy::dsp::dsp_cw_scheduler_test {
namespace {

using namespace std::chrono_literals;
using radio_messages::RadioCommand;
using Ms = std::chrono::milliseconds;

struct Applied {
  bool down;  // the key, or the PTT when `ptt`
  Ms at;      // after the fixture's start
  bool ptt = false;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// The scheduler on a manual clock, with a collector that notes when each SetCwKey arrives.
struct Fixture {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  base::Clock::time_point t0 = clock.now();
  base::Notify stop;
  std::pair<base::Sender<CwEvent>, base::Receiver<CwEvent>> cw = base::channel<CwEvent>(cw_queue_capacity);
  std::vector<Applied> applied;
  // The instant each SetCwKey carries, after the start.
  std::vector<std::optional<Ms>> meant_for;
  std::optional<testing::Spawned<void>> scheduler;
  std::optional<testing::Spawned<void>> collector;

  Fixture() {
    auto [tx, rx] = base::channel<RadioCommand>(256);
    scheduler.emplace(io, cw_scheduler(std::move(cw.second), std::move(tx), stop, clock));
    collector.emplace(io, collect(std::move(rx)));
    clock.settle();
  }
  boost::asio::awaitable<void> collect(base::Receiver<RadioCommand> rx) {
    while (auto command = co_await rx.recv()) {
      const auto at = std::chrono::duration_cast<Ms>(clock.now() - t0);
      if (const auto* ptt = command->get_if<radio_messages::cmd::SetPtt>()) {
        applied.push_back({ptt->value, at, true});
        continue;
      }
      const auto* key = command->get_if<radio_messages::cmd::SetCwKey>();
      applied.push_back({key && key->value, at});
      if (key && key->at)
        meant_for.emplace_back(std::chrono::duration_cast<Ms>(*key->at - t0));
      else
        meant_for.emplace_back();
    }
  }
  // Sends `event` at `at` after the start (time moves there first).
  void at(Ms when, CwEvent event) {
    clock.advance(t0 + when - clock.now());
    ASSERT_TRUE(cw.first.try_send(event).has_value());
    clock.settle();
  }
  void finish() {
    clock.advance(20s);
    stop.notify_waiters();
    clock.settle();
    EXPECT_TRUE(scheduler->done());
  }
};

TEST(DspCwScheduler, KeyChangesFollowTheClientsSpacing) {
  struct Step {
    Ms arrival;
    CwEvent event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Applied> expected;
  };
  const Case cases[] = {
      {"a burst, one change late",
       {{0ms, CwEvent::key(true, 0)}, {20ms, CwEvent::key(false, 60)}, {400ms, CwEvent::key(true, 120)}},
       {{true, 150ms}, {false, 210ms}, {true, 400ms}}},
      {"first offset 500", {{0ms, CwEvent::key(true, 500)}}, {{true, 150ms}}},
      {"first offset 2500", {{0ms, CwEvent::key(true, 2500)}}, {{true, 150ms}}},
      {"first offset -200", {{0ms, CwEvent::key(true, -200)}}, {{true, 0ms}}},
      {"first offset -100", {{0ms, CwEvent::key(true, -100)}}, {{true, 50ms}}},
      {"exactly 5 s apart stays one burst",
       {{0ms, CwEvent::key(true, 0)}, {5000ms, CwEvent::key(false, 5060)}},
       {{true, 150ms}, {false, 5210ms}}},
      {"a reset releases at once and starts a new burst",
       {{0ms, CwEvent::key(true, 0)}, {300ms, CwEvent::reset()}, {400ms, CwEvent::key(true, 900)}},
       {{true, 150ms}, {false, 300ms}, {true, 550ms}}},
      {"a 100 ms mark after a 6 s pause on one clock keeps its length",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {6200ms, CwEvent::key(true, 6200)},
        {6300ms, CwEvent::key(false, 6300)}},
       {{true, 150ms}, {false, 250ms}, {true, 6350ms}, {false, 6450ms}}},
      {"a client counting afresh within 5 s keeps the jitter allowance",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {3000ms, CwEvent::key(true, 0)},
        {3060ms, CwEvent::key(false, 60)}},
       {{true, 150ms}, {false, 250ms}, {true, 3150ms}, {false, 3210ms}}},
      {"a PTT release 20 ms after the last key-up follows it",
       {{0ms, CwEvent::key(true, 0)}, {60ms, CwEvent::key(false, 60)}, {80ms, CwEvent::ptt(false)}},
       {{true, 150ms}, {false, 210ms}, {false, 210ms, true}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& s : c.steps) f.at(s.arrival, s.event);
    f.finish();
    EXPECT_EQ(f.applied, c.expected) << c.name;
  }
}

// Each key change carries the instant it was meant for, so that a radio task that reads two of
// them together still keys them the client's spacing apart. A change that came after its
// target goes at once but still carries the target; a reset's release carries none (it goes
// behind whatever the radio still has waiting).
TEST(DspCwScheduler, KeyChangesCarryTheInstantsTheyWereMeantFor) {
  Fixture f;
  f.at(0ms, CwEvent::key(true, 0));
  f.at(20ms, CwEvent::key(false, 60));
  f.at(400ms, CwEvent::key(true, 120));
  f.at(500ms, CwEvent::reset());
  f.finish();
  EXPECT_EQ(f.applied, (std::vector<Applied>{{true, 150ms}, {false, 210ms}, {true, 400ms}, {false, 500ms}}));
  EXPECT_EQ(f.meant_for, (std::vector<std::optional<Ms>>{150ms, 210ms, 270ms, std::nullopt}));
}

TEST(DspCwScheduler, IdleGapReanchorsAndDelaysAreBounded) {
  // More than 5 s after the last arrival the burst is over; the change re-anchors at the
  // jitter allowance.
  Fixture f;
  f.at(0ms, CwEvent::key(true, 0));
  f.at(6000ms, CwEvent::key(false, 6000));
  f.finish();
  ASSERT_EQ(f.applied.size(), 2u);
  EXPECT_EQ(f.applied[1], (Applied{false, 6150ms}));

  // A wild offset re-anchors the timeline instead of holding the key for seconds; the key-up
  // behind it counts afresh from there.
  Fixture g;
  g.at(0ms, CwEvent::key(true, 0));
  g.at(10ms, CwEvent::key(true, 1'000'000'000));
  g.at(20ms, CwEvent::key(false, 70));
  g.finish();
  EXPECT_EQ(g.applied, (std::vector<Applied>{{true, 150ms}, {true, 300ms}, {false, 450ms}}));

  // Offsets at the ends of their range neither overflow nor wait.
  Fixture h;
  h.at(0ms, CwEvent::key(true, std::numeric_limits<std::int64_t>::max()));
  h.at(10ms, CwEvent::key(false, std::numeric_limits<std::int64_t>::min()));
  h.finish();
  EXPECT_EQ(h.applied, (std::vector<Applied>{{true, 0ms}, {false, 10ms}}));
}

TEST(DspCwScheduler, TimelineIdleBoundary) {
  base::ManualClock clock;
  const auto t = clock.now();
  CwTimeline timeline;
  timeline.target(0, t);
  timeline.expire_idle(t + 5s);
  EXPECT_TRUE(timeline.anchor());
  timeline.expire_idle(t + 5s + 1ns);
  EXPECT_FALSE(timeline.anchor());
}

TEST(DspCwScheduler, StopDuringASleepSendsNothing) {
  Fixture f;
  f.at(0ms, CwEvent::key(true, 0));
  f.clock.advance(100ms);
  f.stop.notify_waiters();
  f.clock.settle();
  EXPECT_TRUE(f.scheduler->done());
  f.clock.advance(1s);
  EXPECT_TRUE(f.applied.empty());

  // The queue closing ends it too.
  Fixture g;
  g.cw.first = base::Sender<CwEvent>();
  g.clock.settle();
  EXPECT_TRUE(g.scheduler->done());
}

TEST(DspCwScheduler, RealTimeFirstChange) {
  boost::asio::io_context io;
  auto& clock = base::default_clock();
  auto [cw_tx, cw_rx] = base::channel<CwEvent>(cw_queue_capacity);
  auto [tx, rx] = base::channel<RadioCommand>(8);
  base::Notify stop;
  testing::Spawned<void> scheduler(io, cw_scheduler(std::move(cw_rx), std::move(tx), stop, clock));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cw_tx.try_send(CwEvent::key(true, 0)).has_value());
  while (!rx.try_recv()) io.run_one_for(10ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
  stop.notify_waiters();
  io.run_for(50ms);
  EXPECT_TRUE(scheduler.done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_cw_scheduler_test
