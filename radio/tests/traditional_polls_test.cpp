// A CAT radio's polls and state events: which reads a radio gets and how often, what a slow
// radio costs, the meter readings as the client sees them, and the reports that change (or
// do not change) the mirrored state.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_polls.hpp"
#include "corvat/testing/async.hpp"
#include "fake_transceiver.hpp"

namespace corvat::radio::traditional_polls_test {
namespace {

using namespace std::chrono_literals;
using namespace corvat::radio::traditional;
using cat::CatMode;
using cat::LevelKind;
using cat::MeterKind;
using fake_transceiver::FakeTransceiver;
using radio_messages::RxAudioSource;

constexpr Mode test_modes[] = {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM};
constexpr LevelKind test_levels[] = {LevelKind::RfGain, LevelKind::Squelch};
constexpr MeterKind all_meters[] = {MeterKind::Signal, MeterKind::Power, MeterKind::Swr, MeterKind::Alc};
constexpr MeterKind signal_only[] = {MeterKind::Signal};

cat::CatCapabilities test_caps(bool reports_frequency, bool with_power_meter = true) {
  cat::CatCapabilities c;
  c.name = "Test rig";
  c.modes = test_modes;
  c.readable_levels = test_levels;
  c.settable_levels = test_levels;
  c.meters = with_power_meter ? std::span<const MeterKind>(all_meters) : std::span<const MeterKind>(signal_only);
  c.has_vfo_b = true;
  c.has_split = true;
  c.filter_readable = true;
  c.reports_frequency = reports_frequency;
  return c;
}

struct Rig {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  cat::CatCapabilities caps;
  std::shared_ptr<FakeTransceiver> cat;
  base::Sender<RadioEvent> events_tx;
  base::Receiver<RadioEvent> events_rx;

