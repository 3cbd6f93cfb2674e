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
// The first two frames 15 ms early, every later one 15 ms late: the most the pre-roll absorbs.
Ms early_then_late(std::size_t k) { return Ms(k < 2 ? -15 : 15); }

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

  // A command from the session, taken by the radio task before time moves on.
  void send(RadioCommand command) {
    (void)radio_->ends.commands.try_send(std::move(command));
    clock_.settle();
  }
  void run_for(base::Clock::duration d) { run_until(clock_.now() + d); }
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

  void run_until(base::Clock::time_point until) {
    while (clock_.now() < until) step();
  }

  // One received block's time: the frames due by now reach the microphone buffer, the block
  // goes to the radio task, then the clock moves on.
  void step() {
    while (!scheduled_.empty() && scheduled_.front().at <= clock_.now()) {
      mic_.writer.push(scheduled_.front().samples);
      scheduled_.pop_front();
    }
    if (feed_->iq) (void)feed_->iq->try_send(protocol::IqBlock(block_len, protocol::IqSample{0.01, 0.0}));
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
  Tone tone_;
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
  // Frame k is off its due time by up to 15 ms either way, the same pattern every run.
  const auto scattered = [](std::size_t k) {
    const std::uint32_t h = static_cast<std::uint32_t>(k) * 2654435761u;
    return Ms(static_cast<double>(h >> 16) / 65535.0 * 30.0 - 15.0);
  };
  struct Case {
    const char* what;
    const char* ip;
    Jitter jitter;
  } cases[] = {
      {"on time", "127.0.23.20", on_time},
      {"up to 15 ms early or late", "127.0.23.21", scattered},
      {"a first frame, then a gap", "127.0.23.22", [](std::size_t k) { return Ms(k == 0 ? -15 : 15); }},
      {"the first two frames early, every later one late", "127.0.23.23", early_then_late},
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
      {"1 s, the first two frames early, every later one late", "127.0.23.42", 1.0, early_then_late},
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

// A CW key held while the host stalls 600 ms: the radio task then makes that time's carrier in a
// burst, far more than the radio's FIFO takes, and the streaming task holds it. The session's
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
  } cases[] = {
      {"CW, released", "127.0.23.20", true, false},
      {"CW, the session ends", "127.0.23.21", true, true},
      {"voice, released", "127.0.23.22", false, false},
      {"voice, the session ends", "127.0.23.23", false, true},
  };
  // The fade (the CW envelope's rise time, 8 ms unset) and the rest of its packet, with room.
  constexpr std::size_t after_the_decision = 2 * 384 + 126;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station(c.ip);
    ASSERT_TRUE(station.ok());
    ASSERT_TRUE(station.connect());
    station.send(cmd::SetRxMode{0, c.cw ? Mode::CWU : Mode::USB});
    station.run_for(100ms);
    station.send(cmd::SetPtt{true});
    if (c.cw) station.send(cmd::SetCwKey{true});
    station.run_for(300ms);
    station.stall(600ms);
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

}  // namespace
}  // namespace corvat::radio::voice_over_test
