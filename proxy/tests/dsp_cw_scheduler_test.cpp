#include "dsp/dsp_cw_scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvat/testing/async.hpp"
#include "corvat/testing/morse_copy.hpp"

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
  friend void PrintTo(const Applied& a, std::ostream* os) {
    *os << (a.ptt ? "ptt " : "key ") << (a.down ? "down" : "up") << " at " << a.at.count() << " ms";
  }
};

// The scheduler on a manual clock, with a collector that notes when each SetCwKey arrives, and
// what the operator is told.
struct Fixture {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  base::Clock::time_point t0 = clock.now();
  base::Notify stop;
  std::pair<base::Sender<CwEvent>, base::Receiver<CwEvent>> cw = base::channel<CwEvent>(cw_queue_capacity);
  std::pair<base::Sender<std::string>, base::Receiver<std::string>> notices = base::channel<std::string>(64);
  std::vector<Applied> applied;
  // The instant each SetCwKey carries, after the start.
  std::vector<std::optional<Ms>> meant_for;
  std::optional<testing::Spawned<void>> scheduler;
  std::optional<testing::Spawned<void>> collector;

  explicit Fixture(bool radio_places_keys = false) {
    auto [tx, rx] = base::channel<RadioCommand>(256);
    CwSchedulerOptions options{.radio_places_keys = radio_places_keys, .notices = notices.first};
    scheduler.emplace(io, cw_scheduler(std::move(cw.second), std::move(tx), stop, clock, std::move(options)));
    collector.emplace(io, collect(std::move(rx)));
    clock.settle();
  }
  boost::asio::awaitable<void> collect(base::Receiver<RadioCommand> rx) {
    for (;;) {
      auto command = co_await rx.recv();
      if (!command) break;
      const auto at = std::chrono::duration_cast<Ms>(clock.now() - t0);
      if (const auto* ptt = command->get_if<radio_messages::cmd::SetPtt>()) {
        applied.push_back({ptt->value, at, true});
        meant_for.emplace_back();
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
  // Moves time to `when` after the start (not back).
  void advance_to(Ms when) {
    if (t0 + when > clock.now()) clock.advance(t0 + when - clock.now());
  }
  // Sends `event` at `at` after the start (time moves there first).
  void at(Ms when, CwEvent event) {
    advance_to(when);
    ASSERT_TRUE(cw.first.try_send(event).has_value());
    clock.settle();
  }
  void finish() {
    clock.advance(20s);
    stop.notify_waiters();
    clock.settle();
    EXPECT_TRUE(scheduler->done());
  }
  // What the operator was told.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    while (auto text = notices.second.try_recv()) out.push_back(*text);
    return out;
  }
};

// A radio that keys each change as it comes gets each one at its place: 150 ms after the arrival of
// the first change of its burst, and each later one at its offset from it (the client's spacing).
TEST(DspCwScheduler, KeyChangesGoOnTheAirAtTheirPlacesTheAllowanceBehindTheKey) {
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
      {"E then T, 60 ms a unit",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {240ms, CwEvent::key(true, 240)},
        {420ms, CwEvent::key(false, 420)}},
       {{true, 150ms}, {false, 210ms}, {true, 390ms}, {false, 570ms}}},
      // Lines that come late by up to the allowance keep their places.
      {"lines with 140 ms of jitter",
       {{0ms, CwEvent::key(true, 0)},
        {200ms, CwEvent::key(false, 60)},
        {380ms, CwEvent::key(true, 240)},
        {420ms, CwEvent::key(false, 420)}},
       {{true, 150ms}, {false, 210ms}, {true, 390ms}, {false, 570ms}}},
      {"a first offset of 500 ms anchors the timeline 350 ms back",
       {{0ms, CwEvent::key(true, 500)}, {60ms, CwEvent::key(false, 560)}},
       {{true, 150ms}, {false, 210ms}}},
      {"a PTT release 20 ms after the last key-up follows it",
       {{0ms, CwEvent::key(true, 0)}, {60ms, CwEvent::key(false, 60)}, {80ms, CwEvent::ptt(false)}},
       {{true, 150ms}, {false, 210ms}, {false, 210ms, true}}},
      {"a reset drops the changes waiting and releases at once",
       {{0ms, CwEvent::key(true, 0)}, {60ms, CwEvent::key(false, 60)}, {100ms, CwEvent::reset()}},
       {{false, 100ms}}},
      {"a reset drops the changes waiting, not the PTT release behind them",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {80ms, CwEvent::ptt(false)},
        {100ms, CwEvent::reset()}},
       {{false, 100ms}, {false, 100ms, true}}},
      // The page pressed PTT again behind an over's release, then went: nothing keys the radio
      // after the reset that released it.
      {"a reset drops a PTT press waiting behind a change, and keeps the release before it",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {80ms, CwEvent::ptt(false)},
        {90ms, CwEvent::ptt(true)},
        {100ms, CwEvent::reset()}},
       {{false, 100ms}, {false, 100ms, true}}},
      {"a key held down goes on at its place, for as long as it was held",
       {{0ms, CwEvent::key(true, 0)}, {3000ms, CwEvent::key(false, 3000)}},
       {{true, 150ms}, {false, 3150ms}}},
      {"after a 6 s pause the next burst starts afresh",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {6200ms, CwEvent::key(true, 6200)},
        {6300ms, CwEvent::key(false, 6300)}},
       {{true, 150ms}, {false, 250ms}, {true, 6350ms}, {false, 6450ms}}},
      // No moments to keep: each change goes as it comes (the first at the allowance), and a line
      // without a moment of its own is never late.
      {"a client that stamps nothing",
       {{0ms, CwEvent::key(true, 0)},
        {400ms, CwEvent::key(false, 0)},
        {700ms, CwEvent::key(true, 0)},
        {760ms, CwEvent::key(false, 0)}},
       {{true, 150ms}, {false, 400ms}, {true, 700ms}, {false, 760ms}}},
      {"a client counting afresh within 5 s starts a new burst",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {3000ms, CwEvent::key(true, 0)},
        {3060ms, CwEvent::key(false, 60)}},
       {{true, 150ms}, {false, 250ms}, {true, 3150ms}, {false, 3210ms}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& s : c.steps) f.at(s.arrival, s.event);
    f.finish();
    EXPECT_EQ(f.applied, c.expected) << c.name;
    EXPECT_TRUE(f.told().empty()) << c.name;
  }
}

