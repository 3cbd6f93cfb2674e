// The on-air watch on the session clock: a client on the air that keeps answering is left
// alone however long it holds the key, one that falls silent is let go about a second after its
// last answer, and a client off the air is never judged. Its judgment check by check: a loss
// burst of most of a second and a stall of the proxy itself are ridden out, and the client's
// frames are late while its connection holds them or goes unheard.
#include "relay/on_air_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvat/testing/async.hpp"

namespace corvat::proxy::relay::on_air_watch_test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr Ms never{std::numeric_limits<int>::max()};
// A client that is there answers each of the connection's requests, ten a second.
constexpr Ms answer_period = 100ms;
// The session ends here when nothing was decided before.
constexpr Ms session_end = 20s;

// A client over the session's time: on the air from `keyed` until `unkeyed`, answering until
// `silent`.
struct Client {
  Ms keyed;
  Ms unkeyed;
  Ms silent;
};

struct Case {
  const char* what;
  Client client;
  std::optional<Ms> gone_from;  // none: never let go
  Ms gone_by{};
  std::vector<bool> closely;  // what the connection was asked, in order
};

struct Outcome {
  bool gone = false;
  Ms at{};
  std::vector<bool> closely;
  bool late_at_end = true;  // the last thing the microphone was told
};

Outcome watch(const Client& client) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  const auto since = [&] { return std::chrono::duration_cast<Ms>(clock.now() - start); };
  Outcome out;
  OnAirPeer peer{
      .ended = [&] { return since() >= session_end; },
      .on_air = [&] { return since() >= client.keyed && since() < client.unkeyed; },
      .heard = [&]() -> std::optional<std::uint64_t> {
        return static_cast<std::uint64_t>(std::min(since(), client.silent) / answer_period);
      },
      .progress = [&] { return static_cast<std::uint64_t>(std::min(since(), client.silent) / answer_period); },
      .asked_again = [] { return std::uint64_t{0}; },
      .data_held = [] { return false; },
      .path_losses = [] { return std::uint64_t{0}; },
      .watch_closely = [&](bool closely) { out.closely.push_back(closely); },
      .mic_delay = [&](audio::MicDelay delay) { out.late_at_end = delay.late; },
  };
  out.gone = testing::run_with<std::optional<Gone>>(clock, io, watch_on_air(std::move(peer), clock)).has_value();
  out.at = since();
  return out;
}

TEST(OnAirWatch, ASilentClientOnTheAirIsLetGoWithinASecondAndNoOneElse) {
  const Case cases[] = {
      {"holds the key and answers", {0ms, never, never}, std::nullopt, {}, {true, false}},
      {"falls silent on the air", {0ms, never, 5s}, 5s + 1s, 5s + 1100ms, {true, false}},
      {"silent long before the key: counted from the key", {3s, never, 0ms}, 3s + 1s, 3s + 1050ms, {true, false}},
      {"keyed, let go, then silent: not on the air", {1s, 2s, 2s}, std::nullopt, {}, {true, false}},
      {"silent and never on the air", {never, never, 0ms}, std::nullopt, {}, {}},
      {"let go before the limit", {1s, 1s + 950ms, 0ms}, std::nullopt, {}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = watch(c.client);
    EXPECT_EQ(out.gone, c.gone_from.has_value());
    if (c.gone_from) {
      EXPECT_GE(out.at, *c.gone_from);
      EXPECT_LE(out.at, c.gone_by);
    } else {
      EXPECT_EQ(out.at, session_end);
    }
    EXPECT_EQ(out.closely, c.closely);
    EXPECT_FALSE(out.late_at_end) << "the microphone's own rule is whole again once the watch ends";
  }
}

// A client on the air all along, its connection's counts at each moment as given, watched by
// `release_while_gone` until `end`: when it was released and said gone, and when released again.
struct Counts {
  std::function<std::uint64_t(Ms)> heard, progress, asked_again;
};
struct Releases {
  std::vector<Ms> said, again;
  std::vector<Gone> why;  // of each said
};
Releases released(const Counts& counts, Ms end) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  const auto since = [&] { return std::chrono::duration_cast<Ms>(clock.now() - start); };
  OnAirPeer peer{
      .ended = [&] { return since() >= end; },
      .on_air = [] { return true; },
      .heard = [&]() -> std::optional<std::uint64_t> { return counts.heard(since()); },
      .progress = [&] { return counts.progress(since()); },
      .asked_again = [&] { return counts.asked_again(since()); },
      .data_held = [] { return false; },
      .path_losses = [] { return std::uint64_t{0}; },
      .watch_closely = [](bool) {},
      .mic_delay = [](audio::MicDelay) {},
  };
  Releases out;
  std::function<boost::asio::awaitable<void>(bool, Gone)> release = [&](bool first,
                                                                         Gone why) -> boost::asio::awaitable<void> {
    (first ? out.said : out.again).push_back(since());
    if (first) out.why.push_back(why);
    co_return;
  };
  testing::run_with<bool>(clock, io, [&]() -> boost::asio::awaitable<bool> {
    co_await release_while_gone(std::move(peer), clock, std::move(release));
    co_return true;
  }());
  return out;
}

