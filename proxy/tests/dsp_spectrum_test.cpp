/*
 * Checks the path a spectrum row takes to a client: decibels become signed bytes, a framer packs
 * them behind a binary header, and sender tasks pull rows from a queue and pass frames to a sink.
 * The framer tests decode the bytes and compare them with values recomputed from the input row.
 * Most sender tests drive a manual clock, so time moves only when a test advances it, and each
 * push settles the loop before the sink is read. A sender ends when it is told to stop, its queue
 * closes or the sink refuses a message.
 */
#include "dsp/dsp_spectrum.hpp"
#include "dsp/dsp_events.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_spectrum_test {
namespace {

using namespace std::chrono_literals;
using test::bins_of;
using test::RecordingSink;
using test::u16_at;
using test::u64_at;

// The shape is a plain function pointer, so the lambdas passed here must not capture anything.
SpectrumFrame row_of(std::size_t n, float (*shape)(std::size_t)) {
  SpectrumFrame row;
  for (std::size_t i = 0; i < n; ++i) row.bins.push_back(shape(i));
  row.center_hz = 7'074'000;
  row.sample_rate = 192'000;
  return row;
}

// Incompressible-looking values: a row whose deflated form is not shorter.
float noise(std::size_t i) {
  // The modulo leaves 0 to 254 and the shift by 127 gives whole numbers from -127 to 127, so
  // quantising a noise value neither clamps nor rounds it.
  std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15u;  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return static_cast<float>((z ^ (z >> 31)) % 255) - 127.0f;
}

TEST(DspSpectrum, QuantisesDecibels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values outside the signed byte range clamp to its ends, fractions are cut towards zero (-73.7
  // gives -73, not -74), and NaN becomes 0.
  const std::pair<float, std::int8_t> cases[] = {{-300.0f, -128}, {-128.5f, -128}, {200.0f, 127},
                                                 {-0.9f, 0},      {nan, 0},        {-73.7f, -73}};
  for (auto [db, q] : cases) EXPECT_EQ(quantise_db(db), q) << db;
  // A rate of 0 is treated as 1 a second. Periods that do not divide evenly round up to the next
  // nanosecond: 1,000,000,000 / 12 is 83,333,333.3, hence 83,333,334.
  EXPECT_EQ(spectrum_interval(0), 1000ms);
  EXPECT_EQ(spectrum_interval(1), 1000ms);
  EXPECT_EQ(spectrum_interval(12), 83'333'334ns);
  EXPECT_EQ(spectrum_interval(30), 33'333'334ns);
}

TEST(DspSpectrum, ReducesRowsToTheirTarget) {
  struct Case {
    std::size_t length;
    std::uint32_t target;
    std::size_t count;
  };
  // Rows shrink only by a whole factor: 4096 to 512 averages groups of 8, while 4000 is no
  // multiple of 1024 and keeps its length. A target below 32 acts as 32, and a row already shorter
  // than its target is left as it is.
  const Case cases[] = {{4096, 4096, 4096}, {4096, 1024, 1024}, {4096, 512, 512}, {4096, 32, 32},
                        {4000, 1024, 4000}, {4000, 4096, 4000}, {4096, 8, 32},    {20, 32, 20}};
  SpectrumFramer framer;
  for (const auto& c : cases) {
    const auto row = row_of(c.length, [](std::size_t i) { return -float(i % 100); });
    const auto m = framer.spectrum_message(row, c.target, 7);
    // The framer returns a view that does not own its bytes, so they are copied before being
    // picked apart.
    const std::vector<std::uint8_t> message(m.begin(), m.end());
    ASSERT_GE(message.size(), 18u);
    EXPECT_EQ(message[0], 0xA1);
    EXPECT_EQ(u16_at(message, 2), 7);
    EXPECT_EQ(u64_at(message, 4), 7'074'000u);
    EXPECT_EQ(u16_at(message, 16), c.count) << c.length << " → " << c.target;
    // Byte 1 says whether the payload after the 18-byte header is deflated, so the same check
    // serves both forms.
    const auto bins = bins_of(std::span(message).subspan(18), message[1] == 1, c.count);
    ASSERT_EQ(bins.size(), c.count);
    // Each bin is the mean of its neighbours in dB.
    const std::size_t f = c.length / c.count;
    // Stepping by 37 samples bins across the row. For 4096 to 512, bin 37 averages inputs 296 to
    // 303, whose values sum to -396; the mean of -49.5 is cut to -49. The averaging must therefore
    // come before the quantising.
    for (std::size_t i = 0; i < c.count; i += 37) {
      float sum = 0;
      for (std::size_t k = 0; k < f; ++k) sum += row.bins[i * f + k];
      EXPECT_EQ(bins[i], quantise_db(sum * (1.0f / float(f)))) << i;
    }
  }
}

TEST(DspSpectrum, DeflatesOnlyWhenShorter) {
  SpectrumFramer framer;
  const auto flat = row_of(4096, [](std::size_t) { return -300.0f; });
  const auto m = framer.spectrum_message(flat, 4096, 0);
  EXPECT_EQ(m[1], 1);
  // 4096 equal bytes deflate to almost nothing, so the flag is set and the size falls far below
  // the raw 4114.
  EXPECT_LT(m.size(), 200u);
  const auto bins = bins_of(m.subspan(18), true, 4096);
  EXPECT_EQ(bins, std::vector<std::int8_t>(4096, -128));

  const auto random = row_of(4096, noise);
  const auto raw = framer.spectrum_message(random, 4096, 0);
  EXPECT_EQ(raw[1], 0);
  EXPECT_EQ(raw.size(), 18u + 4096);
  // With the flag clear, the payload is one byte per bin, so bin 5 sits directly at offset 18 + 5.
  EXPECT_EQ(static_cast<std::int8_t>(raw[18 + 5]), quantise_db(noise(5)));
}

TEST(DspSpectrum, MonitorAndTransmitLayouts) {
  SpectrumFramer framer;
  const auto monitor_row = row_of(5000, [](std::size_t) { return -50.0f; });
  const auto mon = framer.monitor_message(monitor_row);
  const std::vector<std::uint8_t> m(mon.begin(), mon.end());
  EXPECT_EQ(m[0], 0xA4);
  // The sample rate is little-endian: 192,000 is 0x0002EE00, so the bytes are 00, EE, 02, 00.
  EXPECT_EQ(m[1] | m[2] << 8 | m[3] << 16 | m[4] << 24, 192'000);
  EXPECT_EQ(u16_at(m, 5), 4096);  // at most 4096 bins, never averaged
  EXPECT_EQ(m[7], 1);
  EXPECT_EQ(bins_of(std::span(m).subspan(8), true, 4096), std::vector<std::int8_t>(4096, -50));

  const auto tx_row = row_of(4096, noise);
  const auto tx = framer.tx_message(tx_row, 255);
  const std::vector<std::uint8_t> t(tx.begin(), tx.end());
  EXPECT_EQ(t[0], 0xA5);
  EXPECT_EQ(t[1], 255);
  EXPECT_EQ(t[2], 0);
  EXPECT_EQ(u64_at(t, 3), 7'074'000u);
  EXPECT_EQ(u16_at(t, 15), 4096);
  EXPECT_EQ(t.size(), 17u + 4096);

  // An empty message is the answer for a row that cannot be framed: one without bins, or a
  // transmit row of 70,000 bins, more than the 16-bit count can hold (65,535).
  EXPECT_TRUE(framer.spectrum_message(SpectrumFrame{}, 512, 0).empty());
  EXPECT_TRUE(framer.tx_message(row_of(70000, noise), 0).empty());
}

// Holds what a sender task needs. The clock is built on the loop and so must be declared after it.
// Tests create their task after the fixture, so the task is destroyed first, while the objects it
// uses still exist.
struct SenderFixture {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  base::Notify stop;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<MediaStateCell> media = std::make_shared<MediaStateCell>();
  std::pair<base::Sender<SpectrumFrame>, base::Receiver<SpectrumFrame>> queue = base::channel<SpectrumFrame>(64);

  void push(std::size_t n = 4096) {
    // A failed assertion here returns from push alone; the calling test carries on.
    ASSERT_TRUE(queue.first.try_send(row_of(n, [](std::size_t) { return -100.0f; })).has_value());
    clock.settle();
  }
};

TEST(DspSpectrumSender, RateLimitWaterfallAndSequence) {
  SenderFixture f;
  f.media->apply(StreamChoice{.bins = 512, .rate_hz = 1});
  testing::Spawned<void> task(f.io, spectrum_sender(std::move(f.queue.second), f.sink, f.stop, f.media, f.clock));
  f.clock.settle();
  f.push();  // the first row always passes
  f.push();  // within the second: dropped
  ASSERT_EQ(f.sink->messages.size(), 1u);
  EXPECT_EQ(u16_at(f.sink->messages[0], 16), 512);
  f.clock.advance(1s);
  f.push();
  ASSERT_EQ(f.sink->messages.size(), 2u);
  // The sequence number counts rows sent, not rows received: the dropped second row used none.
  EXPECT_EQ(u16_at(f.sink->messages[1], 2), 1);

  f.media->apply(StreamChoice{.waterfall = false, .bins = 512, .rate_hz = 1});
  f.clock.advance(5s);
  f.push();
  EXPECT_EQ(f.sink->messages.size(), 2u);
  f.media->apply(StreamChoice{.waterfall = true, .bins = 512, .rate_hz = 1});
  // The clock has not moved since the row withheld with the waterfall off, yet this one passes: a
  // withheld row must not use up the period.
  f.push();
  EXPECT_EQ(f.sink->messages.size(), 3u);

  f.stop.notify_waiters();
  f.clock.settle();
  EXPECT_TRUE(task.done());
}

// The radio makes rows on its own beat, rarely a multiple of the period asked: the rows sent
// per second are the rate asked whenever rows come faster, never more, and a pause in the rows
// buys no burst after it. Both rate-limited senders, 10 s of rows each.
TEST(DspSpectrumSender, SendsTheRateAskedWhenRowsComeFaster) {
  struct Case {
    std::uint32_t rate_hz;
    std::chrono::milliseconds row_every;
    std::size_t sent;
  };
  // 85 ms: the radio at 48 kHz; 10 ms rows against 30/s and 12/s, whose periods are not whole ms.
  const Case cases[] = {{10, 85ms, 100}, {30, 10ms, 300}, {12, 10ms, 120}, {10, 150ms, 67}, {1, 85ms, 10}};
  for (const bool transmit : {false, true}) {
    for (const auto& c : cases) {
      SenderFixture f;
      f.media->apply(StreamChoice{.rate_hz = c.rate_hz});
      auto rows = std::move(f.queue.second);
      testing::Spawned<void> task(f.io, transmit ? tx_spectrum_sender(std::move(rows), f.sink, f.stop, f.media, f.clock)
                                                 : spectrum_sender(std::move(rows), f.sink, f.stop, f.media, f.clock));
      f.clock.settle();
      for (auto t = 0ms; t < 10s; t += c.row_every) {
        f.push(64);
        f.clock.advance(c.row_every);
      }
      // Asking more than comes is told once (an event frame), beside the rows.
      const auto told = std::ranges::count_if(f.sink->messages, [](const auto& m) { return m.at(0) == frame_events; });
      // Only the 150 ms case falls short of its rate, and the transmit sender sends no such
      // notice.
      EXPECT_EQ(told, !transmit && c.row_every == 150ms ? 1 : 0);
      EXPECT_EQ(f.sink->messages.size() - static_cast<std::size_t>(told), c.sent)
          << c.rate_hz << "/s, a row every " << c.row_every.count() << " ms" << (transmit ? ", tx" : "");

      // After a pause, rows come again on a 5 ms beat: one passes, the next waits its period.
      f.clock.advance(3s);
      for (int i = 0; i < 3; ++i) {
        f.push(64);
        f.clock.advance(5ms);
      }
      // Were missed periods saved up, the 3 s pause would let all three rows through. The notice
      // count was taken before the pause, so a second notice would also break this sum.
      EXPECT_EQ(f.sink->messages.size() - static_cast<std::size_t>(told), c.sent + 1) << c.rate_hz << "/s after a pause" << (transmit ? ", tx" : "");
      f.stop.notify_waiters();
      f.clock.settle();
      EXPECT_TRUE(task.done());
    }
  }
}

// A radio makes its rows at its own pace (85 ms at 48 kHz): a client asking for more is told,
// once per rate it asks, how many rows a second it gets; asking no more than comes says
// nothing.
TEST(DspSpectrumSender, AClientAskingMoreRowsThanTheRadioMakesIsToldTheRateInEffect) {
  SenderFixture f;
  f.media->apply(StreamChoice{.rate_hz = 30});
  testing::Spawned<void> task(f.io, spectrum_sender(std::move(f.queue.second), f.sink, f.stop, f.media, f.clock));
  f.clock.settle();
  const auto rows_for = [&](std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 85ms) {
      f.push(64);
      f.clock.advance(85ms);
    }
  };
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& m : f.sink->messages)
      if (m.at(0) == frame_events) out.emplace_back(m.begin(), m.end());
    return out;
  };
  rows_for(5s);
  // 10/s means a 100 ms period, longer than the 85 ms between rows, so this stretch must add no
  // notice; 20/s needs 50 ms and brings the second one.
  f.media->apply(StreamChoice{.rate_hz = 10});
  rows_for(3s);
  f.media->apply(StreamChoice{.rate_hz = 20});
  rows_for(3s);
  const auto told = texts();
  ASSERT_EQ(told.size(), 2u);
  // 1000 / 85 is 11.76, shown as 11.8. The text is searched, not compared whole, because the
  // string still starts with the frame type byte.
  EXPECT_NE(told[0].find("Spectrum: 11.8 rows a second, as this radio makes them (30 asked)"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("(20 asked)"), std::string::npos) << told[1];
  f.stop.notify_waiters();
  f.clock.settle();
  EXPECT_TRUE(task.done());
}

TEST(DspSpectrumSender, RealTimeRateLimit) {
  boost::asio::io_context io;
  base::Notify stop;
  auto sink = std::make_shared<RecordingSink>();
  auto media = std::make_shared<MediaStateCell>();
  media->apply(StreamChoice{.rate_hz = 2});  // 500 ms apart
  auto [tx, rx] = base::channel<SpectrumFrame>(8);
  testing::Spawned<void> task(io, spectrum_sender(std::move(rx), sink, stop, media, base::default_clock()));
  const auto row = [] { return row_of(64, [](std::size_t) { return -90.0f; }); };
  // Polling runs whatever is ready without blocking, so the task gets as far as waiting on its
  // queue before rows arrive.
  io.poll();
  ASSERT_TRUE(tx.try_send(row()).has_value());
  ASSERT_TRUE(tx.try_send(row()).has_value());
  io.poll();
  EXPECT_EQ(sink->messages.size(), 1u);
  // Sleeps past the 500 ms period with 50 ms to spare, as this test runs on the real clock.
  std::this_thread::sleep_for(550ms);
  ASSERT_TRUE(tx.try_send(row()).has_value());
  io.poll();
  EXPECT_EQ(sink->messages.size(), 2u);
  stop.notify_waiters();
  io.poll();
  EXPECT_TRUE(task.done());
}

TEST(DspSpectrumSender, RefusedSendEndsTheTask) {
  SenderFixture f;
  // The sink takes one message and refuses from the second on.
  f.sink->fail_from = 1;
  base::log::Capture capture;
  testing::Spawned<void> task(
      f.io, tx_spectrum_sender(std::move(f.queue.second), f.sink, f.stop, f.media, f.clock));
  f.clock.settle();
  f.push();
  // One second is the longest period the rate limit uses, so the next row is due and reaches the
  // refusing sink instead of being dropped.
  f.clock.advance(1s);
  f.push();
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(capture.contains("DSP tx spectrum DC send error: channel closed"));
  EXPECT_EQ(f.sink->messages.size(), 1u);
}

TEST(DspSpectrumSender, MonitorSendsEveryRowUntilItsQueueCloses) {
  SenderFixture f;
  testing::Spawned<void> task(f.io, monitor_spectrum_sender(std::move(f.queue.second), f.sink, f.stop));
  f.clock.settle();
  // The clock stands still across these five rows, so any rate limit would have dropped some.
  for (int i = 0; i < 5; ++i) f.push(2048);
  EXPECT_EQ(f.sink->messages.size(), 5u);
  // Replacing the sender destroys the old one, which closes the queue; the task ends without the
  // stop signal.
  f.queue.first = base::Sender<SpectrumFrame>();
  f.clock.settle();
  EXPECT_TRUE(task.done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_spectrum_test
