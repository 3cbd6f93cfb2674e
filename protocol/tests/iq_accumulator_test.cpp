#include "corvat/protocol/iq_accumulator.hpp"

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"

// Counts heap allocations made by this thread while `counting` is set. The replacement pairs
// malloc with free throughout, which the compiler cannot see across inlined gtest code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvat::protocol {
namespace {

// Sample k carries k in its real part, so order and loss are visible.
std::vector<IqSample> numbered(std::size_t from, std::size_t count) {
  std::vector<IqSample> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = {static_cast<double>(from + i), -static_cast<double>(from + i)};
  return v;
}

TEST(IqAccumulator, ReblocksAnyInputSizesExactlyAndInOrder) {
  for (const std::size_t block : {std::size_t{1}, std::size_t{63}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    IqAccumulator acc(block);
    std::vector<IqSample> out(block);
    std::uint32_t seed = 7;
    std::size_t pushed = 0, popped = 0;
    for (int round = 0; round < 2000; ++round) {
      seed = seed * 1664525u + 1013904223u;
      const std::size_t n = (seed >> 16) % (3 * block + 2);  // zero included
      acc.push(numbered(pushed, n));
      pushed += n;
      // Keep the buffer below its cap, popping only some of the time so the storage wraps.
      while (acc.buffered() >= 8 * block || (round % 3 == 0 && acc.buffered() >= block)) {
        ASSERT_TRUE(acc.pop_block(out));
        for (std::size_t i = 0; i < block; ++i) ASSERT_EQ(out[i], IqSample(double(popped + i), -double(popped + i)));
        popped += block;
      }
    }
    while (acc.pop_block(out)) popped += block;
    EXPECT_EQ(popped + acc.buffered(), pushed);
    EXPECT_LT(acc.buffered(), block);
  }
}

// A re-blocking (another mode's block length) passes on what waits, wrapped in the storage or
// not, in order: the next blocks carry on from the last one popped.
TEST(IqAccumulator, MovingIntoAnotherBlockLengthLosesNothing) {
  for (const std::size_t popped_first : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(popped_first);
    IqAccumulator acc(100);
    std::vector<IqSample> out(100);
    acc.push(numbered(0, 350));
    for (std::size_t i = 0; i < popped_first; ++i) ASSERT_TRUE(acc.pop_block(out));
    // Wraps past the storage's end when three blocks went out.
    acc.push(numbered(350, 120));
    IqAccumulator next(64);
    acc.move_into(next);
    EXPECT_EQ(acc.buffered(), 0u);
    EXPECT_EQ(next.buffered(), 470u - 100 * popped_first);
    std::vector<IqSample> small(64);
    std::size_t expected = 100 * popped_first;
    while (next.pop_block(small)) {
      for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(small[i], IqSample(double(expected + i), -double(expected + i)));
      expected += 64;
    }
  }
}

// A mode change re-blocks into a shorter block length, whose cap may not hold what waited for
// the old block beside the next push: that drain is expected, said at debug level, and keeps the
// newest samples. Once the carried samples are gone, an overflow is a warning again.
TEST(IqAccumulator, ADrainRightAfterAReblockingIsExpected) {
  base::log::Capture capture;
  IqAccumulator acc(1024);
  acc.push(numbered(0, 1000));
  IqAccumulator next(64);
  acc.move_into(next);
  next.push(numbered(1000, 126));
  EXPECT_EQ(next.buffered(), 1024u);
  std::vector<IqSample> out(64);
  ASSERT_TRUE(next.pop_block(out));
  EXPECT_EQ(out[0].real(), 102.0) << "the oldest went";
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::debug);
  EXPECT_EQ(capture.records()[0].message,
            "IqAccumulator re-blocked: 1126 samples buffered (cap 1024) with 1000 carried over from the last block "
            "length, draining 102 excess");
  while (next.pop_block(out)) {
  }
  next.push(numbered(2000, 1025));
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1].level, base::log::Level::warn);
  EXPECT_EQ(capture.records()[1].message, "IqAccumulator overflow: 1025 samples buffered (cap 1024), draining 1 excess");
}

