#include "corvat/cat/kenwood_transport.hpp"

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::kenwood_transport_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::PipeRig;


Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string outcome(const CatResult<KenwoodFrame>& r) { return r ? std::string(as_text(*r)) : r.error().text(); }

struct KenwoodRig : PipeRig {
  KenwoodTransport rig = KenwoodTransport::from_port(io.get_executor(), near, clock);
};

struct AnswerCase {
  std::string prefix;
  std::string answer;  // what the radio sends after the command
  std::string expected;
  std::vector<std::string> broadcast;
};

TEST(KenwoodTransport, AnswersToTheCommandInFlight) {
  const std::vector<AnswerCase> cases = {
      {"FA", "FA014074000;", "FA014074000", {}},
      {"FA", "FA014074000;FB007074000;", "FA014074000", {"FB007074000"}},
      {"FA", "FB007074000;FA014074000;", "FA014074000", {"FB007074000"}},
      {"FA", "?;", "operation not supported by this radio: kenwood: ? — command not recognized", {}},
      {"FA", "E;", "radio refused the command: it answered \"E;\"", {}},
      {"FA", "O;", "radio refused the command: it answered \"O;\"", {}},
      {"EX", "EX;", "EX", {}},
      {"FA", "EX;", "timed out waiting for reply", {"EX"}},
      {"FA0", "FA;", "timed out waiting for reply", {"FA"}},
      {"", "IF00014074000;", "IF00014074000", {}},
      {"", "?;", "operation not supported by this radio: kenwood: ? — command not recognized", {}},
      {"FA", "", "timed out waiting for reply", {}},
  };
  for (const auto& c : cases) {
    KenwoodRig k;
    auto frames = k.rig.subscribe();
    std::string written;
    auto elapsed = 0ms;
    auto got = testing::run_with<std::string>(k.clock, k.io, [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      const auto start = k.clock.now();
      auto op = base::spawn(ex, k.rig.request(as_bytes("FA"), as_bytes(c.prefix)));
      auto awaited = co_await k.next_write();
      written = as_text(std::move(awaited));
      if (!c.answer.empty()) co_await k.reply(bytes(c.answer));
      auto awaited_2 = co_await op.join();
      auto result = outcome(*awaited_2);
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(k.clock.now() - start);
      co_return result;
    });
    const std::string label = c.prefix + " / " + c.answer;
    EXPECT_EQ(written, "FA;") << label;
    EXPECT_EQ(got, c.expected) << label;
    if (c.expected.starts_with("timed out")) {
      EXPECT_EQ(elapsed, 500ms) << label;
    }
    std::vector<std::string> seen;
    while (auto f = frames.try_recv()) seen.emplace_back(as_text(*f));
    EXPECT_EQ(seen, c.broadcast) << label;
  }
}

TEST(KenwoodTransport, UnsolicitedFramesAndAGivenUpCaller) {
  KenwoodRig k;
  auto frames = k.rig.subscribe();
  testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await k.reply(bytes("?;FA014074000;"));
    co_await k.clock.sleep_for(1ms);
    auto first = frames.try_recv();
    auto second = frames.try_recv();
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(as_text(*first), "?") << "nothing in flight: even a refusal is just a frame";
    EXPECT_EQ(as_text(*second), "FA014074000");

    // Unanswered commands go out in queue order and never hold the slot.
    auto sent = base::spawn(ex, k.rig.send(as_bytes("FA007074000")));
    auto awaited = co_await k.next_write();
    EXPECT_EQ(as_text(std::move(awaited)), "FA007074000;");
    auto awaited_2 = co_await sent.join();
    EXPECT_TRUE(*awaited_2);
    auto next = base::spawn(ex, k.rig.request(as_bytes("ID"), as_bytes("ID")));
    auto awaited_3 = co_await k.next_write();
    EXPECT_EQ(as_text(std::move(awaited_3)), "ID;");
    co_await k.reply(bytes("ID0761;"));
    auto awaited_4 = co_await next.join();
    EXPECT_EQ(outcome(*awaited_4), "ID0761");
  });
}

