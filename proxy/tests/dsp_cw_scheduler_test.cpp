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

// A radio that keys each change as it comes: a character goes on the air once all of it is here,
// at the client's spacing within it, one delay after its place for the whole over: what the
// longest characters (19 units) need, judged from the over's own unit.
TEST(DspCwScheduler, KeyChangesFollowTheClientsSpacingACharacterAtATime) {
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
      // E complete when T's key-down shows its space (240 ms), on the air as late as a 19-unit
      // character needs to be: 150 + 19 x 60 + 120 + 150 and 50 for its way to the radio.
      {"E then T, 60 ms a unit",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {240ms, CwEvent::key(true, 240)},
        {420ms, CwEvent::key(false, 420)}},
       {{true, 1610ms}, {false, 1670ms}, {true, 1850ms}, {false, 2030ms}}},
      {"a PTT release 20 ms after the last key-up follows it",
       {{0ms, CwEvent::key(true, 0)}, {60ms, CwEvent::key(false, 60)}, {80ms, CwEvent::ptt(false)}},
       {{true, 1610ms}, {false, 1670ms}, {false, 1670ms, true}}},
      {"a reset leaves out the character under way and releases at once",
       {{0ms, CwEvent::key(true, 0)}, {60ms, CwEvent::key(false, 60)}, {100ms, CwEvent::reset()}},
       {{false, 100ms}}},
      {"a reset leaves out a character waiting for its moment, not the PTT release behind it",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {80ms, CwEvent::ptt(false)},
        {100ms, CwEvent::reset()}},
       {{false, 100ms}, {false, 100ms, true}}},
      // The page pressed PTT again behind an over's release, then went: nothing keys the radio
      // after the reset that released it.
      {"a reset drops a PTT press waiting behind a character, and keeps the release before it",
       {{0ms, CwEvent::key(true, 0)},
        {60ms, CwEvent::key(false, 60)},
        {80ms, CwEvent::ptt(false)},
        {90ms, CwEvent::ptt(true)},
        {100ms, CwEvent::reset()}},
       {{false, 100ms}, {false, 100ms, true}}},
      // Known to be held after 2 s: on at once (with its way to the radio), the key-up as late.
      {"a key held down goes on after 2 s, for as long as it was held",
       {{0ms, CwEvent::key(true, 0)}, {3000ms, CwEvent::key(false, 3000)}},
       {{true, 2200ms}, {false, 5200ms}}},
      // 100 ms a unit: 150 + 1900 + 200 + 150 + 50.
      {"after a 6 s pause the next burst starts afresh",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {6200ms, CwEvent::key(true, 6200)},
        {6300ms, CwEvent::key(false, 6300)}},
       {{true, 2450ms}, {false, 2550ms}, {true, 8650ms}, {false, 8750ms}}},
      // The second burst judges its unit afresh: 60 ms, 1.46 s later.
      {"a client counting afresh within 5 s starts a new burst",
       {{0ms, CwEvent::key(true, 0)},
        {100ms, CwEvent::key(false, 100)},
        {3000ms, CwEvent::key(true, 0)},
        {3060ms, CwEvent::key(false, 60)}},
       {{true, 2450ms}, {false, 2550ms}, {true, 4610ms}, {false, 4670ms}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& s : c.steps) f.at(s.arrival, s.event);
    f.finish();
    EXPECT_EQ(f.applied, c.expected) << c.name;
    EXPECT_TRUE(f.told().empty()) << c.name;
  }
}

// A radio that places each change by the instant it carries gets a character whole as soon as
// it is complete, each change with the instant it goes on the air; a reset's release carries none
// (it goes behind whatever the radio still has waiting).
TEST(DspCwScheduler, ARadioThatPlacesKeysGetsEachCharacterWholeAtOnce) {
  Fixture f(true);
  f.at(0ms, CwEvent::key(true, 0));
  f.at(60ms, CwEvent::key(false, 60));
  f.at(240ms, CwEvent::key(true, 240));
  f.at(420ms, CwEvent::key(false, 420));
  f.at(1100ms, CwEvent::reset());
  f.finish();
  EXPECT_EQ(f.applied, (std::vector<Applied>{{true, 240ms}, {false, 240ms}, {true, 840ms}, {false, 840ms}, {false, 1100ms}}));
  EXPECT_EQ(f.meant_for, (std::vector<std::optional<Ms>>{1610ms, 1670ms, 1850ms, 2030ms, std::nullopt}));
}

// ---- straight keying on a busy or stalling host, judged by the Morse the radio keys ----------