  explicit Rig(cat::CatCapabilities c) : caps(c), cat(std::make_shared<FakeTransceiver>(caps, clock)) {
    auto [tx, rx] = base::channel<RadioEvent>(event_queue_capacity);
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

// What the radio task's loop does with the poll timers, for `span` of clock time.
// The polls a drive serves; their timers follow the drive's end in its select, in this order.
constexpr std::array driven_polls{PollKind::Meter,   PollKind::Frequency, PollKind::RfGain,
                                  PollKind::Squelch, PollKind::Filter,    PollKind::IqMode};
struct DriveSource {
  enum : std::size_t { end, first_poll };
};

template <std::size_t... I>
auto select_polls(base::Deadline& end, Polls& polls, std::index_sequence<I...>) {
  return base::select(end, polls.timer(driven_polls[I])...);
}

boost::asio::awaitable<void> drive_polls(Polls& polls, PollContext context, base::Clock& clock,
                                         base::Clock::duration span) {
  auto end = base::deadline_after(clock, span);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto next = co_await select_polls(end, polls, std::make_index_sequence<driven_polls.size()>{});
    if (next.index() == DriveSource::end) co_return;
    polls.start(driven_polls[next.index() - DriveSource::first_poll], context, executor);
  }
}

// The same over a Polls of its own, which ends (and with it its read tasks) with the drive.
boost::asio::awaitable<void> drive_own_polls(PollGates gates, PollContext context, base::Clock& clock,
                                             base::Clock::duration span) {
  Polls polls(clock, gates);
  co_await drive_polls(polls, std::move(context), clock, span);
}

void run_polls(Rig& rig, Polls& polls, bool ptt, base::Clock::duration span) {
  PollContext context{rig.cat, rig.events_tx, ptt, RxAudioSource::Radio, ptt ? std::optional(-6.0) : std::nullopt};
  testing::run_with<void>(rig.clock, rig.io, drive_polls(polls, context, rig.clock, span));
}

TEST(TraditionalPolls, ScheduleOverTwoSeconds) {
  struct Case {
    const char* name;
    bool reports_frequency;
    bool rf_gain_poll;
    bool ptt;
    int smeter, power_meter, frequency, rf_gain, squelch, filter;
  };
  const Case cases[] = {
      {"receiving, frequency polled", false, true, false, 10, 0, 8, 2, 1, 1},
      {"radio pushes its frequency", true, true, false, 10, 0, 0, 2, 1, 1},
      {"RF gain poll switched off", false, false, false, 10, 0, 8, 0, 1, 1},
      {"transmitting: meters only", false, true, true, 0, 10, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(test_caps(c.reports_frequency));
    Polls polls(rig.clock, PollGates::at_connect(rig.caps, c.rf_gain_poll));
    run_polls(rig, polls, c.ptt, 2s);
    EXPECT_EQ(rig.cat->count("read_smeter"), c.smeter);
    EXPECT_EQ(rig.cat->count("read_meter1"), c.power_meter);
    EXPECT_EQ(rig.cat->count("read_frequency"), c.frequency);
    EXPECT_EQ(rig.cat->count("read_level1"), c.rf_gain);
    EXPECT_EQ(rig.cat->count("read_level2"), c.squelch);
    EXPECT_EQ(rig.cat->count("read_filter_bw_hz"), c.filter);
    EXPECT_EQ(rig.drain().size(), static_cast<std::size_t>(c.smeter + c.power_meter));
  }
}

TEST(TraditionalPolls, SquelchAndFilterPausedWhileTheRadioAudioIsNotHeard) {
  const PollGates all{true, true, true, true};
  EXPECT_FALSE(poll_allowed(PollKind::Squelch, all, false, RxAudioSource::IqDsp));
  EXPECT_FALSE(poll_allowed(PollKind::Filter, all, false, RxAudioSource::IqDsp));
  EXPECT_TRUE(poll_allowed(PollKind::RfGain, all, false, RxAudioSource::IqDsp));
  EXPECT_TRUE(poll_allowed(PollKind::Meter, PollGates{}, true, RxAudioSource::IqDsp));
}

// A radio whose I/Q output came on (power-cycled, or set at its front panel) is switched back
// off within 2 s, never while transmitting; a radio without one is never asked.
TEST(TraditionalPolls, IqOutputThatCameOnIsSwitchedOffAgain) {
  struct Case {
    const char* name;
    bool has_iq_mode;
    bool iq_on;
    bool ptt;
    int reads;
    std::vector<bool> set;
  };
  const Case cases[] = {
      {"came on", true, true, false, 1, {false}},
      {"still off", true, false, false, 2, {}},
      {"transmitting", true, true, true, 0, {}},
      {"no I/Q output", false, true, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = test_caps(true);
    caps.has_iq_mode = c.has_iq_mode;
    Rig rig(caps);
    rig.cat->iq_mode = c.iq_on;
    base::log::Capture log;
    Polls polls(rig.clock, PollGates::at_connect(rig.caps, false));
    run_polls(rig, polls, c.ptt, 2s + 1ms);  // ticks at 0 and 2 s
    EXPECT_EQ(rig.cat->count("read_iq_mode"), c.reads + (c.set.empty() ? 0 : 1));
    EXPECT_EQ(rig.cat->iq_modes_set, c.set);
    EXPECT_EQ(log.count("TraditionalRadio: IQ mode diverged (radio=on, app wants off) — re-pushing"), c.set.size());
  }
}

// A read that never ends (a driver stuck without a reply limit of its own) is given up after
// 5 s, and blocks only its own kind meanwhile.
TEST(TraditionalPolls, StuckMeterReadIsGivenUpAndBlocksOnlyItsOwnKind) {
  Rig rig(test_caps(true));
  rig.cat->delay = 6s;
  base::log::Capture log;
  Polls polls(rig.clock, PollGates{});
  run_polls(rig, polls, false, 9s);
  // Started at 0 and about 5 s: the ticks between found the first still in flight.
  EXPECT_EQ(rig.cat->count("read_smeter"), 2);
  EXPECT_GE(log.count("TraditionalRadio: meter poll timed out"), 1u);
  EXPECT_TRUE(rig.drain().empty());
}

// A read's reply limit is its transport's, counted from its write: a read that waited at the port
// behind others first (600 ms in all here) is answered, and its answer shown (it was dropped
// when the poll's own 500 ms counted from the tick).
TEST(TraditionalPolls, AReadThatWaitedBehindOthersIsShown) {
  Rig rig(test_caps(true));
  rig.cat->delay = 600ms;
  Polls polls(rig.clock, PollGates{});
  run_polls(rig, polls, false, 700ms);
  const auto events = rig.drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const RadioEvent& e) { return std::holds_alternative<event::RxMeter>(e); }));
}

// On a slow radio the polls take turns at its port: no two of their reads are under way at once,
// so none waits behind a queue of the others; each kind still reads at its rate as far as the
// radio's answers allow, and the transmit state's read, which takes no turn, at every tick.
// Withdrawn for a PTT while reads wait for their turn, the polls go on afterwards.
TEST(TraditionalPolls, PollsTakeTurnsAtASlowRadiosPort) {
  auto caps = test_caps(false);
  caps.ptt_readable = true;
  Rig rig(caps);
  rig.cat->delay = 300ms;
  rig.cat->ptt_reads = false;
  PollContext context{rig.cat, rig.events_tx, false, RxAudioSource::Radio, std::nullopt};
  Polls polls(rig.clock, PollGates::at_connect(rig.caps, true));
  const auto drive = [&](base::Clock::duration span) {
    testing::run_with<void>(rig.clock, rig.io, [&]() -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      auto end = base::deadline_after(rig.clock, span);
      for (;;) {
        auto next = co_await base::select(end, polls.timer(PollKind::Meter), polls.timer(PollKind::Frequency),
                                          polls.timer(PollKind::RfGain), polls.timer(PollKind::Ptt));
        if (next.index() == 0) co_return;
        constexpr PollKind kinds[] = {PollKind::Meter, PollKind::Frequency, PollKind::RfGain, PollKind::Ptt};
        polls.start(kinds[next.index() - 1], context, executor);
      }
    }());
  };
  drive(3s);
  EXPECT_EQ(rig.cat->most_in_flight, 1) << "two polls' reads under way at once";
  EXPECT_GE(rig.cat->count("read_smeter"), 3);
  EXPECT_GE(rig.cat->count("read_frequency"), 3);
  EXPECT_GE(rig.cat->count("read_level1"), 2);
  EXPECT_GE(rig.cat->count("read_ptt"), 6);

