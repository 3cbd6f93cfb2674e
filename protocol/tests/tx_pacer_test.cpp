// The transmit pacing rule, stepped through time by hand: what a keyed session would send,
// and how full the radio's FIFO is believed to be.
#include "tx_pacer.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvat::protocol::protocol1::tx_pacer_test {
namespace {

using namespace std::chrono_literals;
using time_point = TxPacer::time_point;

double microseconds(TxPacer::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Run {
  std::size_t packets = 0;
  double min_est = 1e9;  // after each packet, from 100 ms on
  double max_est = 0;
  bool sent_short = false;
};

// Keyed for `length`: `chunk` samples arrive every `period` after a `prefill` at key-down. A
// starved session that asks for it is woken by the push that brings samples.
Run keyed_run(std::size_t prefill, std::size_t chunk, std::chrono::microseconds period, std::chrono::milliseconds length) {
  constexpr std::size_t spp = 126;
  TxPacer pacer;
  pacer.key_down();
  const time_point start{};
  time_point now = start;
  time_point next_chunk = start + period;
  std::size_t buffered = prefill;
  Run run;
  while (now - start < length) {
    while (next_chunk <= now) {
      buffered += chunk;
      next_chunk += period;
    }
    const auto decision = pacer.before_send(now, true, buffered, spp);
    TxPacer::duration sleep = decision.wait;
    if (decision.wake_on_samples) sleep = std::min<TxPacer::duration>(sleep, next_chunk - now);
    if (decision.step == TxPacer::Step::send || decision.step == TxPacer::Step::pad) {
      run.sent_short = run.sent_short || buffered < spp || decision.step == TxPacer::Step::pad;
      buffered -= std::min(buffered, spp);
      sleep = pacer.after_send(true, spp, 2625us);
      ++run.packets;
      if (now - start >= 100ms) {
        run.min_est = std::min(run.min_est, pacer.fifo_est());
        run.max_est = std::max(run.max_est, pacer.fifo_est());
      }
    }
    now += std::max<TxPacer::duration>(sleep, 1us);
  }
  return run;
}

TEST(TxPacer, KeepsTheFifoBetweenItsMarks) {
  struct Case {
    const char* what;
    std::size_t prefill, chunk;
    std::chrono::microseconds period;
  };
  const Case cases[] = {
      {"10 ms chunks after 20 ms prefill", 960, 480, 10ms},
      {"one packet's worth at a time", 600, 126, 2625us},
      {"20 ms chunks after 30 ms prefill", 1440, 960, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = keyed_run(c.prefill, c.chunk, c.period, 3000ms);
    EXPECT_FALSE(run.sent_short);
    EXPECT_GE(run.min_est, TxPacer::low_mark);
    EXPECT_LE(run.max_est, TxPacer::high_mark);
    EXPECT_NEAR(static_cast<double>(run.packets), (c.prefill + 3.0 * 48'000) / 126, 10);
  }
}

TEST(TxPacer, AProducerFarAheadNeverOverfillsTheRadio) {
  // A whole recording written at once: the estimate holds under the high mark, refilled a few
  // packets at a time, and the packets follow the radio's 48 kHz drain.
  const auto run = keyed_run(262'144, 0, 1s, 3000ms);
  EXPECT_LE(run.max_est, TxPacer::high_mark);
  EXPECT_GE(run.min_est, TxPacer::high_mark - 4 * 126);
  // What the radio drained, plus a full FIFO less up to four packets not yet refilled.
  EXPECT_NEAR(static_cast<double>(run.packets), (1440 + 3.0 * 48'000) / 126 - 2, 3);
}

// The radio's transmit FIFO as the radio sees it, packet by packet: it plays 48,000 samples a
// second and takes each packet's 126 samples when it arrives. Whether it also takes the
// silence of unkeyed packets differs between firmwares; both are modelled.
struct RadioFifo {
  explicit RadioFifo(bool takes) : takes_unkeyed(takes) {}
  bool takes_unkeyed;
  double level = 0;
  std::optional<time_point> last;
  double lowest = 1e9;   // just before a keyed packet, after the first keyed wake-up
  double highest = 0;    // just after any keyed packet
  std::size_t keyed_packets = 0;

  void packet(time_point at, bool keyed, bool counted) {
    if (last) level = std::max(0.0, level - std::chrono::duration<double>(at - *last).count() * TxPacer::tx_rate);
    last = at;
    if (keyed && counted) lowest = std::min(lowest, level);
    if (keyed || takes_unkeyed) level += 126;
    if (keyed) highest = std::max(highest, level);
    keyed_packets += keyed;
  }
};

// The streaming task's transmit step over `length`: keyed from `key_down` to `key_up` with the
// ring always full, one packet per idle interval otherwise. Each wake-up comes late by what
// `late` says (a busy host); a key edge wakes the task when it comes.
void run_transmit(RadioFifo& radio, std::chrono::milliseconds length, std::chrono::milliseconds key_down,
                  std::chrono::milliseconds key_up, const std::function<TxPacer::duration(std::size_t)>& late) {
  constexpr std::size_t spp = 126;
  constexpr auto idle = 2625us;
  TxPacer pacer;
  const time_point start{};
  const time_point edges[] = {start + key_down, start + key_up};
  std::size_t next_edge = 0;
  time_point next_tx = start;
  bool mox = false;
  for (std::size_t wake = 0; next_tx - start < length; ++wake) {
    time_point due = next_tx;
    bool first_keyed_wake = false;
    if (next_edge < std::size(edges) && edges[next_edge] <= due) {
      due = edges[next_edge++];
      next_tx = due;
      mox = !mox;
      if (mox) pacer.key_down();
      first_keyed_wake = mox;
    }
    const time_point now = due + late(wake);
    TxPacer::duration sleep{};
    for (;;) {
      const auto decision = pacer.before_send(now, mox, 1'000'000, spp);
      sleep = decision.wait;
      if (decision.step != TxPacer::Step::send) break;
      radio.packet(now, mox, !first_keyed_wake);
      sleep = pacer.after_send(mox, spp, idle);
      if (!mox) break;
    }
    next_tx += sleep;
    if (next_tx < now) next_tx = now + sleep;
  }
}

// The FIFO modelled on every packet stays within 288..1,440 samples while keyed, from the
// first wake-up after key-down on, though each wake-up comes up to 3 ms late and the host
// stalls for 10 ms now and then; and whether or not the radio kept the unkeyed silence.
TEST(TxPacer, TheRadiosFifoStaysBetweenTheMarksOnEveryPacket) {
  const auto late = [](std::size_t wake) -> TxPacer::duration {
    if (wake % 400 == 399) return 10ms;
    return std::chrono::microseconds((wake * 7919) % 3000);
  };
  for (const bool takes_unkeyed : {true, false}) {
    for (const auto key_down : {1000ms, 1003ms, 1007ms, 1010ms}) {
      SCOPED_TRACE(fmt::format("unkeyed silence {}, key-down at {} ms", takes_unkeyed ? "kept" : "dropped",
                               key_down.count()));
      RadioFifo radio(takes_unkeyed);
      run_transmit(radio, 6000ms, key_down, 5000ms, late);
      EXPECT_GT(radio.keyed_packets, 4.0 * 48'000 / 126 - 20);
      EXPECT_GE(radio.lowest, TxPacer::low_mark);
      EXPECT_LE(radio.highest, TxPacer::high_mark);
    }
  }
}

TEST(TxPacer, UnkeyedPacketsKeepTheIdleCadence) {
  TxPacer pacer;
  const time_point t{};
  EXPECT_EQ(pacer.before_send(t, false, 0, 126).step, TxPacer::Step::send);
  EXPECT_EQ(pacer.after_send(false, 126, 2625us), 2625us);
}

TEST(TxPacer, KeyedWakeUpSendsEveryPacketTheFifoHasRoomFor) {
  TxPacer pacer;
  pacer.key_down();
  const time_point t{};
  // Short of a packet with nothing in the radio: a packet filled out with silence goes, or the
  // radio would never see MOX.
  EXPECT_EQ(pacer.before_send(t, true, 125, 126).step, TxPacer::Step::pad);
  EXPECT_EQ(pacer.fifo_est(), 0.0);
  // 1440 / 126: eleven packets at one instant, then the twelfth waits for the radio to drain
  // the room it needs.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(pacer.before_send(t, true, 126, 126).step, TxPacer::Step::send) << i;
    EXPECT_EQ(pacer.after_send(true, 126, 2625us), TxPacer::duration::zero());
  }
  // Starved now, with 1386 samples in the radio: looked at again after four packets' worth
  // of audio at the latest, not half of the 22.9 ms to the low mark.
  EXPECT_EQ(pacer.before_send(t, true, 0, 126).wait, 10500us);
  // The next wake-up comes when four fit: 1386 + 4 × 126 - 1440 = 450 samples later.
  const auto held = pacer.before_send(t, true, 126, 126);
  EXPECT_EQ(held.step, TxPacer::Step::hold);
  EXPECT_NEAR(microseconds(held.wait), 9375, 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pacer.before_send(t + held.wait, true, 126, 126).step, TxPacer::Step::send) << i;
    pacer.after_send(true, 126, 2625us);
  }
  EXPECT_EQ(pacer.before_send(t + held.wait, true, 126, 126).step, TxPacer::Step::hold);
}

TEST(TxPacer, KeyDownCountsTheSilenceOfTheLastUnkeyedBurst) {
  TxPacer pacer;
  const time_point t{};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pacer.before_send(t, false, 0, 126).step, TxPacer::Step::send);
    pacer.after_send(false, 126, 2625us);
  }
  pacer.key_down();
  // 504 samples of silence are still in the radio: seven packets of audio fill it to 1386.
  int sent = 0;
  while (pacer.before_send(t, true, 126, 126).step == TxPacer::Step::send) {
    pacer.after_send(true, 126, 2625us);
    ++sent;
  }
  EXPECT_EQ(sent, 7);
  EXPECT_LE(pacer.fifo_est(), TxPacer::high_mark);
}

TEST(TxPacer, AStarvedRingIsPolledSoonerAsTheFifoRunsLowThenWaitedOn) {
  TxPacer pacer;
  pacer.key_down();
  time_point t{};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(pacer.before_send(t, true, 126, 126).step, TxPacer::Step::send);
    pacer.after_send(true, 126, 2625us);
  }
  struct Case {
    std::chrono::milliseconds after;
    double wait_us;
    bool wake_on_samples;
  };
  // 1008 samples in the radio: 15 ms before the low mark, looked at again after half of it;
  // 9 ms later 576 are left, 6 ms to the low mark: after 3 ms. Closer to it (96 left after
  // another 10 ms) the producer's push wakes the task; the timer only backs it up, and fires
  // no later than the radio runs dry.
  const Case cases[] = {{0ms, 7500, false}, {9ms, 3000, false}, {10ms, 2000, true}};
  for (const auto& c : cases) {
    t += c.after;
    const auto d = pacer.before_send(t, true, 0, 126);
    EXPECT_EQ(d.step, TxPacer::Step::underrun);
    EXPECT_NEAR(microseconds(d.wait), c.wait_us, 1) << c.after.count();
    EXPECT_EQ(d.wake_on_samples, c.wake_on_samples) << c.after.count();
  }
  // Starvation counts in 0.5 ms steps of time, not in wake-ups; a wake-up sooner than a step
  // counts one, and is not counted again at the next.
  t += 1ms;
  EXPECT_EQ(pacer.before_send(t, true, 0, 126).skips, 2u);
  EXPECT_EQ(pacer.before_send(t + 200us, true, 0, 126).skips, 1u);
  // Run dry: a silent packet goes now, and the estimate counts from it.
  EXPECT_EQ(pacer.before_send(t + 1200us, true, 0, 126).step, TxPacer::Step::pad);
  EXPECT_EQ(pacer.fifo_est(), 0.0);
}

}  // namespace
}  // namespace corvat::protocol::protocol1::tx_pacer_test