// A radio that places each change by the instant it carries gets each change as soon as it comes,
// with the instant it goes on the air; a reset's release carries none (it goes behind whatever the
// radio still has waiting).
TEST(DspCwScheduler, ARadioThatPlacesKeysGetsEachChangeAsItComes) {
  Fixture f(true);
  f.at(0ms, CwEvent::key(true, 0));
  f.at(60ms, CwEvent::key(false, 60));
  f.at(240ms, CwEvent::key(true, 240));
  f.at(420ms, CwEvent::key(false, 420));
  f.at(1100ms, CwEvent::reset());
  f.finish();
  EXPECT_EQ(f.applied, (std::vector<Applied>{{true, 0ms}, {false, 60ms}, {true, 240ms}, {false, 420ms}, {false, 1100ms}}));
  EXPECT_EQ(f.meant_for, (std::vector<std::optional<Ms>>{150ms, 210ms, 390ms, 570ms, std::nullopt}));
}

// ---- straight keying as an operator keys it, judged by the Morse the radio keys ------------------

// One line of the client's: a key change stamped on its clock, or its PTT.
struct Line {
  CwEvent event;
  Ms sent;  // on the client's clock, which is the fixture's
};

using testing::MorseFist;
constexpr auto even = MorseFist::even;

// A part of an over: a key held down `held` long (tuning), or `text` keyed by `fist`. The next part
// follows it in the same over after a word space (a second after a held key), or, with `over_ends`,
// the client releases PTT 20 ms after its last key-up and keys the next over `pause` later. The
// last part ends the last over.
struct Part {
  std::string_view text;
  MorseFist fist;
  Ms held{0};
  bool over_ends = false;
  Ms pause{1000};
};

