#include "corvat/cat/civ_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::civ_transport_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::PipeRig;


// "e0 94 fb" → FE FE E0 94 FB FD. (Text, because GCC 12 mishandles braced lists of bytes
// inside coroutines.)
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}
civ::FrameData data_of(std::string_view text) {
  const Bytes bytes = hex(text);
  return {bytes.begin(), bytes.end()};
}
Bytes civ_wire(std::string_view text) {
  Bytes out = hex("fe fe " + std::string(text) + " fd");
  return out;
}

std::string outcome(const CatResult<civ::Frame>& r) { return r ? civ::to_string(*r) : r.error().text(); }

struct CivRig : PipeRig {
  CivTransport civ = CivTransport::from_port(io.get_executor(), near, 0x94, clock);
};

TEST(CivTransport, MatchesRepliesToTheRequestInFlight) {
  base::log::Capture capture;
  CivRig rig;
  auto frames = rig.civ.subscribe();
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // An acknowledgement answers whatever command was asked.
    auto ack = base::spawn(ex, rig.civ.request(civ::Frame{0x94, 0xE0, 0x07, data_of("00")}));
    auto awaited = co_await rig.next_write();
    EXPECT_EQ(awaited, civ_wire("94 e0 07 00"));
    co_await rig.reply(civ_wire("e0 94 fb"));
    auto awaited_2 = co_await ack.join();
    EXPECT_EQ(outcome(*awaited_2), "Frame { to: e0, from: 94, cmd: fb, data: [] }");

    // Echo first, a transceive frame meanwhile, then the reply: a query without a
    // sub-command takes any reply with its command.
    auto freq = base::spawn(ex, rig.civ.query(0x03));
    auto sent = co_await rig.next_write();
    Bytes burst = sent;  // the echo of our own request on the shared bus
    for (auto b : civ_wire("00 94 00 00 40 07 14 00")) burst.push_back(b);
    for (auto b : civ_wire("e0 94 03 00 40 07 14 00")) burst.push_back(b);
    co_await rig.reply(burst);
    auto awaited_3 = co_await freq.join();
    EXPECT_EQ(outcome(*awaited_3), "Frame { to: e0, from: 94, cmd: 03, data: [00, 40, 07, 14, 00] }");
    auto first = frames.try_recv();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->to, 0x00) << "the transceive frame is broadcast, the echo is not";
    EXPECT_FALSE(frames.try_recv());

    // A reply for another sub-command is unsolicited; the request times out after 500 ms.
    const auto start = rig.clock.now();
    auto level = base::spawn(ex, rig.civ.query(0x14, 0x01));
    co_await rig.next_write();
    co_await rig.reply(civ_wire("e0 94 14 02 01 28"));
    auto awaited_4 = co_await level.join();
    EXPECT_EQ(outcome(*awaited_4), "timed out waiting for reply");
    EXPECT_EQ(rig.clock.now() - start, 500ms);
    auto other = frames.try_recv();
    CO_ASSERT_TRUE(other);
    EXPECT_EQ(Bytes(other->data.begin(), other->data.end()), hex("02 01 28"));

    // A reply 600 ms after the write is that request's late answer: not its caller's (told it
    // timed out), but still what the radio had: the subscribers get it, as a frame unasked.
    co_await rig.clock.sleep_for(600ms);  // the grace of the timed-out level read passes unanswered
    co_await rig.reply(civ_wire("00 94 00 00 40 07 14 00"));  // the radio is heard again
    co_await rig.clock.sleep_for(1ms);
    CO_ASSERT_TRUE(frames.try_recv());
    auto late = base::spawn(ex, rig.civ.query(0x03));
    co_await rig.next_write();
    co_await rig.clock.sleep_for(600ms);
    co_await rig.reply(civ_wire("e0 94 03 00 00 00 07 00"));
    auto awaited_5 = co_await late.join();
    EXPECT_EQ(outcome(*awaited_5), "timed out waiting for reply");
    co_await rig.clock.sleep_for(1ms);
    auto passed_on = frames.try_recv();
    CO_ASSERT_TRUE(passed_on);
    EXPECT_EQ(Bytes(passed_on->data.begin(), passed_on->data.end()), hex("00 00 00 07 00"));
    EXPECT_FALSE(frames.try_recv());

    // Frames of other senders are dropped.
    co_await rig.reply(civ_wire("e0 70 03 01"));
    co_await rig.clock.sleep_for(1ms);
    EXPECT_FALSE(frames.try_recv());
  });
  EXPECT_TRUE(capture.contains("echo: Frame { to: 94, from: e0, cmd: 03, data: [] }"));
  EXPECT_TRUE(capture.contains("foreign frame: Frame { to: e0, from: 70, cmd: 03, data: [01] }"));
  EXPECT_TRUE(capture.contains("CI-V tx: [fe, fe, 94, e0, 03, fd]"));
}