// One line of the client's: a key change stamped on its clock, or its PTT.
struct Line {
  CwEvent event;
  Ms sent;  // on the client's clock, which is the fixture's
};

// The lines of `text` keyed at `wpm` from 0 ms: each '|' ends an over (ptt:off 20 ms after its
// last key-up) and starts the next one 1 s later (ptt:on 20 ms before its first key-down).
std::vector<Line> keyed(std::string_view text, int wpm) {
  const std::int64_t unit = 1200 / wpm;
  std::vector<Line> lines{{CwEvent::ptt(true), 0ms}};
  std::int64_t t = 20;
  for (const char c : text) {
    if (c == '|') {
      lines.push_back({CwEvent::ptt(false), Ms(t - 3 * unit + 20)});
      t += 1000;
      lines.push_back({CwEvent::ptt(true), Ms(t - 20)});
      continue;
    }
    if (c == ' ') {
      t += 4 * unit;  // a word space: seven units with the character space before it
      continue;
    }
    const auto pattern = testing::morse_pattern_of(c);
    if (!pattern) continue;
    for (const char e : *pattern) {
      const std::int64_t mark = e == '-' ? 3 * unit : unit;
      lines.push_back({CwEvent::key(true, t), Ms(t)});
      lines.push_back({CwEvent::key(false, t + mark), Ms(t + mark)});
      t += mark + unit;
    }
    t += 2 * unit;
  }
  lines.push_back({CwEvent::ptt(false), Ms(t - 3 * unit + 20)});
  return lines;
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

std::size_t counted_in(const std::vector<std::string>& told) {
  std::size_t n = 0;
  for (const auto& text : told) {
    const auto at = text.find(": ", text.find("left out"));
    if (at != std::string::npos) n += static_cast<std::size_t>(std::stoul(text.substr(at + 2)));
  }
  return n;
}

// The client keys at the page at 20 and 30 wpm; its lines come late (a busy host) or while the
// proxy is stopped, as the tester saw them. Whatever the lines do, the radio keys every character
// as keyed or leaves it out whole, and the operator is told how many were left out. Its over's
// PTT release goes after its last key-up and before the next over's first key-down.
TEST(DspCwScheduler, StraightKeyingKeepsEachCharacterOrLeavesItOutWholeAndSaysSo) {
  enum class Fault { Stop, LateLine };
  struct Case {
    const char* name;
    std::string_view text;
    int wpm;
    std::size_t line;  // the key change the fault comes at (counted from 0, key changes only)
    Fault fault;
    Ms offset;         // a stop: after that line's arrival
    Ms length;         // how long the proxy is stopped, or how late the line comes
  };
  // The lines arrive 20 ms after they are sent; the first goes on the air 150 ms after that (as
  // a radio keyed each change at its place, a dit under way is 170–230 ms after its line).
  const Case cases[] = {
      {"a stop mid-dit (C's second element)", "CQ", 20, 2, Fault::Stop, 180ms, 153ms},
      {"a stop mid-dah (C's first element)", "CQ", 20, 0, Fault::Stop, 210ms, 427ms},
      {"a stop at a character's second element (I)", "PARIS", 20, 20, Fault::Stop, 120ms, 541ms},
      {"a stop at a character's second element at 30 wpm", "PARIS PARIS", 30, 20, Fault::Stop, 130ms, 300ms},
      {"a late last element (Q's last dah)", "CQ", 20, 14, Fault::LateLine, 0ms, 231ms},
      {"a late last element at 30 wpm", "PARIS", 30, 4, Fault::LateLine, 0ms, 231ms},
      {"a key-up delayed past the next over's key-down", "TEST|K", 20, 11, Fault::LateLine, 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    const auto lines = keyed(c.text, c.wpm);
    const Ms network = 20ms;
    // Where each line arrives: in the order sent, none before the one ahead of it.
    std::vector<Ms> arrival;
    std::optional<std::pair<Ms, Ms>> stop;
    std::size_t key_index = 0;
    for (const auto& l : lines) {
      Ms at = l.sent + network;
      if (l.event.kind == CwEvent::Kind::Key) {
        if (key_index == c.line && c.fault == Fault::LateLine) at += c.length;
        if (key_index == c.line && c.fault == Fault::Stop) stop.emplace(at + c.offset, at + c.offset + c.length);
        ++key_index;
      }
      if (!arrival.empty()) at = std::max(at, arrival.back());
      arrival.push_back(at);
    }
    // Nothing of the proxy runs while it is stopped: the lines of that time come after it, behind
    // the timers it held up.
    for (auto& at : arrival)
      if (stop && at >= stop->first && at < stop->second) at = stop->second;
    bool stopped = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (stop && !stopped && arrival[i] >= stop->first) {
        f.advance_to(stop->first);
        f.clock.jump(stop->second - stop->first);
        f.clock.settle();
        stopped = true;
      }
      f.at(arrival[i], lines[i].event);
    }
    f.finish();

    const auto keys = as_the_radio_keys(f);
    const double unit = 1200.0 / c.wpm;
    const auto copy = testing::copy_morse(envelope(keys), unit);
    EXPECT_TRUE(copy.faults.empty()) << fmt::format("copied \"{}\": {}", copy.text, fmt::join(copy.faults, "; "));
    std::string sent(c.text);
    std::ranges::replace(sent, '|', ' ');
    std::size_t missing = 0;
    EXPECT_TRUE(testing::is_sent_less_whole_characters(copy.text, sent, missing))
        << "copied \"" << copy.text << "\" for \"" << c.text << "\"";
    EXPECT_EQ(counted_in(f.told()), missing) << "the operator is told of each character left out (copied \""
                                             << copy.text << "\")";
    // Each PTT release comes after the key-up before it and before the next key-down.
    bool down = false;
    for (const auto& k : keys) {
      if (!k.ptt) {
        down = k.down;
        continue;
      }
      if (!k.down) {
        EXPECT_FALSE(down) << "a PTT release at " << k.at.count() << " ms with the key down";
      }
    }
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GE(keys[i].at, keys[i - 1].at);
  }
}

using testing::MorseFist;
constexpr auto even = MorseFist::even;

// A part of an over: a key held down `held` long (tuning), or `text` keyed by `fist`. The next part
// follows it in the same over after a word space (a second after a held key), or, with `over_ends`,
// the client releases PTT 20 ms after its last key-up and keys the next over 1 s later.
struct Part {
  std::string_view text;
  MorseFist fist;
  Ms held{0};
  bool over_ends = false;
};

// The client's lines for `parts` (one clock for all of them, as a page's), and the over of each
// key change.
struct KeyedOvers {
  std::vector<Line> lines;
  std::vector<std::size_t> over_of;
};
KeyedOvers keyed(const std::vector<Part>& parts) {
  KeyedOvers k;
  double t = 20;
  std::size_t over = 0;
  k.lines.push_back({CwEvent::ptt(true), 0ms});
  const auto change = [&](bool down, double at) {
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
    if (part.over_ends) {
      const auto last_up = k.lines.back().sent;
      k.lines.push_back({CwEvent::ptt(false), last_up + 20ms});
      t = static_cast<double>((last_up + 1000ms).count());
      k.lines.push_back({CwEvent::ptt(true), Ms(std::llround(t) - 20)});
      ++over;
    }
  }
  return k;
}

// Straight keying on a quiet host, as the tester keyed it at the page: every mark and every space
// the radio keys is within 10 % of its keyed length, the first character's space after it too, the
// whole over at one delay, whatever the over before it keyed. Before, the first character of an
// over went on the air as soon as it was complete and the rest a lead later ("CQ" as "C Q"), a
// character longer than any before it widened the space ahead of it ("579" as "5 7 9"), the unit
// that ends a character was the shortest mark of the whole session (a slow fist after a 30 wpm
// over lost its letters' spaces), and a tuning carrier was shorter by the delay.
TEST(DspCwScheduler, StraightKeyingGoesOnTheAirWithTheSpacingItWasKeyedWith) {
  const MorseFist uneven{100.0, 1.3, 3.4, 0.8, 3.4, 8.0};  // 12 wpm, heavy marks, short element spaces
  MorseFist farnsworth = even(20);
  farnsworth.character = 9.0;
  farnsworth.word = 21.0;
  struct Case {
    const char* name;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"CQ at 20 wpm", {{"CQ", even(20)}}},
      {"579 at 20 wpm", {{"579", even(20)}}},
      {"1990 at 20 wpm", {{"1990", even(20)}}},
      {"TM5MET at 12 wpm", {{"TM5MET", even(12)}}},
      {"VVV at 30 wpm", {{"VVV", even(30)}}},
      {"a 30 wpm over, then an uneven 12 wpm fist",
       {{"CQ CQ DE TEST", even(30), 0ms, true}, {"R R QRL? PSE VIA K", uneven}}},
      {"Farnsworth spacing", {{"PARIS PARIS", farnsworth}}},
      {"a speed change mid-over", {{"CQ CQ", even(30)}, {"DE TEST", even(15)}}},
      {"a 5 s tuning key-down, then text", {{"TEST", even(20), 5000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    const auto k = keyed(c.parts);
    for (const auto& l : k.lines) f.at(l.sent + 20ms, l.event);
    f.finish();
    EXPECT_TRUE(f.told().empty());
    std::vector<Keyed> keys;
    for (const auto& key : as_the_radio_keys(f))
      if (!key.ptt) keys.push_back(key);
    std::vector<Ms> stamps;
    for (const auto& l : k.lines)
      if (l.event.kind == CwEvent::Kind::Key) stamps.push_back(l.sent);
    ASSERT_EQ(keys.size(), stamps.size()) << "every key change goes on the air";
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      if (k.over_of[i] != k.over_of[i + 1]) continue;
      const auto on_air = keys[i + 1].at - keys[i].at;
      const auto as_keyed = stamps[i + 1] - stamps[i];
      EXPECT_NEAR(static_cast<double>(on_air.count()), static_cast<double>(as_keyed.count()),
                  0.1 * static_cast<double>(as_keyed.count()) + 1.0)
          << (keys[i].down ? "mark " : "space ") << "after key change " << i << " (keyed at " << stamps[i].count()
          << " ms)";
    }
    // One delay for the whole over (up to the stamps' rounding).
    Ms delay{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool starts_over = i == 0 || k.over_of[i] != k.over_of[i - 1];
      if (starts_over) delay = keys[i].at - stamps[i];
      EXPECT_NEAR(static_cast<double>((keys[i].at - stamps[i] - delay).count()), 0.0, 2.0)
          << "key change " << i << " (keyed at " << stamps[i].count() << " ms)";
      if (starts_over)
        std::cout << "[ measured ] " << c.name << ": over " << k.over_of[i] << " on the air "
                  << delay.count() << " ms after the key\n";
    }
  }
}

// The proxy stops while the client keys five letters after an E that went out; their lines come in
// together once it runs again, each too late for its place, and each letter is left out whole. The
// operator is told once, of all five: before, five texts said "1" each.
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
      f.at(3000ms, CwEvent::key(true, t));
      f.at(3000ms, CwEvent::key(false, t + 60));
    }
    f.at(3000ms, CwEvent::ptt(false));
    if (ends_at_once) {
      f.stop.notify_waiters();
      f.clock.settle();
    }
    f.finish();
    EXPECT_EQ(f.applied.size(), 3u) << "the E alone, and the PTT";
    EXPECT_EQ(f.told(), std::vector<std::string>{cw_left_out_text(5)});
  }
}

