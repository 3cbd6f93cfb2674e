/*
 * Drives the audio sender coroutine by hand on a private io_context and inspects the raw messages
 * it leaves in a recording sink. Each pushed frame holds interleaved left and right floats; the
 * left channel goes out as 0xA0 and, while the second-receiver cell is true, the right one as
 * 0xA6. The tests also cover buffers returning to the pool and the ways the task ends.
 */
#include "dsp/dsp_audio_sender.hpp"

#include <gtest/gtest.h>

#include "corvat/radio/radio.hpp"
#include "corvat/testing/async.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_audio_sender_test {
namespace {

using test::RecordingSink;
using test::u16_at;

struct Fixture {
  boost::asio::io_context io;
  base::Notify stop;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  StreamSettingCells settings = StreamSettingCells::make();
  std::shared_ptr<radio::FramePool> pool = std::make_shared<radio::FramePool>();
  Cell<bool> second = make_cell(false);
  std::pair<base::Sender<std::vector<float>>, base::Receiver<std::vector<float>>> queue =
      base::channel<std::vector<float>>(16);
  // Must stay below the other members: they initialize in declaration order, and this one moves
  // the queue's receiver and copies the cells.
  testing::Spawned<void> task{
      io, audio_sender(std::move(queue.second), sink, stop, settings, ReceiveModeCells::make(), pool, second)};

  Fixture() { io.poll(); }
  void push(std::vector<float> frame) {
    ASSERT_TRUE(queue.first.try_send(std::move(frame)).has_value());
    // A context that ran out of work stays stopped, and poll() would then run nothing until
    // restart().
    io.restart();
    io.poll();
  }
  std::vector<std::uint8_t> types() const {
    std::vector<std::uint8_t> out;
    for (const auto& m : sink->messages) out.push_back(m[0]);
    return out;
  }
};

TEST(DspAudioSender, SplitsChannelsAndReturnsBuffers) {
  Fixture f;
  f.push({0.5f});  // no whole sample instant
  EXPECT_TRUE(f.sink->messages.empty());
  // The buffer goes back to the pool even though nothing was sent.
  EXPECT_EQ(f.pool->size(), 1u);

  f.push({0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f, 0.75f});  // 3 instants, the odd one ignored
  ASSERT_EQ(f.sink->messages.size(), 1u);
  const auto& m = f.sink->messages[0];
  // Type, codec, sequence, count and samples, the 16-bit fields low byte first: 0.5 × 32767 =
  // 16383.5, cut to 0x3FFF.
  EXPECT_EQ(m, (std::vector<std::uint8_t>{0xA0, 0, 0, 0, 3, 0, 0xFF, 0x3F, 0xFF, 0x1F, 0xFF, 0x7F}));
  EXPECT_EQ(f.pool->size(), 2u);

  // Dual watch on: the right channel follows as 0xA6.
  f.second->store(true);
  f.push({0.1f, 0.9f, 0.1f, 0.9f});
  EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{0xA0, 0xA0, 0xA6}));
  EXPECT_EQ(u16_at(f.sink->messages[2], 6), 29490);  // 0.9 × 32767

  // Off and on again: a fresh second stream, its sequence from 0.
  f.push({0.1f, 0.9f});
  f.second->store(false);
  f.push({0.1f, 0.9f});
  f.second->store(true);
  f.push({0.1f, 0.9f});
  const auto& last = f.sink->messages.back();
  EXPECT_EQ(last[0], 0xA6);
  EXPECT_EQ(u16_at(last, 2), 0);

  // A codec change reaches both streams at the next frame.
  f.settings.audio_codec->store(1);
  f.push({0.0f, 0.0f});
  EXPECT_EQ(f.sink->messages[f.sink->messages.size() - 2][1], 1);
  EXPECT_EQ(f.sink->messages.back()[1], 1);

  f.stop.notify_waiters();
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(f.task.done());
}

TEST(DspAudioSender, RefusedSecondStreamEndsTheTask) {
  Fixture f;
  f.second->store(true);
  // Message 0 (0xA0) is accepted and message 1 (0xA6) refused.
  f.sink->fail_from = 1;
  f.push({0.1f, 0.2f});
  EXPECT_TRUE(f.task.done());
  EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{0xA0}));
}

TEST(DspAudioSender, EndsWhenTheRadioClosesItsQueue) {
  Fixture f;
  // Overwriting the fixture's sender drops it, which closes the queue without touching `stop`.
  f.queue.first = base::Sender<std::vector<float>>();
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(f.task.done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_audio_sender_test
