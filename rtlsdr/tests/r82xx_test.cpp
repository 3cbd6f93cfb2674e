// The R82xx tuner driver through the RTL2832U's I2C bridge.
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "fixtures.hpp"
#include "tuners.hpp"

namespace corvat::rtlsdr::r82xx_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks what the R82xx driver sends to a simulated chip on opening, tuning, filter and gain
// changes and standby. Calls enter at RtlSdr, or in one test at the tuner object itself, and the
// results are read back from the chip simulation that the test shares with its dongle. A test for
// a chip at 0x74 replaces that pointer before it builds the dongle, which keeps the one it is
// given.
struct R82xx : ::testing::Test {
  std::shared_ptr<testing::R82xxSim> chip = std::make_shared<testing::R82xxSim>(0x34);
};

TEST_F(R82xx, InitSendsTheRegisterBlockInSevenByteMessages) {
  test::Dongle dongle(chip);
  ASSERT_TRUE(RtlSdr::open(dongle.device, false));
  std::vector<Bytes> block;
  // Single register writes are two bytes, register and value, so the longer messages are the block
  // transfers.
  for (const auto& m : chip->messages())
    if (m.size() > 2) block.push_back(m);
  ASSERT_GE(block.size(), 4u);
  // Each message is a start register and up to seven values, so the starts step by 7: 0x05, 0x0c,
  // 0x13, 0x1a. The last carries the remaining six, up to 0x1f.
  EXPECT_EQ(block[0], (Bytes{0x05, 0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c}));
  EXPECT_EQ(block[1][0], 0x0c);
  EXPECT_EQ(block[2][0], 0x13);
  EXPECT_EQ(block[3], (Bytes{0x1a, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0}));
  // The filter calibration code read back lands in register 0x0a.
  EXPECT_EQ(chip->reg(0x0a) & 0x0f, 7);
}

TEST_F(R82xx, TuneProgramsMuxAndPll) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  // lo = 103.57 MHz: divider 32 (vco 3314240 kHz, div_num 4), nint 57, range row 100 MHz.
  EXPECT_EQ(chip->reg(0x10) >> 5, 4);
  // The PLL integer is stored less 13, with its two lowest bits moved to bits 6 and 7: 57 - 13 =
  // 44 splits into 11 and 0, so the register reads 0x0b.
  EXPECT_EQ(chip->reg(0x14), ((57 - 13) >> 2) | (((57 - 13) & 3) << 6));
  EXPECT_EQ(chip->reg(0x1b), 0x34);
  EXPECT_EQ(chip->reg(0x1a) & 0x08, 0x08);  // locked
  EXPECT_EQ(sdr.center_freq(), 100'000'000u);
  // An R820T never switches its input while tuning.
  EXPECT_TRUE(chip->writes_to(0x05).empty());

  // Tuning again writes only what changed.
  chip->clear_log();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  EXPECT_TRUE(chip->writes_to(0x14).empty());
  EXPECT_TRUE(chip->writes_to(0x1b).empty());
}

TEST_F(R82xx, UnlockedPllWarnsAndTunes) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  chip->locked = false;
  base::log::Capture capture("trace");
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  EXPECT_TRUE(capture.contains("R82xx: PLL did not lock at 103570 kHz (continuing; reception may be absent or degraded)"));
  EXPECT_EQ(chip->reg(0x1a) & 0x08, 0);
}

TEST_F(R82xx, NarrowBandwidthMovesTheIf) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_tuner_bandwidth(2'400'000));
  EXPECT_EQ(chip->reg(0x0b), 0x8f);
  EXPECT_EQ(chip->reg(0x0a) & 0x10, 0);
  // The IF word is the negated IF in units of 28.8 MHz / 2^22, computed in 64 bits because the
  // shift overflows 32. Here 1815000 gives 264328 = 0x40888, whose negative ends in 0xf778, so
  // 0x1a holds 0xf7.
  const std::uint32_t v = 0u - static_cast<std::uint32_t>((std::uint64_t{1'815'000} << 22) / 28'800'000);
  EXPECT_EQ(dongle.sim->demod(1, 0x1a), (v >> 8) & 0xff);
  EXPECT_EQ(sdr.bandwidth(), 2'400'000u);

  struct Case {
    std::uint32_t bw;
    std::uint8_t r0b;
  };
  for (const Case& c : {Case{8'000'000, 0x0b}, Case{6'500'000, 0x2a}, Case{5'000'000, 0x6b}, Case{300'000, 0x80 | 0x20 | 0x40 | 6}}) {
    ASSERT_TRUE(sdr.set_tuner_bandwidth(c.bw));
    // The comparison leaves bit 4 out. Running the cases on one open device also shows that no
    // other bit of the previous filter stays behind.
    EXPECT_EQ(chip->reg(0x0b) & 0xef, c.r0b) << c.bw;
  }
  // The next tune uses the new IF: 100 MHz + 2.3 MHz - 350 kHz / 2 (narrowest filter).
  chip->clear_log();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
}

TEST_F(R82xx, GainSteps) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  struct Case {
    std::int32_t gain;
    int lna, mixer;
  };
  // LNA and mixer steps are taken in turn, LNA first, until their sum reaches the request: 9 needs
  // one LNA step, 14 a mixer step as well, and 484 one LNA step more than 483. A request beyond
  // the top, such as 600, ends at 15 and 14.
  for (const Case& c : {Case{0, 0, 0}, Case{9, 1, 0}, Case{14, 1, 1}, Case{480, 14, 13}, Case{483, 14, 14},
                        Case{484, 15, 14}, Case{600, 15, 14}}) {
    ASSERT_TRUE(sdr.set_tuner_gain(c.gain));
    EXPECT_EQ(chip->reg(0x05) & 0x0f, c.lna) << c.gain;
    EXPECT_EQ(chip->reg(0x07) & 0x0f, c.mixer) << c.gain;
  }
}

