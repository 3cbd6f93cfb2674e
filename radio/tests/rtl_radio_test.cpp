// The RTL-SDR radio over a fake dongle that plays FM by a 1 kHz tone in real time: what the
// session receives (events, audio, spectrum rows) and what the dongle is told.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/rtl_radio.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "rtl_fake_source.hpp"

namespace corvat::radio::rtl_radio_test {
namespace {

namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;
using radio_messages::RadioCommand;
using rtl_fake::FakeRtlShared;

constexpr std::uint32_t dongle_rate = 2'400'000;

// One RTL-SDR radio task on its own io_context thread, driven from the test's thread.
class RtlRig {
 public:
  explicit RtlRig(RtlRadioSettings settings = {}, std::uint32_t rate = dongle_rate,
                  std::uint64_t stop_after = UINT64_MAX, bool with_audio = true)
      : fake_(std::make_shared<FakeRtlShared>()) {
    fake_->stop_after_samples = stop_after;
    RtlSdrRadio radio(rtl_fake::fake_rtl_source(fake_, rate, rtl_fake::fm_tone_bytes(rate, 1000, 3000)), settings);
    commands_ = radio.ends.commands;
    events_.emplace(std::move(*radio.ends.events));
    spectrum_.emplace(std::move(*radio.ends.spectrum));
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
    if (with_audio) radio.audio_sink = std::move(audio_tx);
    audio_.emplace(std::move(audio_rx));
    auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();
    boost::asio::co_spawn(io_, RtlSdrRadio::run(std::move(radio), std::move(ready_tx)),
                          [this](std::exception_ptr, std::expected<void, std::error_code> r) { result_ = r; });
    runner_ = std::jthread([this] { io_.run(); });
    auto ready = ready_rx.recv_blocking_for(10s);
    EXPECT_TRUE(ready && *ready) << "the radio did not report ready";
  }
  ~RtlRig() {
    (void)commands_.try_send(cmd::Stop{});
    commands_ = {};
    if (runner_.joinable()) runner_.join();
  }