  polls.withdraw();
  const auto meters = rig.cat->count("read_smeter");
  const auto frequencies = rig.cat->count("read_frequency");
  drive(2s);
  EXPECT_GT(rig.cat->count("read_smeter"), meters) << "no turn left held by a read withdrawn";
  EXPECT_GT(rig.cat->count("read_frequency"), frequencies);
}

// A poll's read that never ends (a driver stuck without a limit of its own) gives its turn up at
// the 5 s limit: the other kinds read on.
TEST(TraditionalPolls, AReadGivenUpAtItsLimitGivesUpItsTurn) {
  Rig rig(test_caps(false));
  rig.cat->delay = 6s;
  Polls polls(rig.clock, PollGates{.frequency = true});
  run_polls(rig, polls, false, 5500ms);
  EXPECT_EQ(rig.cat->count("read_smeter"), 1);
  EXPECT_EQ(rig.cat->count("read_frequency"), 1) << "the frequency read waited for the stuck meter read's end";
}

// The same limit once in real time.
TEST(TraditionalPolls, StuckMeterReadIsGivenUpInRealTime) {
  auto caps = test_caps(true);
  auto cat = std::make_shared<FakeTransceiver>(caps, base::default_clock());
  cat->delay = 5400ms;
  auto [events_tx, events_rx] = base::channel<RadioEvent>(event_queue_capacity);
  base::log::Capture log;
  PollContext context{cat, events_tx, false, RxAudioSource::Radio, std::nullopt};
  testing::run_awaitable(drive_own_polls(PollGates{}, context, base::default_clock(), 5150ms));
  EXPECT_TRUE(log.contains("TraditionalRadio: meter poll timed out"));
  EXPECT_FALSE(events_rx.try_recv());
}

TEST(TraditionalPolls, MeterReadings) {
  struct Case {
    const char* name;
    bool with_power_meter;
    bool ptt;
    bool smeter_supported;
    RadioEvent expected;
  };
  const Case cases[] = {
      {"S-meter in dBm", true, false, true, event::RxMeter{-73.0, 54.0 / 114.0, 0.0}},
      // (255 * 0.5 - 96) / 0.75 = 42 dBm, far above S9: the fraction is clamped.
      {"raw signal meter", true, false, false, event::RxMeter{42.0, 1.0, 0.0}},
      {"transmit meters", true, true, true, event::TxMeters{5.0, 0, 3.0, 10.0, 0, -6.0, 0.5}},
      {"transmit without a power meter", false, true, true, event::TxMeters{0, 0, 1.0, 0, 0, -6.0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(test_caps(true, c.with_power_meter));
    if (!c.smeter_supported) rig.cat->smeter = std::unexpected(cat::CatError::unsupported("read_smeter"));
    Polls polls(rig.clock, PollGates{});
    run_polls(rig, polls, c.ptt, 1ms);
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 1u);
    if (const auto* rx = std::get_if<event::RxMeter>(&events[0])) {
      const auto& want = std::get<event::RxMeter>(c.expected);
      EXPECT_DOUBLE_EQ(rx->level_dbm, want.level_dbm);
      EXPECT_DOUBLE_EQ(rx->s_meter, want.s_meter);
      EXPECT_EQ(rx->agc_gain_db, 0.0);
    } else {
      const auto& tx = std::get<event::TxMeters>(events[0]);
      const auto& want = std::get<event::TxMeters>(c.expected);
      EXPECT_DOUBLE_EQ(tx.fwd_w, want.fwd_w);
      EXPECT_DOUBLE_EQ(tx.swr, want.swr);
      EXPECT_DOUBLE_EQ(tx.out_level_db, want.out_level_db);
      EXPECT_DOUBLE_EQ(tx.mic_level_db, want.mic_level_db);
      EXPECT_DOUBLE_EQ(tx.exciter, want.exciter);
      EXPECT_EQ(tx.rev_w, 0.0);
      EXPECT_EQ(tx.alc_gain_db, 0.0);
    }
  }
}

TEST(TraditionalPolls, LevelAndFilterResultsCarryTheirStartTime) {
  Rig rig(test_caps(true));
  Polls polls(rig.clock, PollGates::at_connect(rig.caps, true));
  const auto start = rig.clock.now();
  run_polls(rig, polls, false, 1ms);
  auto rf = polls.results().rf_gain.try_recv();
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->percent, 46);  // 0.456
  EXPECT_EQ(rf->started, start);
  auto filter = polls.results().filter.try_recv();
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->hz, 2400u);
  // A client change made after the poll began wins over the poll's older answer.
  EXPECT_FALSE(accept_polled<std::uint8_t>(start + 1ms, rf->started, 30, rf->percent));
  EXPECT_TRUE(accept_polled<std::uint8_t>(start, rf->started, 30, rf->percent));
  EXPECT_FALSE(accept_polled<std::uint8_t>(std::nullopt, rf->started, 46, rf->percent));
}