// The client's lines for `parts` (one clock for all of them, as a page's), and the over of each
// key change.
struct KeyedOvers {
  std::vector<Line> lines;
  std::vector<std::size_t> over_of;
  std::string text;  // what was keyed, a space between the parts
};
KeyedOvers keyed(const std::vector<Part>& parts) {
  KeyedOvers k;
  double t = 20;
  std::size_t over = 0;
  bool pressed = false;
  const auto change = [&](bool down, double at) {
    if (!pressed) k.lines.push_back({CwEvent::ptt(true), Ms(std::llround(at) - 20)});
    pressed = true;
    k.lines.push_back({CwEvent::key(down, std::llround(at)), Ms(std::llround(at))});
    k.over_of.push_back(over);
  };
  for (const auto& part : parts) {
    if (part.held > 0ms) {
      change(true, t);
      change(false, t + static_cast<double>(part.held.count()));
      t += static_cast<double>(part.held.count()) + 1000;
    }
    for (const auto& c : testing::morse_key_changes(part.text, part.fist)) change(c.down, t + c.at_ms);
    t = static_cast<double>(k.lines.back().sent.count()) + part.fist.word * part.fist.unit_ms;
    k.text += std::string(k.text.empty() ? "" : " ") + std::string(part.text);
    if (part.over_ends || &part == &parts.back()) {
      const auto last_up = k.lines.back().sent;
      k.lines.push_back({CwEvent::ptt(false), last_up + 20ms});
      t = static_cast<double>((last_up + part.pause).count());
      pressed = false;
      ++over;
    }
  }
  return k;
}

// A change as the radio's transmit stream keys it: as far from the one before as their instants
// are (up to 2 s apart), or where it comes when that is later; one with nothing to keep its
// spacing from as far after its arrival as its instant lies ahead; a PTT change behind the key
// changes before it.
struct Keyed {
  bool ptt = false;
  bool down = false;
  Ms at;
};
std::vector<Keyed> as_the_radio_keys(const Fixture& f) {
  std::vector<Keyed> out;
  std::optional<std::pair<Ms, Ms>> last;  // the last timed change: where it went, what it carried
  for (std::size_t i = 0; i < f.applied.size(); ++i) {
    const auto& a = f.applied[i];
    Ms at = a.at;
    const auto& meant = f.meant_for[i];
    if (meant && last && *meant >= last->second && *meant - last->second <= 2s)
      at = std::max(at, last->first + (*meant - last->second));
    else if (meant && *meant > a.at)
      at = *meant;
    if (!out.empty()) at = std::max(at, out.back().at);
    if (meant) last.emplace(at, *meant);
    out.push_back({a.ptt, a.down, at});
  }
  return out;
}

// The key changes alone.
std::vector<Keyed> keys_of(const std::vector<Keyed>& all) {
  std::vector<Keyed> keys;
  for (const auto& k : all)
    if (!k.ptt) keys.push_back(k);
  return keys;
}

// The key's level each millisecond, from its first key-down to its last key-up.
std::vector<double> envelope(const std::vector<Keyed>& keys) {
  std::vector<double> out;
  std::optional<Ms> down_at;
  Ms start{};
  for (const auto& k : keys) {
    if (k.ptt) continue;
    if (out.empty() && !down_at) start = k.at;
    if (k.down && !down_at) {
      out.resize(static_cast<std::size_t>((k.at - start).count()), 0.0);
      down_at = k.at;
    } else if (!k.down && down_at) {
      out.resize(static_cast<std::size_t>((k.at - start).count()), 1.0);
      down_at.reset();
    }
  }
  return out;
}

