// Element timing of the keyer's scheduler, tick by tick.
#include "corvat/keyer/scheduler.hpp"

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::keyer::scheduler_test {
namespace {

using E = KeyerEvent;
using Timeline = std::vector<std::pair<int, KeyerEvent>>;

// Runs `ticks` ticks; `before(t)` may change paddles before tick t (1-based).
Timeline run(KeyerState& k, int ticks, const std::function<void(int)>& before = {}) {
  Timeline out;
  for (int t = 1; t <= ticks; ++t) {
    if (before) before(t);
    if (auto ev = k.tick()) out.emplace_back(t, *ev);
  }
  return out;
}

// Mark lengths (KeyDown to KeyUp, in ticks) of a timeline.
std::vector<int> marks(const Timeline& events) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    if (events[i].second == E::KeyDown && events[i + 1].second == E::KeyUp)
      out.push_back(events[i + 1].first - events[i].first);
  return out;
}

KeyerConfig config_at(std::uint8_t wpm, KeyerMode mode = KeyerMode::IambicB) {
  KeyerConfig c;
  c.speed_wpm = wpm;
  c.mode = mode;
  return c;
}

TEST(Scheduler, DitHeldAt20WpmFallsOnTicks1_2_62_122) {
  for (auto mode : {KeyerMode::IambicA, KeyerMode::IambicB, KeyerMode::Ultimatic}) {
    KeyerState k(config_at(20, mode));
    k.paddle_update(true, false);
    auto events = run(k, 122);
    Timeline expected{{1, E::PttOn}, {2, E::KeyDown}, {62, E::KeyUp}, {122, E::KeyDown}};
    EXPECT_EQ(events, expected) << static_cast<int>(mode);
  }
}

TEST(Scheduler, DeadlinesChainExactlyWhenTheDitIsNotWholeMilliseconds) {
  KeyerState k(config_at(18));
  EXPECT_EQ(k.dit_us(), 66'666u);
  k.paddle_update(true, false);
  auto events = run(k, 1400);
  // Key-down edges after the first: each on the first tick at or after its exact time.
  std::vector<int> downs;
  for (auto [t, ev] : events)
    if (ev == E::KeyDown) downs.push_back(t);
  ASSERT_GE(downs.size(), 11u);
  const std::uint64_t start_us = 2000;  // the first mark starts after the PTT tick
  for (std::size_t i = 0; i < downs.size(); ++i) {
    std::uint64_t exact = start_us + i * 2 * 66'666;
    EXPECT_EQ(static_cast<std::uint64_t>(downs[i]), (exact + 999) / 1000) << i;
  }
}

TEST(Scheduler, DashRatioFromWeightOrSpeed) {
  struct Case {
    std::uint8_t wpm, weight;
    bool dynamic;
    double ratio;
  };
  const Case cases[] = {
      {20, 50, false, 3.0}, {20, 0, false, 1.0},  {20, 100, false, 5.0}, {20, 25, false, 2.0},
      {50, 50, true, 2.7},  {80, 50, true, 2.4},  {25, 75, true, 4.0},   {30, 50, true, 3.0},
  };
  for (const auto& c : cases) {
    KeyerConfig cfg = config_at(c.wpm);
    cfg.weight = c.weight;
    cfg.dynamic_ratio = c.dynamic;
    KeyerState k(cfg);
    EXPECT_EQ(k.dah_us(), static_cast<std::uint32_t>(c.ratio * k.dit_us())) << int(c.wpm) << " " << int(c.weight);
  }
}

TEST(Scheduler, FarnsworthStretchesOnlyCharacterAndWordSpaces) {
  KeyerConfig cfg = config_at(20);
  cfg.farnsworth_wpm = 10;
  KeyerState k(cfg);
  EXPECT_EQ(k.space_unit_us(), 217'894u);
  EXPECT_EQ(3 * k.space_unit_us(), 653'682u);
  EXPECT_EQ(7 * k.space_unit_us(), 1'525'258u);
  EXPECT_EQ(k.dit_us(), 60'000u);
  for (std::uint8_t off : {0, 20, 25}) {
    cfg.farnsworth_wpm = off;
    EXPECT_EQ(KeyerState(cfg).space_unit_us(), 60'000u) << int(off);
  }

  // "EE" with Farnsworth: the character space is 654 ticks (rounded up) plus two hops.
  cfg.farnsworth_wpm = 10;
  KeyerState text(cfg);
  text.enqueue_text("EE");
  auto events = run(text, 900);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[3].first - events[2].first, 654 + 2);
}

TEST(Scheduler, TextEeSendsCharacterSpacePlusTwoTicks) {
  KeyerState k(config_at(20));
  k.enqueue_text("EE");
  auto events = run(k, 700);
  Timeline expected{{1, E::PttOn}, {2, E::KeyDown}, {62, E::KeyUp}, {244, E::KeyDown}, {304, E::KeyUp}, {604, E::PttOff}};
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(k.active());
}

TEST(Scheduler, KeyingCompensationLengthensMarksNotSpaces) {
  KeyerConfig cfg = config_at(20);
  cfg.keying_compensation_ms = 5;
  KeyerState k(cfg);
  k.paddle_update(true, false);
  auto events = run(k, 200);
  Timeline expected{{1, E::PttOn}, {2, E::KeyDown}, {67, E::KeyUp}, {127, E::KeyDown}, {192, E::KeyUp}};
  EXPECT_EQ(events, expected);
}

TEST(Scheduler, IambicBRemembersOppositePaddleOnlyEarlyInTheElement) {
  // Dash tapped during a dit at 20 wpm (key down ticks 2..62, window = last 33 %).
  struct Case {
    int press, release;
    bool dash_sent;
  };
  const Case cases[] = {{10, 15, true}, {35, 40, true}, {45, 50, false}, {55, 60, false}};
  for (const auto& c : cases) {
    KeyerState k(config_at(20));
    auto events = run(k, 310, [&](int t) {
      if (t == 1) k.paddle_update(true, false);
      if (t == 5) k.paddle_update(false, false);
      if (t == c.press) k.paddle_update(false, true);
      if (t == c.release) k.paddle_update(false, false);
    });
    // A dash is sent when the second key-down lasts 180 ticks.
    bool dash = events.size() >= 5 && events[3].second == E::KeyDown && events[4].second == E::KeyUp &&
                events[4].first - events[3].first == 180;
    EXPECT_EQ(dash, c.dash_sent) << c.press;
  }

  // Above 100 % acts as 100: no press is ever remembered.
  KeyerConfig cfg = config_at(20);
  cfg.iambic_b_timing_percent = 200;
  KeyerState k(cfg);
  auto events = run(k, 500, [&](int t) {
    if (t == 1) k.paddle_update(true, false);
    if (t == 3) k.paddle_update(false, false);
    if (t == 10) k.paddle_update(false, true);
    if (t == 12) k.paddle_update(false, false);
  });
  EXPECT_EQ(events.size(), 4u);  // PttOn, one dit, PttOff
}

TEST(Scheduler, SqueezeAlternatesInBothIambicModes) {
  for (auto mode : {KeyerMode::IambicA, KeyerMode::IambicB}) {
    KeyerState k(config_at(20, mode));
    k.paddle_update(true, true);
    auto got = marks(run(k, 600));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{60, 180, 60}));
  }
}

TEST(Scheduler, StraightKeyDebouncesTheRelease) {
  KeyerState k(config_at(20, KeyerMode::Straight));
  auto events = run(k, 400, [&](int t) {
    if (t == 1) k.paddle_update(true, false);
    if (t == 2) k.paddle_update(false, false);  // seen by one tick only
  });
  Timeline expected{{1, E::PttOn}, {2, E::KeyDown}, {22, E::KeyUp}, {322, E::PttOff}};
  EXPECT_EQ(events, expected);
}

TEST(Scheduler, HangTimeKeepsPttForTheNextElement) {
  KeyerState k(config_at(20));
  auto events = run(k, 600, [&](int t) {
    if (t == 1) k.paddle_update(true, false);
    if (t == 3) k.paddle_update(false, false);
    if (t == 200) k.paddle_update(false, true);  // inside the 300 ms hang time
    if (t == 202) k.paddle_update(false, false);
  });
  // Dit ends at 62, space ends at 122 (idle from 123); the dash needs no new PttOn.
  Timeline expected{{1, E::PttOn}, {2, E::KeyDown}, {62, E::KeyUp}, {200, E::KeyDown}, {380, E::KeyUp}};
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(Timeline(events.begin(), events.begin() + 5), expected);
  KeyerConfig cfg = config_at(20);
  KeyerState idle(cfg);
  idle.paddle_update(true, false);
  auto single = run(idle, 600, [&](int t) {
    if (t == 3) idle.paddle_update(false, false);
  });
  // PttOff on the 300th idle tick after the space (space ends on tick 122).
  EXPECT_EQ(single.back(), std::make_pair(422, E::PttOff));
}

TEST(Scheduler, PaddlePressEndsMacroAfterTheElementInProgress) {
  KeyerState k(config_at(20));
  k.enqueue_text("TEST");
  auto events = run(k, 1500, [&](int t) {
    if (t == 30) k.paddle_update(true, false);  // during the first dah
    if (t == 31) k.paddle_update(false, false);
  });
  EXPECT_TRUE(k.text_queue().empty());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2], std::make_pair(182, E::KeyUp));  // the dah completed
  // Only the dah and the pressed dit were keyed.
  int downs = 0;
  for (auto [t, ev] : events) downs += ev == E::KeyDown;
  EXPECT_LE(downs, 2);
}

TEST(Scheduler, TextWaitingIsBoundedInCharactersAndRoomComesBackAsItIsSent) {
  KeyerState k(config_at(20));
  // 14 characters, the spaces among them, then as many more as fill the queue exactly.
  ASSERT_TRUE(k.enqueue_text("CQ CQ DE K1ABC"));
  ASSERT_TRUE(k.enqueue_text(std::string(KeyerState::text_queue_limit - 14, 'E')));
  const auto full = k.text_queue();
  EXPECT_FALSE(k.enqueue_text("K")) << "a text past the bound is refused";
  EXPECT_EQ(k.text_queue(), full) << "and nothing of it is queued";

  run(k, 5);  // the first dah of "C" is under way: that character has left the queue
  EXPECT_TRUE(k.enqueue_text("K"));
  EXPECT_FALSE(k.enqueue_text("K"));

  k.abort_text();
  EXPECT_TRUE(k.enqueue_text(std::string(KeyerState::text_queue_limit, 'T')));
}

TEST(Scheduler, TextWaitsInStraightModeAndKeepsTheKeyerActive) {
  KeyerState k(config_at(20, KeyerMode::Straight));
  k.enqueue_text("E");
  EXPECT_TRUE(run(k, 500).empty());
  EXPECT_TRUE(k.active());
  KeyerConfig cfg = k.config();
  cfg.mode = KeyerMode::IambicA;
  k.set_config(cfg);
  EXPECT_EQ(run(k, 2).size(), 2u);
}

TEST(Scheduler, SinglePaddleTapAndHold) {
  // A tap shorter than a dit: shortened mark, full dit slot.
  KeyerState tap(config_at(20, KeyerMode::SinglePaddle));
  auto events = run(tap, 200, [&](int t) {
    if (t == 1) tap.paddle_update(true, false);
    if (t == 21) tap.paddle_update(false, false);
  });
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2], std::make_pair(21, E::KeyUp));
  EXPECT_EQ(tap.phase(), KeyerPhase::Idle);

  // Held through the dit: one mark of dah_us.
  KeyerState hold(config_at(20, KeyerMode::SinglePaddle));
  events = run(hold, 300, [&](int t) {
    if (t == 1) hold.paddle_update(false, true);
    if (t == 100) hold.paddle_update(false, false);
  });
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], std::make_pair(2, E::KeyDown));
  EXPECT_EQ(events[2], std::make_pair(182, E::KeyUp));
}