// Each answer belongs to the command it answers. A frequency read unanswered in its limit has
// its answer come 700 ms late: the next read waits for it (or its grace) before it is written,
// and is answered the radio's value now, never the older one. A release is not held back by an
// answer owed, and goes ahead of the reads queued in order.
TEST(KenwoodTransport, ALateAnswerIsNeverTakenForTheNextCommandsAndAReleaseGoesFirst) {
  KenwoodRig k;
  auto frames = k.rig.subscribe();
  testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = base::spawn(ex, k.rig.request(as_bytes("FA"), as_bytes("FA")));
    auto awaited_11 = co_await k.next_write();
    EXPECT_EQ(as_text(awaited_11), "FA;");
    auto second = base::spawn(ex, k.rig.request(as_bytes("FA"), as_bytes("FA")));
    co_await k.clock.sleep_for(700ms);
    co_await k.reply(bytes("FA014074000;"));  // the first read's answer, late
    auto awaited_12 = co_await k.next_write();
    EXPECT_EQ(as_text(awaited_12), "FA;");
    co_await k.reply(bytes("FA014100000;"));
    auto awaited_13 = co_await first.join();
    EXPECT_EQ(outcome(*awaited_13), "timed out waiting for reply");
    auto awaited_14 = co_await second.join();
    EXPECT_EQ(outcome(*awaited_14), "FA014100000");
    co_await k.clock.sleep_for(1ms);
    // The late answer is still what the radio had: it goes to the listeners, as auto-information.
    auto passed_on = frames.try_recv();
    CO_ASSERT_TRUE(passed_on);
    EXPECT_EQ(as_text(*passed_on), "FA014074000");
    EXPECT_FALSE(frames.try_recv()) << "an answer its caller took is not passed on";

    // Reads queued in order, one on the line past its limit: the release goes next. (The read
    // behind the one owed waits behind a fence, the frequency read answered before; the release
    // does not wait for the fence.)
    base::TaskSet<void> reads(ex);
    for (int i = 0; i < 4; ++i)
      reads.spawn([](KenwoodTransport rig) -> asio::awaitable<void> {
        (void)co_await rig.request(as_bytes("SM0"), as_bytes("SM"));
      }(k.rig));
    auto awaited_15 = co_await k.next_write();
    EXPECT_EQ(as_text(awaited_15), "SM0;");
    co_await k.clock.sleep_for(501ms);
    auto off = base::spawn(ex, k.rig.send(as_bytes("TX0"), Lane::Release));
    std::string written;
    while (!written.ends_with("TX0;")) {
      auto awaited_16 = co_await k.next_write();
      CO_ASSERT_TRUE(!awaited_16.empty());
      written += as_text(awaited_16);
    }
    EXPECT_EQ(written, "FA;TX0;");
    auto awaited_17 = co_await off.join();
    EXPECT_TRUE(*awaited_17);
    co_await reads.join_all_for(10s, k.clock);
  });
}

// One step of a case, `at` after the first: a read (command, prefix), a command sent in order
// or as a release, or a change at the radio's own front panel (register, value).
struct Step {
  base::Clock::duration at;
  enum Kind { Read, ReleaseRead, Send, ReleaseSend, Panel } kind;
  std::string text;
  std::string prefix;  // a read's; a panel change's value
};

asio::awaitable<std::string> step_at(KenwoodTransport rig, base::Clock& clock, testing::DialectRadioSim& radio, Step step) {
  co_await clock.sleep_for(step.at);
  switch (step.kind) {
    case Step::Panel:
      radio.set_value(step.text, step.prefix);
      co_return "changed";
    case Step::Send:
    case Step::ReleaseSend: {
      auto sent = co_await rig.send(as_bytes(step.text), step.kind == Step::Send ? Lane::InOrder : Lane::Release);
      co_return sent ? "sent" : sent.error().text();
    }
    case Step::Read:
    case Step::ReleaseRead: {
      auto got = co_await rig.request(as_bytes(step.text), as_bytes(step.prefix),
                                      step.kind == Step::Read ? Lane::InOrder : Lane::Release);
      co_return outcome(got);
    }
  }
  co_return "";
}

struct OwnAnswerCase {
  const char* what;
  std::vector<Step> steps;
  std::string slow;                                 // the command whose first answer is late or lost
  std::optional<std::chrono::milliseconds> late;    // none: lost
  std::vector<std::string> told;                    // each step's outcome
  std::vector<std::string> read;                    // what the radio read, in order
};