  void send(RadioCommand c) { ASSERT_TRUE(commands_.send_blocking(std::move(c))); }
  // The next event other than a meter. Meters come every 200 ms of the dongle's real-time
  // samples, between any two commands on a busy host, so they are kept apart in `meters_`.
  std::optional<RadioEvent> next_event(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      auto e = events_->recv_blocking_for(limit);
      if (!e) return std::nullopt;
      if (auto* meter = std::get_if<event::RxMeter>(&*e)) {
        meters_.push_back(*meter);
        continue;
      }
      return std::move(*e);
    }
  }
  // Every event up to and including the first of type T.
  template <class T>
  std::vector<RadioEvent> events_until() {
    std::vector<RadioEvent> seen;
    while (auto e = next_event()) {
      seen.push_back(std::move(*e));
      if (std::holds_alternative<T>(seen.back())) return seen;
    }
    ADD_FAILURE() << "no event " << typeid(T).name();
    return seen;
  }
  // Sends a squelch change as a marker and returns the events the commands before it made.
  std::vector<RadioEvent> events_before_marker() {
    send(cmd::SetSquelch{77});
    auto seen = events_until<event::Squelch>();
    EXPECT_EQ(std::get<event::Squelch>(seen.back()).level, 77);
    seen.pop_back();
    return seen;
  }
  // Waits until the capture thread has applied every control command sent so far: a tuning
  // offset is sent as a marker and its retune (to `expect_hz`, a value no earlier command
  // tunes to) awaited, since the thread applies its queue in order.
  std::vector<std::uint32_t> sync_capture(std::int32_t offset_marker, std::uint32_t expect_hz) {
    send(cmd::SetQrgOffset{offset_marker});
    for (int i = 0; i < 2000; ++i) {
      auto seen = fake_->retunes();
      if (!seen.empty() && seen.back() == expect_hz) return seen;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the dongle was not tuned to " << expect_hz;
    return fake_->retunes();
  }
  // Every audio block received until the radio stopped.
  std::vector<std::vector<float>> audio_until_stopped() {
    events_until<event::Disconnected>();
    if (runner_.joinable()) runner_.join();
    std::vector<std::vector<float>> blocks;
    while (auto b = audio_->try_recv()) blocks.push_back(std::move(*b));
    return blocks;
  }

  std::shared_ptr<FakeRtlShared> fake_;
  base::Sender<RadioCommand> commands_;
  std::optional<base::Receiver<RadioEvent>> events_;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> spectrum_;
  std::optional<base::Receiver<std::vector<float>>> audio_;
  std::vector<event::RxMeter> meters_;
  boost::asio::io_context io_;
  std::optional<std::expected<void, std::error_code>> result_;
  std::jthread runner_;
};

template <class T>
std::size_t count_of(const std::vector<RadioEvent>& events) {
  return std::ranges::count_if(events, [](const RadioEvent& e) { return std::holds_alternative<T>(e); });
}

TEST(RtlRates, FromTheDonglesRate) {
  struct Case {
    std::uint32_t native;
    std::size_t factor, block;
    std::uint32_t skip;
    bool integer;
  };
  const Case cases[] = {
      {2'400'000, 50, 12'800, 29, true},  {3'200'000, 67, 17'152, 39, false}, {2'048'000, 43, 11'008, 25, false},
      {1'024'000, 21, 5'376, 12, false},  {48'000, 1, 256, 1, true},          {24'000, 1, 256, 1, false},
  };
  for (const auto& c : cases) {
    const auto r = RtlRates::of(c.native);
    EXPECT_EQ(r.factor, c.factor) << c.native;
    EXPECT_EQ(r.block, c.block) << c.native;
    EXPECT_EQ(r.spectrum_skip, c.skip) << c.native;
    EXPECT_EQ(r.integer, c.integer) << c.native;
  }
}

TEST(RtlSdrRadio, StartsWithCapabilitiesGainSquelchAndTuning) {
  struct Case {
    std::optional<std::int32_t> gain;
    std::optional<std::uint8_t> rf_gain_event;
  };
  for (const Case c : {Case{std::nullopt, std::nullopt}, Case{496, 100}, Case{300, 60}, Case{900, 100}}) {
    RtlRig rig(RtlRadioSettings{.gain_tenths_db = c.gain, .frequency = 14'074'000});
    auto seen = rig.events_until<event::RxMode>();
    std::vector<std::string_view> names;
    for (const auto& e : seen) names.push_back(event_name(e));
    std::vector<std::string_view> expected = {"Capabilities", "Squelch",      "VfoState",
                                              "RxState",      "RxFrequency",  "RxMode"};
    if (c.rf_gain_event) expected.insert(expected.begin() + 1, "RfGain");
    EXPECT_EQ(names, expected);
    const auto& caps = std::get<event::Capabilities>(seen[0]).capabilities;
    EXPECT_EQ(caps.supported_modes, 0x03FB);
    EXPECT_EQ(caps.rf_gain_min_db, 0);
    EXPECT_EQ(caps.rf_gain_max_db, 49);
    EXPECT_EQ(caps.flags, (std::array<bool, 12>{0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0}));
    if (c.rf_gain_event) {
      EXPECT_EQ(std::get<event::RfGain>(seen[1]).percent, *c.rf_gain_event);
    }
    EXPECT_EQ(std::get<event::RxFrequency>(seen[seen.size() - 2]).hz, 14'074'000u);
    EXPECT_EQ(std::get<event::RxMode>(seen.back()).mode, Mode::FM);
    EXPECT_EQ(rig.sync_capture(1, 14'074'001).front(), 14'074'000u) << "the dongle is tuned before it streams";
  }
}

// Whole numbers of everything the dongle's samples turn into: 256 samples at 48 kHz per 12,800
// dongle samples, a meter on every tenth 1024-sample block, a spectrum row per 29 blocks of 4096.
TEST(RtlSdrRadio, OutputCountsFollowTheDonglesSamples) {
  struct Case {
    std::uint64_t samples;
    std::size_t audio_blocks, meters, rows;
  };
  const Case cases[] = {
      {512'000, 10, 1, 4},      // 40 x 12800: the tenth audio block brings the first meter
      {499'200, 9, 0, 4},       // 39 x 12800: nine blocks, no meter yet
      {29 * 4096 * 3, 6, 0, 3}, // the third row on the last sample
      {29 * 4096 * 3 - 1, 6, 0, 2},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    RtlRig rig({}, dongle_rate, c.samples);
    rig.events_until<event::Disconnected>();
    rig.runner_.join();
    std::vector<std::vector<float>> audio;
    while (auto b = rig.audio_->try_recv()) audio.push_back(std::move(*b));
    std::size_t rows = 0;
    while (auto row = rig.spectrum_->try_recv()) {
      ++rows;
      EXPECT_EQ(row->bins.size(), 4096u);
      EXPECT_EQ(row->center_hz, 100'000'000u);
      EXPECT_EQ(row->sample_rate, dongle_rate);
    }
    ASSERT_FALSE(logs.contains("dropped")) << "the task fell behind; counts are not exact";
    EXPECT_EQ(audio.size(), c.audio_blocks) << c.samples;
    EXPECT_EQ(rig.meters_.size(), c.meters) << c.samples;
    EXPECT_EQ(rows, c.rows) << c.samples;
    for (const auto& block : audio) ASSERT_EQ(block.size(), 2048u);
  }
}

// A second of the dongle's samples, read in real time: a host too busy for the radio's DSP drops
// some of them, as a real dongle's would be, but a meter needs only a fifth of them.
TEST(RtlSdrRadio, WithoutAnAudioSinkMetersAndSpectrumStillRun) {
  RtlRig rig({}, dongle_rate, dongle_rate, false);
  rig.events_until<event::Disconnected>();
  EXPECT_GE(rig.meters_.size(), 1u);
  EXPECT_TRUE(rig.spectrum_->try_recv().has_value());
  EXPECT_FALSE(rig.audio_->try_recv().has_value());
}

TEST(RtlSdrRadio, FmAudioCarriesTheTone) {
  for (const std::uint32_t rate : {2'400'000u, 2'048'000u}) {
    base::log::Capture logs;
    RtlRig rig({}, rate, rate);  // one second
    const auto blocks = rig.audio_until_stopped();
    std::vector<double> left;
    for (const auto& b : blocks)
      for (std::size_t i = 0; i < b.size(); i += 2) {
        ASSERT_EQ(b[i], b[i + 1]) << "both channels carry the same audio";
        left.push_back(b[i]);
      }
    // A second at 48 kHz, less what is still inside the converter at the end; a host too busy
    // for the radio's DSP drops whole blocks of the dongle's samples (as with a real dongle),
    // and the second is then short by them.
    if (logs.contains("dropped")) {
      EXPECT_LE(double(left.size()), 48'000.0 + 2048.0) << rate;
    } else {
      EXPECT_NEAR(double(left.size()), 48'000.0, 2048.0) << rate;
    }
    ASSERT_GT(left.size(), 24'000u);
    const std::vector<double> settled(left.begin() + 9600, left.end());
    const auto tone = testing::analyze_tone(settled, 48'000);
    EXPECT_NEAR(tone.frequency_hz, 1000.0, 5.0) << rate;
    EXPECT_GT(tone.snr_db, 20.0) << rate;
    EXPECT_EQ(logs.count("using the rational resampler"), rate % 48'000 == 0 ? 0u : 1u) << rate;
  }
}

TEST(RtlSdrRadio, EndOfCaptureStopsTheRadioAfterReleasingTheDongle) {
  base::log::Capture logs;
  RtlRig rig({}, dongle_rate, 100'000);
  auto seen = rig.events_until<event::Disconnected>();
  ASSERT_GE(seen.size(), 2u);
  const auto* error = std::get_if<event::Error>(&seen[seen.size() - 2]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "RTL-SDR stream ended");
  EXPECT_TRUE(rig.fake_->released) << "Stopped comes only once the dongle is free for the next session";
  EXPECT_TRUE(logs.contains("RTL-SDR read failed: read: timeout waiting for read"));
  EXPECT_TRUE(logs.contains("RTL-SDR: capture stream ended"));
  rig.runner_.join();
  ASSERT_TRUE(rig.result_.has_value());
  EXPECT_TRUE(rig.result_->has_value());
}

TEST(RtlSdrRadio, StopReleasesTheDongle) {
  RtlRig rig;
  rig.events_until<event::RxMode>();
  rig.send(cmd::Stop{});
  auto seen = rig.events_until<event::Disconnected>();
  EXPECT_EQ(count_of<event::Error>(seen), 0u);
  EXPECT_TRUE(rig.fake_->released);
  rig.runner_.join();
  EXPECT_TRUE(rig.result_ && *rig.result_);
}

TEST(RtlSdrRadio, ClosedCommandQueueStopsTheRadio) {
  RtlRig rig;
  rig.events_until<event::RxMode>();
  rig.commands_ = {};
  rig.events_until<event::Disconnected>();
  EXPECT_TRUE(rig.fake_->released);
}

// ---- commands -------------------------------------------------------------------------------

TEST(RtlSdrRadioCommands, GainFromAttenuationAndRfGain) {
  struct Case {
    RadioCommand command;
    std::optional<std::int32_t> tenths;     // what the dongle is told
    std::optional<std::uint8_t> rf_gain;    // the event
  };
  const Case cases[] = {
      {cmd::SetRxAttenuation{0}, std::nullopt, std::nullopt},
      {cmd::SetRxAttenuation{10}, 396, 79},
      {cmd::SetRxAttenuation{50}, 0, 0},
      {cmd::SetRfGain{50}, 248, std::nullopt},
      {cmd::SetRfGain{100}, 496, std::nullopt},
      {cmd::SetRfGain{200}, 496, std::nullopt},
  };
  RtlRig rig;
  rig.events_until<event::RxMode>();
  std::int32_t marker = 0;
  for (const auto& c : cases) {
    const auto gains_before = rig.fake_->gains().size();
    rig.send(c.command);
    const auto seen = rig.events_before_marker();
    ++marker;
    rig.sync_capture(marker, 100'000'000 + marker);
    const auto gains = rig.fake_->gains();
    if (c.tenths) {
      ASSERT_EQ(gains.size(), gains_before + 1) << c.command.name();
      EXPECT_EQ(gains.back(), c.tenths) << c.command.name();
    } else {
      EXPECT_EQ(gains.size(), gains_before) << c.command.name();
    }
    ASSERT_EQ(seen.size(), c.rf_gain ? 1u : 0u) << c.command.name();
    if (c.rf_gain) {
      EXPECT_EQ(std::get<event::RfGain>(seen[0]).percent, *c.rf_gain);
    }
  }
}

TEST(RtlSdrRadioCommands, TuningOffsetIsClampedToTheTunersRange) {
  RtlRig rig(RtlRadioSettings{.frequency = 100'000'000});
  rig.events_until<event::RxMode>();
  rig.sync_capture(-200'000'000, 0);  // below 0 Hz the dongle stops at 0
  EXPECT_TRUE(rig.events_before_marker().empty()) << "an offset moves only the dongle";
  rig.send(cmd::SetRxFrequency{0, 4'290'000'000});
  rig.sync_capture(100'000'000, 4'294'967'295);  // above the tuner's 32 bits it stops at the top
  rig.sync_capture(1'000, 4'290'001'000);
}

TEST(RtlSdrRadioCommands, VfoCommandsTuneTheActiveVfo) {
  RtlRig rig(RtlRadioSettings{.frequency = 7'074'000});
  rig.events_until<event::RxMode>();

  rig.send(cmd::SetVfoBFrequency{14'074'000});
  auto seen = rig.events_before_marker();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<event::VfoState>(seen[0]).vfo.vfo_b_hz, 14'074'000u);

  rig.send(cmd::SetActiveVfo{Vfo::B});
  seen = rig.events_before_marker();
  EXPECT_EQ(count_of<event::VfoState>(seen), 2u);
  ASSERT_EQ(count_of<event::RxFrequency>(seen), 1u);
  EXPECT_EQ(std::get<event::RxFrequency>(seen[0]).hz, 14'074'000u);
  rig.sync_capture(1, 14'074'001);

  // With B active, tuning writes B; B again while B is active changes no tuning.
  rig.send(cmd::SetVfoAFrequency{21'074'000});
  seen = rig.events_before_marker();
  EXPECT_EQ(std::get<event::VfoState>(seen.back()).vfo.vfo_b_hz, 21'074'000u);
  EXPECT_EQ(std::get<event::VfoState>(seen.back()).vfo.vfo_a_hz, 7'074'000u);
  rig.send(cmd::SetVfoBFrequency{28'074'000});
  rig.events_before_marker();
  rig.sync_capture(2, 21'074'002);

  rig.send(cmd::VfoSwap{});
  seen = rig.events_before_marker();
  EXPECT_EQ(count_of<event::VfoState>(seen), 2u);
  EXPECT_EQ(std::get<event::RxFrequency>(seen[0]).hz, 7'074'000u);

  rig.send(cmd::VfoEqualize{});
  seen = rig.events_before_marker();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<event::VfoState>(seen[0]).vfo.vfo_a_hz, 7'074'000u);
}

TEST(RtlSdrRadioCommands, SquelchPercentAndState) {
  RtlRig rig;
  rig.events_until<event::RxMode>();
  struct Case {
    std::uint8_t value;
    std::uint8_t event;
    double level;
    bool enabled;
  };
  for (const Case c : {Case{0, 0, 0.0, false}, Case{250, 100, 1.0, true}, Case{40, 40, 0.4, true}}) {
    rig.send(cmd::SetSquelch{c.value});
    rig.send(cmd::SetAgc{0, radio_messages::AgcMode::Slow});  // echoes the receiver state
    auto seen = rig.events_until<event::RxState>();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<event::Squelch>(seen[0]).level, c.event);
    EXPECT_DOUBLE_EQ(std::get<event::RxState>(seen[1]).state.squelch_level, c.level);
    EXPECT_EQ(std::get<event::RxState>(seen[1]).state.squelch_enabled, c.enabled);
  }
}

TEST(RtlSdrRadioCommands, ApplyRxStateKeepsTheStructuralFields) {
  base::log::Capture logs;
  RtlRig rig(RtlRadioSettings{.frequency = 145'500'000});
  rig.events_until<event::RxMode>();
  rig.send(cmd::SetSquelch{30});
  rig.events_until<event::Squelch>();

  RxState wanted = default_rx_state();  // USB at 7,074,000, squelch off
  wanted.nr_mode = radio_messages::NrMode::Nr1;
  rig.send(cmd::ApplyRxState{0, wanted});
  auto state = std::get<event::RxState>(rig.events_until<event::RxState>().back()).state;
  EXPECT_EQ(state.mode, Mode::FM);
  EXPECT_EQ(state.frequency, 145'500'000u);
  EXPECT_DOUBLE_EQ(state.squelch_level, 0.3);
  EXPECT_TRUE(state.squelch_enabled);
  EXPECT_EQ(state.nr_mode, radio_messages::NrMode::Nr1);
  EXPECT_EQ(logs.count("RTL-SDR ApplyRxState: mode change (FM → USB) ignored"), 1u);

  wanted.mode = Mode::FM;
  rig.send(cmd::ApplyRxState{0, wanted});
  rig.events_until<event::RxState>();
  EXPECT_EQ(logs.count("mode change"), 1u) << "the same mode is no change";
}

TEST(RtlSdrRadioCommands, ModeAndResetSettings) {
  RtlRig rig;
  rig.events_until<event::RxMode>();
  rig.send(cmd::SetRxMode{0, Mode::CWU});
  auto seen = rig.events_until<event::RxState>();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<event::RxMode>(seen[0]).mode, Mode::CWU);
  const auto [low, high] = default_filter_edges_hz(Mode::CWU);
  EXPECT_EQ(std::get<event::RxFilter>(seen[1]).low, low);
  EXPECT_EQ(std::get<event::RxFilter>(seen[1]).high, high);

  // A preset picks its edges from the mode's table; WFM has none, so only the choice is kept.
  rig.send(cmd::SetRxFilterPreset{0, radio_messages::FilterPreset::F1});
  const auto preset = (*filter_presets_for_mode(Mode::CWU, 1500))[0];
  const auto filter = std::get<event::RxFilter>(rig.events_until<event::RxFilter>().back());
  EXPECT_EQ(filter.low, preset.low);
  EXPECT_EQ(filter.high, preset.high);
  rig.send(cmd::SetRxMode{0, Mode::WFM});
  rig.events_until<event::RxState>();
  rig.send(cmd::SetRxFilterPreset{0, radio_messages::FilterPreset::F2});
  EXPECT_TRUE(rig.events_before_marker().empty());
  rig.send(cmd::SetRxMode{0, Mode::CWU});
  rig.events_until<event::RxState>();

  rig.send(cmd::SetNbEnabled{0, true});
  rig.send(cmd::SetCwPitch{700});
  rig.send(cmd::SetRxFilter{0, -100, 100});
  rig.events_until<event::RxFilter>();
  rig.send(cmd::ResetSettings{});
  seen = rig.events_until<event::RxFilter>();
  ASSERT_EQ(seen.size(), 2u);
  const auto& state = std::get<event::RxState>(seen[0]).state;
  RxState expected = default_rx_state();
  expected.frequency = 100'000'000;
  expected.mode = Mode::CWU;
  std::tie(expected.filter_low, expected.filter_high) = default_filter_edges_hz(Mode::CWU);
  EXPECT_EQ(state, expected);
}

}  // namespace
}  // namespace corvat::radio::rtl_radio_test