// What the operator was told: characters left out, and characters changed on the air.
struct Told {
  std::size_t left_out = 0;
  std::size_t changed = 0;
};
Told counted_in(const std::vector<std::string>& texts) {
  Told told;
  const std::string left_out = cw_left_out_text(0).substr(0, cw_left_out_text(0).find('0'));
  const std::string changed = cw_changed_text(0).substr(0, cw_changed_text(0).find('0'));
  for (const auto& text : texts) {
    if (text.starts_with(left_out)) told.left_out += std::stoul(text.substr(left_out.size()));
    if (text.starts_with(changed)) told.changed += std::stoul(text.substr(changed.size()));
  }
  return told;
}

// How the client's lines reach the proxy: 20 ms after they are sent and in the order sent (none
// before the one ahead of it), some later as the path or the host makes them.
struct Path {
  // Every `every`-th key line (counted from 1) comes `late` later: sent again after a loss.
  std::size_t every = 0;
  Ms late{0};
  // Each key line whose number (from 0) is here comes `late` later.
  std::vector<std::size_t> late_lines = {};
  // Each line sent inside a burst (`burst` long every `burst_every`, from `burst_from`) comes at
  // its end: a WLAN that held them.
  Ms burst_every{0}, burst{0}, burst_from{0};
  // The proxy stopped from `first` for `second` (on the client's clock): nothing of it runs, and
  // the lines of that time come after it, behind the timers it held up.
  std::vector<std::pair<Ms, Ms>> stops = {};
};

void replay(Fixture& f, const std::vector<Line>& lines, const Path& path) {
  std::vector<Ms> arrival;
  std::size_t key_line = 0;
  for (const auto& l : lines) {
    Ms at = l.sent + 20ms;
    if (l.event.kind == CwEvent::Kind::Key) {
      if ((path.every > 0 && (key_line + 1) % path.every == 0) ||
          std::ranges::find(path.late_lines, key_line) != path.late_lines.end())
        at += path.late;
      ++key_line;
    }
    if (path.burst_every > 0ms && l.sent >= path.burst_from) {
      const auto into = (l.sent - path.burst_from) % path.burst_every;
      if (into < path.burst) at = std::max(at, l.sent - into + path.burst + 20ms);
    }
    for (const auto& [from, length] : path.stops)
      if (at >= from && at < from + length) at = from + length;
    if (!arrival.empty()) at = std::max(at, arrival.back());
    arrival.push_back(at);
  }
  std::size_t stop = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    while (stop < path.stops.size() && arrival[i] >= path.stops[stop].first) {
      f.advance_to(path.stops[stop].first);
      f.clock.jump(path.stops[stop].second);
      f.clock.settle();
      ++stop;
    }
    f.at(arrival[i], lines[i].event);
  }
}

// What the radio keyed, as a reader copies it at `unit_ms`, and how many characters of `sent` that
// copy shows hit; what the operator was told.
struct Judged {
  testing::MorseCopy copy;
  std::size_t hit = 0;
  Told told;
};
Judged judge(Fixture& f, std::string_view sent, double unit_ms) {
  Judged j;
  j.copy = testing::copy_morse(envelope(as_the_radio_keys(f)), unit_ms);
  j.hit = testing::characters_hit(j.copy.text, sent);
  j.told = counted_in(f.told());
  return j;
}

// Heavy marks and short element spaces (a 12 wpm fist), and a weighted hand at 20 wpm: dahs of 3.0
// to 3.8 units, within what a reader copies.
const MorseFist uneven{100.0, 1.3, 3.4, 0.8, 3.4, 8.0};
const MorseFist weighted{60.0, 1.2, 3.7, 0.8, 3.2, 7.5};

