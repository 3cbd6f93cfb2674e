/*
 * Checks how received CI-V frames become frequency events and scope sweeps. Small helpers build
 * the frames byte by byte, and two table tests feed them straight to the frequency filter and the
 * sweep assembler. The last test runs both consumers as tasks on one transport over a pipe: bytes
 * sent from the far end are cut into frames, broadcast to both listeners and come back as events
 * on one channel. It also overruns the listeners, to see the loss logged and a later frame still
 * handled.
 */
#include "corvat/cat/civ_events.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat::civ_events_test {
namespace {

namespace asio = boost::asio;
using test::Bytes;
using test::PipeRig;

// Packs two decimal digits into one byte, so 11 becomes 0x11 and not 0x0B; v must lie in 0 to 99.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); }

civ::FrameData freq(std::uint64_t hz) {
  auto f = civ::frame::bcd_le_freq_encode(hz);
  return civ::FrameData(f.begin(), f.end());
}

// Division 1 of a sweep: mode 0 is centre mode (first = centre, second = half span).
civ::Frame first_division(int count, std::uint8_t mode, std::uint64_t a, std::uint64_t b, std::size_t points,
                          std::uint8_t receiver = 0, std::uint8_t out_of_range = 0) {
  // The header fills 16 bytes before the first point: these five, two five-byte frequencies and
  // the out-of-range flag.
  civ::FrameData d{0x00, receiver, bcd(1), bcd(count), mode};
  for (auto x : freq(a)) d.push_back(x);
  for (auto x : freq(b)) d.push_back(x);
  d.push_back(out_of_range);
  d.insert(d.end(), points, 0x40);
  return {0xE0, 0x94, 0x27, d};
}

civ::Frame division(int number, int count, std::size_t points, std::uint8_t receiver = 0) {
  civ::FrameData d{0x00, receiver, bcd(number), bcd(count)};
  // Later divisions repeat neither mode nor frequencies, so their points start right after four
  // header bytes.
  d.insert(d.end(), points, static_cast<std::uint8_t>(number));
  return {0xE0, 0x94, 0x27, d};
}

TEST(Transceive, FrequencyFramesOnly) {
  // The data must be exactly five BCD bytes, lowest digits first: 00 40 07 14 00 read from the end
  // is 0014074000. One byte fewer or more, or the nibble A in 4A, gives no frequency, and neither
  // do commands 01 and 05.
  const std::vector<std::pair<civ::Frame, std::optional<std::uint64_t>>> cases = {
      {{0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}}, 14'074'000},
      {{0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14}}, std::nullopt},
      {{0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00, 0x00}}, std::nullopt},
      {{0x00, 0x94, 0x00, {0x00, 0x4A, 0x07, 0x14, 0x00}}, std::nullopt},
      {{0x00, 0x94, 0x01, {0x00, 0x40, 0x07, 0x14, 0x00}}, std::nullopt},
      {{0xE0, 0x94, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}}, 14'074'000},  // a frequency read's late answer
      {{0xE0, 0x94, 0x05, {0x00, 0x40, 0x07, 0x14, 0x00}}, std::nullopt},
  };
  for (const auto& [frame, hz] : cases) EXPECT_EQ(icom::transceive_frequency(frame), hz) << civ::to_string(frame);
}

struct SweepCase {
  const char* name;
  std::vector<civ::Frame> frames;
  std::vector<std::size_t> emitted_sizes;  // one per sweep emitted
  // Compared with each emitted sweep, so they can stay zero in cases that emit none.
  std::uint64_t center = 0, span = 0;
};

