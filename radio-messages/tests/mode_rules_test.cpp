// Rules on modes that several libraries apply alike: a mode's default pass band and the
// transmit loop's bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/passband.hpp"
#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio_messages::mode_rules_test {
namespace {

TEST(DefaultFilterEdges, EveryModeHasItsBandAndACorruptedModeGetsTheNarrowVoiceBand) {
  struct Case {
    Mode mode;
    std::pair<double, double> edges;
  };
  const Case cases[] = {
      {Mode::LSB, {-2850, -150}},   {Mode::USB, {150, 2850}},     {Mode::DSB, {-2850, 2850}},
      {Mode::CWL, {-400, 400}},     {Mode::CWU, {-400, 400}},     {Mode::FM, {-8000, 8000}},
      {Mode::AM, {-5000, 5000}},    {Mode::SAM, {-5000, 5000}},   {Mode::DIGL, {-2850, -150}},
      {Mode::DIGU, {150, 2850}},    {Mode::DRM, {-5000, 5000}},   {Mode::SPEC, {-24000, 24000}},
      {Mode::TUNE, {-5000, 5000}},  {Mode::WFM, {-110000, 110000}},
      // The three former copies agreed on every mode above and differed only here: the
      // receive DSP and the lite DSP answered -5000..5000, the radio core 150..2850. The
      // radio core's answer is kept: it also becomes the transmit pass band.
      {static_cast<Mode>(14), {150, 2850}}, {static_cast<Mode>(255), {150, 2850}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_filter_edges(c.mode), c.edges) << static_cast<int>(c.mode);
  }
}

// The Hermes run loop and the CAT radio bounded a recording each with its own copy (one with
// a literal 60): both now ask these.
TEST(TxLoopLimits, RecordingAndCaptureLengthsAreBounded) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> seconds[] = {{0.1, 0.5},  {0.5, 0.5},  {10.0, 10.0},         {60.0, 60.0},
                                               {120.0, 60.0}, {inf, 60.0}, {-inf, 0.5},       {-3.0, 0.5},
                                               {std::nan(""), 0.5}};
  for (const auto& [requested, recorded] : seconds) {
    EXPECT_EQ(limits::loop_record_seconds(requested), recorded) << requested;
  }
  const std::pair<std::uint32_t, std::uint32_t> ms[] = {{0, 1}, {1, 1}, {2500, 2500}, {60000, 60000}, {60001, 60000},
                                                        {0xFFFF'FFFF, 60000}};
  for (const auto& [requested, captured] : ms) EXPECT_EQ(limits::capture_ms(requested), captured) << requested;
}

}  // namespace
}  // namespace corvat::radio_messages::mode_rules_test