template <class T>
std::string text_of(const CatResult<T>& r) {
  if (!r) return r.error().text();
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return std::to_string(*r);
}

// Each answer belongs to the request it answers. A squelch set's FB that comes 800 ms late (past
// its limit) is not taken for the frequency set queued behind it: that set waits for the late
// answer (or its grace) before it is written, and the radio's refusal of it is what its caller
// hears. A release is not held back by an answer owed: it goes next, and its own answer is the
// one after the late one.
TEST(CivTransport, ALateAnswerIsNeverTakenForTheNextRequests) {
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto squelch_data = hex("03 01 28");
    auto squelch = base::spawn(ex, rig.civ.command(0x14, squelch_data));
    auto awaited_7 = co_await rig.next_write();
    EXPECT_EQ(awaited_7, civ_wire("94 e0 14 03 01 28"));
    const auto freq_data = hex("00 00 10 07 00");
    auto freq = base::spawn(ex, rig.civ.command(0x05, freq_data));
    co_await rig.clock.sleep_for(800ms);
    co_await rig.reply(civ_wire("e0 94 fb"));  // the squelch set's answer, late
    auto awaited_8 = co_await rig.next_write();
    EXPECT_EQ(awaited_8, civ_wire("94 e0 05 00 00 10 07 00"));
    co_await rig.clock.sleep_for(400ms);
    co_await rig.reply(civ_wire("e0 94 fa"));  // the radio refuses the frequency
    auto awaited_9 = co_await squelch.join();
    EXPECT_EQ(text_of(*awaited_9), "timed out waiting for reply");
    auto awaited_10 = co_await freq.join();
    EXPECT_EQ(text_of(*awaited_10), "radio returned NAK (FA) for command");

    // Owed an answer, the transport still writes a release next.
    auto mode = base::spawn(ex, rig.civ.command(0x06, hex("03")));
    co_await rig.next_write();
    co_await rig.clock.sleep_for(501ms);  // the mode set timed out; its answer is owed
    const auto off_data = hex("00 00");
    auto off = base::spawn(ex, rig.civ.command(0x1C, off_data, Lane::Release));
    auto awaited_11 = co_await rig.next_write();
    EXPECT_EQ(awaited_11, civ_wire("94 e0 1c 00 00"));
    co_await rig.reply(civ_wire("e0 94 fb"));  // the mode's, late
    co_await rig.reply(civ_wire("e0 94 fb"));  // the release's
    auto awaited_12 = co_await off.join();
    EXPECT_EQ(text_of(*awaited_12), "ok");
    auto awaited_13 = co_await mode.join();
    EXPECT_EQ(text_of(*awaited_13), "timed out waiting for reply");
  });
}

// A link that lets one answer overtake another (each answer held back on its own): the squelch
// set's FB, late, comes after the answer to the read written behind it to settle the line, so
// that read says it is lost. The frequency set written next takes the first bare answer that
// comes only once its limit passes with no second: a second says the first was the squelch's.
TEST(CivTransport, AnOvertakenAcknowledgementIsNotTakenForTheNextSetsAnswer) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> after_set;  // each answer's delay, frame
    std::string told;  // the frequency set's outcome
  };
  const std::vector<Case> cases = {
      {"the squelch's FB 300 ms after the set, the set's FA 100 ms later",
       {{300ms, "e0 94 fb"}, {100ms, "e0 94 fa"}},
       "radio returned NAK (FA) for command"},
      {"the set's FA first, the squelch's FB after the set's limit", {{400ms, "e0 94 fa"}, {200ms, "e0 94 fb"}},
       "radio returned NAK (FA) for command"},
      {"the squelch's FB lost, the set's own FB in time", {{20ms, "e0 94 fb"}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CivRig rig;
    testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto meter = base::spawn(ex, rig.civ.query(0x15, 0x02));
      co_await rig.next_write();
      co_await rig.reply(civ_wire("e0 94 15 02 00 28"));  // a read answered in time
      (void)co_await meter.join();
      const auto squelch_data = hex("03 01 28");
      auto squelch = base::spawn(ex, rig.civ.command(0x14, squelch_data));
      co_await rig.next_write();
      const auto freq_data = hex("00 00 10 07 00");
      auto freq = base::spawn(ex, rig.civ.command(0x05, freq_data));
      auto fence = co_await rig.next_write();  // the squelch set timed out: the line is settled first
      EXPECT_EQ(fence, civ_wire("94 e0 15 02"));
      co_await rig.reply(civ_wire("e0 94 15 02 00 28"));
      auto set = co_await rig.next_write();
      EXPECT_EQ(set, civ_wire("94 e0 05 00 00 10 07 00"));
      for (const auto& [delay, frame] : c.after_set) {
        co_await rig.clock.sleep_for(delay);
        co_await rig.reply(civ_wire(frame));
      }
      auto awaited_squelch = co_await squelch.join();
      EXPECT_EQ(text_of(*awaited_squelch), "timed out waiting for reply");
      auto awaited_freq = co_await freq.join();
      EXPECT_EQ(text_of(*awaited_freq), c.told);
    });
  }
}