// Each answer goes to its own command, however late it comes, and a release's answer is never
// another's. The radio (an FTDX3000) answers in the order it reads, 20 ms after reading each
// command, but for the first answer to one command: late, or lost. A read the radio answered
// before (the S-meter's) settles the line before a read whose answer begins like the one owed.
TEST(KenwoodTransport, EachAnswerGoesToItsOwnCommandHoweverLate) {
  const Step meter{0ms, Step::Read, "SM0", "SM"};
  const std::vector<OwnAnswerCase> cases = {
      {"a frequency read answered 1.1 s after it, then the frequency changed at the radio and read",
       {meter, {10ms, Step::Read, "FA", "FA"}, {100ms, Step::Panel, "FA", "14100000"}, {200ms, Step::Read, "FA", "FA"}},
       "FA;",
       1100ms,
       {"SM0130", "timed out waiting for reply", "changed", "FA14100000"},
       {"SM0", "FA", "SM0", "FA"}},
      {"a transmit-state read whose answer is lost, then a release read back",
       {meter, {10ms, Step::Read, "TX", "TX"}, {700ms, Step::ReleaseSend, "TX0", ""}, {701ms, Step::ReleaseRead, "TX", "TX"}},
       "TX;",
       std::nullopt,
       {"SM0130", "timed out waiting for reply", "sent", "TX0"},
       {"SM0", "TX", "TX0", "SM0", "TX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KenwoodRig k;
    testing::DialectRadioSim radio(testing::newcat_dialect(testing::NewcatSimModel::Ftdx3000));
    auto first = std::make_shared<bool>(true);
    const auto late = [&c, first](const Bytes& read) -> std::optional<base::Clock::duration> {
      if (as_text(read) != c.slow || !*first) return 20ms;
      *first = false;
      return c.late;
    };
    std::vector<std::string> told(c.steps.size());
    testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, test::serve_in_order(k.far, radio, k.clock, late), asio::detached);
      base::TaskSet<void> steps(ex);
      for (std::size_t i = 0; i < c.steps.size(); ++i)
        steps.spawn([](KenwoodTransport rig, base::Clock& clock, testing::DialectRadioSim& radio, Step step,
                       std::string& out) -> asio::awaitable<void> {
          out = co_await step_at(std::move(rig), clock, radio, std::move(step));
        }(k.rig, k.clock, radio, c.steps[i], told[i]));
      co_await steps.join_all_for(10s, k.clock);
      co_await k.clock.sleep_for(3s);  // what the radio reads afterwards, if anything
    });
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(radio.received(), c.read);
  }
}

TEST(KenwoodTransport, EndOfStreamAndDroppedHandlesEndTheTask) {
  {
    base::log::Capture capture;
    KenwoodRig k;
    testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto pending = base::spawn(executor, k.rig.request(as_bytes("FA"), as_bytes("FA")));
      co_await k.next_write();
      k.far->close();
      auto awaited = co_await pending.join();
      EXPECT_EQ(outcome(*awaited), "transport closed");
      auto awaited_2 = co_await k.rig.request(as_bytes("FA"), as_bytes("FA"));
      EXPECT_EQ(outcome(std::move(awaited_2)), "transport closed");
      auto sent = co_await k.rig.send(as_bytes("FA"));
      EXPECT_FALSE(sent);
    });
    EXPECT_TRUE(capture.contains("CAT serial closed (EOF)"));
    EXPECT_EQ(k.rig.link_loss().cause(), "CAT serial closed (EOF)") << "the radio task is told";
  }
  {
    base::log::Capture capture;
    PipeRig p;
    std::optional<KenwoodTransport> rig = KenwoodTransport::from_port(p.io.get_executor(), p.near, p.clock);
    const LinkLoss link = rig->link_loss();
    testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
      rig.reset();
      auto awaited = co_await p.next_write();
      EXPECT_TRUE(awaited.empty()) << "the transport closed its end";
    });
    EXPECT_TRUE(capture.contains("kenwood request channel closed; driver exiting"));
    EXPECT_FALSE(link.cause()) << "a transport its owner let go of lost no link";
  }
}

