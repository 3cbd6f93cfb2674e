// Voice overs as the radio gets them: the simulated openHPSDR radio records every transmit
// sample the real Protocol 1 session sends it, while the radio task and the session run on a
// manual clock, with the client's microphone arriving on that clock in 20 ms frames, on time
// or early and late as a network delivers them.
// And what a released transmitter leaves at the radio after the host stalled under it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "sim_device.hpp"

namespace corvat::radio::voice_over_test {
namespace {

namespace asio = boost::asio;
namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double rate = 48'000.0;
// One received block of the simulated radio at 48 kHz: 63 samples, 1.3125 ms.
constexpr std::size_t block_len = 63;
constexpr auto block_period = std::chrono::nanoseconds(1'312'500);
// The browser's microphone frame.
constexpr std::size_t frame_len = 960;
constexpr auto frame_period = 20ms;
// The silence a voice over opens with, for the radio's relays.
constexpr std::size_t voice_lead = 480;

// The real Protocol 1 link for everything the radio task sends; the received blocks that clock
// the task come from the test on the manual clock instead of the simulator's real-time stream
// (which the session still reads, and drops).
struct Feed {
  std::optional<base::Sender<protocol::IqBlock>> iq;
};

class ManualRxLink final : public RadioLink {
 public:
  ManualRxLink(base::Clock& clock, std::shared_ptr<Feed> feed) : real_(clock), feed_(std::move(feed)) {}
  asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const protocol::DiscoveredDevice& device,
                                                                  const RadioState& state) const override {
    auto streams = co_await real_.connect(device, state);
    if (!streams) co_return streams;
    auto [tx, rx] = base::channel<protocol::IqBlock>(1024);
    feed_->iq = std::move(tx);
    streams->rx_iq = std::move(rx);
    co_return streams;
  }
  void adjust_capabilities(Capabilities& c) const override { real_.adjust_capabilities(c); }
  std::vector<std::uint32_t> supported_sample_rates() const override { return real_.supported_sample_rates(); }
  asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(asio::ip::udp::endpoint,
                                                                       protocol::MacAddress) const override {
    co_return std::nullopt;
  }

 private:
  Protocol1Link real_;
  std::shared_ptr<Feed> feed_;
};

// A 700 Hz tone from the microphone, frame by frame, its phase running on across frames.
class Tone {
 public:
  std::vector<float> frame(double amplitude) {
    std::vector<float> out(frame_len);
    for (auto& v : out) v = static_cast<float>(amplitude * std::sin(2 * M_PI * 700.0 * static_cast<double>(n_++) / rate));
    return out;
  }

 private:
  std::uint64_t n_ = 0;
};

// How far frame k arrives from its due time ((k + 1) x 20 ms after PTT).
using Jitter = std::function<Ms(std::size_t)>;
Ms on_time(std::size_t) { return Ms(0); }
// The first two frames `ms` early, every later one `ms` late: the over's first block is made
// early and every later one late, the most the pre-roll must absorb.
Jitter early_then_late(double ms) {
  return [ms](std::size_t k) { return Ms(k < 2 ? -ms : ms); };
}
// Frame k off its due time by up to `ms` either way, the same pattern every run.
Jitter scattered(double ms) {
  return [ms](std::size_t k) {
    const std::uint32_t h = static_cast<std::uint32_t>(k) * 2654435761u;
    return Ms(static_cast<double>(h >> 16) / 65535.0 * 2 * ms - ms);
  };
}

// The simulated radio on `ip`, a radio task for it on a manual clock, the client's microphone.
class Station {
 public:
  explicit Station(const char* ip) {
    auto started = test::start_sim_device(ip);
    if (!started) return;
    sim = std::move(started->sim);
    radio_.emplace(started->device, clock_);
    radio_->link = std::make_unique<ManualRxLink>(clock_, feed_);
    events_.emplace(std::move(*radio_->ends.events));
    radio_->ends.events.reset();
    auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(64);
    radio_->audio_sink = std::move(sink_tx);
    sink_.emplace(std::move(sink_rx));
    radio_->set_mic_source(mic_.reader);
    task_.emplace(io_, Radio::run(*radio_));
  }

  ~Station() {
    if (!task_) return;
    (void)radio_->ends.commands.try_send(cmd::Stop{});
    for (int i = 0; i < 4000 && !task_->done(); ++i) step();
  }

  bool ok() const { return sim != nullptr; }

  // Steps until the radio is connected (false when it does not within 5 s of its clock).
  bool connect() {
    for (int i = 0; i < 4000 && !connected_; ++i) step();
    return connected_;
  }