// A radio whose answers all come late (a slow link, a busy radio) is waited for as long as its
// answers show it needs: past its first late answer, each request is its own caller's again,
// and what the late one said goes to the listeners. Its waits come back to the reply limit
// once it answers in time, and no later answer than the bound makes it count as answering:
// such a radio counts as silent.
TEST(CivTransport, ARadioAnsweringLateIsWaitedForAsLongAsItShowsItNeedsWithinABound) {
  struct Phase {
    const char* what;
    std::optional<std::chrono::milliseconds> late;  // none: the radio answers nothing
    std::vector<std::string> told;                  // each read's outcome, asked one after another
    std::chrono::milliseconds longest_wait;         // the longest a read waited for its outcome
    bool heard_late;                                // the link heard a late answer in this phase
  };
  const std::vector<Phase> phases = {
      {"600 ms late", 600ms, {"timed out waiting for reply", "ok", "ok", "ok"}, 1300ms, true},
      {"in time again", 20ms, {"ok", "ok"}, 20ms, false},
      {"silent", std::nullopt, {"timed out waiting for reply"}, 500ms, false},
      {"3 s late, past the bound", 3000ms, {"timed out waiting for reply"}, 500ms, false},
  };
  CivRig rig;
  testing::CivRadioSim radio({.address = 0x94, .transceive = false});
  testing::keep_icom_settings(radio);
  std::optional<std::chrono::milliseconds> late;
  auto frames = rig.civ.subscribe();
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, test::serve_in_order(rig.far, radio, rig.clock, [&](const Bytes&) -> std::optional<base::Clock::duration> {
                     return late;
                   }),
                   asio::detached);
    for (const auto& phase : phases) {
      late = phase.late;
      std::vector<std::string> told;
      base::Clock::duration longest{};
      const auto heard_before = rig.civ.link_loss().last_late_answer();
      for (std::size_t i = 0; i < phase.told.size(); ++i) {
        const auto asked = rig.clock.now();
        auto got = co_await rig.civ.query(0x15, 0x02);
        longest = std::max(longest, rig.clock.now() - asked);
        told.push_back(got ? "ok" : got.error().text());
      }
      co_await rig.clock.sleep_for(4s);  // what is still to come comes
      const auto heard_after = rig.civ.link_loss().last_late_answer();
      const bool heard_late = heard_after && (!heard_before || heard_after->at != heard_before->at);
      EXPECT_EQ(told, phase.told) << phase.what;
      EXPECT_LE(longest, phase.longest_wait) << phase.what;
      EXPECT_EQ(heard_late, phase.heard_late) << phase.what;
      while (frames.try_recv()) {
      }
    }
  });
}

// One request of a case, asked `at` after the first: a query, a command in order, or a release.
struct Ask {
  base::Clock::duration at;
  enum Kind { Query, Command, Release } kind;
  std::string frame;  // "cmd data…" in hex
};

asio::awaitable<std::string> ask_at(CivTransport civ, base::Clock& clock, Ask ask) {
  co_await clock.sleep_for(ask.at);
  const Bytes frame = hex(ask.frame);
  const std::vector<std::uint8_t> data(frame.begin() + 1, frame.end());
  if (ask.kind == Ask::Query) {
    auto got = co_await civ.query(frame[0], data.empty() ? std::nullopt : std::optional(data[0]));
    co_return got ? "ok" : got.error().text();
  }
  const Lane lane = ask.kind == Ask::Release ? Lane::Release : Lane::InOrder;
  auto done = co_await civ.command(frame[0], data, lane);
  co_return text_of(done);
}

// "cmd data…" of each frame the radio read.
std::vector<std::string> commands_read(const std::vector<testing::SimBytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    std::string text;
    for (std::size_t i = 4; i + 1 < f.size(); ++i) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", f[i]);
    out.push_back(text);
  }
  return out;
}

struct OwnAnswerCase {
  const char* what;
  std::vector<Ask> asks;
  bool refuses_frequency;  // the radio answers a frequency set FA
  std::optional<std::chrono::milliseconds> squelch_late;  // none: the squelch set's answer is lost
  std::vector<std::string> told;     // each ask's outcome
  std::vector<std::string> read;     // what the radio read, in order
};