// Straight keying on a clean path and a quiet host, as the tester keyed it at the page: every
// change of every over goes on the air at its place, the allowance behind the key (the 150 ms after
// the first line's arrival, and its 20 ms on the way), so every mark and space is as keyed. Before,
// every over waited for the delay that keeps its longest characters whole (1.6 s at 20 wpm, 2.5 s
// at 12), a heavy fist's figures came later than that and were left out whole, and a lone held key
// went out seconds behind it.
TEST(DspCwScheduler, StraightKeyingGoesOnTheAirTheAllowanceBehindTheKey) {
  MorseFist farnsworth = even(20);
  farnsworth.character = 9.0;
  farnsworth.word = 21.0;
  struct Case {
    const char* name;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"CQ at 20 wpm", {{"CQ", even(20)}}},
      {"579 1990 at 20 wpm", {{"579 1990", even(20)}}},
      {"TM5MET at 12 wpm", {{"TM5MET", even(12)}}},
      {"VVV at 30 wpm", {{"VVV", even(30)}}},
      {"a 30 wpm over, then an uneven 12 wpm fist",
       {{"CQ CQ DE TEST", even(30), 0ms, true}, {"R R QRL? PSE VIA K", uneven}}},
      {"a weighted hand's figures",
       {{"RST 509 NR 0100", weighted, 0ms, true},
        {"NR 1990 0090", weighted, 0ms, true},
        {"TU 5NN 1090", weighted, 0ms, true},
        {"5NN 0599", weighted}}},
      {"an uneven 12 wpm fist's figures", {{"NR 0090 5NN 0599", uneven}}},
      {"Farnsworth spacing", {{"PARIS PARIS", farnsworth}}},
      {"a speed change mid-over", {{"CQ CQ", even(30)}, {"DE TEST", even(15)}}},
      {"a 5 s tuning key-down, then text", {{"TEST", even(20), 5000ms}}},
      {"a lone key held 1.5 s (a short tune)", {{"", even(20), 1500ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    const auto k = keyed(c.parts);
    replay(f, k.lines, {});
    f.finish();
    EXPECT_TRUE(f.told().empty());
    const auto keys = keys_of(as_the_radio_keys(f));
    std::vector<Ms> stamps;
    for (const auto& l : k.lines)
      if (l.event.kind == CwEvent::Kind::Key) stamps.push_back(l.sent);
    ASSERT_EQ(keys.size(), stamps.size()) << "every key change goes on the air";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].at - stamps[i], 170ms) << "key change " << i << " (keyed at " << stamps[i].count() << " ms)";
    }
  }
}

