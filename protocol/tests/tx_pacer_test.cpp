// The transmit pacing rule, stepped through time by hand: what a keyed session would send,
// and how full the radio's FIFO is believed to be.
#include "tx_pacer.hpp"

#include <gtest/gtest.h>

namespace corvat::protocol::protocol1 {
namespace {

using namespace std::chrono_literals;
using time_point = TxPacer::time_point;

struct Run {
  std::size_t packets = 0;
  double min_est = 1e9;  // after each packet, from 100 ms on
  double max_est = 0;
  bool sent_short = false;
};

// Keyed for `length`: `chunk` samples arrive every `period` after a `prefill` at key-down.
Run keyed_run(std::size_t prefill, std::size_t chunk, std::chrono::microseconds period, std::chrono::milliseconds length) {
  constexpr std::size_t spp = 126;
  TxPacer pacer;
  pacer.reset();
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
    if (decision.step == TxPacer::Step::send) {
      run.sent_short = run.sent_short || buffered < spp;
      buffered -= spp;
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
  // A whole recording written at once: the estimate holds just under the high mark and the
  // packets follow the radio's 48 kHz drain.
  const auto run = keyed_run(262'144, 0, 1s, 3000ms);
  EXPECT_LE(run.max_est, TxPacer::high_mark);
  EXPECT_GE(run.min_est, TxPacer::high_mark - 126);
  EXPECT_NEAR(static_cast<double>(run.packets), (1440 + 3.0 * 48'000) / 126, 3);
}

TEST(TxPacer, UnkeyedPacketsKeepTheIdleCadence) {
  TxPacer pacer;
  const time_point t{};
  EXPECT_EQ(pacer.before_send(t, false, 0, 126).step, TxPacer::Step::send);
  EXPECT_EQ(pacer.after_send(false, 126, 2625us), 2625us);
  // Keyed but starved: no drain is counted, so the estimate still refers to the last send.
  pacer.reset();
  EXPECT_EQ(pacer.before_send(t, true, 125, 126).step, TxPacer::Step::underrun);
  EXPECT_EQ(pacer.fifo_est(), 0.0);
  EXPECT_EQ(pacer.before_send(t, true, 126, 126).step, TxPacer::Step::send);
  EXPECT_EQ(pacer.after_send(true, 126, 2625us), TxPacer::duration::zero());
  EXPECT_EQ(pacer.before_send(t, true, 126, 126).step, TxPacer::Step::send);
  EXPECT_EQ(pacer.after_send(true, 126, 2625us), TxPacer::duration::zero());
  EXPECT_EQ(pacer.before_send(t, true, 126, 126).step, TxPacer::Step::send);
  EXPECT_EQ(pacer.after_send(true, 126, 2625us), TxPacer::short_sleep) << "378 is above 288";
}

}  // namespace
}  // namespace corvat::protocol::protocol1