  // One over: PTT, then `seconds` of the tone at `amplitude` in 20 ms frames, frame k arriving
  // at (k + 1) x 20 ms plus `jitter(k)` after PTT (never before the frame ahead of it), PTT off
  // `off_after` the last frame (5 ms unless told), and 300 ms of receive after it.
  void over(double amplitude, double seconds, const Jitter& jitter, base::Clock::duration off_after = 5ms) {
    const auto ptt = clock_.now();
    (void)radio_->ends.commands.try_send(cmd::SetPtt{true});
    const auto frames = static_cast<std::size_t>(seconds / 0.02);
    auto last = ptt;
    for (std::size_t k = 0; k < frames; ++k) {
      const auto due = ptt + static_cast<int>(k + 1) * frame_period + std::chrono::duration_cast<base::Clock::duration>(jitter(k));
      last = std::max(last, due);
      scheduled_.push_back({last, tone_.frame(amplitude)});
    }
    run_until(last + off_after);
    (void)radio_->ends.commands.try_send(cmd::SetPtt{false});
    run_until(clock_.now() + 300ms);
  }

  // A client's command, `after` from now (while the station runs on).
  void at(base::Clock::duration after, RadioCommand command) {
    commands_.push_back({clock_.now() + after, std::move(command)});
    std::ranges::stable_sort(commands_, {}, &Timed::at);
  }
  // The microphone without PTT: `seconds` of the tone at `amplitude` in 20 ms frames on time,
  // from the end of what was scheduled before; then runs until they are all in.
  void speak(double amplitude, double seconds) {
    auto next = scheduled_.empty() ? clock_.now() : scheduled_.back().at;
    for (std::size_t k = 0; k < static_cast<std::size_t>(std::lround(seconds / 0.02)); ++k) {
      next += frame_period;
      scheduled_.push_back({next, tone_.frame(amplitude)});
    }
  }
  void run_for(base::Clock::duration d) { run_until(clock_.now() + d); }
  // Runs until every frame scheduled has reached the microphone.
  void run_out() { run_until(scheduled_.empty() ? clock_.now() : scheduled_.back().at + block_period); }
  // An over of `words` words of 300 ms at `amplitude`, 200 ms apart, spoken from the PTT on,
  // frames on time; the radio task gets no received block for the first `held` (a busy host
  // holds it up: the microphone's frames queue meanwhile), then catches up. PTT off 5 ms after
  // the last frame, and 300 ms of receive after it.
  void spoken_over(double amplitude, std::size_t words, base::Clock::duration held) {
    const auto ptt = clock_.now();
    (void)radio_->ends.commands.try_send(cmd::SetPtt{true});
    const std::size_t frames = words * 25;
    for (std::size_t k = 0; k < frames; ++k)
      scheduled_.push_back({ptt + static_cast<int>(k + 1) * frame_period, tone_.frame(k % 25 < 15 ? amplitude : 0.0)});
    const auto last = scheduled_.back().at;
    blocks_held_until_ = ptt + held;
    run_until(last + 5ms);
    (void)radio_->ends.commands.try_send(cmd::SetPtt{false});
    run_until(clock_.now() + 300ms);
  }
  // A command from the session, taken by the radio task before time moves on.
  void send(RadioCommand command) {
    (void)radio_->ends.commands.try_send(std::move(command));
    clock_.settle();
  }
  // The host stalls for `d`: nothing runs meanwhile, then the radio's blocks of that time
  // come at once, and the radio task makes their transmit samples in a burst.
  void stall(base::Clock::duration d) {
    clock_.advance(d);
    for (auto k = d / block_period; k > 0; --k)
      if (feed_->iq) (void)feed_->iq->try_send(protocol::IqBlock(block_len, protocol::IqSample{0.01, 0.0}));
    clock_.settle();
    ASSERT_TRUE(sim->catch_up(5s));
  }
  bool task_ended() const { return task_ && task_->done(); }

  std::unique_ptr<testing::RadioSim> sim;

 private:
  struct Frame {
    base::Clock::time_point at;
    std::vector<float> samples;
  };
  struct Timed {
    base::Clock::time_point at;
    RadioCommand command;
  };

  void run_until(base::Clock::time_point until) {
    while (clock_.now() < until) step();
  }

  // One received block's time: the frames due by now reach the microphone buffer, the block
  // goes to the radio task, then the clock moves on.
  void step() {
    while (!commands_.empty() && commands_.front().at <= clock_.now()) {
      (void)radio_->ends.commands.try_send(std::move(commands_.front().command));
      commands_.pop_front();
    }
    while (!scheduled_.empty() && scheduled_.front().at <= clock_.now()) {
      mic_.writer.push(scheduled_.front().samples);
      scheduled_.pop_front();
    }
    if (feed_->iq && clock_.now() >= blocks_held_until_)
      (void)feed_->iq->try_send(protocol::IqBlock(block_len, protocol::IqSample{0.01, 0.0}));
    clock_.settle();
    clock_.advance(block_period);
    while (auto e = events_->try_recv()) connected_ = connected_ || std::holds_alternative<event::Connected>(*e);
    while (sink_->try_recv()) {
    }
    // The radio reads in real time what the session sent on the manual clock: it catches up
    // every few blocks, so that its socket never overflows.
    if (++steps_ % 8 == 0) {
      ASSERT_TRUE(sim->catch_up(5s));
    }
  }