// Each answer goes to its own request, however late it comes, and a release's answer is never
// another's. The radio answers in the order it reads, each answer 20 ms after it reads the
// request, but for the squelch set's: late by as much as the case says, or lost. A read the
// radio answered before (the S-meter's) settles the line before anything in order whose
// answer could be taken for the one owed: the radio's answer to that read says the owed one
// came or is lost.
TEST(CivTransport, EachAnswerGoesToItsOwnRequestHoweverLate) {
  const Ask meter{0ms, Ask::Query, "15 02"};
  const Ask squelch{10ms, Ask::Command, "14 03 01 28"};
  const Ask frequency{20ms, Ask::Command, "05 00 00 10 07 00"};
  const std::vector<OwnAnswerCase> cases = {
      {"an acknowledgement 1.1 s after its request, then a set the radio refuses",
       {meter, squelch, frequency},
       true,
       1100ms,
       {"ok", "timed out waiting for reply", "radio returned NAK (FA) for command"},
       {"15 02", "14 03 01 28", "15 02", "05 00 00 10 07 00"}},
      {"a lost acknowledgement, then a release",
       {meter, squelch, {700ms, Ask::Release, "1c 00 00"}},
       false,
       std::nullopt,
       {"ok", "timed out waiting for reply", "ok"},
       {"15 02", "14 03 01 28", "1c 00 00"}},
      {"a lost acknowledgement, then a set",
       {meter, squelch, frequency},
       false,
       std::nullopt,
       {"ok", "timed out waiting for reply", "ok"},
       {"15 02", "14 03 01 28", "15 02", "05 00 00 10 07 00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CivRig rig;
    testing::CivRadioSim radio({.address = 0x94, .transceive = false});
    testing::keep_icom_settings(radio);
    if (c.refuses_frequency) radio.script(0x05, std::nullopt, civ_wire("e0 94 fa"));
    const auto late = [&c](const Bytes& read) -> std::optional<base::Clock::duration> {
      if (read.size() > 5 && read[4] == 0x14 && read[5] == 0x03) return c.squelch_late;
      return 20ms;
    };
    std::vector<std::string> told(c.asks.size());
    testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, test::serve_in_order(rig.far, radio, rig.clock, late), asio::detached);
      base::TaskSet<void> callers(ex);
      for (std::size_t i = 0; i < c.asks.size(); ++i)
        callers.spawn([](CivTransport civ, base::Clock& clock, Ask ask, std::string& out) -> asio::awaitable<void> {
          out = co_await ask_at(std::move(civ), clock, std::move(ask));
        }(rig.civ, rig.clock, c.asks[i], told[i]));
      co_await callers.join_all_for(10s, rig.clock);
      co_await rig.clock.sleep_for(3s);  // what the radio reads afterwards, if anything
    });
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(commands_read(radio.received()), c.read);
  }
}

// A release queued behind sets and polls is the next request written, after the one on the line.
TEST(CivTransport, AReleaseIsWrittenAheadOfEverythingQueuedInOrder) {
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    base::TaskSet<void> callers(ex);
    for (int i = 0; i < 6; ++i)
      callers.spawn([](CivTransport civ) -> asio::awaitable<void> { (void)co_await civ.query(0x03); }(rig.civ));
    co_await rig.next_write();  // the first read, on the line
    const auto off_data = hex("00 00");
    auto off = base::spawn(ex, rig.civ.command(0x1C, off_data, Lane::Release));
    co_await rig.clock.sleep_for(10ms);
    co_await rig.reply(civ_wire("e0 94 03 00 00 10 07 00"));
    auto awaited_14 = co_await rig.next_write();
    EXPECT_EQ(awaited_14, civ_wire("94 e0 1c 00 00"));
    co_await rig.reply(civ_wire("e0 94 fb"));
    auto awaited_15 = co_await off.join();
    EXPECT_EQ(text_of(*awaited_15), "ok");
    for (int i = 1; i < 6; ++i) {
      co_await rig.next_write();
      co_await rig.reply(civ_wire("e0 94 03 00 00 10 07 00"));
    }
    co_await callers.join_all_for(1s, rig.clock);
  });
}

// The operations under test, as data: one coroutine serves every case.
enum class Op { PairBcd, SubByte, Command, PowerOn };

asio::awaitable<std::string> perform(CivTransport& c, Op op) {
  switch (op) {
    case Op::PairBcd: {
      auto got = co_await c.read_pair_bcd(0x15, 0x02);
      co_return text_of(std::move(got));
    }
    case Op::SubByte: {
      auto got = co_await c.read_sub_byte(0x16, 0x02);
      co_return text_of(std::move(got));
    }
    case Op::Command: {
      const auto data = hex("01 01 28");
      auto awaited = co_await c.command(0x14, data);
      co_return text_of(std::move(awaited));
    }
    case Op::PowerOn: {
      const auto data = hex("01");
      auto awaited = co_await c.command_with_preamble(0x18, data, 3);
      co_return text_of(std::move(awaited));
    }
  }
  co_return "unknown operation";
}