// Lines that come later than their places (a lossy path, one that holds its datagrams in bursts, a
// wandering delay) hit the character on the air when they come: it is told as changed, never as
// left out, and the delay grows between characters to what the lateness seen needs, so that
// lateness as large again changes no letter. Lateness that needs more than whole characters do
// makes the over hold them whole: from then on a character is whole or left out and told, never
// changed, and never completed from the absence of its lines. Before, every over waited for whole
// characters, and a character whose last lines came after their allowance was judged complete
// without them: a 5 went out as H or S, a K as E, and was told as left out.
TEST(DspCwScheduler, LateLinesAreHandledWhereTheyHappenAndChangeNoLetterOnceTheDelayHasGrown) {
  const std::vector<Part> contest{{"CQ CQ TEST DE TM5MET TM5MET K", even(20), 0ms, true},
                                  {"TM5MET 5NN 0599 QC", even(20), 0ms, true},
                                  {"TU 5NN 1090 73", even(20)}};
  struct Case {
    const char* name;
    std::vector<Part> parts;
    Path path;
    std::size_t most_changed;    // characters changed on the air at most
    std::size_t least_left_out;  // characters left out at least
    std::size_t most_left_out;
  };
  std::vector<Case> cases{
      {"every 9th line sent again 400 ms late", contest, {.every = 9, .late = 400ms}, 1, 0, 0},
      {"every 5th line sent again 300 ms late at 30 wpm", {{"CQ CQ DE TM5MET 5NN 0599 K", even(30)}},
       {.every = 5, .late = 300ms}, 1, 0, 0},
      {"lines held 700 ms every 3 s", contest, {.burst_every = 3000ms, .burst = 700ms, .burst_from = 500ms}, 1, 0, 0},
      {"a weighted hand's figures, every 7th line 350 ms late", {{"RST 509 NR 0100 NR 1990 0090", weighted}},
       {.every = 7, .late = 350ms}, 1, 0, 0},
      // Lateness as long as whole characters need: held whole from the next character on, the
      // longer lateness after it leaves out whole characters and changes none.
      {"a line 2.2 s late, then lines held 2 s every 5 s", contest,
       {.late = 2200ms, .late_lines = {5}, .burst_every = 5000ms, .burst = 2000ms, .burst_from = 6000ms}, 1, 1, 40},
  };
  // The over before made it hold characters whole (its third line 1.5 s late); the 5's first two
  // dits come on time and the rest of its lines 1.5 s late: it is never sent as an H or an S.
  cases.push_back({"a 5 whose last lines come 1.5 s late, once held whole",
                   {{"TEST", even(20), 0ms, true}, {"5NN", even(20)}},
                   {.late = 1500ms, .late_lines = {2, 16, 17, 18, 19, 20, 21}},
                   1,
                   0,
                   1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    const auto k = keyed(c.parts);
    replay(f, k.lines, c.path);
    f.finish();
    const auto j = judge(f, k.text, c.parts.front().fist.unit_ms);
    std::cout << "[ measured ] " << c.name << ": copied \"" << j.copy.text << "\", " << j.told.changed
              << " told changed, " << j.told.left_out << " left out\n";
    EXPECT_LE(j.hit, j.told.changed + j.told.left_out)
        << "copied \"" << j.copy.text << "\": each character hit is told";
    EXPECT_LE(j.told.changed, c.most_changed) << "copied \"" << j.copy.text << "\"";
    EXPECT_GE(j.told.left_out, c.least_left_out) << "copied \"" << j.copy.text << "\"";
    EXPECT_LE(j.told.left_out, c.most_left_out) << "copied \"" << j.copy.text << "\"";
  }
}

// The client keys at the page at 20 and 30 wpm while the proxy is stopped now and then, as the
// tester saw it: the lines of a stop come in together once it runs again. Whatever they do, the
// radio keys every character as keyed, or the operator is told it was changed on the air or left
// out; a stop no longer than the last one changes nothing more. Each over's PTT release goes after
// its last key-up and before the next over's first key-down.
TEST(DspCwScheduler, StraightKeyingOnAStallingHostTellsWhatTheStopsDidToIt) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::vector<std::pair<Ms, Ms>> stops;
    std::size_t most_changed;
  };
  const std::vector<Part> paris{{"PARIS PARIS PARIS", even(20)}};
  const Case cases[] = {
      {"a stop mid-dit (C's second element)", {{"CQ", even(20)}}, {{460ms, 153ms}}, 0},
      {"a stop mid-dah (C's first element)", {{"CQ", even(20)}}, {{250ms, 427ms}}, 1},
      {"a stop at a character's second element (I)", {{"PARIS", even(20)}}, {{1900ms, 541ms}}, 1},
      {"stops at 30 wpm", {{"PARIS PARIS", even(30)}, {"TEST", even(30)}}, {{700ms, 300ms}, {2000ms, 250ms}}, 1},
      {"stops of 150-600 ms every 1-3 s",
       paris,
       {{1000ms, 150ms}, {3450ms, 600ms}, {5650ms, 300ms}, {8850ms, 450ms}, {10500ms, 200ms}},
       2},
      {"a stop past the next over's first key-down",
       {{"TEST", even(20), 0ms, true, 300ms}, {"K", even(20)}},
       {{1100ms, 1500ms}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    const auto k = keyed(c.parts);
    replay(f, k.lines, {.stops = c.stops});
    f.finish();
    const auto j = judge(f, k.text, c.parts.front().fist.unit_ms);
    std::cout << "[ measured ] " << c.name << ": copied \"" << j.copy.text << "\", " << j.told.changed
              << " told changed, " << j.told.left_out << " left out\n";
    EXPECT_LE(j.hit, j.told.changed + j.told.left_out) << "copied \"" << j.copy.text << "\"";
    EXPECT_LE(j.told.changed, c.most_changed) << "copied \"" << j.copy.text << "\"";
    // Each PTT release comes after the key-up before it, and nothing goes back in time.
    const auto keys = as_the_radio_keys(f);
    bool down = false;
    for (const auto& key : keys) {
      if (!key.ptt) {
        down = key.down;
        continue;
      }
      if (!key.down) {
        EXPECT_FALSE(down) << "a PTT release at " << key.at.count() << " ms with the key down";
      }
    }
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GE(keys[i].at, keys[i - 1].at);
  }
}

// An over whose lines came late leaves the next ones a longer delay; each over that brings no
// lateness brings it back down, to the allowance alone.
TEST(DspCwScheduler, TheDelayComesBackDownOverQuietOvers) {
  std::vector<Part> parts{{"CQ CQ DE TEST", even(20), 0ms, true}};
  for (int k = 0; k < 7; ++k) parts.push_back({"TEST K", even(20), 0ms, true});
  Fixture f(true);
  const auto k = keyed(parts);
  replay(f, k.lines, {.late = 500ms, .late_lines = {6}});
  f.finish();
  const auto keys = keys_of(as_the_radio_keys(f));
  std::vector<Ms> stamps;
  for (const auto& l : k.lines)
    if (l.event.kind == CwEvent::Kind::Key) stamps.push_back(l.sent);
  ASSERT_EQ(keys.size(), stamps.size());
  std::vector<Ms> delays;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i == 0 || k.over_of[i] != k.over_of[i - 1]) delays.push_back(keys[i].at - stamps[i]);
  std::cout << "[ measured ] each over's delay (ms):";
  for (const auto d : delays) std::cout << " " << d.count();
  std::cout << "\n";
  ASSERT_EQ(delays.size(), parts.size());
  EXPECT_EQ(delays[0], 170ms);
  EXPECT_GT(delays[1], 170ms + 400ms) << "the late over's lateness, and more";
  for (std::size_t o = 2; o < delays.size(); ++o) EXPECT_LE(delays[o], delays[o - 1]) << "over " << o;
  EXPECT_EQ(delays.back(), 170ms) << "back to the allowance alone";
  EXPECT_EQ(counted_in(f.told()).changed, 1u);
}

