/*
 * Stands in for the dongle by copying a looped byte pattern into the caller's buffer and noting
 * what it was asked to do. The source and the test share one FakeRtlShared: its logs are guarded
 * by the mutex, its counters and flags are atomics. The pattern normally comes from the FM
 * generator below, whose output joins end to start.
 */
#include "rtl_fake_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

namespace corvat::radio::rtl_fake {

namespace {

class FakeRtlSource final : public RtlSource {
 public:
  FakeRtlSource(std::shared_ptr<FakeRtlShared> shared, std::uint32_t rate, std::vector<std::uint8_t> pattern)
      : shared_(std::move(shared)), rate_(rate), pattern_(std::move(pattern)) {}
  // The test's own shared_ptr keeps the flag readable after the source is gone.
  ~FakeRtlSource() override { shared_->released = true; }

  std::uint32_t sample_rate() const override { return rate_; }
  std::expected<void, std::string> retune(std::uint32_t hz) override {
    std::lock_guard lock(shared_->mutex);
    shared_->retune_log.push_back(hz);
    return {};
  }
  std::expected<void, std::string> set_gain(std::optional<std::int32_t> tenths) override {
    std::lock_guard lock(shared_->mutex);
    shared_->gain_log.push_back(tenths);
    return {};
  }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    const std::uint64_t played = shared_->samples_played;
    const std::uint64_t limit = shared_->stop_after_samples;
    if (played >= limit) return std::unexpected(std::string("read: timeout waiting for read"));
    // The last read is cut short at the limit: with 10 samples left, a 64-byte buffer gets 10
    // samples (20 bytes), not 32.
    const std::size_t samples = std::min<std::uint64_t>(buffer.size() / 2, limit - played);
    for (std::size_t i = 0; i < 2 * samples; ++i) {
      buffer[i] = pattern_[at_];
      // The position carries over between reads, so the signal runs on unbroken whatever the
      // buffer size; the pattern must not be empty.
      if (++at_ == pattern_.size()) at_ = 0;
    }
    if (!started_) started_ = std::chrono::steady_clock::now();
    shared_->samples_played = played + samples;
    // The deadline counts from the first read, not from the previous one, so late wake-ups do not
    // add up: at 2,400,000 samples a second, sample 240,000 is due after 100 ms.
    if (shared_->paced)
      std::this_thread::sleep_until(*started_ + std::chrono::duration<double>(double(played + samples) / rate_));
    return 2 * samples;
  }

 private:
  std::shared_ptr<FakeRtlShared> shared_;
  std::uint32_t rate_;
  std::vector<std::uint8_t> pattern_;
  std::size_t at_ = 0;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace

std::vector<std::uint32_t> FakeRtlShared::retunes() const {
  std::lock_guard lock(mutex);
  return retune_log;
}

std::vector<std::optional<std::int32_t>> FakeRtlShared::gains() const {
  std::lock_guard lock(mutex);
  return gain_log;
}

std::vector<std::uint8_t> fm_tone_bytes(std::uint32_t rate, double tone_hz, double deviation_hz) {
  // 2,400,000 / 1000 gives 2400 samples, or 4800 bytes; a fractional period would be rounded and
  // the loop would jump in phase.
  const auto period = static_cast<std::size_t>(std::llround(rate / tone_hz));
  std::vector<std::uint8_t> bytes(2 * period);
  const double beta = deviation_hz / tone_hz;
  for (std::size_t n = 0; n < period; ++n) {
    const double phase = beta * std::sin(2 * std::numbers::pi * tone_hz * double(n) / rate);
    // The swing is 0.8 * 127.5 = 102 around 127.5, so values stay between about 25 and 230 and fit
    // a byte.
    bytes[2 * n] = static_cast<std::uint8_t>(std::lround(127.5 + 0.8 * 127.5 * std::cos(phase)));
    bytes[2 * n + 1] = static_cast<std::uint8_t>(std::lround(127.5 + 0.8 * 127.5 * std::sin(phase)));
  }
  return bytes;
}

std::unique_ptr<RtlSource> fake_rtl_source(std::shared_ptr<FakeRtlShared> shared, std::uint32_t rate,
                                           std::vector<std::uint8_t> pattern) {
  return std::make_unique<FakeRtlSource>(std::move(shared), rate, std::move(pattern));
}

}  // namespace corvat::radio::rtl_fake
