// A sound card whose clock is not the host's runs without an xrun, and a device with no clock
// (alsa-lib's null PCM) is still held to its rate. The stream's worker loop is played on the
// manual clock against a fake PCM: a 40 ms buffer moved in 10 ms periods by the card's own
// clock, which runs `ppm` against the host's, with the position ALSA would report.
#include "stream_pace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

namespace corvat::audio::stream_pace_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t rate = 48'000;
constexpr double period = 480;  // 10 ms
constexpr double buffer = 1920;  // 40 ms
constexpr auto ahead_limit = 40ms;

// A PCM whose frames move by its own clock: a playback card plays its buffer out, a capture
// card fills it. One with no clock takes and gives every period at once.
class FakePcm {
 public:
  FakePcm(base::ManualClock& clock, bool capture, std::optional<double> ppm)
      : clock_(clock), capture_(capture), ppm_(ppm), at_(clock.now()) {}

  // Moves one period, first waiting (as snd_pcm_wait does) until the card has room or data.
  void transfer() {
    if (!ppm_) return;
    catch_up();
    const double short_by = capture_ ? period - fill_ : fill_ + period - buffer;
    if (short_by > 0) {
      clock_.advance(card_time(short_by));
      catch_up();
    }
    fill_ += capture_ ? -period : period;
  }
  // What the device shows right after a period: less than its whole buffer free (playback) or
  // waiting (capture) when it keeps time; the null device shows all of it.
  bool keeps_time() {
    if (!ppm_) return false;
    catch_up();
    const double avail = capture_ ? fill_ : buffer - fill_;
    return avail < buffer;
  }
  // Played out (playback) or overrun (capture) since the last look: restarted as the stream's
  // recover() does.
  bool xrun() {
    catch_up();
    return std::exchange(xrun_, false);
  }

 private:
  double card_rate() const { return rate * (1.0 + *ppm_ / 1e6); }
  base::Clock::duration card_time(double frames) const {
    return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(frames / card_rate())) + 1us;
  }
  void catch_up() {
    if (!ppm_) return;
    const double moved = std::chrono::duration<double>(clock_.now() - at_).count() * card_rate();
    at_ = clock_.now();
    fill_ += capture_ ? moved : -moved;
    if (fill_ < 0 || fill_ > buffer) {
      xrun_ = true;
      // A recovered card starts again from a prepared buffer: empty for capture; playback
      // refills it from the next write.
      fill_ = 0;
    }
  }

  base::ManualClock& clock_;
  bool capture_;
  std::optional<double> ppm_;  // none: no clock (the null device)
  base::Clock::time_point at_;
  double fill_ = 0;  // frames in the card's buffer
  bool xrun_ = false;
};

struct Run {
  int xruns = 0;
  double frames = 0;
};

// The stream's worker over `length` of host time: a period moved, then the pace's hold.
Run run_stream(bool capture, std::optional<double> ppm, base::Clock::duration length) {
  base::ManualClock clock;
  FakePcm pcm(clock, capture, ppm);
  StreamPace pace(clock, rate, ahead_limit);
  Run run;
  const auto end = clock.now() + length;
  while (clock.now() < end) {
    pcm.transfer();
    run.frames += period;
    if (pcm.xrun()) {
      ++run.xruns;
      pace.restart();
    }
    const auto hold = pace.moved(static_cast<std::uint64_t>(period), pcm.keeps_time());
    // A worker that never waits would spin: the null device's ends the run as a failure.
    if (!ppm && hold == base::Clock::duration::zero() && run.frames > rate * 2.0 * 600) break;
    clock.advance(hold > base::Clock::duration::zero() ? hold : base::Clock::duration(1us));
  }
  return run;
}

TEST(StreamPace, ACardOffTheHostsClockRunsTenMinutesWithoutAnXrun) {
  for (const bool capture : {false, true}) {
    for (const double ppm : {2000.0, 50.0, 0.0, -50.0, -2000.0}) {
      SCOPED_TRACE(::testing::Message() << (capture ? "capture" : "playback") << " at " << ppm << " ppm");
      const auto run = run_stream(capture, ppm, 10min);
      EXPECT_EQ(run.xruns, 0);
      // It moved frames at its own rate, not the host's.
      EXPECT_NEAR(run.frames, 600.0 * rate * (1.0 + ppm / 1e6), 2 * buffer);
    }
  }
}

TEST(StreamPace, ADeviceWithoutAClockIsHeldToItsRate) {
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "capture" : "playback");
    const auto run = run_stream(capture, std::nullopt, 10s);
    EXPECT_EQ(run.xruns, 0);
    EXPECT_GE(run.frames, 10.0 * rate);
    EXPECT_LE(run.frames, 10.0 * rate + buffer + 2 * period);
  }
}

}  // namespace
}  // namespace corvat::audio::stream_pace_test
