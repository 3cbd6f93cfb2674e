/*
 * Checks a bounded queue of microphone samples with a writing end and a reading end, and the
 * source object that reads from it. Tests push rising ramps and compare what comes out, so a lost,
 * repeated or reordered sample shows up as a wrong value. When the queue is full, the oldest
 * samples make way, and push reports the block length and the number lost. The last test runs both
 * ends on separate threads.
 */
#include "corvat/audio/mic_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

namespace corvat::audio::mic_buffer_test {
namespace {

// Values step by one, so a sample's value tells its position. Floats hold whole numbers exactly up
// to 16777216, beyond the largest ramp here, so exact comparison works.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<float> drain(const MicReader& reader) {
  std::vector<float> out(reader.available());
  // Shrinking to the count read() returned keeps unwritten zeros out of the comparison.
  out.resize(reader.read(out));
  return out;
}

TEST(MicBuffer, StartsEmptyWithTheDefaultCapacity) {
  auto [writer, capacity, reader] = MicBuffer::create();
  EXPECT_EQ(capacity, 19200u);
  EXPECT_EQ(writer.capacity(), 19200u);
  EXPECT_EQ(reader.available(), 0u);
  EXPECT_EQ(writer.push({}), (MicBuffer::PushResult{0, 0}));
  EXPECT_EQ(reader.available(), 0u);
}

TEST(MicBuffer, OverflowDropsTheOldestSamples) {
  struct Case {
    const char* what;
    std::size_t queued, block;
    // Block length, then samples lost: queued + block - 19200 where that is positive. With 500
    // queued, 500 + 20000 - 19200 = 1300, which includes the first 800 of the block itself.
    MicBuffer::PushResult result;
    float first_kept;  // value of the oldest sample left (queued ramp 0.., block ramp 100000..)
  } cases[] = {
      {"fits", 100, 960, {960, 0}, 0.0f},
      {"exactly full", 18240, 960, {960, 0}, 0.0f},
      {"spills over", 19000, 960, {960, 760}, 760.0f},
      {"block longer than capacity", 0, 20000, {20000, 800}, 100000.0f + 800},
      {"block longer than capacity, queue not empty", 500, 20000, {20000, 1300}, 100000.0f + 800},
      {"block exactly the capacity", 10, 19200, {19200, 10}, 100000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [writer, capacity, reader] = MicBuffer::create();
    writer.push(ramp(c.queued));
    EXPECT_EQ(writer.push(ramp(c.block, 100000.0f)), c.result);
    const auto left = drain(reader);
    ASSERT_EQ(left.size(), std::min(c.queued + c.block, capacity));
    EXPECT_EQ(left.front(), c.first_kept);
    EXPECT_EQ(left.back(), 100000.0f + static_cast<float>(c.block - 1));  // newest always kept
    for (std::size_t i = 1; i < left.size(); ++i) {
      // Order survives: ramps step by one, the only jump is from the queued to the block part.
      if (left[i] != left[i - 1] + 1.0f) {
        // In the "spills over" case values 760 to 18999 take the first 18240 places, so the jump
        // comes at index 18240.
        ASSERT_EQ(left[i], 100000.0f) << "at " << i;
      }
    }
  }
}

TEST(MicBuffer, ReadMovesOldestFirstAndLeavesTheRestOfTheDestination) {
  auto [writer, capacity, reader] = MicBuffer::create();
  writer.push(ramp(100));
  // The ramp holds no -1, so finding it at index 100 shows that a short read leaves the tail
  // alone.
  std::vector<float> dest(960, -1.0f);
  EXPECT_EQ(reader.read(dest), 100u);
  EXPECT_EQ(dest[0], 0.0f);
  EXPECT_EQ(dest[99], 99.0f);
  EXPECT_EQ(dest[100], -1.0f);
  EXPECT_EQ(reader.available(), 0u);

  std::vector<float> untouched(16, -2.0f);
  EXPECT_EQ(reader.read(untouched), 0u);
  EXPECT_EQ(untouched, std::vector<float>(16, -2.0f));
}

TEST(MicBuffer, WrapsAroundTheRingInOrder) {
  auto [writer, capacity, reader] = MicBuffer::create();
  float next_in = 0.0f, next_out = 0.0f;
  std::vector<float> dest(700);
  // Uneven push and read sizes walk the ring's head past its end many times.
  for (int round = 0; round < 200; ++round) {
    auto block = ramp(1000, next_in);
    next_in += 1000;
    ASSERT_EQ(writer.push(block).dropped, 0u);
    // Two reads of up to 700 take the 1000 just pushed, as 700 and then 300, so each round starts
    // with an empty queue and nothing may be dropped.
    for (int k = 0; k < 2 || reader.available() > 5000; ++k) {
      const std::size_t n = reader.read(dest);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dest[i], next_out++);
    }
  }
}

TEST(MicBuffer, PushesWithoutAReaderKeepOnlyTheNewest) {
  auto [writer, capacity, reader] = MicBuffer::create();
  { auto gone = std::move(reader); }
  // Nothing drains the queue now, so filling it first makes each later block of 960 push out
  // exactly 960 old samples.
  writer.push(ramp(capacity));
  EXPECT_EQ(writer.push(ramp(960)), (MicBuffer::PushResult{960, 960}));
  EXPECT_EQ(writer.push(ramp(960)), (MicBuffer::PushResult{960, 960}));
}

TEST(MicBuffer, InstalledSourceReadsTheBufferAndReplacesTheOldOne) {
  auto first = MicBuffer::create();
  auto second = MicBuffer::create();
  mic::MicOptions options;
  mic::install_buffer_source(options, first.reader);
  first.writer.push(ramp(10));
  ASSERT_NE(options.mic_source, nullptr);
  EXPECT_EQ(options.mic_source->available(), 10u);

  mic::install_buffer_source(options, second.reader);
  second.writer.push(ramp(3, 50.0f));
  EXPECT_EQ(options.mic_source->available(), 3u);
  std::vector<float> dest(8);
  EXPECT_EQ(options.mic_source->read(dest), 3u);
  EXPECT_EQ(dest[0], 50.0f);
  EXPECT_EQ(first.reader.available(), 10u);  // the old buffer was left alone
}

// What a radio's transmit path sees through the source: a 20 ms read of 960 samples takes the
// 300 queued, in order, then finds nothing; an empty destination takes nothing.
TEST(MicBuffer, SourceReadsWhatIsQueuedThenNothing) {
  auto [writer, capacity, reader] = MicBuffer::create();
  auto source = mic::buffer_source(reader);
  writer.push(ramp(300, 1.0f));
  EXPECT_EQ(source->read(std::span<float>{}), 0u);
  EXPECT_EQ(source->available(), 300u);

  std::vector<float> dest(960, -1.0f);
  EXPECT_EQ(source->read(dest), 300u);
  EXPECT_EQ(dest[0], 1.0f);
  EXPECT_EQ(dest[299], 300.0f);
  EXPECT_EQ(dest[300], -1.0f);
  EXPECT_EQ(source->available(), 0u);
  EXPECT_EQ(source->read(dest), 0u);
}

TEST(MicBuffer, WriterAndReaderOnDifferentThreadsLoseNothingBelowCapacity) {
  auto [writer, capacity, reader] = MicBuffer::create();
  constexpr int blocks = 2000;
  constexpr std::size_t block = 480;
  // Shared by both threads, hence atomic. Counting lost samples in the consumer's loop condition
  // lets it end even after a drop, so the test fails instead of hanging.
  std::atomic<std::size_t> dropped = 0;
  std::vector<float> got;
  got.reserve(blocks * block);
  // The consumer reads through its own copy of the reader while the main thread polls the
  // original. It alone touches got until the join, so got needs no lock.
  std::jthread consumer([&, r = reader] {
    std::vector<float> dest(256);
    while (got.size() + dropped < blocks * block) {
      const std::size_t n = r.read(dest);
      got.insert(got.end(), dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == 0) std::this_thread::yield();
    }
  });
  float next = 0.0f;
  for (int i = 0; i < blocks; ++i) {
    auto b = ramp(block, next);
    next += block;
    // The wait below leaves at most 9600 samples before the next push, so the queue peaks at 10080
    // of 19200.
    dropped += writer.push(b).dropped;
    // Keep well below capacity so nothing should be dropped.
    while (reader.available() > capacity / 2) std::this_thread::yield();
  }
  consumer.join();
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(got.size(), blocks * block);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i));
}

}  // namespace
}  // namespace corvat::audio::mic_buffer_test
