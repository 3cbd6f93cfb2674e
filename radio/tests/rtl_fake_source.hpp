// A fake RTL-SDR dongle for the RTL-SDR radio's tests and benchmark: plays a looped byte
// pattern of synthetic I/Q at the dongle's rate (real time, read by read), records every
// retune and gain change, and can end its stream as an unplugged dongle does.
//
//   auto fake = std::make_shared<FakeRtlShared>();
//   auto source = fake_rtl_source(fake, 2'400'000, fm_tone_bytes(2'400'000, 1000, 3000));
//   fake->stop_after_samples = 512'000;    // then reads fail with the USB time-out text
//   ... RtlSdrRadio radio(std::move(source), settings) ...
//   fake->retunes();                        // what the capture thread asked for, in order
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvat/radio/rtl_capture.hpp"

namespace corvat::radio::rtl_fake {

// What the test sees of the fake, also after the radio has dropped it.
struct FakeRtlShared {
  // Reads after this many samples fail with "read: timeout waiting for read".
  std::atomic<std::uint64_t> stop_after_samples{UINT64_MAX};
  // Real-time pacing; false reads as fast as asked.
  std::atomic<bool> paced{true};
  std::atomic<std::uint64_t> samples_played{0};
  std::atomic<bool> released{false};

  std::vector<std::uint32_t> retunes() const;
  std::vector<std::optional<std::int32_t>> gains() const;

  mutable std::mutex mutex;
  std::vector<std::uint32_t> retune_log;
  std::vector<std::optional<std::int32_t>> gain_log;
};

// One whole number of periods of FM by a tone, centred on the tuned frequency, as the
// dongle's unsigned bytes (I, Q, I, Q ...) at 80 % of full scale. `rate` / `tone_hz` must be
// a whole number.
std::vector<std::uint8_t> fm_tone_bytes(std::uint32_t rate, double tone_hz, double deviation_hz);

std::unique_ptr<RtlSource> fake_rtl_source(std::shared_ptr<FakeRtlShared> shared, std::uint32_t rate,
                                           std::vector<std::uint8_t> pattern);

}  // namespace corvat::radio::rtl_fake
