// What a listener hears when a receiver setting changes under a steady signal, through the
// receive backend of every DSP profile: no run of silence and no step larger than the
// signal's own, and AM without its carrier's DC.
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/radio/backend.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio_state.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::radio::backend_rx_changes_test {
namespace {

namespace profile = radio_messages::dsp_profile;
constexpr double pi = std::numbers::pi;
constexpr std::uint32_t input_rate = 192000;

struct Profile {
  const char* name;
  DspProfile profile;
};
const Profile profiles[] = {
    {"Full", profile::Full{}},
    {"LiteF32", profile::LiteF32{127}},
    {"LiteQ15", profile::LiteQ15{127}},
    {"LiteUsdx", profile::LiteUsdx{}},
};

using Signal = std::function<std::complex<double>(double)>;

// A tone 1 kHz above the tuned frequency, with a little noise (seeded).
Signal usb_tone() {
  auto rng = std::make_shared<std::mt19937>(7);
  return [rng](double t) {
    std::normal_distribution<double> g(0, 1e-4);
    return std::polar(0.1, 2 * pi * 1000 * t) + std::complex<double>(g(*rng), g(*rng));
  };
}

// A carrier on the tuned frequency, modulated 50 % by a 1 kHz tone.
Signal am_tone(double index = 0.5) {
  return [index](double t) { return std::complex<double>(0.1 * (1 + index * std::cos(2 * pi * 1000 * t)), 0); };
}

struct Change {
  double at_s;
  std::function<void(RxBackend&)> apply;
};

// The left audio of `seconds` of the signal, each change made before the block that
// starts at its time.
std::vector<double> listen(RxBackend& rx, const Signal& signal, double seconds, const std::vector<Change>& changes) {
  const std::size_t in_block = rx.input_block_len();
  const auto total = static_cast<std::size_t>(seconds * input_rate);
  std::vector<std::complex<double>> block(in_block);
  std::vector<double> left;
  std::size_t next = 0;
  for (std::size_t at = 0; at + in_block <= total; at += in_block) {
    while (next < changes.size() && changes[next].at_s * input_rate <= static_cast<double>(at)) changes[next++].apply(rx);
    for (std::size_t k = 0; k < in_block; ++k) block[k] = signal(static_cast<double>(at + k) / input_rate);
    const std::size_t n = rx.process(block);
    for (std::size_t k = 0; k < n; ++k) left.push_back(block[k].real());
  }
  return left;
}

struct Heard {
  testing::Continuity steady;   // the half second before the first change
  testing::Continuity changes;  // from the first change on
};

Heard judge(const std::vector<double>& left, double first_change_s) {
  const auto first = static_cast<std::size_t>(first_change_s * 48000);
  const std::span<const double> all(left);
  return {testing::continuity(all.subspan(first - 24000, 24000)), testing::continuity(all.subspan(first))};
}

struct Scenario {
  const char* what;
  Mode mode;
  Signal signal;
  double seconds;
  std::vector<Change> changes;
};

std::vector<Scenario> scenarios() {
  std::vector<Change> drag;
  // An edge dragged: fifteen changes 100 ms apart, the tone staying inside.
  for (int k = 0; k < 15; ++k) {
    drag.push_back({1.0 + 0.1 * k, [k](RxBackend& rx) { rx.set_filter(150, 2800 - 100 * k); }});
  }
  return {
      {"filter presets and custom edges",
       Mode::USB,
       usb_tone(),
       2.0,
       {{1.0, [](RxBackend& rx) { rx.set_filter(100, 2400); }},
        {1.3, [](RxBackend& rx) { rx.set_filter(300, 2700); }},
        {1.6, [](RxBackend& rx) { rx.set_filter(150, 2850); }}}},
      {"filter edge dragged", Mode::USB, usb_tone(), 2.8, drag},
      {"USB to AM and back",
       Mode::USB,
       am_tone(),
       2.2,
       {{1.0, [](RxBackend& rx) { rx.set_mode(Mode::AM); }}, {1.6, [](RxBackend& rx) { rx.set_mode(Mode::USB); }}}},
  };
}

// The figures the listener hears: no silence beyond a sample or two of the tone's own zero
// crossings, and no step more than twice the tone's largest (the AGC takes a moment to
// meet a new level; a restart or a cut steps by the tone's whole amplitude).
TEST(RxBackendChanges, FilterAndModeChangesLeaveNoHoleAndNoStep) {
  for (const auto& p : profiles) {
    for (const auto& s : scenarios()) {
      SCOPED_TRACE(std::string(p.name) + ": " + s.what);
      RxBackend rx(p.profile, s.mode, input_rate, 1024);
      const auto left = listen(rx, s.signal, s.seconds, s.changes);
      const Heard h = judge(left, s.changes.front().at_s);
      ASSERT_GT(h.steady.largest_step, 0.01);
      RecordProperty(std::string(p.name) + " " + s.what,
                     fmt::format("zeros {} (steady {}), step {:.4f} (tone's own {:.4f})", h.changes.longest_zero_run,
                                 h.steady.longest_zero_run, h.changes.largest_step, h.steady.largest_step));
      EXPECT_LE(h.changes.longest_zero_run, 4u);
      EXPECT_LE(h.changes.largest_step, 2.0 * h.steady.largest_step);
    }
  }
}

// Turning a noise reduction on and off again, on a tone with a little noise (the full
// chain holds the reducers).
TEST(RxBackendChanges, NoiseReductionChangesLeaveNoHoleAndNoClick) {
  for (const NrMode mode : {NrMode::Nr1, NrMode::Nr2, NrMode::Nr3, NrMode::OmLsa, NrMode::MultibandExpander}) {
    SCOPED_TRACE(fmt::format("{}", mode));
    RxBackend rx(profile::Full{}, Mode::USB, input_rate, 1024);
    const std::vector<Change> changes = {{1.0, [mode](RxBackend& b) { b.set_nr_mode(mode); }},
                                         {1.5, [](RxBackend& b) { b.set_nr_mode(NrMode::Off); }}};
    const auto left = listen(rx, usb_tone(), 2.0, changes);
    const Heard h = judge(left, 1.0);
    ASSERT_GT(h.steady.largest_step, 0.01);
    RecordProperty(fmt::format("{}", mode), fmt::format("zeros {}, step {:.4f} (tone's own {:.4f})",
                                                        h.changes.longest_zero_run, h.changes.largest_step,
                                                        h.steady.largest_step));
    EXPECT_LE(h.changes.longest_zero_run, 4u);
    EXPECT_LE(h.changes.largest_step, 2.0 * h.steady.largest_step);
  }
}

// An unmodulated carrier gives AM no audio: the envelope's DC is blocked, in every profile
// and every envelope mode, and a carrier tuned in mid-stream settles the same way.
TEST(RxBackendChanges, AmOnACarrierHasNoDc) {
  const Signal carrier = [](double) { return std::complex<double>(0.1, 0); };
  for (const auto& p : profiles) {
    for (const Mode mode : {Mode::AM, Mode::SAM, Mode::DRM}) {
      SCOPED_TRACE(fmt::format("{} {}", p.name, mode));
      RxBackend rx(p.profile, mode, input_rate, 1024);
      const auto left = listen(rx, carrier, 1.5, {});
      const std::span<const double> settled = std::span<const double>(left).subspan(left.size() - 24000);
      double mean = 0;
      for (double v : settled) mean += v;
      mean /= static_cast<double>(settled.size());
      RecordProperty(fmt::format("{} {} mean", p.name, mode), fmt::format("{:.5f}", mean));
      EXPECT_LT(std::abs(mean), 0.005);
    }
  }
}

// The level of each 100 ms of `left` from `from_s` on, dB.
std::vector<double> levels_per_100ms(const std::vector<double>& left, double from_s, double to_s) {
  std::vector<double> out;
  for (double t = from_s; t + 0.1 <= to_s + 1e-9; t += 0.1) {
    const auto at = static_cast<std::size_t>(t * 48000);
    out.push_back(testing::level_db(std::span<const double>(left).subspan(at, 4800)));
  }
  return out;
}

// With the AGC switched off the receiver keeps the gain it had, through a mode selection (the
// radio task pushes the whole receiver state after it) and a rebuilt backend: the signal stays
// at its level in every 100 ms after the change.
TEST(RxBackendChanges, WithTheAgcOffAModeSelectionKeepsTheLevel) {
  struct Case {
    Mode from, to;
    bool rebuilt;  // a new backend takes over, as for another block size
  };
  const Case cases[] = {{Mode::USB, Mode::USB, false}, {Mode::USB, Mode::AM, false}, {Mode::USB, Mode::SAM, false},
                        {Mode::USB, Mode::LSB, false}, {Mode::USB, Mode::USB, true}};
  for (const auto& p : profiles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} to {}{}", p.name, c.from, c.to, c.rebuilt ? " in a new backend" : ""));
      RxState state = default_rx_state();
      state.mode = c.from;
      std::tie(state.filter_low, state.filter_high) = default_filter_edges_hz(c.from);
      const std::size_t taps = radio_messages::taps(radio_messages::FilterSize::S2048);
      auto rx = std::make_unique<RxBackend>(p.profile, c.from, input_rate, 1024);
      rx->apply_rx_state(state, taps);
      std::vector<double> left;
      const auto run = [&](double from_s, double to_s) {
        // Each stretch continues the signal where the one before ended.
        const Signal signal = am_tone();
        const auto more = listen(*rx, [&](double t) { return signal(t + from_s); }, to_s - from_s, {});
        left.insert(left.end(), more.begin(), more.end());
      };
      run(0.0, 1.0);
      state.agc_mode = AgcMode::Fixed;
      rx->set_agc_mode(AgcMode::Fixed);
      run(1.0, 1.5);
      state.mode = c.to;
      std::tie(state.filter_low, state.filter_high) = default_filter_edges_hz(c.to);
      if (c.rebuilt) {
        auto next = std::make_unique<RxBackend>(p.profile, c.to, input_rate, 1024);
        next->keep_fixed_gain_of(*rx);
        rx = std::move(next);
      } else {
        rx->set_mode(c.to);
      }
      rx->apply_rx_state(state, taps);
      run(1.5, 2.5);
      const double before = testing::level_db(std::span<const double>(left).subspan(48000, 24000));
      const auto after = levels_per_100ms(left, 1.5, 2.4);
      RecordProperty(fmt::format("{} {} to {}{}", p.name, c.from, c.to, c.rebuilt ? " rebuilt" : ""),
                     fmt::format("before {:.1f} dB, after {}", before, fmt::join(after, " ")));
      ASSERT_GT(before, -40.0);
      // The demodulators give this signal levels a few dB apart; the fault drops it by 60.
      for (const double l : after) EXPECT_GT(l, before - 6.0);
    }
  }
}