// A client gone on the air whose radio still shows the session keyed (its release not taken,
// a radio held lost) is released again about every second, but said gone once for as long as it
// stays unheard; heard again and silent again, it is said gone again.
TEST(OnAirWatch, AGoneClientIsReleasedWhileOnTheAirButSaidGoneOncePerSilence) {
  // Answers until 2 s, and again from 8 s to 8.5 s; the session ends at 14 s.
  const auto answers = [](Ms t) {
    auto n = std::min(t, Ms{2s}) / answer_period;
    if (t > 8s) n += (std::min(t, Ms{8500ms}) - Ms{8s}) / answer_period;
    return static_cast<std::uint64_t>(n);
  };
  const auto out = released({.heard = answers, .progress = answers, .asked_again = [](Ms) { return std::uint64_t{0}; }}, 14s);
  const auto& [said, again, why] = out;
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(why, (std::vector<Gone>{Gone::silent, Gone::silent}));
  EXPECT_GE(said[0], 3s);
  EXPECT_LE(said[0], 3100ms);
  EXPECT_GE(said[1], 9500ms);
  EXPECT_LE(said[1], 9600ms);
  const auto between = std::ranges::count_if(again, [&](Ms t) { return t > out.said[0] && t < out.said[1]; });
  EXPECT_GE(between, 4) << "released again while unheard: " << ::testing::PrintToString(again);
  EXPECT_GE(std::ranges::count_if(again, [&](Ms t) { return t > out.said[1]; }), 3) << ::testing::PrintToString(again);
}

// A client whose way back from us is cut, its own checks still coming three times a second, is
// let go once its answers stop, said so (not silent: it is heard all along), and said gone once
// for as long as it answers nothing, however much of its still arrives; released again meanwhile
// while the radio shows it on the air.
TEST(OnAirWatch, AClientThatNoLongerHearsUsIsSaidGoneOnceWhileItsChecksStillCome) {
  // Answers until 2 s; checks every 300 ms all along; the session ends at 8 s.
  const auto answers = [](Ms t) { return static_cast<std::uint64_t>(std::min(t, Ms{2s}) / answer_period); };
  const auto checks = [](Ms t) { return static_cast<std::uint64_t>(t / 300ms); };
  const auto out =
      released({.heard = [&](Ms t) { return answers(t) + checks(t); }, .progress = answers, .asked_again = checks}, 8s);
  const auto& [said, again, why] = out;
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_EQ(why, std::vector<Gone>{Gone::answers_stopped});
  EXPECT_GE(said[0], 3s);
  EXPECT_LE(said[0], 3100ms);
  EXPECT_GE(again.size(), 3u) << "released again while it answers nothing: " << ::testing::PrintToString(again);
}

// A connection that ends ends the watch, which leaves the judging to the connection's own end.
TEST(OnAirWatch, EndsWithTheConnection) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  std::vector<bool> closely;
  OnAirPeer peer{
      .ended = [] { return false; },
      .on_air = [] { return true; },
      .heard = [&]() -> std::optional<std::uint64_t> {
        if (clock.now() - start >= 500ms) return std::nullopt;
        return 0;
      },
      .progress = [] { return std::uint64_t{0}; },
      .asked_again = [] { return std::uint64_t{0}; },
      .data_held = [] { return false; },
      .path_losses = [] { return std::uint64_t{0}; },
      .watch_closely = [&](bool on) { closely.push_back(on); },
      .mic_delay = [](audio::MicDelay) {},
  };
  EXPECT_FALSE(testing::run_with<std::optional<Gone>>(clock, io, watch_on_air(std::move(peer), clock)));
  EXPECT_EQ(clock.now() - start, 500ms);
  EXPECT_EQ(closely, (std::vector<bool>{true, false}));
}