// The proxy stops for almost five seconds while the client keys five letters after an E that went
// out; their lines come in together once it runs again, each too late for its place even at the
// longest delay. The first four are left out whole; the last ends the over, and goes whole, late.
// The operator is told once, of all four: before, each text said "1".
// The session may end before the sum is due (the tab quits right after the over): it is still
// told, not lost with the session.
TEST(DspCwScheduler, CharactersLeftOutAtOneMomentAreToldOnceAsTheirSum) {
  for (const bool ends_at_once : {false, true}) {
    SCOPED_TRACE(ends_at_once ? "the session ends at once" : "the session goes on");
    Fixture f(true);
    f.at(0ms, CwEvent::key(true, 0));
    f.at(60ms, CwEvent::key(false, 60));
    f.advance_to(1000ms);  // the E is out
    for (std::int64_t t = 240; t < 240 + 5 * 240; t += 240) {
      f.at(4900ms, CwEvent::key(true, t));
      f.at(4900ms, CwEvent::key(false, t + 60));
    }
    f.at(4900ms, CwEvent::ptt(false));
    if (ends_at_once) {
      f.stop.notify_waiters();
      f.clock.settle();
    }
    f.finish();
    EXPECT_EQ(f.applied.size(), 5u) << "the E and the last letter, and the PTT";
    EXPECT_EQ(f.told(), std::vector<std::string>{cw_left_out_text(4)});
  }
}