// A carrier `offset_hz` above the tuned frequency, frequency-modulated by an 800 Hz tone at
// 2.5 kHz deviation, with a little noise (seeded).
Signal fm_tone(double offset_hz) {
  auto rng = std::make_shared<std::mt19937>(11);
  return [rng, offset_hz](double t) {
    std::normal_distribution<double> g(0, 1e-4);
    const double phase = 2 * pi * offset_hz * t + 2500.0 / 800.0 * std::sin(2 * pi * 800 * t);
    return std::polar(0.1, phase) + std::complex<double>(g(*rng), g(*rng));
  };
}

// Into FM and out again with the AGC on: FM's audio is at its level from the change on, and
// the upper sideband's is back at its own within 100 ms, not a second or two later. An
// unmodulated carrier (FM hears only its noise) and a modulated one (the AGC holds a gain
// for the tone the sideband would hear far too quietly).
TEST(RxBackendChanges, IntoAndOutOfFmTheLevelIsThereAtOnce) {
  struct Case {
    const char* what;
    Signal signal;
  };
  const Case cases[] = {{"an unmodulated carrier 1 kHz up", usb_tone()}, {"an FM tone 1 kHz up", fm_tone(1000)},
                        {"an FM tone on frequency", fm_tone(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxBackend rx(profile::Full{}, Mode::USB, input_rate, 1024);
    const auto left = listen(rx, c.signal, 4.0,
                             {{1.0, [](RxBackend& b) { b.set_mode(Mode::FM); }},
                              {2.5, [](RxBackend& b) { b.set_mode(Mode::USB); }}});
    const double usb = testing::level_db(std::span<const double>(left).subspan(24000, 24000));
    const double fm = testing::level_db(std::span<const double>(left).subspan(108000, 12000));
    const auto in_fm = levels_per_100ms(left, 1.0, 2.5);
    const auto after_fm = levels_per_100ms(left, 2.5, 3.5);
    RecordProperty(c.what, fmt::format("USB {:.1f} dB, FM {:.1f} dB; in FM {:.1f}; after {:.1f}", usb, fm,
                                       fmt::join(in_fm, " "), fmt::join(after_fm, " ")));
    for (const double l : in_fm) EXPECT_NEAR(l, fm, 6.0);
    for (const double l : after_fm) EXPECT_NEAR(l, usb, 6.0);
  }
}

// Between CW and a voice mode the radio task builds a backend for the other block size, which
// takes over from the running one: on a tone 300 Hz up (heard in both) no run of silence, no
// step beyond the tone's own in either mode, and the level there from the first 100 ms.
TEST(RxBackendChanges, ABackendForAnotherBlockSizeTakesOverWithoutAHole) {
  const Signal signal = [rng = std::make_shared<std::mt19937>(5)](double t) {
    std::normal_distribution<double> g(0, 1e-4);
    return std::polar(0.1, 2 * pi * 300 * t) + std::complex<double>(g(*rng), g(*rng));
  };
  const std::size_t taps = radio_messages::taps(radio_messages::FilterSize::S4096);
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.name);
    RxState state = default_rx_state();
    auto rx = std::make_unique<RxBackend>(p.profile, Mode::USB, input_rate, 1024);
    rx->apply_rx_state(state, taps);
    rx->keep_recent_input();
    std::vector<double> left;
    std::size_t at = 0;
    const auto run_until = [&](double end_s) {
      std::vector<std::complex<double>> block(rx->input_block_len());
      while (static_cast<double>(at + block.size()) <= end_s * input_rate) {
        for (std::size_t k = 0; k < block.size(); ++k) block[k] = signal(static_cast<double>(at + k) / input_rate);
        at += block.size();
        const std::size_t n = rx->process(block);
        for (std::size_t k = 0; k < n; ++k) left.push_back(block[k].real());
      }
    };
    const auto change = [&](Mode mode, std::size_t block) {
      state.mode = mode;
      std::tie(state.filter_low, state.filter_high) = default_filter_edges_hz(mode);
      auto next = std::make_unique<RxBackend>(p.profile, mode, input_rate, block);
      next->keep_fixed_gain_of(*rx);
      next->apply_rx_state(state, taps);
      next->take_over_from(std::move(*rx));
      rx = std::move(next);
    };
    run_until(1.0);
    const std::size_t first = left.size();
    change(Mode::CWU, 64);
    run_until(1.6);
    const std::size_t second = left.size();
    change(Mode::USB, 1024);
    run_until(2.2);
    const std::span<const double> all(left);
    const auto usb_own = testing::continuity(all.subspan(first - 24000, 24000));
    const auto cw_own = testing::continuity(all.subspan(second - 9600, 9600));
    const auto heard = testing::continuity(all.subspan(first));
    const double usb = testing::level_db(all.subspan(first - 24000, 24000));
    const double cw = testing::level_db(all.subspan(second - 9600, 9600));
    const auto into_cw = levels_per_100ms(left, static_cast<double>(first) / 48000, static_cast<double>(first) / 48000 + 0.5);
    const auto out_of_cw = levels_per_100ms(left, static_cast<double>(second) / 48000, static_cast<double>(second) / 48000 + 0.5);
    RecordProperty(p.name, fmt::format("zeros {}, step {:.4f} (own {:.4f} USB, {:.4f} CW); USB {:.1f} dB, CW {:.1f} dB; "
                                       "into CW {:.1f}; out {:.1f}",
                                       heard.longest_zero_run, heard.largest_step, usb_own.largest_step,
                                       cw_own.largest_step, usb, cw, fmt::join(into_cw, " "), fmt::join(out_of_cw, " ")));
    ASSERT_GT(usb_own.largest_step, 0.005);
    EXPECT_LE(heard.longest_zero_run, 4u);
    EXPECT_LE(heard.largest_step, 2.0 * std::max(usb_own.largest_step, cw_own.largest_step));
    for (const double l : into_cw) EXPECT_NEAR(l, cw, 6.0);
    for (const double l : out_of_cw) EXPECT_NEAR(l, usb, 6.0);
  }
}

}  // namespace
}  // namespace corvat::radio::backend_rx_changes_test
