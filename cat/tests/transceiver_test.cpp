/*
 * Checks what the transceiver base class does on its own, the wording of CAT errors, and the
 * capability record of each radio model. A scripted driver implements the required methods, logs
 * tuning and VFO calls in order, and can be told to fail at chosen steps. Its call log, the
 * returned error and the captured log output together show the path taken through select, tune and
 * restore. The record tests need no driver: they compare the records with tables written out here,
 * so a change to a record has to be made in both places.
 */
#include "corvat/cat/transceiver.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::cat::transceiver_test {
namespace {

// A driver that supplies only what it must and records what it was asked.
class Scripted final : public Transceiver {
 public:
  // Only tuning, VFO reads and VFO selections are logged, in call order and before any failure is
  // returned, so a failed step still shows up here.
  std::vector<std::string> calls;
  Vfo active = Vfo::A;
  // Each failure, when set, is returned on every matching call. The cases below all start on A, so
  // fail_select_a acts as the failure to restore.
  std::optional<CatError> fail_select_b, fail_select_a, fail_tune;

  const CatCapabilities& capabilities() const override { return capabilities::g90; }
  CatTask<std::uint64_t> read_frequency() override { co_return 0; }
  CatTask<void> set_frequency(std::uint64_t hz) override {
    calls.push_back(fmt::format("tune {}", hz));
    if (fail_tune) co_return std::unexpected(*fail_tune);
    co_return CatResult<void>{};
  }
  CatTask<std::pair<CatMode, bool>> read_mode() override { co_return std::pair{CatMode(CatMode::Usb), false}; }
  CatTask<void> set_mode(CatMode, bool) override { co_return CatResult<void>{}; }
  CatTask<Vfo> read_vfo() override {
    calls.push_back("read_vfo");
    co_return active;
  }
  CatTask<void> set_vfo(Vfo vfo) override {
    calls.push_back(vfo == Vfo::A ? "select A" : "select B");
    const auto& fail = vfo == Vfo::A ? fail_select_a : fail_select_b;
    if (fail) co_return std::unexpected(*fail);
    // The active VFO changes only after a selection succeeds; a refused one leaves it where it
    // was, like a radio that ignored the command.
    active = vfo;
    co_return CatResult<void>{};
  }
  CatTask<bool> read_split() override { co_return false; }
  CatTask<void> set_split(bool) override { co_return CatResult<void>{}; }
  CatTask<void> set_ptt(bool) override { co_return CatResult<void>{}; }
  CatTask<float> read_meter(MeterKind) override { co_return 0.0f; }
  CatTask<float> read_smeter() override { co_return -73.0f; }
  CatTask<float> read_level(LevelKind) override { co_return 0.0f; }
  CatTask<void> set_level(LevelKind, float) override { co_return CatResult<void>{}; }
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return {}; }
};