// The connection's loss count only grows: a loss from before the watch began (one packet lost
// while the connection was set up, or before a release the watch starts again after) is not
// news, and the client's microphone is not given its 3 s then; a loss after the start is.
TEST(OnAirWatch, OnlyALossAfterTheWatchBeganLetsTheMicrophoneLag) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  const auto start = clock.now();
  const auto since = [&] { return clock.now() - start; };
  std::vector<std::pair<Ms, Ms>> told;  // when, and the lag the microphone was allowed
  OnAirPeer peer{
      .ended = [&] { return since() >= 6s; },
      .on_air = [] { return true; },
      .heard = [&]() -> std::optional<std::uint64_t> { return static_cast<std::uint64_t>(since() / 20ms); },
      .progress = [&] { return static_cast<std::uint64_t>(since() / 20ms); },
      .asked_again = [] { return std::uint64_t{0}; },
      .data_held = [] { return false; },
      .path_losses = [&] { return std::uint64_t{since() < 2s ? 1u : 2u}; },
      .watch_closely = [](bool) {},
      .mic_delay = [&](audio::MicDelay delay) {
        told.emplace_back(std::chrono::duration_cast<Ms>(since()), delay.may_lag);
      },
  };
  EXPECT_FALSE(testing::run_with<std::optional<Gone>>(clock, io, watch_on_air(std::move(peer), clock)));
  ASSERT_FALSE(told.empty());
  for (const auto& [at, may_lag] : told) {
    if (at == 6s) continue;  // the watch's end, which leaves the microphone's rule whole
    EXPECT_EQ(may_lag, at < 2s ? 0ms : 3000ms) << at.count() << " ms";
  }
}