TEST(TraditionalPolls, TransmitLevelForTheMeter) {
  struct Case {
    float peak;
    bool ptt;
    std::optional<double> level;
  };
  const Case cases[] = {{0.5f, false, std::nullopt}, {0.0f, true, -60.0}, {1e-6f, true, -60.0}, {0.1f, true, -20.0}};
  for (const Case& c : cases) {
    float peak = c.peak;
    auto level = take_tx_level(peak, c.ptt);
    EXPECT_EQ(level.has_value(), c.level.has_value());
    if (level) {
      EXPECT_NEAR(*level, *c.level, 1e-5);
    }
    EXPECT_EQ(peak, 0.0f);
  }
}

TEST(TraditionalEvents, ModeTableBothWays) {
  struct Case {
    CatMode cat;
    bool data;
    Mode mode;
  };
  const Case cases[] = {
      {CatMode::Lsb, false, Mode::LSB}, {CatMode::Lsb, true, Mode::DIGL}, {CatMode::Usb, false, Mode::USB},
      {CatMode::Usb, true, Mode::DIGU}, {CatMode::Am, true, Mode::AM},    {CatMode::Fm, false, Mode::FM},
      {CatMode::Cw, true, Mode::CWU},   {CatMode::CwR, false, Mode::CWL}, {CatMode::other(6), true, Mode::USB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_from_cat(c.cat, c.data), c.mode);
  }
  for (Mode m : {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM, Mode::DIGL, Mode::DIGU}) {
    auto [cat_mode, data] = cat_mode_for(m);
    EXPECT_EQ(mode_from_cat(cat_mode, data), m);
  }
  EXPECT_EQ(cat_mode_for(Mode::DRM), std::pair(CatMode(CatMode::Am), true));
  EXPECT_EQ(cat_mode_for(Mode::WFM), std::pair(CatMode(CatMode::Fm), false));
}

TEST(TraditionalEvents, CapabilityRecordOfEveryModel) {
  const cat::CatCapabilities* models[] = {&cat::capabilities::g90,      &cat::capabilities::x6100,
                                          &cat::capabilities::qmx,      &cat::capabilities::fx4cr_stock,
                                          &cat::capabilities::ft991a,   &cat::capabilities::ftdx10,
                                          &cat::capabilities::ftdx3000, &cat::capabilities::ic705,
                                          &cat::capabilities::ic7300,   &cat::capabilities::icom_net};
  for (const auto* caps : models) {
    SCOPED_TRACE(std::string(caps->name));
    const Capabilities record = capability_record(*caps, RxAudioSource::Radio);
    std::uint16_t mask = 0;
    for (Mode m : caps->modes) mask |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(m));
    EXPECT_EQ(record.supported_modes, mask);
    EXPECT_EQ(record.rf_gain_min_db, 0);
    EXPECT_EQ(record.rf_gain_max_db, 0);
    const bool rf = cat::CatCapabilities::lists(caps->settable_levels, LevelKind::RfGain);
    const bool sq = cat::CatCapabilities::lists(caps->settable_levels, LevelKind::Squelch);
    const std::array<bool, 12> flags{true, true, false, false, false, true, rf, false, true, true, sq, true};
    EXPECT_EQ(record.flags, flags);
  }
  const Capabilities iq = capability_record(test_caps(false), RxAudioSource::IqDsp);
  EXPECT_TRUE(iq.flags[10]);
  EXPECT_FALSE(iq.flags[11]);
}

