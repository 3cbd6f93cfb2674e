// A CAT radio's task allocates nothing once it runs: its loop wakes about a hundred times a
// second over its queues and ten timers, and polls the radio about ten times a second, each
// read under its own time limit. Run as the registry runs it (a spawned task on the real
// clock), with a radio that answers every poll at once and a silent sound card: the audio
// path is counted by the pump's own test.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "fake_transceiver.hpp"

namespace corvat::radio::traditional_radio_allocation_test {
namespace {

using namespace std::chrono_literals;
using fake_transceiver::FakeTransceiver;
using Ready = std::expected<void, std::string>;

// The reads of each kind the radio has answered.
struct Reads {
  int meter = 0, frequency = 0, rf_gain = 0, squelch = 0, filter = 0, iq_mode = 0;

  static Reads of(const FakeTransceiver& rig) {
    return {rig.count("read_smeter"), rig.count("read_frequency"),    rig.count("read_level1"),
            rig.count("read_level2"), rig.count("read_filter_bw_hz"), rig.count("read_iq_mode")};
  }
};

TEST(TraditionalRadioAllocation, TheTasksWaitsAndPollsAllocateNothingOnceWarm) {
  base::log::Capture quiet("warn");
  boost::asio::io_context io;
  // Polls every kind: it does not push its frequency, reads levels and filter width, and has
  // an I/Q output to keep off.
  cat::CatCapabilities caps = cat::capabilities::ftdx10;
  caps.has_iq_mode = true;
  auto rig = std::make_shared<FakeTransceiver>(caps, base::default_clock());
  TraditionalRadio radio(rig, {});
  radio.audio_host = testing::sound_card_host();
  auto commands = radio.ends.commands;
  auto events = std::move(*radio.ends.events);
  auto [ready_tx, ready_rx] = base::oneshot<Ready>();
  auto task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));

  // Slices of real time on this thread, the task's; the meters read are let go in between.
  auto run_for = [&](std::chrono::milliseconds span) {
    for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      io.run_for(20ms);
      while (events.try_recv()) {
      }
    }
  };
  std::optional<Ready> ready;
  for (int i = 0; i < 250 && !ready; ++i) {
    run_for(20ms);
    if (auto r = ready_rx.try_recv()) ready = std::move(*r);
  }
  ASSERT_TRUE(ready && *ready);

  // Every kind has polled twice: its read task starts with its first read, and its time
  // limit's alarm takes its wait memory when armed the second time.
  run_for(2100ms);
  const Reads before = Reads::of(*rig);
  testing::AllocationCounter counter;
  run_for(2100ms);  // past every kind's period, the 2 s of squelch and filter the longest
  const std::size_t allocations = counter.count();
  const Reads after = Reads::of(*rig);

  ASSERT_TRUE(commands.try_send(radio_messages::cmd::Stop{}));
  for (int i = 0; i < 250 && !task.is_finished(); ++i) run_for(20ms);
  ASSERT_TRUE(task.is_finished());

  EXPECT_GE(after.meter - before.meter, 5);
  EXPECT_GE(after.frequency - before.frequency, 4);
  EXPECT_GE(after.rf_gain - before.rf_gain, 1);
  EXPECT_GE(after.squelch - before.squelch, 1);
  EXPECT_GE(after.filter - before.filter, 1);
  EXPECT_GE(after.iq_mode - before.iq_mode, 1);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace corvat::radio::traditional_radio_allocation_test