struct OpCase {
  const char* name;
  Op op;
  std::optional<Bytes> reply;  // absent: the radio stays silent
  std::string expected;
};

TEST(CivTransport, OperationResultRules) {
  const std::vector<OpCase> cases = {
      {"pair BCD", Op::PairBcd, civ_wire("e0 94 15 02 01 28"), "128"},
      {"pair BCD too short", Op::PairBcd, civ_wire("e0 94 15 02 01"), "malformed frame: civ: pair-BCD reply too short"},
      {"pair BCD nibble", Op::PairBcd, civ_wire("e0 94 15 02 0a 00"), "malformed frame: BCD-BE non-decimal nibble"},
      {"pair BCD refused", Op::PairBcd, civ_wire("e0 94 fa"), "radio returned NAK (FA) for command"},
      {"pair BCD other command", Op::PairBcd, civ_wire("e0 94 fb"), "unexpected reply: cmd 0xfb sub 0x02"},
      {"sub byte", Op::SubByte, civ_wire("e0 94 16 02 01"), "1"},
      {"sub byte too short", Op::SubByte, civ_wire("e0 94 16 02"), "malformed frame: civ: sub-byte reply too short"},
      {"sub byte acknowledged instead", Op::SubByte, civ_wire("e0 94 fb"), "unexpected reply: cmd 0xfb sub 0x02"},
      {"command ok", Op::Command, civ_wire("e0 94 fb"), "ok"},
      {"command echoed", Op::Command, civ_wire("e0 94 14 01 01 28"), "ok"},
      {"command refused", Op::Command, civ_wire("e0 94 fa"), "radio returned NAK (FA) for command"},
      {"command refused in its data", Op::Command, civ_wire("e0 94 14 01 fa"), "radio returned NAK (FA) for command"},
      {"command silent", Op::Command, std::nullopt, "timed out waiting for reply"},
      {"power on, no reply", Op::PowerOn, std::nullopt, "ok"},
      {"power on refused", Op::PowerOn, civ_wire("e0 94 fa"), "radio returned NAK (FA) for command"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    CivRig rig;
    Bytes written;
    auto got = testing::run_with<std::string>(rig.clock, rig.io, [&]() -> asio::awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto op = base::spawn(executor, perform(rig.civ, c.op));
      written = co_await rig.next_write();
      if (c.reply) co_await rig.reply(*c.reply);
      auto awaited = co_await op.join();
      co_return *awaited;
    });
    EXPECT_EQ(got, c.expected) << c.name;
    if (std::string_view(c.name).starts_with("power on")) {
      EXPECT_EQ(written, (Bytes{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x94, 0xE0, 0x18, 0x01, 0xFD})) << c.name;
      EXPECT_EQ(capture.contains("CI-V: cmd 0x18 drew no reply (expected for a power state change); treating as sent"),
                !c.reply)
          << c.name;
    }
  }
}

TEST(CivTransport, ServesCallersOneAtATimeInQueueOrder) {
  CivRig rig;
  testing::CivRadioSim radio({.address = 0x94});
  std::vector<std::string> outcomes(20);
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, test::serve(rig.far, radio), asio::detached);
    base::TaskSet<void> callers(ex);
    for (std::uint8_t i = 0; i < 20; ++i) {
      callers.spawn([](CivTransport civ, std::uint8_t i, std::string& out) -> asio::awaitable<void> {
        // Every caller tunes to its own frequency, then reads it back.
        auto set = co_await civ.command(0x05, [&] {
          auto f = civ::frame::bcd_le_freq_encode(7'000'000 + i);
          return Bytes(f.begin(), f.end());
        }());
        auto read = co_await civ.query(0x03);
        out = set && read ? "ok" : "failed";
      }(rig.civ, i, outcomes[i]));
    }
    co_await callers.join_all_for(10s, rig.clock);
  });
  EXPECT_EQ(outcomes, std::vector<std::string>(20, "ok"));
  const auto frames = radio.received();
  ASSERT_EQ(frames.size(), 40u);
  std::set<std::uint64_t> tuned;
  for (const auto& f : frames)
    if (f[4] == 0x05) tuned.insert(*civ::frame::bcd_le_freq_decode(std::span(f).subspan(5)));
  EXPECT_EQ(tuned.size(), 20u) << "every caller's own command went out, one exchange at a time";
}