// Whole texts are compared, so a changed prefix, hex width or letter case fails: bytes 0x1A and
// 0x06 must print as 0x1a and 0x06. The io case expects the platform's own wording for EIO, which
// is 5 on Linux.
TEST(CatError, DisplayTexts) {
  const std::vector<std::pair<CatError, std::string>> cases = {
      {CatError::unsupported("set_power"), "operation not supported by this radio: set_power"},
      {CatError::nak(), "radio returned NAK (FA) for command"},
      {CatError::refused("it reads back as it was"), "radio refused the command: it reads back as it was"},
      {CatError::malformed_frame("freq reply not 5 bytes"), "malformed frame: freq reply not 5 bytes"},
      {CatError::unexpected_reply(0x1A, 0x06), "unexpected reply: cmd 0x1a sub 0x06"},
      {CatError::timeout(), "timed out waiting for reply"},
      {CatError::transport_closed(), "transport closed"},
      {CatError::out_of_range("frequency exceeds 10-digit BCD"), "argument out of range: frequency exceeds 10-digit BCD"},
      {CatError::io(std::error_code(EIO, std::system_category())), "io error: Input/output error (os error 5)"},
      {CatError::serial("Unable to acquire exclusive lock on serial port"),
       "serial error: Unable to acquire exclusive lock on serial port"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

// One path through the provided set_vfo_frequency: the starting VFO and the target, the steps made
// to fail, then the calls, error and warning that must result.
struct VfoCase {
  const char* name;
  Vfo active, target;
  bool fail_select_b, fail_tune, fail_restore;
  std::vector<std::string> calls;
  // No value means the call must succeed.
  std::optional<std::string> error;
  bool warned;
};

// Tuning the inactive VFO means selecting it, tuning, and selecting the old one back. A failed
// selection ends it there, with nothing tuned and nothing to restore. After a failed tune the
// restore is still attempted; if that fails too, the tune error is the one returned and the
// restore failure appears only in the log. When the tune worked but the restore failed, the caller
// gets the restore error, since the radio is left on the other VFO.
TEST(Transceiver, ProvidedSetVfoFrequency) {
  // Three different errors, so that the returned text tells which step it came from.
  const CatError select_error = CatError::nak();
  const CatError tune_error = CatError::timeout();
  const CatError restore_error = CatError::transport_closed();
  const std::vector<VfoCase> cases = {
      {"active VFO", Vfo::A, Vfo::A, false, false, false, {"read_vfo", "tune 7074000"}, std::nullopt, false},
      {"other VFO", Vfo::A, Vfo::B, false, false, false,
       {"read_vfo", "select B", "tune 7074000", "select A"}, std::nullopt, false},
      {"selection fails", Vfo::A, Vfo::B, true, false, false, {"read_vfo", "select B"}, select_error.text(), false},
      {"tune and restore fail", Vfo::A, Vfo::B, false, true, true,
       {"read_vfo", "select B", "tune 7074000", "select A"}, tune_error.text(), true},
      {"restore fails", Vfo::A, Vfo::B, false, false, true,
       {"read_vfo", "select B", "tune 7074000", "select A"}, restore_error.text(), true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so an earlier case's warning cannot satisfy this one.
    base::log::Capture capture;
    Scripted rig;
    rig.active = c.active;
    if (c.fail_select_b) rig.fail_select_b = select_error;
    if (c.fail_tune) rig.fail_tune = tune_error;
    if (c.fail_restore) rig.fail_select_a = restore_error;
    auto result = testing::run_awaitable(rig.set_vfo_frequency(c.target, 7'074'000));
    EXPECT_EQ(rig.calls, c.calls) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
    // Compared with the flag rather than just asserted, so the cases without a restore failure
    // also prove that no such warning was logged.
    EXPECT_EQ(capture.contains("set_vfo_frequency: could not restore active VFO A: transport closed"), c.warned)
        << c.name;
  }
}

// Optional operations have a body in the base class that refuses with the operation's name, while
// the two queries return an empty ladder or no audio instead of an error. The empty call log shows
// that no tuning or VFO call was made on the way.
TEST(Transceiver, DefaultBodiesRefuseWithoutTraffic) {
  Scripted rig;
  auto power = testing::run_awaitable(rig.set_power(true));
  ASSERT_FALSE(power);
  EXPECT_EQ(power.error().text(), "operation not supported by this radio: set_power");
  EXPECT_EQ(testing::run_awaitable(rig.set_scope_span(5000)).error(), CatError::unsupported("set_scope_span"));
  EXPECT_EQ(testing::run_awaitable(rig.set_filter_bw_hz(CatMode::Usb, false, 2400)).error(),
            CatError::unsupported("set_filter_bw_hz"));
  EXPECT_TRUE(rig.filter_bw_ladder(CatMode::Cw, false).empty());
  EXPECT_FALSE(rig.take_network_audio());
  EXPECT_TRUE(rig.calls.empty());
}

TEST(Capabilities, ModelRecords) {
  EXPECT_EQ(capabilities::fx4cr(false).name, "FX-4CR (stock)");
  EXPECT_EQ(capabilities::fx4cr(true).name, "FX-4CR (custom v2)");
  EXPECT_EQ(capabilities::fx4cr(true).modes.size(), capabilities::fx4cr(false).modes.size());
  EXPECT_EQ(capabilities::ic7300.scope_spans_hz.size(), 8u);
  EXPECT_TRUE(capabilities::ic705.has_scope && capabilities::ic705.has_power_control);
  EXPECT_FALSE(capabilities::g90.vfo_direct);
  EXPECT_EQ(capabilities::qmx.audio_offset_hz, 12000);
  EXPECT_TRUE(CatCapabilities::lists(capabilities::x6100.settable_levels, LevelKind::RfGain));
  EXPECT_FALSE(CatCapabilities::lists(capabilities::x6100.settable_levels, LevelKind::Monitor));
  EXPECT_FALSE(CatCapabilities::lists(capabilities::g90.readable_levels, LevelKind::RfGain));
}

// Every model's record field by field: the flags decide what the traditional radio polls and
// which controls it offers, the line levels how its serial port is left once open.
struct ExpectedRecord {
  const CatCapabilities* record;
  std::string_view name;
  std::vector<Mode> modes;
  // Reading and setting are listed apart because they can differ: the X6100 record reads five
  // levels but leaves Monitor out of those it sets, and likewise reads SpeechProcessor and Vox
  // without setting them.
  std::vector<LevelKind> readable_levels, settable_levels;
  std::vector<MeterKind> meters;
  std::vector<FunctionKind> readable_functions, settable_functions;
  std::vector<std::uint32_t> scope_spans_hz;
  std::int32_t audio_offset_hz;
  std::vector<std::string_view> flags;  // those set, in declaration order
  SerialLineLevels lines;
};

// std::span has no equality operator, so the record's lists are copied into vectors, which compare
// element by element, order included.
template <class T>
std::vector<T> list(std::span<const T> items) {
  return {items.begin(), items.end()};
}

// Names the flags that are true, in the order of this table. The result is compared as a list, so
// expected names must follow the same order, and a new flag needs a row here to be checked. Both
// FX-4CR records give has_ptt, has_vfo_b, has_split, vfo_direct.
std::vector<std::string_view> flags_set(const CatCapabilities& c) {
  const std::pair<std::string_view, bool> flags[] = {
      {"has_ptt", c.has_ptt},
      {"has_vfo_b", c.has_vfo_b},
      {"has_split", c.has_split},
      {"vfo_direct", c.vfo_direct},
      {"has_rit", c.has_rit},
      {"has_xit", c.has_xit},
      {"ptt_readable", c.ptt_readable},
      {"filter_readable", c.filter_readable},
      {"filter_settable", c.filter_settable},
      {"has_power_control", c.has_power_control},
      {"reports_frequency", c.reports_frequency},
      {"has_cw_text", c.has_cw_text},
      {"has_scope", c.has_scope},
      {"has_iq_mode", c.has_iq_mode},
      {"offset_follows_cw_pitch", c.offset_follows_cw_pitch}};
  std::vector<std::string_view> set;
  for (const auto& [name, on] : flags)
    if (on) set.push_back(name);
  return set;
}

TEST(Capabilities, EveryModelsRecordFieldByField) {
  using L = LevelKind;
  using M = MeterKind;
  using F = FunctionKind;
  const std::vector<Mode> eight = {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM, Mode::DIGU, Mode::DIGL};
  const std::vector<Mode> fx4cr_modes = {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM};
  const std::vector<L> levels = {L::AfGain, L::RfGain, L::Squelch, L::Power, L::Monitor};
  const std::vector<M> meters = {M::Signal, M::Power, M::Swr, M::Alc};
  const std::vector<F> functions = {F::Preamp, F::NoiseBlanker, F::NoiseReduction, F::SpeechProcessor, F::Vox};
  const std::vector<std::uint32_t> spans = {5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};
  const std::vector<std::string_view> newcat_flags = {"has_ptt",         "has_vfo_b",       "has_split",
                                                      "vfo_direct",      "ptt_readable",    "filter_readable",
                                                      "filter_settable", "has_cw_text"};
  // Unlike the newcat list, this one has no vfo_direct, and it adds power control, frequency
  // reports and the scope.
  const std::vector<std::string_view> icom_flags = {"has_ptt",           "has_vfo_b",         "has_split",
                                                    "ptt_readable",      "filter_readable",   "filter_settable",
                                                    "has_power_control", "reports_frequency", "has_cw_text",
                                                    "has_scope"};
  const std::vector<std::string_view> fx4cr_flags = {"has_ptt", "has_vfo_b", "has_split", "vfo_direct"};
  const std::vector<L> fx4cr_levels = {L::AfGain, L::RfGain, L::Squelch, L::Power};
  // Only the two Xiegu records expect DTR and RTS raised; the nine others expect the default
  // levels.
  const SerialLineLevels asserted{.dtr = true, .rts = true}, cleared{};

  // Rows are filled by position in the order of ExpectedRecord's fields, where neighbouring lists
  // share a type, so swapping the readable and settable ones still compiles. Empty braces mean the
  // record must list nothing there, as for the G90's scope spans.
  const ExpectedRecord expected[] = {
      {&capabilities::g90, "Xiegu G90", eight, {L::AfGain, L::Squelch, L::Power}, {L::AfGain, L::Squelch, L::Power},
       {M::Signal, M::Power, M::Swr}, {F::Preamp, F::NoiseBlanker, F::SpeechProcessor},
       {F::Preamp, F::NoiseBlanker, F::SpeechProcessor}, {}, 0,
       {"has_ptt", "has_vfo_b", "has_split", "ptt_readable", "filter_readable", "filter_settable", "reports_frequency"},
       asserted},
      {&capabilities::x6100, "Xiegu X6100 (stock or community firmware)", eight, levels,
       {L::AfGain, L::RfGain, L::Squelch, L::Power}, meters, functions,
       {F::Preamp, F::NoiseBlanker, F::NoiseReduction}, {}, 0,
       {"has_ptt", "has_vfo_b", "has_split", "vfo_direct", "ptt_readable", "filter_readable", "filter_settable",
        "reports_frequency"},
       asserted},
      {&capabilities::qmx, "QRP Labs QMX+", eight, {L::AfGain, L::RfGain}, {L::AfGain, L::RfGain}, meters, {F::Vox},
       {F::Vox}, {}, 12000,
       {"has_ptt", "has_vfo_b", "has_split", "vfo_direct", "ptt_readable", "filter_readable", "filter_settable",
        "has_cw_text", "has_iq_mode", "offset_follows_cw_pitch"},
       cleared},
      {&capabilities::fx4cr_stock, "FX-4CR (stock)", fx4cr_modes, fx4cr_levels, fx4cr_levels, {M::Signal}, {}, {}, {},
       0, fx4cr_flags, cleared},
      {&capabilities::fx4cr_custom, "FX-4CR (custom v2)", fx4cr_modes, fx4cr_levels, fx4cr_levels, {M::Signal}, {},
       {}, {}, 0, fx4cr_flags, cleared},
      {&capabilities::ft991a, "Yaesu FT-991A", eight, levels, levels, meters, functions, functions, {}, 0,
       newcat_flags, cleared},
      {&capabilities::ftdx10, "Yaesu FTDX10", eight, levels, levels, meters, functions, functions, {}, 0, newcat_flags,
       cleared},
      {&capabilities::ftdx3000, "Yaesu FTDX3000", eight, levels, levels, meters, functions, functions, {}, 0,
       newcat_flags, cleared},
      {&capabilities::ic705, "Icom IC-705", eight, levels, levels, meters, functions, functions, spans, 0, icom_flags,
       cleared},
      {&capabilities::ic7300, "Icom IC-7300", eight, levels, levels, meters, functions, functions, spans, 0,
       icom_flags, cleared},
      {&capabilities::icom_net, "Icom (LAN/WLAN)", eight, levels, levels, meters, functions, functions, spans, 0,
       icom_flags, cleared},
  };
  for (const auto& e : expected) {
    const CatCapabilities& r = *e.record;
    // Adds the model to each failure message; the checks carry on after a failure, so one run
    // reports every field that differs.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(list(r.modes), e.modes);
    EXPECT_EQ(list(r.readable_levels), e.readable_levels);
    EXPECT_EQ(list(r.settable_levels), e.settable_levels);
    EXPECT_EQ(list(r.meters), e.meters);
    EXPECT_EQ(list(r.readable_functions), e.readable_functions);
    EXPECT_EQ(list(r.settable_functions), e.settable_functions);
    EXPECT_EQ(list(r.scope_spans_hz), e.scope_spans_hz);
    EXPECT_EQ(r.audio_offset_hz, e.audio_offset_hz);
    EXPECT_EQ(flags_set(r), e.flags);
    EXPECT_EQ(capabilities::serial_lines(r), e.lines);
  }
  // Addresses are compared, so the accessor must return the named record itself and not an equal
  // copy.
  EXPECT_EQ(&capabilities::fx4cr(false), &capabilities::fx4cr_stock);
  EXPECT_EQ(&capabilities::fx4cr(true), &capabilities::fx4cr_custom);
}

}  // namespace
}  // namespace corvat::cat::transceiver_test