  asio::io_context io_;
  base::ManualClock clock_{io_};
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  std::optional<Radio> radio_;
  std::optional<base::Receiver<RadioEvent>> events_;
  std::optional<base::Receiver<std::vector<float>>> sink_;
  audio::MicBuffer::Parts mic_ = audio::MicBuffer::create();
  std::optional<testing::Spawned<std::expected<void, RadioError>>> task_;
  std::deque<Frame> scheduled_;
  std::deque<Timed> commands_;
  Tone tone_;
  base::Clock::time_point blocks_held_until_{};
  bool connected_ = false;
  std::uint64_t steps_ = 0;
};

// ---- what the radio got -------------------------------------------------------------------

double magnitude(const std::array<double, 2>& s) { return std::hypot(s[0], s[1]); }

// One over at the radio: its samples, where its audio begins and ends (the first and last
// sample above a hundredth of full scale; before and after lie the lead and the key-up).
struct Over {
  testing::SimTransmission samples;
  std::size_t begin = 0, end = 0;

  explicit Over(testing::SimTransmission s) : samples(std::move(s)) {
    const auto audible = [](const auto& x) { return magnitude(x) > 0.01; };
    begin = static_cast<std::size_t>(std::ranges::find_if(samples, audible) - samples.begin());
    end = samples.size() - static_cast<std::size_t>(std::find_if(samples.rbegin(), samples.rend(), audible) - samples.rbegin());
  }
  // RMS of the 10 ms from `from` (samples after the audio's first), in dB of full scale.
  double window_db(std::size_t from) const {
    double sum = 0;
    for (std::size_t k = begin + from; k < begin + from + 480; ++k) sum += std::norm(std::complex(samples[k][0], samples[k][1]));
    return 10 * std::log10(sum / 480 + 1e-30);
  }
  std::size_t length() const { return end > begin ? end - begin : 0; }
  // The level it settles at: the median of its last half second's windows.
  double steady_db() const {
    std::vector<double> w;
    for (std::size_t from = length() - 24'000; from + 480 <= length(); from += 480) w.push_back(window_db(from));
    std::ranges::nth_element(w, w.begin() + static_cast<std::ptrdiff_t>(w.size() / 2));
    return w[w.size() / 2];
  }
  // Whether a sample comes within 0.1 dB of full scale in I or Q.
  bool touches_full_scale() const {
    constexpr double near_full = 0.99;
    return std::ranges::any_of(samples, [](const auto& x) { return std::abs(x[0]) >= near_full || std::abs(x[1]) >= near_full; });
  }
  // Runs of silent samples inside the audio, as lengths in ms.
  std::vector<double> holes_ms() const {
    std::vector<double> out;
    std::size_t run = 0;
    for (std::size_t k = begin; k < end; ++k) {
      if (magnitude(samples[k]) == 0.0) {
        ++run;
        continue;
      }
      if (run > 0) out.push_back(static_cast<double>(run) / 48.0);
      run = 0;
    }
    return out;
  }
};

std::vector<Over> overs_heard(const testing::RadioSim& sim) {
  std::vector<Over> out;
  for (auto& t : testing::transmissions(sim.received())) out.emplace_back(std::move(t));
  return out;
}

// An over reaches its level at once and never rises above it: from 100 ms after its audio
// begins, no 10 ms window is more than 2 dB above the level it settles at, and none of its
// samples touches full scale (its level is -8 dBFS with the default processing). This holds
// for the first over after the radio started and for a later one, at either microphone
// level, and when a louder over follows a quieter one.
TEST(VoiceOverAtTheRadio, EveryOverOpensAtItsLevel) {
  struct Case {
    const char* what;
    const char* ip;
    double first, later;
  } cases[] = {
      {"tone at 0.5", "127.0.23.10", 0.5, 0.5},
      {"tone at 0.125", "127.0.23.11", 0.125, 0.125},
      {"0.125, then 0.5", "127.0.23.12", 0.125, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.over(c.first, 3.0, on_time);
    s.over(c.later, 3.0, on_time);
    const auto overs = overs_heard(*s.sim);
    ASSERT_EQ(overs.size(), 2u);
    for (std::size_t o = 0; o < overs.size(); ++o) {
      SCOPED_TRACE(o == 0 ? "first over" : "later over");
      const auto& over = overs[o];
      ASSERT_GT(over.length(), 2 * 48'000u);
      const double steady = over.steady_db();
      EXPECT_NEAR(steady, -8.0, 0.5);
      double worst = -400;
      for (std::size_t from = 4'800; from + 480 <= over.length(); from += 480) worst = std::max(worst, over.window_db(from) - steady);
      std::printf("[ voice level ] %s, %s: steady %.1f dBFS; +100 ms %+.1f dB, +0.5 s %+.1f dB, +1 s %+.1f dB; worst %+.1f dB\n",
                  c.what, o == 0 ? "first over" : "later over", steady, over.window_db(4'800) - steady,
                  over.window_db(24'000) - steady, over.window_db(48'000) - steady, worst);
      EXPECT_LE(worst, 2.0) << "dB above the steady level from 100 ms on";
      EXPECT_FALSE(over.touches_full_scale());
    }
  }
}

// The client's microphone frames come early and late, as a network delivers them; the radio
// still gets every over without a hole: no silent sample between its audio's first and last.
TEST(VoiceOverAtTheRadio, JitteryMicrophoneFramesLeaveNoHoleInTheOver) {
  struct Case {
    const char* what;
    const char* ip;
    Jitter jitter;
  } cases[] = {
      {"on time", "127.0.23.20", on_time},
      {"up to 15 ms early or late", "127.0.23.21", scattered(15)},
      {"a first frame, then a gap", "127.0.23.22", [](std::size_t k) { return Ms(k == 0 ? -15 : 15); }},
      {"the first two frames 15 ms early, every later one late", "127.0.23.23", early_then_late(15)},
      {"up to 20 ms early or late", "127.0.23.24", scattered(20)},
      {"the first two frames 20 ms early, every later one late", "127.0.23.25", early_then_late(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.over(0.5, 1.5, c.jitter);
    s.over(0.5, 1.5, c.jitter);
    const auto overs = overs_heard(*s.sim);
    ASSERT_EQ(overs.size(), 2u);
    for (std::size_t o = 0; o < overs.size(); ++o) {
      const auto holes = overs[o].holes_ms();
      std::string list;
      for (const double h : holes) list += " " + std::to_string(h).substr(0, 5) + " ms";
      std::printf("[ voice holes ] %s, over %zu: audio from %.1f ms after key-down, %zu holes%s\n", c.what, o + 1,
                  static_cast<double>(overs[o].begin) / 48.0, holes.size(), list.c_str());
      EXPECT_TRUE(holes.empty()) << "over " << o + 1 << ":" << list;
      EXPECT_GT(overs[o].length(), 48'000u * 12 / 10);
    }
  }
}

// A microphone that stalls for longer than the pre-roll (a client's network holding frames back
// for 150 ms) leaves a gap in the over that no margin absorbs; the radio gets it faded out and
// back in over a few milliseconds, never a step larger than the tone's own from one sample to
// the next.
TEST(VoiceOverAtTheRadio, AStalledMicrophoneLeavesAGapOnRamps) {
  Station s("127.0.23.26");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.connect());
  s.over(0.5, 1.5, [](std::size_t k) { return Ms(k < 30 ? 0 : 150); });
  const auto overs = overs_heard(*s.sim);
  ASSERT_EQ(overs.size(), 1u);
  const auto& over = overs[0];
  double silent = 0, peak = 0, step = 0;
  for (std::size_t k = over.begin; k < over.end; ++k) {
    silent += magnitude(over.samples[k]) == 0.0;
    peak = std::max(peak, std::abs(over.samples[k][0]));
    if (k > over.begin) step = std::max(step, std::abs(over.samples[k][0] - over.samples[k - 1][0]));
  }
  // The 700 Hz tone changes by at most 2 pi 700 / 48000 of its peak from one sample to the next.
  const double own = peak * 2 * M_PI * 700.0 / 48'000.0;
  std::printf("[ voice stall ] %.1f ms silent inside the over; largest step %.4f, the tone's own %.4f\n", silent / 48.0, step, own);
  EXPECT_GT(silent, 48.0 * 50) << "the stall left a gap";
  EXPECT_LE(step, own * 1.2) << "a step at the gap";
}

// An operator's PTT-off that comes with the over's last microphone frame keeps all of the over:
// what the radio's FIFO holds, the microphone audio the pre-roll keeps in hand, the part block
// after the last full one and what the transmit chain still holds reach the radio, and are
// played, before MOX clears. The over's audio at the radio is as long as the tone after the
// 10 ms lead, however the frames came.
TEST(VoiceOverAtTheRadio, APttOffRightAfterTheLastFrameKeepsTheWholeOver) {
  struct Case {
    const char* what;
    const char* ip;
    double seconds;
    Jitter jitter;
  } cases[] = {
      {"1 s on time (896 samples past the last block)", "127.0.23.40", 1.0, on_time},
      {"0.98 s on time (960 past the last block)", "127.0.23.41", 0.98, on_time},
      {"1 s, the first two frames early, every later one late", "127.0.23.42", 1.0, early_then_late(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.over(0.5, c.seconds, c.jitter, 0ms);
    const auto overs = overs_heard(*s.sim);
    ASSERT_EQ(overs.size(), 1u);
    const auto spoken = static_cast<double>(std::lround(c.seconds / 0.02) * frame_len - voice_lead);
    const auto heard = static_cast<double>(overs[0].length());
    std::printf("[ voice tail ] %s: %.0f of the tone's %.0f samples after the lead reached the radio\n", c.what, heard, spoken);
    // Nothing cut; the band-pass filter rings on for a few milliseconds after the tone stops.
    EXPECT_GE(heard, spoken) << "cut by " << (spoken - heard) / 48.0 << " ms";
    EXPECT_LE(heard, spoken + 960);
  }
}

// A busy host holds the radio task up for 400 ms at the key-down (as much microphone audio as
// its buffer keeps): the over reaches the radio that much late, and the key-up's bound on
// play-out would cut its last words. The backlog shrinks in the over's pauses instead, so every
// word reaches the radio, the last one whole.
TEST(VoiceOverAtTheRadio, ABacklogAtKeyDownShrinksInThePausesAndTheLastWordIsWhole) {
  Station s("127.0.23.45");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.connect());
  constexpr std::size_t words = 8;
  s.spoken_over(0.5, words, 400ms);
  const auto overs = overs_heard(*s.sim);
  ASSERT_EQ(overs.size(), 1u);
  const auto& over = overs[0];
  // The words at the radio: runs above a tenth of full scale, 10 ms of quiet apart.
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  std::size_t quiet = 480;
  for (std::size_t k = over.begin; k < over.end; ++k) {
    if (magnitude(over.samples[k]) < 0.1) {
      ++quiet;
      continue;
    }
    if (quiet >= 480) heard.push_back({k, k});
    heard.back().second = k + 1;
    quiet = 0;
  }
  std::string list;
  for (const auto& [from, to] : heard) list += fmt::format(" {:.0f}+{:.0f}", static_cast<double>(from) / 48.0, static_cast<double>(to - from) / 48.0);
  std::printf("[ voice backlog ] words at the radio (ms from key-down + length):%s\n", list.c_str());
  ASSERT_EQ(heard.size(), words) << list;
  const double last = static_cast<double>(heard.back().second - heard.back().first) / 48.0;
  EXPECT_GE(last, 295.0) << "the last word cut";
  // How late a word is at the radio after it was spoken (word w from w x 500 ms after the PTT):
  // the first one by the backlog, the last one back to an over's usual delay (about 195 ms
  // from the microphone to the air, the chain's and the pre-roll's).
  const auto late = [&](std::size_t w) { return static_cast<double>(heard[w].first) / 48.0 - 500.0 * static_cast<double>(w); };
  EXPECT_GT(late(0), 500.0) << "the backlog";
  EXPECT_LT(late(words - 1), 250.0) << "still late by the backlog";
}

// What the microphone brought after the last full block of an over is not played at the start
// of the next one: an over whose microphone is silent carries nothing of the tone before it.
TEST(VoiceOverAtTheRadio, AnOverCarriesNothingOfTheOverBefore) {
  Station s("127.0.23.30");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.connect());
  s.over(0.5, 1.0, on_time);  // 48,000 samples: 896 past the last block of 1024
  s.over(0.0, 0.5, on_time);
  const auto overs = overs_heard(*s.sim);
  ASSERT_EQ(overs.size(), 2u);
  EXPECT_GT(overs[0].length(), 0u);
  EXPECT_EQ(overs[1].length(), 0u) << "audio at " << static_cast<double>(overs[1].begin) / 48.0 << " ms";
}

// ---- VOX, TUNE and mode switches ------------------------------------------------------------

// The largest change from one sample to the next in [from, to), as a magnitude.
double largest_step(const testing::SimTransmission& s, std::size_t from, std::size_t to) {
  double worst = 0;
  for (std::size_t k = std::max<std::size_t>(from, 1); k < std::min(to, s.size()); ++k)
    worst = std::max(worst, std::hypot(s[k][0] - s[k - 1][0], s[k][1] - s[k - 1][1]));
  return worst;
}

// The longest run of samples under a hundredth of full scale in [from, to), in ms.
double longest_quiet_ms(const testing::SimTransmission& s, std::size_t from, std::size_t to) {
  std::size_t run = 0, longest = 0;
  for (std::size_t k = from; k < std::min(to, s.size()); ++k) {
    run = magnitude(s[k]) < 0.01 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) / 48.0;
}

// VOX keys at the microphone's sound, holds while it goes on and for the VOX delay after it,
// and the sound that keyed it goes on the air: a steady tone keys the radio once and is heard
// whole; pauses shorter than the delay keep the over; a longer one ends it, and the next sound
// keys a new over, heard from its start. The microphone runs before and after the sound (a
// browser's microphone sends silence while the operator is quiet).
TEST(VoxAtTheRadio, SoundKeysOnceHoldsForTheDelayAndIsHeardWhole) {
  struct Part {
    double amplitude, seconds;
  };
  struct Case {
    const char* what;
    const char* ip;
    std::uint32_t delay_ms;
    std::vector<Part> sound;
    // The length of each over's audio at the radio, in seconds.
    std::vector<double> overs_s;
  };
  const Case cases[] = {
      {"8 s of tone, 300 ms delay", "127.0.23.50", 300, {{0.5, 8.0}}, {8.0}},
      {"8 s of tone, 800 ms delay", "127.0.23.51", 800, {{0.5, 8.0}}, {8.0}},
      {"three words 200 ms apart, 300 ms delay", "127.0.23.52", 300,
       {{0.5, 0.6}, {0.0, 0.2}, {0.5, 0.6}, {0.0, 0.2}, {0.5, 0.6}}, {2.2}},
      {"two sentences 1 s apart, 300 ms delay", "127.0.23.53", 300, {{0.5, 1.0}, {0.0, 1.0}, {0.5, 1.0}}, {1.0, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.at(0ms, cmd::SetVoxHangMs{c.delay_ms});
    s.at(0ms, cmd::SetVoxEnabled{true});
    s.speak(0.0, 0.2);
    for (const auto& part : c.sound) s.speak(part.amplitude, part.seconds);
    s.speak(0.0, 2.0);
    s.run_out();
    s.run_for(300ms);
    const auto overs = overs_heard(*s.sim);
    std::printf("[ vox ] %s: %zu MOX pulses\n", c.what, overs.size());
    ASSERT_EQ(overs.size(), c.overs_s.size());
    for (std::size_t o = 0; o < overs.size(); ++o) {
      const double heard_ms = static_cast<double>(overs[o].length()) / 48.0;
      const double held_ms = static_cast<double>(overs[o].samples.size() - overs[o].end) / 48.0;
      std::printf("[ vox ] %s, over %zu: %.1f ms of audio from %.1f ms after key-down, MOX held %.1f ms after it\n", c.what,
                  o + 1, heard_ms, static_cast<double>(overs[o].begin) / 48.0, held_ms);
      EXPECT_NEAR(heard_ms, c.overs_s[o] * 1000.0, 25.0) << "over " << o + 1;
      // The delay runs from the microphone's last sound; the over's last 130 ms or so (what the
      // link held, quiet) are trimmed at the release.
      EXPECT_GE(held_ms, c.delay_ms - 200.0) << "over " << o + 1;
      EXPECT_LE(held_ms, c.delay_ms + 100.0) << "over " << o + 1;
    }
  }
}

// TUNE keys its carrier as a CW element is keyed: it rises over the configured rise time,
// holds its level without a gap, falls over the rise time when TUNE goes off, and MOX clears
// only once it is down.
TEST(TuneAtTheRadio, TheCarrierRisesAndFallsOverTheRiseTimeWithoutAGap) {
  struct Case {
    const char* what;
    const char* ip;
    std::uint32_t rise_ms;
  } cases[] = {
      {"8 ms rise (the default)", "127.0.23.60", 8},
      {"3 ms rise", "127.0.23.61", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.at(0ms, cmd::SetCwRiseTimeMs{c.rise_ms});
    s.at(50ms, cmd::SetTune{true});
    s.at(1050ms, cmd::SetTune{false});
    s.run_for(1400ms);
    const auto keyed = testing::transmissions(s.sim->received());
    ASSERT_EQ(keyed.size(), 1u);
    const auto& t = keyed[0];
    const auto mag = [&](std::size_t k) { return magnitude(t[k]); };
    std::size_t first = 0;
    while (first < t.size() && mag(first) == 0.0) ++first;
    std::size_t last = t.size();
    while (last > first && mag(last - 1) == 0.0) --last;
    ASSERT_GT(last, first + 36'000u);
    const double level = mag(first + 24'000);
    std::size_t top_first = first, top_last = last - 1;
    while (mag(top_first) < 0.999 * level) ++top_first;
    while (mag(top_last) < 0.999 * level) --top_last;
    std::size_t gaps = 0, gaps_early = 0;
    for (std::size_t k = top_first; k <= top_last; ++k) {
      if (mag(k) >= 0.99 * level) continue;
      ++gaps;
      if (k < first + 350 * 48) ++gaps_early;
    }
    const double rise = static_cast<double>(top_first - first) / 48.0;
    const double fall = static_cast<double>(last - top_last) / 48.0;
    const double step = largest_step(t, 0, t.size());
    // A raised cosine's steepest step, and a sample's rounding on the wire.
    const double allowed = level * M_PI / (2.0 * c.rise_ms * 48.0) * 1.2 + 2.0 / 32767.0;
    std::printf("[ tune ] %s: level %.4f, rise %.2f ms, fall %.2f ms, largest step %.5f (a ramp allows %.5f), %zu "
                "samples below the level (%zu in the first 350 ms), MOX %.2f ms after the carrier is down\n",
                c.what, level, rise, fall, step, allowed, gaps, gaps_early, static_cast<double>(t.size() - last) / 48.0);
    EXPECT_NEAR(rise, c.rise_ms, 0.5);
    EXPECT_NEAR(fall, c.rise_ms, 0.5);
    EXPECT_LE(step, allowed);
    EXPECT_EQ(gaps, 0u);
    EXPECT_LE(mag(t.size() - 1), 0.01 * level) << "MOX cleared with the carrier up";
  }
}

// A mode switch in the middle of a voice over: no sample steps further than the over's own
// audio does (a fade, never a cut), a switch between voice modes leaves no hole in the over,
// and a switch to CW ends the over there instead of keeping the transmitter keyed with nothing.
TEST(ModeSwitchAtTheRadio, AMidOverSwitchFadesAndLeavesNoHole) {
  struct Case {
    const char* what;
    const char* ip;
    Mode to;
    bool over_goes_on;
  } cases[] = {
      {"USB to LSB", "127.0.23.70", Mode::LSB, true},
      {"USB to AM", "127.0.23.71", Mode::AM, true},
      {"USB to CWU", "127.0.23.72", Mode::CWU, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.at(1s, cmd::SetTxMode{c.to});
    s.over(0.5, 2.0, on_time);
    const auto overs = overs_heard(*s.sim);
    ASSERT_EQ(overs.size(), 1u);
    const auto& o = overs[0];
    ASSERT_GT(o.end, 48'000u);
    // The over's own steepest step before the switch (at 1 s) and, when it goes on, after it.
    double own = largest_step(o.samples, o.begin + 9'600, 40'000);
    if (c.over_goes_on) own = std::max(own, largest_step(o.samples, 72'000, o.end - 4'800));
    const double worst = largest_step(o.samples, 0, o.samples.size());
    const double quiet = longest_quiet_ms(o.samples, o.begin, o.end);
    const double held = static_cast<double>(o.samples.size() - o.end) / 48.0;
    std::printf("[ mode switch ] %s: largest step %.4f (the over's own %.4f), longest quiet %.1f ms inside %.1f ms of "
                "audio, MOX held %.1f ms after it\n",
                c.what, worst, own, quiet, static_cast<double>(o.length()) / 48.0, held);
    EXPECT_LE(worst, own * 1.25);
    if (c.over_goes_on) {
      EXPECT_LE(quiet, 2.0);
      EXPECT_GT(o.length(), 2 * 48'000u - voice_lead - 480);
    } else {
      EXPECT_LE(held, 100.0);
    }
  }
}

// A switch out of CW with the key down (a straight-key client holding PTT): the element ramps
// down over the rise time instead of the carrier being cut in a sample. To a voice mode the
// trail runs and MOX clears, instead of the transmitter being kept keyed with nothing to send;
// to the other CW sideband the transmission goes on for the key's next element.
TEST(ModeSwitchAtTheRadio, ACwElementKeyedThroughASwitchRampsDown) {
  struct Case {
    const char* what;
    const char* ip;
    Mode to;
    bool ends;
  } cases[] = {
      {"CWU to USB", "127.0.23.73", Mode::USB, true},
      {"CWU to CWL", "127.0.23.74", Mode::CWL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.at(0ms, cmd::SetTxMode{Mode::CWU});
    s.run_for(50ms);
    s.at(100ms, cmd::SetCwKey{true});
    s.at(600ms, cmd::SetTxMode{c.to});
    s.at(800ms, cmd::SetCwKey{false});
    s.over(0.0, 1.0, on_time);
    const auto keyed = testing::transmissions(s.sim->received());
    ASSERT_EQ(keyed.size(), 1u);
    const auto& t = keyed[0];
    double level = 0;
    std::size_t last = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
      level = std::max(level, magnitude(t[k]));
      if (magnitude(t[k]) > 0) last = k + 1;
    }
    ASSERT_GT(level, 0.5);
    const double step = largest_step(t, 0, t.size());
    // The default 8 ms rise on a raised cosine, and a sample's rounding on the wire.
    const double allowed = level * M_PI / (2.0 * 8.0 * 48.0) * 1.2 + 2.0 / 32767.0;
    const double held = static_cast<double>(t.size() - last) / 48.0;
    std::printf("[ mode switch ] %s with the key down: carrier %.3f, largest step %.5f (a ramp allows %.5f), MOX held "
                "%.1f ms after the carrier is down\n",
                c.what, level, step, allowed, held);
    EXPECT_LE(step, allowed);
    if (c.ends)
      EXPECT_LE(held, 40.0);
    else
      EXPECT_GT(held, 300.0) << "keyed on until the operator's PTT-off";
  }
}

// ---- a released transmitter -----------------------------------------------------------------

// The keyed samples the radio got so far, as magnitudes.
std::vector<double> keyed_at_the_radio(const testing::RadioSim& sim) {
  std::vector<double> out;
  for (const auto& t : testing::transmissions(sim.received()))
    for (const auto& x : t) out.push_back(magnitude(x));
  return out;
}

bool mox_clear_at_the_end(const testing::RadioSim& sim) {
  const auto all = sim.received();
  const auto last = std::find_if(all.rbegin(), all.rend(), [](const testing::SimDatagram& d) {
    return d.bytes.size() == 1032 && d.bytes[2] == 0x01;
  });
  return last != all.rend() && (last->bytes[11] & 0x01) == 0;
}

// A CW key held while the host stalls 150 ms (within the 200 ms the link holds a mark through,
// so the carrier stays on): the radio task then makes that time's carrier in a burst, far more
// than the radio's FIFO takes, and the streaming task holds it. The session's
// release (its client fell silent) and its end both leave that backlog unplayed: after the
// decision the radio gets at most the carrier's fade and the rest of that packet, and MOX
// clears. A released session keys again with its client's next key-down. A voice PTT (keyed
// without microphone audio: silence) lets go at once, its MOX cleared before the Stop too.
TEST(ReleasedTransmitterAtTheRadio, NothingQueuedBeforeTheDecisionGoesOnTheAir) {
  struct Case {
    const char* what;
    const char* ip;
    bool cw;
    bool end;  // the session ends (Stop), else its transmitter is released
    std::uint32_t rise_ms = 0;  // the client's CW rise time, when it sets one
  } cases[] = {
      {"CW, released", "127.0.23.80", true, false},
      {"CW, the session ends", "127.0.23.81", true, true},
      {"voice, released", "127.0.23.82", false, false},
      {"voice, the session ends", "127.0.23.83", false, true},
      // Taken within the bounds the carrier is keyed with: its fade is no longer than 15 ms.
      {"CW with a rise time of 10 s, released", "127.0.23.84", true, false, 10'000},
  };
  // The fade (the CW envelope's rise time, 8 ms unset) and the rest of its packet, with room.
  constexpr std::size_t after_the_decision = 2 * 384 + 126;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station(c.ip);
    ASSERT_TRUE(station.ok());
    ASSERT_TRUE(station.connect());
    station.send(cmd::SetRxMode{0, c.cw ? Mode::CWU : Mode::USB});
    if (c.rise_ms != 0) station.send(cmd::SetCwRiseTimeMs{c.rise_ms});
    station.run_for(100ms);
    station.send(cmd::SetPtt{true});
    if (c.cw) station.send(cmd::SetCwKey{true});
    station.run_for(300ms);
    station.stall(150ms);
    ASSERT_TRUE(station.sim->catch_up(5s));
    const auto before = keyed_at_the_radio(*station.sim);
    ASSERT_FALSE(before.empty());
    if (c.cw) {
      ASSERT_GT(before.back(), 0.1) << "the carrier is on the air";
    }
    if (c.end)
      station.send(cmd::Stop{});
    else
      station.send(cmd::ReleaseTransmitter{});
    station.run_for(400ms);
    ASSERT_TRUE(station.sim->catch_up(5s));
    const auto after = keyed_at_the_radio(*station.sim);
    ASSERT_GE(after.size(), before.size());
    EXPECT_LE(after.size() - before.size(), after_the_decision) << "the backlog went on the air";
    EXPECT_TRUE(mox_clear_at_the_end(*station.sim)) << "MOX clears";
    if (c.end) {
      EXPECT_TRUE(station.task_ended());
      continue;
    }
    EXPECT_FALSE(station.task_ended()) << "the session goes on";
    // The next key-down keys again, with a transmission of its own.
    const auto overs = testing::transmissions(station.sim->received()).size();
    if (c.cw) station.send(cmd::SetCwKey{false});
    station.send(cmd::SetPtt{true});
    if (c.cw) station.send(cmd::SetCwKey{true});
    station.run_for(200ms);
    ASSERT_TRUE(station.sim->catch_up(5s));
    EXPECT_EQ(testing::transmissions(station.sim->received()).size(), overs + 1) << "keyed again";
    if (c.cw) {
      EXPECT_GT(keyed_at_the_radio(*station.sim).back(), 0.1) << "the carrier again";
    }
  }
}

// A VOX over that something other than its delay ends (the session's microphone falls silent
// for a second, the session's transmitter released) stays ended: the detector, which heard no
// sound to run its delay out on, does not key the radio again for a client that sends nothing.
TEST(VoxAtTheRadio, AnOverEndedByAReleaseIsNotKeyedAgain) {
  struct Case {
    const char* what;
    const char* ip;
    bool released;  // else the microphone's silence ends it
  } cases[] = {
      {"the microphone falls silent", "127.0.23.54", false},
      {"the transmitter is released", "127.0.23.55", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station s(c.ip);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.connect());
    s.at(0ms, cmd::SetVoxHangMs{300});
    s.at(0ms, cmd::SetVoxEnabled{true});
    s.speak(0.0, 0.2);
    s.speak(0.5, 1.0);
    s.run_out();
    // Then nothing more comes from the client.
    if (c.released) s.send(cmd::ReleaseTransmitter{});
    s.run_for(4s);
    ASSERT_TRUE(s.sim->catch_up(5s));
    EXPECT_EQ(testing::transmissions(s.sim->received()).size(), 1u) << "keyed again";
    EXPECT_TRUE(mox_clear_at_the_end(*s.sim));
  }
}

}  // namespace
}  // namespace corvat::radio::voice_over_test