TEST(CivTransport, ControlLinesPrecedeTheNextRequestAndFailuresAreReportedOnce) {
  base::log::Capture capture;
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::pair<int, bool>> cleared = {{0, false}, {1, false}};
    EXPECT_EQ(rig.near->lines, cleared) << "cleared at start";
    rig.near->lines.clear();
    auto awaited = co_await rig.civ.set_line(ControlLine::Rts, true);
    EXPECT_TRUE(awaited);
    auto query = base::spawn(ex, rig.civ.query(0x03));
    co_await rig.next_write();
    const std::vector<std::pair<int, bool>> rts_up = {{1, true}};
    EXPECT_EQ(rig.near->lines, rts_up);
    co_await rig.reply(civ_wire("e0 94 03 00 00 00 07 00"));
    co_await query.join();

    rig.near->fail_lines = std::make_error_code(std::errc::inappropriate_io_control_operation);
    co_await rig.civ.set_line(ControlLine::Dtr, true);
    co_await rig.civ.set_line(ControlLine::Dtr, false);
    co_await rig.civ.set_line(ControlLine::Dtr, true);
    co_await rig.clock.sleep_for(1ms);
    rig.near->fail_lines.reset();
    co_await rig.civ.set_line(ControlLine::Dtr, false);
    co_await rig.clock.sleep_for(1ms);
    rig.near->fail_lines = std::make_error_code(std::errc::inappropriate_io_control_operation);
    co_await rig.civ.set_line(ControlLine::Dtr, true);
    co_await rig.clock.sleep_for(1ms);
  });
  EXPECT_EQ(capture.count("CI-V: setting DTR=true failed: "), 2u) << "once, and again after a success";
  EXPECT_EQ(capture.count("CI-V: setting DTR=false failed"), 0u);
  EXPECT_TRUE(capture.contains("CW keying on the CAT port will not work on this port (further failures suppressed)"));
}

TEST(CivTransport, EndOfStreamEndsTheTaskAndEveryCaller) {
  base::log::Capture capture;
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pending = base::spawn(executor, rig.civ.query(0x03));
    co_await rig.next_write();
    rig.far->close();
    auto awaited = co_await pending.join();
    EXPECT_EQ(outcome(*awaited), "transport closed");
    auto awaited_2 = co_await rig.civ.query(0x03);
    EXPECT_EQ(outcome(std::move(awaited_2)), "transport closed");
    auto awaited_3 = co_await rig.civ.set_line(ControlLine::Dtr, true);
    EXPECT_EQ(text_of(std::move(awaited_3)), "transport closed");
  });
  EXPECT_TRUE(capture.contains("CI-V serial closed (EOF)"));
  EXPECT_EQ(rig.civ.link_loss().cause(), "CI-V serial closed (EOF)") << "the radio task is told";
}

TEST(CivTransport, AFrameThatNeverEndsIsDroppedWithACountedWarning) {
  base::log::Capture capture;
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    Bytes endless = hex("fe fe");
    endless.insert(endless.end(), 5000, 0x55);
    co_await rig.reply(endless);
    co_await rig.clock.sleep_for(1ms);
    auto executor = co_await asio::this_coro::executor;
    auto freq = base::spawn(executor, rig.civ.query(0x03));
    co_await rig.next_write();
    co_await rig.reply(civ_wire("e0 94 03 00 00 00 07 00"));
    auto awaited = co_await freq.join();
    EXPECT_EQ(outcome(*awaited), "Frame { to: e0, from: 94, cmd: 03, data: [00, 00, 00, 07, 00] }");
  });
  EXPECT_TRUE(capture.contains("CI-V: dropped "));
  EXPECT_TRUE(capture.contains("bytes without an end of message"));
}

// The line cut a frame short (the FE FE E0 of an acknowledgement): the answer after it is
// the caller's, not the cut frame's data.
TEST(CivTransport, AFrameCutShortDoesNotSwallowTheAnswerAfterIt) {
  CivRig rig;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto freq = base::spawn(executor, rig.civ.query(0x03));
    co_await rig.next_write();
    Bytes burst = hex("fe fe e0");
    for (auto b : civ_wire("e0 94 03 00 00 10 07 00")) burst.push_back(b);
    co_await rig.reply(burst);
    auto awaited = co_await freq.join();
    EXPECT_EQ(outcome(*awaited), "Frame { to: e0, from: 94, cmd: 03, data: [00, 00, 10, 07, 00] }");
  });
}

TEST(CivTransport, AFailedWriteFailsOnlyThatRequest) {
  PipeRig rig;
  auto port = std::make_shared<test::FlakyPort>(rig.near);
  CivTransport civ = CivTransport::from_port(rig.io.get_executor(), port, 0x94, rig.clock);
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    port->fail_writes = true;
    auto awaited = co_await civ.query(0x03);
    EXPECT_EQ(outcome(std::move(awaited)), "io error: Input/output error (os error 5)");
    port->fail_writes = false;
    auto executor = co_await asio::this_coro::executor;
    auto next = base::spawn(executor, civ.query(0x03));
    co_await rig.next_write();
    co_await rig.reply(civ_wire("e0 94 03 00 00 00 07 00"));
    auto awaited_2 = co_await next.join();
    EXPECT_EQ(outcome(*awaited_2), "Frame { to: e0, from: 94, cmd: 03, data: [00, 00, 00, 07, 00] }");
  });
}