TEST(IqAccumulator, DropsTheOldestBeyondSixteenBlocks) {
  base::log::Capture capture;
  IqAccumulator acc(4096);
  std::size_t pushed = 0;
  for (const std::size_t n : {1000u, 63u, 4096u, 1u, 20000u}) {
    acc.push(numbered(pushed, n));
    pushed += n;
  }
  while (pushed < 65'536) {
    const std::size_t n = std::min<std::size_t>(777, 65'536 - pushed);
    acc.push(numbered(pushed, n));
    pushed += n;
  }
  EXPECT_EQ(acc.buffered(), 65'536u);
  EXPECT_EQ(capture.count("IqAccumulator overflow"), 0u);

  acc.push(numbered(pushed, 1));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::warn);
  EXPECT_EQ(capture.records()[0].target, "corvat_protocol::iq_accumulator");
  EXPECT_EQ(capture.records()[0].message, "IqAccumulator overflow: 65537 samples buffered (cap 65536), draining 1 excess");
  std::vector<IqSample> out(4096);
  ASSERT_TRUE(acc.pop_block(out));
  EXPECT_EQ(out[0].real(), 1.0) << "the oldest sample went";
  EXPECT_EQ(out[4095].real(), 4096.0);
}

TEST(IqAccumulator, OnePushLargerThanTheCapKeepsTheNewest) {
  base::log::Capture capture;
  IqAccumulator acc(64);
  acc.push(numbered(0, 10));
  acc.push(numbered(10, 20 * 64));
  EXPECT_TRUE(capture.contains("IqAccumulator overflow: 1290 samples buffered (cap 1024), draining 266 excess"));
  EXPECT_EQ(acc.buffered(), 1024u);
  std::vector<IqSample> out(64);
  ASSERT_TRUE(acc.pop_block(out));
  EXPECT_EQ(out[0].real(), 266.0);
  std::size_t blocks = 1;
  while (acc.pop_block(out)) ++blocks;
  EXPECT_EQ(blocks, 16u);
  EXPECT_EQ(out[63].real(), 1289.0);
}

TEST(IqAccumulator, PopNeedsAWholeBlockAndTouchesOnlyItsShare) {
  base::log::Capture capture;
  IqAccumulator acc(8);
  acc.push({});
  EXPECT_EQ(acc.buffered(), 0u);
  acc.push(numbered(0, 7));
  std::vector<IqSample> out(10, IqSample(-5, -5));
  EXPECT_FALSE(acc.pop_block(out));
  EXPECT_EQ(out, std::vector<IqSample>(10, IqSample(-5, -5)));
  EXPECT_EQ(acc.buffered(), 7u);
  acc.push(numbered(7, 1));
  ASSERT_TRUE(acc.pop_block(out));
  EXPECT_EQ(acc.buffered(), 0u);
  EXPECT_EQ(out[7], IqSample(7, -7));
  EXPECT_EQ(out[8], IqSample(-5, -5)) << "places beyond the block are left alone";
  EXPECT_TRUE(capture.records().empty());
}

TEST(IqAccumulator, SteadyStateAllocatesNothing) {
  IqAccumulator acc(4096);
  const auto block = numbered(0, 63);
  std::vector<IqSample> out(4096);
  // Warm up: the storage may grow while the first blocks pile up.
  for (int i = 0; i < 1000; ++i) {
    acc.push(block);
    if (i % 3 == 0) acc.pop_block(out);
  }
  while (acc.pop_block(out)) {
  }
  counting = true;
  allocations = 0;
  delete new IqAccumulator(4);  // the counter does see allocations
  ASSERT_EQ(allocations, 2u);
  allocations = 0;
  for (int i = 0; i < 100'000; ++i) {
    acc.push(block);
    acc.pop_block(out);
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace corvat::protocol