// The owner gives the link up (a newer session took the radio) while a read waits for its
// answer and a key-down waits behind it: the key-down is dropped, never written, and, while the
// session's key may be on the radio, its PTT off is the last frame written before the port
// closes; otherwise nothing more is.
TEST(KenwoodTransport, ALinkGivenUpDropsWhatIsQueuedAndWritesThePttOffLast) {
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed);
    KenwoodRig k;
    std::vector<std::string> written;
    testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto read = base::spawn(executor, k.rig.request(as_bytes("TX"), as_bytes("TX")));
      auto awaited = co_await k.next_write();
      written.emplace_back(as_text(std::move(awaited)));
      auto key = base::spawn(executor, k.rig.send(as_bytes("TX1")));
      co_await k.clock.sleep_for(1ms);
      if (armed) k.rig.write_at_let_go(as_bytes("TX0"));
      k.rig.link_loss().lose("radio taken over by a newer session");
      auto awaited_2 = co_await read.join();
      EXPECT_EQ(outcome(*awaited_2), "transport closed");
      auto awaited_3 = co_await key.join();
      EXPECT_FALSE(*awaited_3);
      for (;;) {
        auto next = co_await k.next_write();
        if (next.empty()) break;
        written.emplace_back(as_text(next));
      }
    });
    std::vector<std::string> expected{"TX;"};
    if (armed) expected.emplace_back("TX0;");
    EXPECT_EQ(written, expected);
  }
}

// A key the way the Kenwood-style drivers key: "TX1;" written, then "TX;" read back.
asio::awaitable<std::string> key_and_read_back(KenwoodTransport rig, std::string_view set) {
  auto sent = co_await rig.send(as_bytes(set));
  if (!sent) co_return sent.error().text();
  auto awaited = co_await rig.request(as_bytes("TX"), as_bytes("TX"));
  co_return outcome(std::move(awaited));
}

// A key-down overtaken by its release (its caller gone): queued behind a poll, it is never
// written; already written, its read-back's answer is its own, never the release's. The radio
// answers in the order it was asked.
TEST(KenwoodTransport, AKeyDownWhoseCallerWentIsNeverWrittenAndItsAnswerNeverTheReleases) {
  KenwoodRig k;
  auto frames = k.rig.subscribe();
  std::vector<std::string> written;
  testing::run_with<void>(k.clock, k.io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Queued behind a poll the radio has not answered yet.
    auto poll = base::spawn(ex, k.rig.request(as_bytes("FA"), as_bytes("FA")));
    auto awaited = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited)));
    auto key = base::spawn(ex, key_and_read_back(k.rig, "TX1"));
    co_await k.clock.sleep_for(100ms);
    key.abort();
    (void)co_await key.join();
    auto release = base::spawn(ex, key_and_read_back(k.rig, "TX0"));
    co_await k.clock.sleep_for(100ms);
    co_await k.reply(bytes("FA014074000;"));
    auto awaited_2 = co_await poll.join();
    EXPECT_EQ(outcome(*awaited_2), "FA014074000");
    auto awaited_3 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_3)));
    auto awaited_4 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_4)));
    co_await k.reply(bytes("TX0;"));
    auto awaited_5 = co_await release.join();
    EXPECT_EQ(*awaited_5, "TX0");

    // Written, its read-back under way: the release waits for that read's answer.
    key = base::spawn(ex, key_and_read_back(k.rig, "TX1"));
    auto awaited_6 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_6)));
    auto awaited_7 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_7)));
    co_await k.clock.sleep_for(100ms);
    key.abort();
    (void)co_await key.join();
    release = base::spawn(ex, key_and_read_back(k.rig, "TX0"));
    co_await k.clock.sleep_for(200ms);
    co_await k.reply(bytes("TX1;"));  // the abandoned read's answer, late
    auto awaited_8 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_8)));
    auto awaited_9 = co_await k.next_write();
    written.emplace_back(as_text(std::move(awaited_9)));
    co_await k.reply(bytes("TX0;"));
    auto awaited_10 = co_await release.join();
    EXPECT_EQ(*awaited_10, "TX0") << "the release read back as its own answer";
  });
  EXPECT_EQ(written, (std::vector<std::string>{"FA;", "TX0;", "TX;", "TX1;", "TX;", "TX0;", "TX;"}));
  while (auto f = frames.try_recv()) EXPECT_NE(as_text(*f), "TX1") << "an abandoned read's answer told as news";
}

