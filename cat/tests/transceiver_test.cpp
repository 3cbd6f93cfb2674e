#include "corvat/cat/transceiver.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::cat::transceiver_test {
namespace {

// A driver that supplies only what it must and records what it was asked.
class Scripted final : public Transceiver {
 public:
  std::vector<std::string> calls;
  Vfo active = Vfo::A;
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

TEST(CatError, DisplayTexts) {
  const std::vector<std::pair<CatError, std::string>> cases = {
      {CatError::unsupported("set_power"), "operation not supported by this radio: set_power"},
      {CatError::nak(), "radio returned NAK (FA) for command"},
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

struct VfoCase {
  const char* name;
  Vfo active, target;
  bool fail_select_b, fail_tune, fail_restore;
  std::vector<std::string> calls;
  std::optional<std::string> error;
  bool warned;
};

TEST(Transceiver, ProvidedSetVfoFrequency) {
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
    EXPECT_EQ(capture.contains("set_vfo_frequency: could not restore active VFO A: transport closed"), c.warned)
        << c.name;
  }
}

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

}  // namespace
}  // namespace corvat::cat::transceiver_test