// The owner gives the link up (a newer session took the radio) while a key-down waits for its
// acknowledgement (the radio busy) and a read waits behind it: the read is dropped, and, while
// the session's key may be on the radio, its PTT off is the last frame written before the port
// closes (the radio reads it after the key-down whenever it reads again).
TEST(CivTransport, ALinkGivenUpDropsWhatIsQueuedAndWritesThePttOffLast) {
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed);
    CivRig rig;
    std::vector<Bytes> written;
    testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      std::vector<std::uint8_t> down = hex("00 01");
      const Bytes off = hex("00 00");
      auto key = base::spawn(executor, rig.civ.command(0x1C, std::move(down)));
      auto awaited = co_await rig.next_write();
      written.push_back(std::move(awaited));
      auto poll = base::spawn(executor, rig.civ.query(0x03));
      co_await rig.clock.sleep_for(100ms);
      if (armed) rig.civ.write_at_let_go(0x1C, off);
      rig.civ.link_loss().lose("radio taken over by a newer session");
      auto awaited_2 = co_await key.join();
      EXPECT_EQ((*awaited_2).error().text(), "transport closed");
      auto awaited_3 = co_await poll.join();
      EXPECT_EQ(outcome(*awaited_3), "transport closed");
      for (;;) {
        auto next = co_await rig.next_write();
        if (next.empty()) break;
        written.push_back(next);
      }
    });
    std::vector<Bytes> expected{civ_wire("94 e0 1c 00 01")};
    if (armed) expected.push_back(civ_wire("94 e0 1c 00 00"));
    EXPECT_EQ(written, expected);
  }
}

// A key-down queued behind a poll the radio has not answered yet, overtaken by its release
// (its caller gone): it is never written, and the release goes next. One already written keeps
// the slot until its answer, which is never taken for the release's.
TEST(CivTransport, AKeyDownWhoseCallerWentIsNeverWritten) {
  CivRig rig;
  std::vector<Bytes> written;
  std::string released, released_after_written;
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto poll = base::spawn(executor, rig.civ.query(0x03));
    auto awaited = co_await rig.next_write();
    written.push_back(std::move(awaited));
    std::vector<std::uint8_t> down = hex("00 01");
    auto key = base::spawn(executor, rig.civ.command(0x1C, std::move(down)));
    co_await rig.clock.sleep_for(100ms);
    key.abort();
    (void)co_await key.join();
    std::vector<std::uint8_t> off = hex("00 00");
    auto release = base::spawn(executor, rig.civ.command(0x1C, std::move(off)));
    co_await rig.clock.sleep_for(100ms);
    co_await rig.reply(civ_wire("e0 94 03 00 00 07 07 00"));
    (void)co_await poll.join();
    auto awaited_2 = co_await rig.next_write();
    written.push_back(std::move(awaited_2));
    co_await rig.reply(civ_wire("e0 94 fb"));
    auto awaited_3 = co_await release.join();
    released = (*awaited_3) ? "taken" : "failed";

    // Written: the release waits for its answer, and the radio's refusal of it stays its own.
    down = hex("00 01");
    key = base::spawn(executor, rig.civ.command(0x1C, std::move(down)));
    auto awaited_4 = co_await rig.next_write();
    written.push_back(std::move(awaited_4));
    key.abort();
    (void)co_await key.join();
    off = hex("00 00");
    release = base::spawn(executor, rig.civ.command(0x1C, std::move(off)));
    co_await rig.clock.sleep_for(100ms);
    co_await rig.reply(civ_wire("e0 94 fa"));
    auto awaited_5 = co_await rig.next_write();
    written.push_back(std::move(awaited_5));
    co_await rig.reply(civ_wire("e0 94 fb"));
    auto awaited_6 = co_await release.join();
    released_after_written = (*awaited_6) ? "taken" : "failed";
  });
  EXPECT_EQ(written, (std::vector<Bytes>{civ_wire("94 e0 03"), civ_wire("94 e0 1c 00 00"), civ_wire("94 e0 1c 00 01"),
                                         civ_wire("94 e0 1c 00 00")}));
  EXPECT_EQ(released, "taken");
  EXPECT_EQ(released_after_written, "taken");
}

