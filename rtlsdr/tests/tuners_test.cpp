// The E4000, FC0012/FC0013 and FC2580 drivers through the RTL2832U's I2C bridge.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace corvat::rtlsdr::tuners_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The last message that started at register `reg`.
Bytes last_message(const testing::TunerSim& chip, std::uint8_t reg) {
  Bytes out;
  for (const auto& m : chip.messages())
    if (!m.empty() && m[0] == reg) out = m;
  return out;
}

TEST(E4000, TuneAt100MHz) {
  auto chip = std::make_shared<testing::E4000Sim>();
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  // Row 108300 kHz (multiplier 32): z = 111, x = 7281, band 0, RF filter 0.
  EXPECT_EQ(last_message(*chip, 0x09), (Bytes{0x09, 111, 7281 & 0xff, 7281 >> 8}));
  EXPECT_EQ(chip->reg(0x0d), 0x0d);
  EXPECT_EQ(chip->reg(0x07) & 0x06, 0);
  EXPECT_EQ(chip->reg(0x78), 3);
  EXPECT_EQ(chip->reg(0x10) & 0x0f, 0);

  ASSERT_TRUE(sdr.set_center_freq(1'135'000'000));
  EXPECT_EQ(chip->reg(0x07) & 0x06, 6);
  EXPECT_EQ(chip->reg(0x78), 0);
  EXPECT_EQ(chip->reg(0x10) & 0x0f, 0);  // nearest L-band centre to 1135 MHz is 1300 MHz
  ASSERT_TRUE(sdr.set_center_freq(600'000'000));
  EXPECT_EQ(chip->reg(0x10) & 0x0f, 9);  // 615 MHz

  auto above = sdr.set_center_freq(1'300'000'000);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().to_string(), "tuner PLL error: E4000: frequency above synth range");
  chip->locked = false;
  auto unlocked = sdr.set_center_freq(100'000'000);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().to_string(), "tuner PLL error: E4000: PLL failed to lock");
  EXPECT_EQ(chip->reg(0x0e) & 0x04, 0x04);
}

TEST(E4000, BandwidthAndGain) {
  auto chip = std::make_shared<testing::E4000Sim>();
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_tuner_bandwidth(2'400'000));
  EXPECT_EQ(chip->reg(0x11), (14 << 4) | 12);
  EXPECT_EQ(chip->reg(0x12), 26);
  EXPECT_EQ(dongle.sim->demod(1, 0x19), 0x00);  // zero IF: the demodulator IF stays
  chip->set_reg(0x14, 0xf0);
  ASSERT_TRUE(sdr.set_tuner_gain(160));  // nearest 150 → code 10; upper bits kept
  EXPECT_EQ(chip->reg(0x14), 0xfa);
  ASSERT_TRUE(sdr.set_tuner_gain_mode(true));
  EXPECT_EQ(chip->reg(0x1a) & 0x0f, 0);
  EXPECT_EQ(chip->reg(0x20) & 0x01, 0);
  EXPECT_EQ(sdr.tuner_gains().size(), 14u);
}

TEST(Fc001x, Fc0012TuneAt100MHz) {
  auto chip = std::make_shared<testing::Fc001xSim>(false);
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  // Row 111250 kHz (multiplier 32): vco 3200000 kHz, xdiv 222, pm 27, am 6; r6 base 0x02 + 0x08.
  const std::uint32_t xin = (3'200'000 % 14'400) * 32768 / 14'400;
  EXPECT_EQ(last_message(*chip, 0x01),
            (Bytes{0x01, 6, 27, static_cast<std::uint8_t>(xin >> 8), static_cast<std::uint8_t>(xin & 0xff), 0x47, 0x2a}));
  // The VCO calibration was restarted.
  EXPECT_EQ(chip->writes_to(0x0e), (Bytes{0x80, 0x00, 0x00}));
}

TEST(Fc001x, Fc0013BandBitsAndRecalibration) {
  auto chip = std::make_shared<testing::Fc001xSim>(true);
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  EXPECT_EQ(chip->reg(0x07) & 0x10, 0x10);
  ASSERT_TRUE(sdr.set_center_freq(500'000'000));
  EXPECT_EQ(chip->reg(0x07) & 0x10, 0);
  EXPECT_EQ(chip->reg(0x14) & 0xe0, 0x40);
  // 100 MHz runs the VCO at 3200 MHz, the high range: a voltage of 61 or more calibrates again.
  chip->vco_voltage = 62;
  chip->clear_log();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  EXPECT_EQ(chip->writes_to(0x0e).size(), 6u);
  EXPECT_EQ(chip->writes_to(0x06).back() & 0x28, 0x20);
  // The bandwidth bits go into register 6 through a retune.
  chip->vco_voltage = 30;
  ASSERT_TRUE(sdr.set_tuner_bandwidth(6'000'000));
  EXPECT_EQ(chip->reg(0x06) & 0xc0, 0x80);
}

TEST(Fc001x, Gain) {
  auto chip = std::make_shared<testing::Fc001xSim>(true);
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_tuner_gain(60));  // 58 and 61 are nearest; 61 is closer
  EXPECT_EQ(chip->reg(0x14) & 0x1f, 0x0e);
  EXPECT_EQ(chip->reg(0x13), 0x0a);
  ASSERT_TRUE(sdr.set_tuner_gain_mode(true));
  EXPECT_EQ(chip->reg(0x0d) & 0x08, 0x08);
}

TEST(Fc2580, TuneAt100MHz) {
  auto chip = std::make_shared<testing::Fc2580Sim>();
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  // vco 1200 MHz, reference divider 4, n = 146, k = 507904 (0x7c000), VHF.
  EXPECT_EQ(chip->reg(0x02), 0x86);
  EXPECT_EQ(chip->reg(0x18), 0x20 | 0x07);
  EXPECT_EQ(chip->reg(0x1a), 0xc0);
  EXPECT_EQ(chip->reg(0x1b), 0x00);
  EXPECT_EQ(chip->reg(0x1c), 146);
  EXPECT_EQ(chip->reg(0x6f), 0x54);  // the VHF sequence

  chip->clear_log();
  ASSERT_TRUE(sdr.set_tuner_gain(200));
  ASSERT_TRUE(sdr.set_tuner_gain_mode(true));
  EXPECT_TRUE(chip->messages().empty());
  EXPECT_TRUE(sdr.tuner_gains().empty());

  ASSERT_TRUE(sdr.set_tuner_bandwidth(1'000'000));
  EXPECT_EQ(chip->reg(0x36), 0x1c);
  EXPECT_EQ(chip->reg(0x37), static_cast<std::uint8_t>(4151ull * 16384 / 1'000'000));
  EXPECT_EQ(chip->writes_to(0x2e).back(), 0x01);
}

}  // namespace
}  // namespace corvat::rtlsdr::tuners_test
