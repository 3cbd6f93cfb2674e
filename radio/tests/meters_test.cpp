// Transmit meters and SWR protection on a manual clock.
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::meters_test {
namespace {

using namespace std::chrono_literals;

struct Meters : ::testing::Test {
  base::ManualClock clock;
  // Declared after the clock it is given. No link is opened: the tests hand status records
  // straight to the radio and move its time themselves.
  Radio radio{protocol::DiscoveredDevice{}, clock};

  // Feeds one status record after `step`; returns the protection decision.
  bool feed(std::uint16_t fwd, std::uint16_t rev, base::Clock::duration step = 50ms) {
    clock.advance(step);
    return radio.process_link_status({fwd, rev, 400, 0, 0, 0, false}, -20.0, -6.0, -3.0);
  }
  // Empties the event queue, so the next call returns only what was sent in between.
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = radio.ends.events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::size_t count(const std::vector<RadioEvent>& events, std::string_view name) {
    return std::ranges::count_if(events, [&](const RadioEvent& e) { return event_name(e) == name; });
  }
};

TEST_F(Meters, PowerAndSwrFromTheRawWords) {
  // Power goes with the square of the word: half of 3800 gives a quarter of 5 W. The reflection is
  // then 0.5 and the SWR 1.5 / 0.5 = 3.
  feed(3800, 1900);
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  const auto& m = std::get<event::TxMeters>(events[0]);
  EXPECT_DOUBLE_EQ(m.fwd_w, 5.0);
  EXPECT_DOUBLE_EQ(m.rev_w, 1.25);
  EXPECT_DOUBLE_EQ(m.swr, 3.0);
  EXPECT_DOUBLE_EQ(radio.meters.swr.value, 3.0);
  EXPECT_DOUBLE_EQ(m.alc_gain_db, -3.0) << "the deepest reduction";
  EXPECT_DOUBLE_EQ(m.exciter, 0.7 * 0.5);
  EXPECT_EQ(std::get<event::LinkStatus>(events[1]).status, (protocol::LinkStatus{3800, 1900, 400, 0, 0, 0, false}));

  // The raw reflection is capped at 0.95: SWR 39, never 99.
  radio.meters = {};
  // Equal words would mean a reflection of 1 and a division by zero; the cap gives 1.95 / 0.05 =
  // 39.
  feed(3800, 3800, 1s);
  EXPECT_NEAR(radio.meters.swr.value, 39.0, 1e-9);
}

TEST_F(Meters, ForwardZeroOrBelowHalfAWattNeverTrips) {
  radio.state.tx.ptt = true;
  radio.state.tx.swr_protect_enabled = true;
  // Twenty records 50 ms apart span a second, far beyond the dwell, so a wrongly started dwell
  // would show.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(feed(0, 3000));
  // 0.4 W forward (word 1078) with a reflected word as high as the forward one.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(feed(1078, 1078));
  EXPECT_EQ(count(drain(), "SwrTrip"), 0u);
}

TEST_F(Meters, ASteadyHighSwrTripsOnceAfterTheDwellAndKeepsAskingUntilPttOff) {
  radio.state.tx.ptt = true;
  radio.state.tx.swr_protect_enabled = true;
  radio.state.tx.swr_protect_threshold = 2.5;
  base::log::Capture capture("warn");
  EXPECT_FALSE(feed(3800, 1900));  // SWR 3.0 at 5 W: the dwell starts here
  EXPECT_FALSE(feed(3800, 1900, 100ms));
  EXPECT_FALSE(feed(3800, 1900, 99ms));
  // The records fall at 50, 150, 249 and 250 ms, so the dwell has run 199 ms at the third and
  // exactly 200 ms at this one.
  EXPECT_TRUE(feed(3800, 1900, 1ms)) << "200 ms after the first over-threshold record";
  EXPECT_TRUE(feed(3800, 1900));
  EXPECT_TRUE(feed(3800, 0)) << "tripped stays tripped while PTT is on";
  EXPECT_EQ(count(drain(), "SwrTrip"), 1u);
  EXPECT_EQ(capture.count("[SWR PROTECT] SWR=3.0 > 2.5 for ≥200 ms — cutting TX"), 1u);

  radio.state.tx.ptt = false;
  // PTT off clears the trip even though this record still shows a high SWR.
  EXPECT_FALSE(feed(3800, 1900));
  EXPECT_FALSE(radio.swr_tripped);
  radio.state.tx.ptt = true;
  EXPECT_FALSE(feed(3800, 1900)) << "a new transmission starts a new dwell";
}

TEST_F(Meters, AMomentaryDipKeepsTheDwellWhileTheSnapshotIsHigh) {
  radio.state.tx.ptt = true;
  radio.state.tx.swr_protect_enabled = true;
  EXPECT_FALSE(feed(3800, 2280));  // SWR 4.0
  // 1140 / 3800 is a reflection of 0.3 and 1.3 / 0.7 is 1.86. Protection judges the held snapshot,
  // not this record.
  EXPECT_FALSE(feed(3800, 1140, 100ms));  // a dip to 1.86: the 200 ms snapshot still reads 4.0
  EXPECT_TRUE(feed(3800, 2280, 100ms)) << "the dwell ran on from the first record";
}

TEST_F(Meters, TheSnapshotChangesAtMostEvery200Ms) {
  feed(3800, 0, 0ms);
  feed(1900, 0, 100ms);
  auto events = drain();
  // Each record sends two events, so index 2 is the second record's meters.
  EXPECT_DOUBLE_EQ(std::get<event::TxMeters>(events[2]).fwd_w, 5.0) << "still the first snapshot";
  feed(1900, 0, 600ms);
  events = drain();
  EXPECT_LT(std::get<event::TxMeters>(events[0]).fwd_w, 5.0) << "past the hold, decaying toward 1.25 W";
}

TEST_F(Meters, TheCutNeverWaitsOnAFullCommandQueue) {
  for (std::size_t i = 0; i < command_queue_capacity; ++i)
    ASSERT_TRUE(radio.ends.commands.try_send(radio_messages::cmd::SetVolume{0.5}));
  // A release finds the room kept for releases: the cut goes in while that has room.
  for (std::size_t i = 0; i + 1 < command_release_reserve; ++i)
    ASSERT_TRUE(radio.ends.commands.try_send(radio_messages::cmd::SetPtt{false}));
  // The loops left exactly one place of the release reserve free, and nothing drains the queue
  // meanwhile; this cut takes it.
  EXPECT_TRUE(radio.queue_swr_cut()) << "a release waited for room behind the others";
  EXPECT_FALSE(radio.queue_swr_cut()) << "full: the caller drops PTT itself";
  (void)radio.task_ends.commands->try_recv();
  EXPECT_TRUE(radio.queue_swr_cut());
}

}  // namespace
}  // namespace corvat::radio::meters_test