TEST(CivTransport, DroppingEveryHandleEndsTheTask) {
  base::log::Capture capture;
  PipeRig rig;
  std::optional<CivTransport> civ = CivTransport::over_pipe(rig.io.get_executor(), rig.near, 0x94, rig.clock);
  auto frames = civ->subscribe();
  const LinkLoss link = civ->link_loss();
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    civ.reset();
    auto awaited = co_await rig.next_write();
    EXPECT_TRUE(awaited.empty()) << "the transport closed its end";
    auto closed = co_await frames.recv();
    EXPECT_FALSE(closed);
  });
  EXPECT_TRUE(capture.contains("CI-V request channel closed; driver exiting"));
  EXPECT_FALSE(link.cause()) << "a transport its owner let go of lost no link";
  EXPECT_TRUE(rig.near->lines.empty()) << "the network pipe has no lines";
}

// ---- real serial ports: a simulated radio on a pseudo-terminal ---------------------------

struct LineLog {
  std::mutex mutex;
  std::vector<std::string> changes;
  LineControl control() {
    return [this](int, ControlLine line, bool level) -> std::expected<void, std::error_code> {
      std::lock_guard lock(mutex);
      changes.push_back(fmt::format("{}={}", to_string(line), level));
      return {};
    };
  }
};

TEST(CivTransportOnPty, TalksToASimulatedRadio) {
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0xA4, .echo = true, .frequency = 14'074'000});
  radio.attach(pty.master());
  LineLog lines;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await CivTransport::open(pty.slave_path(), 19200, 0xA4, true, true, lines.control());
    if (!opened) {
      ADD_FAILURE() << opened.error().description;
      co_return;
    }
    auto civ = std::move(*opened);
    auto again = co_await CivTransport::open(pty.slave_path(), 19200, 0xA4, true, true, lines.control());
    EXPECT_FALSE(again) << "the port is held for exclusive use";

    auto frames = civ.subscribe();
    auto freq = co_await civ.query(0x03);
    CO_ASSERT_TRUE(freq);
    EXPECT_EQ(civ::frame::bcd_le_freq_decode(freq->data), 14'074'000u);
    auto f = civ::frame::bcd_le_freq_encode(7'074'000);
    auto awaited = co_await civ.command(0x05, Bytes(f.begin(), f.end()));
    EXPECT_TRUE(awaited);
    auto announced = co_await frames.recv_for(2s);
    CO_ASSERT_TRUE(announced);
    EXPECT_EQ(announced->to, 0x00);
    EXPECT_EQ(radio.frequency(), 7'074'000u);

    // One real-time run of the reply limit.
    radio.script(0x1A, std::nullopt, {});
    const auto start = std::chrono::steady_clock::now();
    auto silent = co_await civ.query(0x1A, 0x05);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome(silent), "timed out waiting for reply");
    EXPECT_GE(waited, 490ms);
    EXPECT_LT(waited, 1500ms);
  }(), 4);
  EXPECT_EQ(lines.changes, (std::vector<std::string>{"DTR=false", "DTR=true", "RTS=true"}))
      << "cleared by the open, then the levels asked for";

  // The task has let the port go: it opens again.
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0xA4, false, false, lines.control());
      reopened = civ.has_value();
    }());
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened);
}

TEST(CivTransportOnPty, EachModelsPortIsLeftAtItsLineLevels) {
  const std::pair<const CatCapabilities*, std::vector<std::string>> cases[] = {
      {&capabilities::g90, {"DTR=false", "DTR=true", "RTS=true"}},
      {&capabilities::x6100, {"DTR=false", "DTR=true", "RTS=true"}},
      {&capabilities::ic7300, {"DTR=false", "DTR=false", "RTS=false"}},
      {&capabilities::ic705, {"DTR=false", "DTR=false", "RTS=false"}},
  };
  for (const auto& [model, changes] : cases) {
    SCOPED_TRACE(model->name);
    testing::Pty pty;
    LineLog lines;
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0x70, *model, lines.control());
      EXPECT_TRUE(civ);
    }());
    EXPECT_EQ(lines.changes, changes) << "cleared by the open, then the model's levels";
  }
}

TEST(CivTransportOnPty, LinesThatCannotBeSetDoNotFailTheOpen) {
  base::log::Capture capture;
  testing::Pty pty;  // no modem lines
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0x70, true, true);
    EXPECT_TRUE(civ);
  }());
  EXPECT_TRUE(capture.contains("CI-V: initial DTR=true failed: Inappropriate ioctl for device (os error 25)"));
  EXPECT_TRUE(capture.contains("CI-V: initial RTS=true failed: "));
}

TEST(CivTransportOnPty, MissingPortFailsTheOpen) {
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto civ = co_await CivTransport::open("/dev/corvat-no-such-port", 19200, 0x94, false, false);
    CO_ASSERT_TRUE(!civ);
    EXPECT_EQ(civ.error().kind, SerialError::Kind::NoDevice);
    EXPECT_EQ(civ.error().description, "No such file or directory (os error 2)");
  }());
}

}  // namespace
}  // namespace corvat::cat::civ_transport_test