// A client that keys on and on without a character's space between its marks (dits 30 ms apart
// at a 60 ms unit) is not held without bound: its "character" is left out and told, and what it
// keys after a real space goes out.
TEST(DspCwScheduler, KeyingWithoutACharactersSpaceIsLeftOutNotHeldWithoutBound) {
  Fixture f(true);
  std::int64_t t = 0;
  for (int k = 0; k < 100; ++k, t += 90) {
    f.at(Ms(t), CwEvent::key(true, t));
    f.at(Ms(t + 60), CwEvent::key(false, t + 60));
  }
  t += 1000;
  f.at(Ms(t), CwEvent::key(true, t));
  f.at(Ms(t + 60), CwEvent::key(false, t + 60));
  f.finish();
  EXPECT_EQ(f.applied.size(), 2u) << "only the dit after the space";
  EXPECT_EQ(counted_in(f.told()), 1u);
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
  // More than 5 s after the last arrival the burst is over; a key held through it goes on after
  // 2 s, and its key-up (re-anchored at the jitter allowance) follows it as long after.
  Fixture f;
  f.at(0ms, CwEvent::key(true, 0));
  f.at(6000ms, CwEvent::key(false, 6000));
  f.finish();
  EXPECT_EQ(f.applied, (std::vector<Applied>{{true, 2200ms}, {false, 8200ms}}));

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
  // A dit: it goes once all of it is here and a late line's allowance has passed.
  ASSERT_TRUE(cw_tx.try_send(CwEvent::key(true, 0)).has_value());
  ASSERT_TRUE(cw_tx.try_send(CwEvent::key(false, 60)).has_value());
  // Waited for without a bound on how soon (a busy host may be late), only on whether it comes.
  bool applied = false;
  while (!applied && std::chrono::steady_clock::now() - start < 30s) {
    applied = rx.try_recv().has_value();
    if (!applied) io.run_one_for(10ms);
  }
  ASSERT_TRUE(applied) << "the dit never went out";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "sent before a late line's allowance";
  stop.notify_waiters();
  io.run_for(50ms);
  EXPECT_TRUE(scheduler.done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_cw_scheduler_test