TEST(ScopeAssembler, JoinsDivisionsAndAbandonsBrokenSweeps) {
  // Division 1 brings the frequencies but no points here, so the ten divisions of 50 after it make
  // up the 500.
  std::vector<civ::Frame> eleven{first_division(11, 0, 14'100'000, 50'000, 0)};
  for (int n = 2; n <= 11; ++n) eleven.push_back(division(n, 11, 50));
  // Two divisions of 1500 make 3000 points; the sweep is still emitted, cut to 2048.
  std::vector<civ::Frame> oversized{first_division(3, 0, 14'100'000, 50'000, 0)};
  oversized.push_back(division(2, 3, 1500));
  oversized.push_back(division(3, 3, 1500));
  // Centre mode doubles the half span, 50,000 to 100,000. Fixed edges of 7.0 and 7.2 MHz, in
  // either order, give their midpoint 7.1 MHz and a span of 200 kHz. Once division 3 arrives where
  // 2 was due, a late 2 does not revive the sweep. Numbers outside 1 to count are skipped without
  // harm, hence 5 + 50 = 55 points.
  const std::vector<SweepCase> cases = {
      {"one division, centre mode", {first_division(1, 0, 14'100'000, 50'000, 475)}, {475}, 14'100'000, 100'000},
      {"eleven divisions", eleven, {500}, 14'100'000, 100'000},
      {"fixed edges", {first_division(1, 1, 7'000'000, 7'200'000, 10)}, {10}, 7'100'000, 200'000},
      {"fixed edges reversed", {first_division(1, 2, 7'200'000, 7'000'000, 10)}, {10}, 7'100'000, 200'000},
      {"lost division", {first_division(3, 0, 14'100'000, 50'000, 0), division(3, 3, 50)}, {}},
      {"lost division then a good sweep",
       {first_division(3, 0, 14'100'000, 50'000, 0), division(3, 3, 50), division(2, 3, 50),
        first_division(1, 0, 14'100'000, 50'000, 5)},
       {5}, 14'100'000, 100'000},
      {"out of range", {first_division(2, 0, 14'100'000, 50'000, 5, 0, 1), division(2, 2, 50)}, {}},
      {"more than 2048 points", oversized, {2048}, 14'100'000, 100'000},
      {"other receiver mid-sweep", {first_division(2, 0, 14'100'000, 50'000, 5), division(2, 2, 50, 1)}, {}},
      {"division 00 leaves the sweep alone",
       {first_division(2, 0, 14'100'000, 50'000, 5), division(0, 2, 50), division(3, 2, 50), division(2, 2, 50)},
       {55}, 14'100'000, 100'000},
      {"short division 1 abandons", {first_division(2, 0, 14'100'000, 50'000, 5), division(1, 2, 3), division(2, 2, 50)}, {}},
  };
  for (const auto& c : cases) {
    // A new assembler for each case, so a sweep left unfinished by one cannot affect the next.
    scope::Assembler assembler;
    std::vector<ScopeSweep> sweeps;
    for (const auto& f : c.frames)
      if (auto s = assembler.on_frame(f)) sweeps.push_back(*s);
    // Must stop the test on a mismatch, because the loop below indexes emitted_sizes by sweep
    // number.
    ASSERT_EQ(sweeps.size(), c.emitted_sizes.size()) << c.name;
    for (std::size_t i = 0; i < sweeps.size(); ++i) {
      EXPECT_EQ(sweeps[i].points.size(), c.emitted_sizes[i]) << c.name;
      EXPECT_EQ(sweeps[i].center_hz, c.center) << c.name;
      EXPECT_EQ(sweeps[i].span_hz, c.span) << c.name;
      EXPECT_EQ(sweeps[i].full_scale, 160) << c.name;
    }
  }
}

TEST(CivEvents, TasksTurnUnsolicitedFramesIntoEvents) {
  base::log::Capture capture;
  PipeRig rig;
  std::optional<CivTransport> civ = CivTransport::over_pipe(rig.io.get_executor(), rig.near, 0x94, rig.clock);
  auto [events_tx, first] = base::broadcast<CatEvent>(cat_event_capacity);
  // Subscribed before the tasks start, so no event can be sent too early to be seen.
  auto events = events_tx.subscribe();
  icom::spawn_event_task(rig.io.get_executor(), *civ, events_tx, "IC-7300");
  scope::spawn_assembler(rig.io.get_executor(), civ->subscribe(), events_tx, "IC-7300");
  // Gives up the test's own sender, so that it does not keep the event channel open.
  events_tx = {};
  std::vector<CatEvent> got;
  const auto drain = [&] {
    for (;;) {
      auto e = events.try_recv();
      // A lag error means that events were lost, not that the channel is empty, so the loop reads
      // on; any other error ends it.
      if (e) {
        got.push_back(*e);
      } else if (e.error().kind != base::BroadcastError::Kind::lagged) {
        return;
      }
    }
  };
  testing::run_with<void>(rig.clock, rig.io, [&]() -> asio::awaitable<void> {
    Bytes burst = civ::frame::encode_frame({0x00, 0x94, 0x00, freq(14'074'000)});
    const auto sweep = civ::frame::encode_frame(first_division(1, 0, 14'100'000, 50'000, 475));
    burst.insert(burst.end(), sweep.begin(), sweep.end());
    co_await rig.reply(burst);
    // Gives the tasks a turn to handle the burst, so that the flood below meets listeners that
    // have caught up.
    co_await rig.clock.sleep_for(std::chrono::milliseconds(1));
    drain();
    // More frames in one read (85 six-byte frames in 512 bytes) than a listener keeps.
    Bytes flood;
    // Command 01 is no frequency frame, so the flood adds no events. The 21 frames reported lost
    // at the end are 85 less the 64 a listener keeps.
    for (int i = 0; i < 85; ++i) {
      const auto f = civ::frame::encode_frame({0x00, 0x94, 0x01, {}});
      flood.insert(flood.end(), f.begin(), f.end());
    }
    co_await rig.reply(flood);
    co_await rig.clock.sleep_for(std::chrono::milliseconds(1));
    const Bytes last = civ::frame::encode_frame({0x00, 0x94, 0x00, freq(7'000'069)});
    co_await rig.reply(last);
    co_await rig.clock.sleep_for(std::chrono::milliseconds(1));
    civ.reset();  // the task ends, the frame broadcast closes and both listeners end
  });
  // Two events, because drain last ran before the flood; the final frequency is still waiting in
  // the channel.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (CatEvent{CatEvent::Frequency{14'074'000}}));
  auto* sweep = std::get_if<ScopeSweep>(&got[1].value);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->center_hz, 14'100'000u);
  EXPECT_EQ(sweep->span_hz, 100'000u);
  EXPECT_EQ(sweep->points.size(), 475u);
  // Comes after the sweep checks because push_back may move the elements of got and leave the
  // sweep pointer dangling.
  drain();
  EXPECT_EQ(got.back(), (CatEvent{CatEvent::Frequency{7'000'069}}));
  EXPECT_TRUE(capture.contains("IC-7300 event listener lagged 21 frames"));
  EXPECT_TRUE(capture.contains("IC-7300 scope listener lagged 21 frames"));
}

}  // namespace
}  // namespace corvat::cat::civ_events_test