TEST(KenwoodTransport, WriteFailuresReachOnlyAnsweredCommands) {
  PipeRig p;
  auto port = std::make_shared<test::FlakyPort>(p.near);
  KenwoodTransport rig = KenwoodTransport::from_port(p.io.get_executor(), port, p.clock);
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    port->fail_writes = true;
    auto awaited = co_await rig.send(as_bytes("FA007074000"));
    EXPECT_TRUE(awaited) << "the failure is never reported";
    auto awaited_2 = co_await rig.request(as_bytes("FA"), as_bytes("FA"));
    EXPECT_EQ(outcome(std::move(awaited_2)), "io error: Input/output error (os error 5)");
    port->fail_writes = false;
    auto executor = co_await asio::this_coro::executor;
    auto next = base::spawn(executor, rig.request(as_bytes("ID"), as_bytes("ID")));
    auto awaited_3 = co_await p.next_write();
    EXPECT_EQ(as_text(std::move(awaited_3)), "ID;");
    co_await p.reply(bytes("ID0761;"));
    auto awaited_4 = co_await next.join();
    EXPECT_EQ(outcome(*awaited_4), "ID0761");
  });
}

TEST(KenwoodTransportOnPty, TalksToASimulatedRadio) {
  base::log::Capture capture;
  testing::Pty pty;
  testing::KenwoodRadioSim radio({.id = "0761", .version = std::nullopt, .frequency = 14'074'000});
  radio.attach(pty.master());
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  LineControl control = [&](int, ControlLine line, bool level) -> std::expected<void, std::error_code> {
    std::lock_guard lock(lines_mutex);
    lines.push_back(fmt::format("{}={}", to_string(line), level));
    return {};
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await KenwoodTransport::open(pty.slave_path(), 38400, control);
    CO_ASSERT_TRUE(opened);
    auto rig = std::move(*opened);
    auto awaited = co_await rig.request(as_bytes("ID"), as_bytes("ID"));
    EXPECT_EQ(outcome(std::move(awaited)), "ID0761");
    auto awaited_2 = co_await rig.send(as_bytes("FA007074000"));
    EXPECT_TRUE(awaited_2);
    auto awaited_3 = co_await rig.request(as_bytes("FA"), as_bytes("FA"));
    EXPECT_EQ(outcome(std::move(awaited_3)), "FA00007074000");
    auto awaited_4 = co_await rig.request(as_bytes("ZZ"), as_bytes("ZZ"));
    EXPECT_EQ(outcome(std::move(awaited_4)),
              "operation not supported by this radio: kenwood: ? — command not recognized");

    // One real-time run of the reply limit.
    radio.script("PC", "");
    const auto start = std::chrono::steady_clock::now();
    auto awaited_5 = co_await rig.request(as_bytes("PC"), as_bytes("PC"));
    EXPECT_EQ(outcome(std::move(awaited_5)), "timed out waiting for reply");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 490ms);
    EXPECT_LT(waited, 1500ms);

    auto frames = rig.subscribe();
    radio.inject(Bytes(257, 'x'));
    co_await base::default_clock().sleep_for(200ms);  // read and discarded before the next frame
    radio.inject(bytes("PS1;"));
    auto after = co_await frames.recv_for(2s);
    CO_ASSERT_TRUE(after);
    EXPECT_EQ(as_text(*after), "PS1") << "the stream resynchronises after the discarded run";

    auto missing = co_await KenwoodTransport::open("/dev/corvat-no-such-port", 38400);
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().text(), "serial error: No such file or directory (os error 2)");
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"DTR=false", "DTR=true", "RTS=true"}));
  EXPECT_TRUE(capture.contains("kenwood: discarding 257 unterminated bytes (stream desync?)"));
  EXPECT_EQ(radio.received(), (std::vector<std::string>{"ID", "FA007074000", "FA", "ZZ", "PC"}));
}

}  // namespace
}  // namespace corvat::cat::kenwood_transport_test