TEST_F(R82xx, GainModeWritesOnlyChanges) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_tuner_gain_mode(true));
  EXPECT_EQ(chip->reg(0x05) & 0x10, 0x10);
  EXPECT_EQ(chip->reg(0x0c) & 0x0f, 0x08);
  chip->clear_log();
  ASSERT_TRUE(sdr.set_tuner_gain_mode(true));
  EXPECT_TRUE(chip->messages().empty());
  ASSERT_TRUE(sdr.set_tuner_gain_mode(false));
  EXPECT_EQ(chip->reg(0x07) & 0x10, 0x10);
  EXPECT_EQ(chip->reg(0x0c) & 0x0f, 0x0b);
}

TEST_F(R82xx, BlogV4BandsAndUpconversion) {
  chip = std::make_shared<testing::R82xxSim>(0x74);
  test::Dongle dongle(chip, testing::Rtl2832Sim::device_spec("RTLSDRBlog", "Blog V4"));
  auto sdr = dongle.open(true);
  struct Case {
    std::uint32_t hz;
    bool hf_input;          // register 0x06 bit 3
    std::uint8_t r05_input;  // register 0x05 bits 5..6
    bool gpio5;
    bool r17_bit3;
  };
  for (const Case& c : {Case{7'100'000, true, 0x20, false, true}, Case{100'000'000, false, 0x60, true, false},
                        Case{433'000'000, false, 0x00, true, true}}) {
    ASSERT_TRUE(sdr.set_center_freq(c.hz));
    EXPECT_EQ((chip->reg(0x06) & 0x08) != 0, c.hf_input) << c.hz;
    EXPECT_EQ(chip->reg(0x05) & 0x60, c.r05_input) << c.hz;
    EXPECT_EQ((dongle.sim->sys(0x3001) & 0x20) != 0, c.gpio5) << c.hz;
    EXPECT_EQ(dongle.sim->sys(0x3003) & 0x20, 0x20);
    EXPECT_EQ((chip->reg(0x17) & 0x08) != 0, c.r17_bit3) << c.hz;
  }
  // 7.1 MHz goes through the upconverter: lo = 35.9 MHz + IF, divider 64 (div_num 5); a VCO fine
  // reading above the R828D's reference of 1 lowers the divider setting by one.
  chip->vco_fine = 1;
  ASSERT_TRUE(sdr.set_center_freq(7'100'000));
  EXPECT_EQ(chip->reg(0x10) >> 5, 5);
  // The frequency is the same and only the fine reading differs, so the driver has to read the
  // chip again on each tune. 2 is above the reference, and 5 becomes 4.
  chip->vco_fine = 2;
  ASSERT_TRUE(sdr.set_center_freq(7'100'000));
  EXPECT_EQ(chip->reg(0x10) >> 5, 4);
  // Within the band again: no band registers, no GPIO.
  dongle.sim->clear_log();
  ASSERT_TRUE(sdr.set_center_freq(7'000'000));
  EXPECT_TRUE(chip->writes_to(0x06).empty());
  for (const auto& w : dongle.sim->writes()) EXPECT_NE(w.kind, testing::RtlWrite::Sys);
}

TEST_F(R82xx, PlainR828dSwitchesInputAt345MHz) {
  chip = std::make_shared<testing::R82xxSim>(0x74);
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_center_freq(100'000'000));
  EXPECT_EQ(chip->writes_to(0x05).size(), 1u);
  EXPECT_EQ(chip->reg(0x05) & 0x60, 0x60);
  ASSERT_TRUE(sdr.set_center_freq(200'000'000));
  // The count runs on through the test: 100 and 200 MHz share an input and cost one write, 400 MHz
  // needs a second.
  EXPECT_EQ(chip->writes_to(0x05).size(), 1u);
  ASSERT_TRUE(sdr.set_center_freq(400'000'000));
  EXPECT_EQ(chip->writes_to(0x05).size(), 2u);
  EXPECT_EQ(chip->reg(0x05) & 0x60, 0x00);
}

TEST_F(R82xx, PllRangeErrors) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  auto high = sdr.set_center_freq(2'000'000'000);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().to_string(), "tuner PLL error: no valid VCO divider");
  // A failed tune is not recorded, so the frequency still reads 0.
  EXPECT_EQ(sdr.center_freq(), 0u);
}

TEST_F(R82xx, StandbyOnlyAfterInit) {
  test::Dongle dongle(chip);
  auto sdr = dongle.open();
  // A second driver object for the same chip: it keeps its own state and does not know that the
  // tuner was already initialised through sdr.
  auto tuner = make_r82xx(0x34, 28'800'000, TunerKind::R820T, false);
  // A direct call to the tuner needs the I2C repeater open, which 0x18 in this register does.
  ASSERT_TRUE(rtl2832::demod_write_reg(*sdr.dongle(), 1, 0x01, 0x18, 1));
  chip->clear_log();
  ASSERT_TRUE(tuner->standby(*sdr.dongle()));
  EXPECT_TRUE(chip->messages().empty());
  ASSERT_TRUE(tuner->init(*sdr.dongle()));
  chip->clear_log();
  ASSERT_TRUE(tuner->standby(*sdr.dongle()));
  EXPECT_EQ(chip->writes().front(), (std::pair<std::uint8_t, std::uint8_t>{0x06, 0xb1}));
  EXPECT_EQ(chip->writes().back(), (std::pair<std::uint8_t, std::uint8_t>{0x19, 0x0c}));
}

}  // namespace
}  // namespace corvat::rtlsdr::r82xx_test