namespace judge {

// A keyed client on a path, played millisecond by millisecond against the judge: the proxy
// checks every 50 ms and asks every 100 ms while it runs (at once on resuming), the client
// answers each request that reaches it and acknowledges what is streamed to it, and what it
// sends arrives 5 ms later unless the path loses it. A datagram that arrived while the proxy
// stood still is read only after the first check that follows (the worst order). The client may
// also check its connection itself, and send again what we acknowledged: those come whether
// or not anything of ours reaches it.
using Span = std::pair<Ms, Ms>;  // [from, to)

struct Path {
  std::vector<Span> lost{};  // nothing gets through either way
  std::vector<Span> cut{};     // nothing of ours reaches the client; its own datagrams still come
  std::vector<Span> stalls{};  // the proxy is stopped
  std::vector<Span> held{};  // the association holds the client's data behind a gap
  Ms gone = never;           // the client sends nothing from here on
  int loss_percent = 0;      // each datagram, each way
  Ms acks_every = never;     // the client acknowledges a stream this often
  Ms checks_every = never;   // the client checks its connection itself this often
  std::vector<Ms> sent_again{};  // the client sends again data we acknowledged
  Ms sent_again_every = never;   // and this often
  Ms run = 12s;
  Ms check_every = 50ms;     // a host busy all along checks later than the watch's period
  // The network thread that reads the client's datagrams is starved while the watch runs on time:
  // what arrives meanwhile is read once it runs again.
  std::vector<Span> reader_stalls{};
};

struct Judged {
  std::optional<Ms> gone_at;
  std::optional<Gone> why;
  Ms last_arrival{-1};  // of the client's datagrams, before the judge let it go
  std::vector<Ms> late;  // the checks that found its frames late
};

bool in(const std::vector<Span>& spans, Ms t) {
  return std::ranges::any_of(spans, [&](const Span& s) { return t >= s.first && t < s.second; });
}

Judged play(const Path& path) {
  std::minstd_rand random(7);
  const auto through = [&](Ms t) {
    return !in(path.lost, t) && static_cast<int>(random() % 100) >= path.loss_percent;
  };
  const base::Clock::time_point zero{};
  OnAirJudge judge;
  Judged out;
  // In order: when each of the client's datagrams arrives, and whether it is progress (an
  // answer, an acknowledgement) or the client asking again (its own check, data sent again).
  std::vector<std::pair<Ms, bool>> arrivals;
  std::optional<Ms> last_request;
  std::optional<Ms> resumed;  // the first check after a stall reads nothing new
  Ms stalled_from{-1};
  std::uint64_t read = 0;
  std::uint64_t progress = 0;
  for (Ms t{0}; t < path.run; ++t) {
    const bool running = !in(path.stalls, t);
    if (!running) {
      if (stalled_from < 0ms) stalled_from = t;
      resumed = t;
      continue;
    }
    const bool sends = t < path.gone;
    const bool asks = !last_request || t - *last_request >= 100ms;
    if (asks) last_request = t;
    // A request that gets there is answered; an acknowledgement goes on its own pace, while
    // our stream reaches the client.
    const bool reaches = !in(path.cut, t);
    if (sends && ((asks && through(t) && reaches && through(t + 5ms)) ||
                  (path.acks_every != never && t.count() % path.acks_every.count() == 0 && reaches && through(t))))
      arrivals.emplace_back(t + 5ms, true);
    const auto every = [&](Ms period) { return period != never && t.count() % period.count() == 0; };
    const bool again = every(path.sent_again_every) || std::ranges::find(path.sent_again, t) != path.sent_again.end();
    if (sends && (every(path.checks_every) || again) && through(t))
      arrivals.emplace_back(t + 5ms, false);
    if (t.count() % path.check_every.count() != 0 && !(resumed && *resumed == t - 1ms)) continue;
    // A check: the reader has taken what arrived, except what came while the proxy stood still,
    // or while the reader has been starved.
    const bool after_stall = resumed && *resumed == t - 1ms;
    const auto starved = std::ranges::find_if(path.reader_stalls, [&](const Span& s) { return t >= s.first && t < s.second; });
    const Ms reader_behind = starved == path.reader_stalls.end() ? 0ms : t - starved->first;
    while (read < arrivals.size() && arrivals[read].first <= t &&
           !(after_stall && arrivals[read].first >= stalled_from) &&
           !(starved != path.reader_stalls.end() && arrivals[read].first >= starved->first))
      progress += arrivals[read++].second ? 1 : 0;
    if (!after_stall) stalled_from = Ms{-1};
    if (read > 0) out.last_arrival = arrivals[read - 1].first;
    const auto verdict = judge.check({.on_air = true,
                                      .heard = read,
                                      .data_held = in(path.held, t),
                                      .progress = progress,
                                      .asked_again = read - progress,
                                      .reader_behind = reader_behind},
                                     zero + t);
    if (verdict.mic.late) out.late.push_back(t);
    if (verdict.gone) {
      out.gone_at = t;
      out.why = verdict.gone;
      return out;
    }
  }
  return out;
}

// A client that is there is never let go on a path its connection survives, nor for the
// proxy's own stall; one that is gone is let go about a second of the proxy's running time
// after the last thing of its that arrived.
TEST(OnAirJudge, LetsGoOnlyAClientThatIsGone) {
  struct Case {
    const char* what;
    Path path;
    std::optional<std::pair<Ms, Ms>> gone_after_last;  // none: never let go
  };
  const Case cases[] = {
      {"a clear path", {}, std::nullopt},
      {"a loss burst of 750 ms", {.lost = {{5s, 5750ms}}}, std::nullopt},
      {"loss bursts of 700 ms every 2 s", {.lost = {{2s, 2700ms}, {4s, 4700ms}, {6s, 6700ms}, {8s, 8700ms}}},
       std::nullopt},
      {"20 % loss each way for ten minutes, a stream acknowledged", {.loss_percent = 20, .acks_every = 20ms, .run = 600s},
       std::nullopt},
      {"the proxy stopped 600 ms every 3.6 s", {.stalls = {{1s, 1600ms}, {4600ms, 5200ms}, {8200ms, 8800ms}}},
       std::nullopt},
      {"the proxy stopped 2 s", {.stalls = {{5s, 7s}}}, std::nullopt},
      {"stopped 400 ms right after a loss burst of 500 ms", {.lost = {{5s, 5500ms}}, .stalls = {{5500ms, 5900ms}}},
       std::nullopt},
      {"gone", {.gone = 5s}, std::pair{1000ms, 1100ms}},
      {"gone, streamed to", {.gone = 5s, .acks_every = 20ms}, std::pair{1000ms, 1100ms}},
      {"gone, then the proxy stopped 600 ms", {.stalls = {{5500ms, 6100ms}}, .gone = 5s}, std::pair{1600ms, 1700ms}},
      {"gone on a path losing 20 %", {.gone = 5s, .loss_percent = 20, .acks_every = 20ms}, std::pair{1000ms, 1100ms}},
      // Each late check counts as one period: twenty of them.
      {"gone, on a host that checks only every 300 ms", {.gone = 5s, .run = 20s, .check_every = 300ms},
       std::pair{6000ms, 6400ms}},
      // The proxy's own delay, which its running checks alone do not see: the client's answers wait
      // unread in our socket (the old judge let it go).
      {"its reader starved 1.5 s, twice", {.reader_stalls = {{3s, 4500ms}, {7s, 8500ms}}}, std::nullopt},
      {"its reader starved 1.5 s, on a path losing 20 %",
       {.loss_percent = 20, .acks_every = 20ms, .reader_stalls = {{3s, 4500ms}, {7s, 8500ms}}},
       std::nullopt},
      // A reader that never comes back excuses no more than 3 s of a silence.
      {"gone, its reader starved for good", {.gone = 5s, .run = 20s, .reader_stalls = {{5s, 20s}}},
       std::pair{4000ms, 4100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = play(c.path);
    EXPECT_EQ(out.gone_at.has_value(), c.gone_after_last.has_value()) << (out.gone_at ? out.gone_at->count() : -1);
    if (out.gone_at) {
      EXPECT_EQ(out.why, Gone::silent);
    }
    if (out.gone_at && c.gone_after_last) {
      EXPECT_GE(*out.gone_at - out.last_arrival, c.gone_after_last->first);
      EXPECT_LE(*out.gone_at - out.last_arrival, c.gone_after_last->second);
    }
  }
}

// A client whose datagrams still come while nothing of ours reaches it (its own checks, data
// of its we acknowledged sent again) is let go as soon as it is both a second past its last
// answer and half a second past asking again unanswered (the old judge never let it go: it was
// heard all along). One that is only
// late, or that asks again on a lossy path, answers within moments and keeps its key.
TEST(OnAirJudge, LetsGoAClientThatNoLongerHearsUsWhileItsDatagramsStillCome) {
  struct Case {
    const char* what;
    Path path;
    std::optional<Span> gone_at;  // none: never let go
  };
  const Case cases[] = {
      {"the way to it cut at 5 s, its checks every 900 ms", {.cut = {{5s, 20s}}, .checks_every = 900ms, .run = 20s},
       Span{5900ms, 6050ms}},
      {"the way to it cut at 5 s, streamed to, what it sent sent again every 800 ms from 5.8 s",
       {.cut = {{5s, 20s}},
        .acks_every = 20ms,
        .sent_again = {5800ms, 6600ms, 7400ms, 8200ms, 9000ms, 9800ms, 10600ms, 11400ms},
        .run = 20s},
       Span{6300ms, 6400ms}},
      {"loss bursts of 700 ms every 2 s, what it sent sent again as each ends, its checks every 900 ms",
       {.lost = {{2s, 2700ms}, {4s, 4700ms}, {6s, 6700ms}, {8s, 8700ms}},
        .checks_every = 900ms,
        .sent_again = {2700ms, 4700ms, 6700ms, 8700ms}},
       std::nullopt},
      {"a loss burst of 800 ms ending with what it sent sent again",
       {.lost = {{5s, 5800ms}}, .sent_again = {5800ms}}, std::nullopt},
      {"20 % loss each way for ten minutes, streamed to, its checks every 900 ms and data sent again every 300 ms",
       {.loss_percent = 20, .acks_every = 20ms, .checks_every = 900ms, .sent_again_every = 300ms, .run = 600s},
       std::nullopt},
      {"the proxy stopped 2 s while its checks come ten a second", {.stalls = {{5s, 7s}}, .checks_every = 100ms},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = play(c.path);
    EXPECT_EQ(out.gone_at.has_value(), c.gone_at.has_value()) << (out.gone_at ? out.gone_at->count() : -1);
    if (out.gone_at) {
      EXPECT_EQ(out.why, Gone::answers_stopped) << "heard all along: its answers stopped";
    }
    if (out.gone_at && c.gone_at) {
      EXPECT_GE(*out.gone_at, c.gone_at->first);
      EXPECT_LE(*out.gone_at, c.gone_at->second);
    }
  }
}

// The client's frames are late (the microphone's rule waits for them) exactly while its
// connection holds its data behind a gap, goes unheard for a moment, or just after the proxy
// itself stood still; a client heard all along is never late.
TEST(OnAirJudge, TheClientsFramesAreLateWhileItsConnectionHoldsThemOrGoesUnheard) {
  struct Case {
    const char* what;
    Path path;
    std::vector<Ms> late;
  };
  const auto checks = [](Ms from, Ms to) {
    std::vector<Ms> at;
    for (Ms t = from; t < to; t += 50ms) at.push_back(t);
    return at;
  };
  const Case cases[] = {
      {"a voice client heard all along", {.acks_every = 20ms, .run = 3s}, {}},
      {"data held for 300 ms", {.held = {{1s, 1300ms}}, .acks_every = 20ms, .run = 3s}, checks(1s, 1300ms)},
      // Last heard at 905 ms (seen at the 950 ms check): late from 150 ms on, heard again at 1505 ms.
      {"a loss burst of 500 ms", {.lost = {{1s, 1500ms}}, .run = 3s}, checks(1100ms, 1550ms)},
      {"the proxy stopped 400 ms", {.stalls = {{1010ms, 1410ms}}, .acks_every = 20ms, .run = 3s}, {1410ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(play(c.path).late, c.late);
  }
}


// A client whose path showed a loss in the last 10 s may be waiting on its own retransmission
// timer: its frames may lag 3 s (the microphone's rule counts its silence only beyond that).
// On a path clear for longer, or clear all along, they may not lag at all; losses counted
// before the watch began (the connection's set-up, a release the watch starts again after)
// are not news.
TEST(OnAirJudge, TheClientsFramesMayLagForAWhileAfterItsPathLostAPacket) {
  struct Case {
    const char* what;
    std::vector<std::pair<Ms, std::uint64_t>> losses;  // from then on, the path's count
    std::vector<std::pair<Ms, Ms>> may_lag;              // at a check, what the judge says
    std::uint64_t at_start = 0;                          // the count when the watch began
  };
  const Case cases[] = {
      {"a clear path", {}, {{0ms, 0ms}, {30s, 0ms}}},
      {"one loss at 2 s", {{2s, 1}}, {{1950ms, 0ms}, {2s, 3s}, {11950ms, 3s}, {12s, 0ms}, {20s, 0ms}}},
      {"losses all along", {{1s, 1}, {5s, 2}, {9s, 3}, {13s, 4}}, {{1s, 3s}, {12s, 3s}, {22950ms, 3s}, {23s, 0ms}}},
      {"losses counted before the watch began", {{0ms, 7}}, {{0ms, 0ms}, {30s, 0ms}}, 7},
      {"a loss just after the watch began", {{0ms, 7}, {1s, 8}}, {{950ms, 0ms}, {1s, 3s}, {10950ms, 3s}, {11s, 0ms}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OnAirJudge judge(c.at_start);
    const base::Clock::time_point zero{};
    std::uint64_t losses = 0;
    std::size_t next = 0;
    for (Ms t{0}; t <= 30s; t += 50ms) {
      for (const auto& [from, count] : c.losses)
        if (t >= from) losses = count;
      const auto verdict = judge.check({.on_air = true, .heard = static_cast<std::uint64_t>(t.count()), .path_losses = losses}, zero + t);
      EXPECT_FALSE(verdict.mic.late) << "heard all along";
      if (next < c.may_lag.size() && c.may_lag[next].first == t) {
        EXPECT_EQ(verdict.mic.may_lag, c.may_lag[next].second) << t.count() << " ms";
        ++next;
      }
    }
    EXPECT_EQ(next, c.may_lag.size());
  }
}

}  // namespace judge

}  // namespace
}  // namespace corvat::proxy::relay::on_air_watch_test