// A client that keys on and on without a character's space between its marks (dits 30 ms apart
// at a 60 ms unit) while its lateness has the over hold characters whole is not held without bound:
// its "character" is left out and told, and what it keys after a real space goes out.
TEST(DspCwScheduler, KeyingWithoutACharactersSpaceIsLeftOutNotHeldWithoutBound) {
  Fixture f(true);
  // The over before: its key-up 2.5 s late, the E changed on the air.
  f.at(0ms, CwEvent::key(true, 0));
  f.at(2560ms, CwEvent::key(false, 60));
  f.at(2580ms, CwEvent::ptt(false));
  EXPECT_EQ(counted_in(f.told()).changed, 0u) << "told a moment later";
  f.advance_to(3000ms);
  EXPECT_EQ(f.told(), std::vector<std::string>{cw_changed_text(1)});
  std::int64_t t = 3000;
  f.at(Ms(t - 20), CwEvent::ptt(true));
  for (int k = 0; k < 100; ++k, t += 90) {
    f.at(Ms(t), CwEvent::key(true, t));
    f.at(Ms(t + 60), CwEvent::key(false, t + 60));
  }
  t += 1000;
  f.at(Ms(t), CwEvent::key(true, t));
  f.at(Ms(t + 60), CwEvent::key(false, t + 60));
  f.at(Ms(t + 80), CwEvent::ptt(false));
  f.finish();
  std::size_t keyed = 0;
  for (const auto& a : f.applied) keyed += a.ptt ? 0 : 1;
  EXPECT_EQ(keyed, 4u) << "the changed E, and the dit after the space";
  EXPECT_EQ(counted_in(f.told()).left_out, 1u);
}

// A client whose lines come faster than a radio that keys each change at its moment takes them
// (all at once, stamped far apart) waits in its own sends: the scheduler holds a bounded number
// of changes and then takes no more, and what it holds goes out as time passes.
TEST(DspCwScheduler, LinesFasterThanTheAirWaitInTheClientsSends) {
  Fixture f;
  std::size_t taken = 0;
  for (std::int64_t t = 0; taken < 20'000; t += 120) {
    if (!f.cw.first.try_send(CwEvent::key(true, t)) || !f.cw.first.try_send(CwEvent::key(false, t + 40))) break;
    taken += 2;
    f.clock.settle();
  }
  EXPECT_LT(taken, 2'000u) << "the client waits";
  f.clock.advance(5s);
  EXPECT_FALSE(f.applied.empty()) << "what was held goes out";
  f.finish();
}

TEST(DspCwScheduler, IdleGapReanchorsAndOffsetsAtTheEndsOfTheirRange) {
  // More than 5 s after the last arrival the burst is over; a key held through it goes on at its
  // place, and its key-up (re-anchored at the jitter allowance) follows it as long after.
  Fixture f;
  f.at(0ms, CwEvent::key(true, 0));
  f.at(6000ms, CwEvent::key(false, 6000));
  f.finish();
  EXPECT_EQ(f.applied, (std::vector<Applied>{{true, 150ms}, {false, 6150ms}}));

  // Offsets at the ends of their range neither overflow nor wait: the key goes down and up.
  Fixture h;
  h.at(0ms, CwEvent::key(true, std::numeric_limits<std::int64_t>::max()));
  h.at(10ms, CwEvent::key(false, std::numeric_limits<std::int64_t>::min()));
  h.finish();
  ASSERT_EQ(h.applied.size(), 2u);
  EXPECT_TRUE(h.applied[0].down);
  EXPECT_FALSE(h.applied[1].down);
  EXPECT_LE(h.applied[1].at, 3s);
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
  // A dit: its key-down goes once the jitter allowance has passed.
  ASSERT_TRUE(cw_tx.try_send(CwEvent::key(true, 0)).has_value());
  ASSERT_TRUE(cw_tx.try_send(CwEvent::key(false, 60)).has_value());
  // Waited for without a bound on how soon (a busy host may be late), only on whether it comes.
  bool applied = false;
  while (!applied && std::chrono::steady_clock::now() - start < 30s) {
    applied = rx.try_recv().has_value();
    if (!applied) io.run_one_for(10ms);
  }
  ASSERT_TRUE(applied) << "the dit never went out";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "sent before the jitter allowance";
  stop.notify_waiters();
  io.run_for(50ms);
  EXPECT_TRUE(scheduler.done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_cw_scheduler_test