TEST(Scheduler, ModesShapeTheSameGestureDifferently) {
  struct Case {
    const char* name;
    KeyerMode mode;
    PaddleMemory memory;
    bool reversed;
    // paddle levels from a tick on: {tick, dit, dash}
    std::vector<std::tuple<int, bool, bool>> script;
    std::vector<int> marks;
  };
  const Case cases[] = {
      // Dit held, dash added during the space: ultimatic repeats the last pressed paddle,
      // iambic alternates.
      {"ultimatic", KeyerMode::Ultimatic, PaddleMemory::Latched, false, {{1, true, false}, {100, true, true}},
       {60, 180, 180}},
      {"iambic B squeeze", KeyerMode::IambicB, PaddleMemory::Latched, false, {{1, true, false}, {100, true, true}},
       {60, 180, 60}},
      // The dash paddle of a bug is a plain key: no debounce, no automatic dashes.
      {"bug dash paddle", KeyerMode::Bug, PaddleMemory::Latched, false, {{1, false, true}, {50, false, false}}, {48}},
      {"bug dit paddle", KeyerMode::Bug, PaddleMemory::Latched, false, {{1, true, false}, {250, false, false}},
       {60, 60, 60}},
      {"reversed keys", KeyerMode::IambicB, PaddleMemory::Latched, true, {{1, false, true}, {5, false, false}}, {60}},
      // An opposite paddle tapped and released early in the element: kept when latched,
      // cleared by the sampling when release-sampled.
      {"ultimatic latched tap", KeyerMode::Ultimatic, PaddleMemory::Latched, false,
       {{1, true, false}, {5, false, false}, {10, false, true}, {15, false, false}}, {60, 180}},
      {"ultimatic release-sampled tap", KeyerMode::Ultimatic, PaddleMemory::ReleaseSampled, false,
       {{1, true, false}, {5, false, false}, {10, false, true}, {15, false, false}}, {60}},
  };
  for (const auto& c : cases) {
    KeyerConfig cfg = config_at(20, c.mode);
    cfg.paddle_memory = c.memory;
    cfg.keys_reversed = c.reversed;
    KeyerState k(cfg);
    auto events = run(k, 700, [&](int t) {
      for (auto [at, dit, dash] : c.script)
        if (at == t) k.paddle_update(dit, dash);
    });
    auto got = marks(events);
    got.resize(std::min(got.size(), c.marks.size()));
    EXPECT_EQ(got, c.marks) << c.name;
  }
}

TEST(Scheduler, ReleaseOpensKeyAndDropsPttAnywhere) {
  KeyerState k(config_at(20));
  k.paddle_update(true, false);
  run(k, 10);
  ASSERT_TRUE(k.key_closed());
  EXPECT_EQ(k.release(), (std::vector<E>{E::KeyUp, E::PttOff}));
  EXPECT_FALSE(k.key_closed());
  EXPECT_FALSE(k.ptt());
  EXPECT_EQ(k.phase(), KeyerPhase::Idle);
  EXPECT_TRUE(k.release().empty());
}

}  // namespace
}  // namespace corvat::keyer::scheduler_test