TEST(TraditionalEvents, FilterLaddersLeaveOutModesWithoutOne) {
  Rig rig(test_caps(false));
  rig.cat->ladders[CatMode::Lsb] = {1800, 2400, 3000};
  rig.cat->ladders[CatMode::CwR] = {250, 500};
  const auto ladders = filter_ladders(*rig.cat, RxAudioSource::Radio).ladders;
  ASSERT_EQ(ladders.size(), 2u);
  EXPECT_EQ(ladders[0], std::pair(Mode::LSB, std::vector<std::uint32_t>{1800, 2400, 3000}));
  EXPECT_EQ(ladders[1], std::pair(Mode::CWL, std::vector<std::uint32_t>{250, 500}));
  EXPECT_TRUE(filter_ladders(*rig.cat, RxAudioSource::IqDsp).ladders.empty());
}

TEST(TraditionalEvents, RadioEchoOfOwnModeChangeIsNotAnnouncedAgain) {
  RadioState state = RadioState::create(protocol::HwType{}, protocol::ProtocolVersion::P1, 1);
  state.receivers[0].mode = Mode::LSB;
  std::optional<Mode> pending;
  // The client set USB: the task took it and asked the radio; the radio then echoes it.
  state.receivers[0].mode = Mode::USB;
  pending = Mode::USB;
  EXPECT_EQ(apply_mode_report(state, pending, {}, CatMode::Usb, false), std::nullopt);
  EXPECT_EQ(pending, Mode::USB);
  // A change made at the radio afterwards is news, and ends the wait for the echo.
  EXPECT_EQ(apply_mode_report(state, pending, {}, CatMode::Cw, false), Mode::CWU);
  EXPECT_EQ(pending, std::nullopt);
  EXPECT_EQ(state.receivers[0].mode, Mode::CWU);
  EXPECT_EQ(state.tx.mode, Mode::CWU);
  EXPECT_EQ(apply_mode_report(state, pending, {}, CatMode::Cw, false), std::nullopt);
  // Driven in data mode for voice, the radio's DIGU is the client's USB.
  EXPECT_EQ(apply_mode_report(state, pending, {.force_data_mode = true}, CatMode::Usb, true), Mode::USB);
  EXPECT_EQ(apply_mode_report(state, pending, {.force_data_mode = true}, CatMode::Usb, true), std::nullopt);
  EXPECT_EQ(apply_mode_report(state, pending, {}, CatMode::Usb, true), Mode::DIGU);
}

TEST(TraditionalEvents, FrequencyReportMovesTheActiveVfo) {
  RadioState state = RadioState::create(protocol::HwType{}, protocol::ProtocolVersion::P1, 1);
  state.vfo.active_vfo = Vfo::B;
  state.vfo.vfo_a_hz = 7'000'000;
  state.vfo.vfo_b_hz = 14'200'000;
  sync_vfo_frequency(state);
  EXPECT_EQ(state.receivers[0].frequency, 14'200'000u);
  EXPECT_EQ(state.tx.frequency, 14'200'000u);
  EXPECT_FALSE(apply_frequency_report(state, 14'200'000));
  EXPECT_TRUE(apply_frequency_report(state, 14'250'000));
  EXPECT_EQ(state.vfo.vfo_b_hz, 14'250'000u);
  EXPECT_EQ(state.vfo.vfo_a_hz, 7'000'000u);
  EXPECT_EQ(state.tx.frequency, 14'250'000u);
  radio_messages::ChangeOrigin origin{};
  EXPECT_EQ(tx_state_event(state.tx, origin).state.origin, origin);
  EXPECT_EQ(tx_state_event(state.tx, std::nullopt).state.origin, std::nullopt);
}

}  // namespace
}  // namespace corvat::radio::traditional_polls_test
