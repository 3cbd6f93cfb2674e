// The "cw-keyer" thread: where paddle changes land among the ticks, late wakes, the event
// channel, and the handle's commands on a real thread.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/keyer/handle.hpp"
#include "keyer_loop.hpp"

namespace corvat::keyer::keyer_loop_test {
namespace {

using namespace std::chrono_literals;
using E = KeyerEvent;

const Instant t0 = Instant{} + 1000s;

KeyerConfig fast_config(std::uint8_t wpm = 20) {
  KeyerConfig c;
  c.speed_wpm = wpm;
  return c;
}

struct Fixture {
  explicit Fixture(KeyerConfig config = fast_config(), std::size_t capacity = event_capacity)
      : sidetone(audio::Sidetone::create(600, 0.5f)), edges(sidetone->attach_edge_ring()) {
    auto [tx, rx] = base::channel<TimedKeyerEvent>(capacity);
    events = std::move(rx);
    loop.emplace(std::move(config), sidetone, std::move(tx), t0);
  }
  std::vector<E> drain() {
    std::vector<E> out;
    for (const auto& e : drain_timed()) out.push_back(e.event);
    return out;
  }
  std::vector<TimedKeyerEvent> drain_timed() {
    std::vector<TimedKeyerEvent> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }
  std::shared_ptr<audio::Sidetone> sidetone;
  audio::KeyEdgeConsumer edges;
  base::Receiver<TimedKeyerEvent> events;
  std::optional<KeyerLoop> loop;
};

TEST(KeyerLoop, PaddleChangeIsPlacedOnTheTickOfItsTimestamp) {
  struct Case {
    std::chrono::milliseconds wake;
    std::chrono::microseconds stamp;  // change time after last_tick
    std::uint64_t clock_us;           // scheduler time after the wake
    std::uint32_t key_down_edge;      // ticks counted at the KeyDown edge; 0: no KeyDown
  };
  const Case cases[] = {
      {0ms, 0us, 0, 0},           // applied now, no tick
      {1ms, 500us, 1000, 0},      // applied now, one tick: PttOn only
      {3ms, 1000us, 3000, 3},     // tick 0, change, ticks 1 and 2
      {3ms, 0us, 3000, 2},        // change before tick 0
      {4ms, 3500us, 4000, 0},     // before tick 3: PttOn only
      {3ms, 9000us, 3000, 0},     // stamp beyond the wake: after the last tick
  };
  for (const auto& c : cases) {
    Fixture f;
    PaddleState paddle{t0 + c.stamp, true, false};
    f.loop->advance(t0 + c.wake, paddle, false);
    EXPECT_EQ(f.loop->scheduler().clock_us(), c.clock_us) << c.wake.count() << " " << c.stamp.count();
    auto edge = f.edges.pop();
    EXPECT_EQ(edge ? edge->ticks : 0u, c.key_down_edge) << c.wake.count() << " " << c.stamp.count();
    EXPECT_EQ(f.loop->last_tick(), t0 + c.wake);
  }

  // At 0 ms the change is stored, so the next wake does not apply it again.
  Fixture f;
  f.loop->advance(t0, PaddleState{t0, true, false}, false);
  f.loop->advance(t0 + 2ms, PaddleState{t0, true, false}, false);
  EXPECT_EQ(f.drain(), (std::vector<E>{E::PttOn, E::KeyDown}));
}

// A thread whose real-time priority held and still woke late was not starved by the host's
// load: the whole process stood still (stopped, or held by the host). It is said so, at info
// level while every tick was caught up with its own time, and as a warning once more than a
// second was dropped and the CW stretched; never that the elevation is failing.
TEST(KeyerLoop, ALateWakeAtRealTimePrioritySaysTheProcessWasHeldUp) {
  struct Case {
    std::chrono::milliseconds late;
    base::log::Level level;
    std::string text;
  };
  const Case cases[] = {
      {224ms, base::log::Level::info,
       "[keyer] tick thread woke late (worst 224 ms) at real-time priority: the process was stopped or held up, not "
       "starved by load; the ticks were caught up with their own times"},
      {1500ms, base::log::Level::warn,
       "[keyer] tick thread woke late (worst 1500 ms) at real-time priority: the process was stopped or held up, not "
       "starved by load; the time past 1000 ms was dropped and the CW stretched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late.count());
    base::log::Capture capture("info");
    Fixture f;
    f.loop->set_realtime(true);
    PaddleState dit{t0, true, false};
    f.loop->advance(t0 + 3ms, dit, false);
    f.loop->advance(t0 + 3ms + c.late, dit, true);
    std::vector<base::log::Record> said;
    for (auto& r : capture.records())
      if (r.message.find("tick thread") != std::string::npos) said.push_back(r);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, c.level);
    EXPECT_EQ(said[0].message, c.text);
  }
}

// A wake-up 224 ms late in the middle of a dit (a keyer thread refused real-time priority on a
// busy host): the ticks it missed are run at once and every event carries its own tick's time,
// so the dit ends 60 ms after it began and the next one starts 60 ms later, not when the thread
// happened to wake. Such wakes are counted as starved: the first is told at once, the rest
// once a minute with how many there were (a busy host starves the thread for as long as it
// stays busy), and a starvation that stopped is told when its minute is over.
TEST(KeyerLoop, ALateWakeRunsTheTicksItMissedStampedWithTheirOwnTime) {
  base::log::Capture capture("warn");
  Fixture f;
  PaddleState dit{t0, true, false};
  f.loop->advance(t0 + 3ms, dit, false);  // PttOn at 1 ms, KeyDown at 2 ms
  f.loop->advance(t0 + 227ms, dit, true);  // 224 ms late
  EXPECT_EQ(f.loop->scheduler().clock_us(), 227'000u);
  EXPECT_EQ(f.loop->last_tick(), t0 + 227ms);
  const auto events = f.drain_timed();
  const std::vector<TimedKeyerEvent> expected{
      {E::PttOn, t0 + 1ms},   {E::KeyDown, t0 + 2ms},   {E::KeyUp, t0 + 62ms},
      {E::KeyDown, t0 + 122ms}, {E::KeyUp, t0 + 182ms},
  };
  EXPECT_EQ(events, expected);
  const auto starved_lines = [&] {
    std::vector<std::string> out;
    for (auto& m : capture.messages())
      if (m.find("starved") != std::string::npos) out.push_back(std::move(m));
    return out;
  };
  EXPECT_EQ(starved_lines(), (std::vector<std::string>{
                                    "[keyer] tick thread starved (worst 224 ms late) — the ticks were caught up with "
                                    "their own times; thread-priority elevation is failing under load",
                                }));
  EXPECT_EQ(f.loop->starved_count(), 0u);

  // The next starved wakes within the minute are counted, not written.
  f.loop->advance(t0 + 1227ms, dit, true);
  EXPECT_EQ(starved_lines().size(), 1u);
  EXPECT_EQ(f.loop->starved_count(), 1u);
  EXPECT_EQ(f.loop->starved_worst_ms(), 1000u);
  EXPECT_EQ(f.loop->last_tick(), t0 + 1227ms);

  // Past a second the rest of the time is dropped: the CW stretches rather than bursting.
  f.loop->advance(t0 + 3227ms, dit, true);
  EXPECT_EQ(f.loop->scheduler().clock_us(), 2'227'000u);
  EXPECT_EQ(f.loop->last_tick(), t0 + 3227ms);
  EXPECT_EQ(starved_lines().size(), 1u);

  // The starvation stopped: the first wake after its minute tells what was left out.
  f.loop->advance(t0 + 30s, dit, false);
  EXPECT_EQ(starved_lines().size(), 1u);
  f.loop->advance(t0 + 62s, dit, false);
  EXPECT_EQ(starved_lines().back(),
            "[keyer] tick thread starved (worst 2000 ms late) — the ticks were caught up with their own times; "
            "thread-priority elevation is failing under load (and 2 more like it since the last such line)");
  EXPECT_EQ(starved_lines().size(), 2u);

  // Idle: nothing is counted.
  Fixture idle;
  idle.loop->advance(t0 + 50ms, PaddleState{t0, false, false}, false);
  EXPECT_EQ(idle.loop->starved_count(), 0u);
  EXPECT_EQ(idle.loop->last_tick(), t0 + 50ms);
}

TEST(KeyerLoop, The257thUnreadEventIsDroppedWithAWarning) {
  base::log::Capture capture("warn");
  KeyerConfig config = fast_config(200);
  config.mode = KeyerMode::IambicA;
  Fixture f(config);
  PaddleState dit{t0, true, false};
  Instant now = t0;
  while (!capture.contains("[Keyer] Output channel full, dropping event")) {
    ASSERT_LT(now, t0 + 60s);
    now += 1ms;
    f.loop->advance(now, dit, true);
  }
  EXPECT_EQ(f.events.size(), 256u);
  EXPECT_EQ(capture.count("[Keyer] Output channel full, dropping event"), 1u);
}

TEST(KeyerLoop, ModeChangeMidElementReleasesKeyAndPtt) {
  // Automatic to straight mid-dit, and straight (key held by hand) to iambic: neither
  // mode's rules would open the key the other closed.
  struct Case {
    KeyerMode from, to;
  };
  for (auto c : {Case{KeyerMode::IambicB, KeyerMode::Straight}, Case{KeyerMode::Straight, KeyerMode::IambicA},
                 Case{KeyerMode::Bug, KeyerMode::Ultimatic}}) {
    KeyerConfig from = fast_config();
    from.mode = c.from;
    Fixture f(from);
    std::atomic<bool> running{true};
    f.loop->advance(t0 + 3ms, PaddleState{t0, c.from != KeyerMode::Bug, c.from == KeyerMode::Bug}, false);
    ASSERT_TRUE(f.loop->scheduler().key_closed()) << static_cast<int>(c.from);
    KeyerConfig to = fast_config();
    to.mode = c.to;
    KeyerCommand update = UpdateConfig{std::make_unique<KeyerConfig>(to)};
    f.loop->handle(update, running);
    EXPECT_EQ(f.drain(), (std::vector<E>{E::PttOn, E::KeyDown, E::KeyUp, E::PttOff})) << static_cast<int>(c.from);
    EXPECT_EQ(f.loop->scheduler().phase(), KeyerPhase::Idle);
    EXPECT_EQ(f.loop->scheduler().config().mode, c.to);
    f.edges.pop();
    auto up = f.edges.pop();
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->key_down);
  }

  // A speed change mid-element changes nothing else.
  KeyerCommand faster = UpdateConfig{std::make_unique<KeyerConfig>(fast_config(30))};
  Fixture g;
  std::atomic<bool> running{true};
  g.loop->advance(t0 + 3ms, PaddleState{t0, true, false}, false);
  g.loop->handle(faster, running);
  EXPECT_TRUE(g.loop->scheduler().key_closed());
  EXPECT_EQ(g.drain(), (std::vector<E>{E::PttOn, E::KeyDown}));
}

// Waits for the next event from the real thread.
std::optional<E> next_event(base::Receiver<TimedKeyerEvent>& rx, std::chrono::milliseconds limit = 3000ms) {
  auto got = rx.recv_blocking_for(limit);
  if (!got) return std::nullopt;
  return got->event;
}

TEST(KeyerHandle, SendsTextOnItsThreadWithSampleExactSidetoneEdges) {
  KeyerConfig config = fast_config();
  config.hang_time_ms = 0;
  auto sidetone = audio::Sidetone::create(600, 0.5f);
  auto edges = sidetone->attach_edge_ring();
  auto [paddle, paddle_handle] = KeyboardPaddle::create();
  auto [keyer, events] = KeyerHandle::spawn(config, std::move(paddle), sidetone);
  keyer.send_text("EE");
  std::vector<E> seen;
  for (int i = 0; i < 6; ++i) {
    auto e = next_event(events);
    ASSERT_TRUE(e) << i;
    seen.push_back(*e);
  }
  EXPECT_EQ(seen, (std::vector<E>{E::PttOn, E::KeyDown, E::KeyUp, E::KeyDown, E::KeyUp, E::PttOff}));
  std::vector<std::uint32_t> ticks;
  while (auto edge = edges.pop()) ticks.push_back(edge->ticks);
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[1], 60u);
  EXPECT_EQ(ticks[2], 182u);
  EXPECT_EQ(ticks[3], 60u);
}

TEST(KeyerHandle, StopMidElementReleasesKeyAndPtt) {
  auto [paddle, paddle_handle] = KeyboardPaddle::create();
  auto [keyer, events] = KeyerHandle::spawn(fast_config(5), std::move(paddle), nullptr);
  paddle_handle.inject(PaddleEvent::DashDown);
  ASSERT_EQ(next_event(events), E::PttOn);
  ASSERT_EQ(next_event(events), E::KeyDown);
  keyer.stop();  // a 5 wpm dash lasts 720 ms: still keyed
  EXPECT_EQ(next_event(events, 100ms), E::KeyUp);
  EXPECT_EQ(next_event(events, 100ms), E::PttOff);
  EXPECT_TRUE(events.is_closed());
}

TEST(KeyerHandle, AbortMacroAfterTheThreadEndedLogsAnError) {
  base::log::Capture capture("error");
  auto [paddle, paddle_handle] = KeyboardPaddle::create();
  auto [keyer, events] = KeyerHandle::spawn(fast_config(), std::move(paddle), nullptr);
  keyer.stop();
  keyer.abort_macro();
  keyer.send_text("E");  // dropped silently
  EXPECT_TRUE(capture.contains("failed to send abort_macro: sending on a disconnected channel"));
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(KeyerHandle, AbortMacroDropsQueuedText) {
  KeyerConfig config = fast_config(10);
  config.hang_time_ms = 0;
  auto [paddle, paddle_handle] = KeyboardPaddle::create();
  auto [keyer, events] = KeyerHandle::spawn(config, std::move(paddle), nullptr);
  keyer.send_text("TTTTTTTTTT");
  ASSERT_EQ(next_event(events), E::PttOn);
  ASSERT_EQ(next_event(events), E::KeyDown);
  keyer.abort_macro();
  // The dah in progress completes, the rest is gone, PTT drops right after.
  EXPECT_EQ(next_event(events), E::KeyUp);
  EXPECT_EQ(next_event(events), E::PttOff);
  EXPECT_FALSE(next_event(events, 600ms));
}

}  // namespace
}  // namespace corvat::keyer::keyer_loop_test
