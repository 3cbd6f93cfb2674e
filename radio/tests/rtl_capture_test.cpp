// The capture thread alone, over the fake dongle: tuning and gain between reads, blocks
// dropped (never waited for) when the radio task falls behind, and the dongle's release.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/radio/rtl_capture.hpp"
#include "rtl_fake_source.hpp"

namespace corvat::radio::rtl_capture_test {
namespace {

using rtl_fake::FakeRtlShared;

// Holds the test's ends of the thread's queues, so commands and the stop flag can be set before
// run() and the results read after it. run() moves the link out, so a rig can run only once.
struct CaptureRig {
  std::shared_ptr<FakeRtlShared> fake = std::make_shared<FakeRtlShared>();
  base::Sender<CaptureCommand> control;
  base::Receiver<std::vector<RtlSample>> iq;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<CaptureLink> link;

  explicit CaptureRig(std::uint64_t stop_after) {
    fake->stop_after_samples = stop_after;
    fake->paced = false;
    auto [control_tx, control_rx] = base::unbounded_channel<CaptureCommand>();
    auto [iq_tx, iq_rx] = base::channel<std::vector<RtlSample>>(rtl_iq_queue_capacity);
    // The rig keeps no sender for this queue: recycle_tx goes away with the constructor, so the
    // thread gets no used buffers back.
    auto [recycle_tx, recycle_rx] = base::channel<std::vector<RtlSample>>(rtl_recycle_queue_capacity);
    control = std::move(control_tx);
    iq = std::move(iq_rx);
    link.emplace(CaptureLink{rtl_fake::fake_rtl_source(fake, 2'400'000, rtl_fake::fm_tone_bytes(2'400'000, 1000, 3000)),
                             std::move(control_rx), std::move(iq_tx), std::move(recycle_rx), stop});
  }
  void run() {
    // The jthread joins at the closing brace, so the thread has ended when run() returns and the
    // checks that follow race with nothing.
    std::jthread thread(capture_thread, std::move(*link));
  }
};

TEST(RtlCapture, QueuedCommandsAreAppliedInOrderBeforeTheNextRead) {
  CaptureRig rig(0);  // the first read fails: everything queued must have been applied by then
  for (std::uint32_t hz : {1'000'000u, 2'000'000u, 3'000'000u})
    ASSERT_TRUE(rig.control.try_send(CaptureCommand{CaptureCommand::Retune{hz}}));
  ASSERT_TRUE(rig.control.try_send(CaptureCommand{CaptureCommand::SetGain{396}}));
  ASSERT_TRUE(rig.control.try_send(CaptureCommand{CaptureCommand::SetGain{std::nullopt}}));
  rig.run();
  EXPECT_EQ(rig.fake->retunes(), (std::vector<std::uint32_t>{1'000'000, 2'000'000, 3'000'000}));
  // Retunes and gains are logged apart, so the order is checked within each kind but not between
  // them.
  EXPECT_EQ(rig.fake->gains(), (std::vector<std::optional<std::int32_t>>{396, std::nullopt}));
  EXPECT_TRUE(rig.fake->released);
}

TEST(RtlCapture, AFullQueueDropsBlocksAndReportsTheTotal) {
  base::log::Capture logs;
  const std::uint64_t per_read = rtl_read_bytes / 2;
  // The 41st read finds the limit reached and fails, which ends the thread.
  CaptureRig rig(40 * per_read);  // 16 fit the queue nobody reads, 24 are dropped
  // Taken before the thread starts, so the measured time covers the whole span in which it could
  // warn.
  const auto started = std::chrono::steady_clock::now();
  rig.run();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(rig.iq.size(), rtl_iq_queue_capacity);
  const auto first = rig.iq.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), per_read);
  EXPECT_EQ(logs.count("RTL-SDR: I/Q queue full, dropped 1 block(s) so far"), 1u);
  // At most one warning a second after the first.
  EXPECT_LE(double(logs.count("RTL-SDR: I/Q queue full")), 1.0 + seconds);
  EXPECT_TRUE(logs.contains("RTL-SDR: capture thread exiting; 24 I/Q block(s) were dropped"));
}

TEST(RtlCapture, EndsWithoutReadingWhenAlreadyStopped) {
  base::log::Capture logs;
  // The limit is out of reach, so only the stop flag can bring run() back.
  CaptureRig rig(UINT64_MAX);
  rig.stop->store(true);
  rig.run();
  EXPECT_EQ(rig.fake->samples_played, 0u);
  EXPECT_TRUE(rig.fake->released);
  EXPECT_FALSE(logs.contains("exiting")) << "nothing dropped, nothing to report";
}

TEST(RtlCapture, BytesBecomeSamplesCentredOnZero) {
  const auto& table = rtl_sample_table();
  EXPECT_DOUBLE_EQ(table[0], -1.0);
  EXPECT_DOUBLE_EQ(table[255], 1.0);
  // The bytes 127 and 128 lie on either side of the midpoint 127.5; by (b - 127.5) / 127.5 they
  // become -1/255 and +1/255.
  EXPECT_DOUBLE_EQ(table[127], -table[128]);
}

}  // namespace
}  // namespace corvat::radio::rtl_capture_test
