// The RTL2832U driver against the simulated dongle: exact register writes and failures.
#include "corvat/rtlsdr/rtl2832.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "fixtures.hpp"

namespace corvat::rtlsdr::rtl2832_test {
namespace {

using namespace std::chrono_literals;
using testing::RtlWrite;
using Bytes = std::vector<std::uint8_t>;

// Checks the driver at register level: a call goes through the simulated USB dongle, and the test
// compares the write log in order or the register values left behind. Small builders make the
// expected log entries. Opening through the fixture clears the log, so tests that look at the
// opening itself call RtlSdr::open directly. The tests at the end make transfers stall or time
// out, or the interface busy, and check which error comes back.
RtlWrite demod(std::uint8_t page, std::uint8_t reg, Bytes data) { return {RtlWrite::Demod, page, reg, std::move(data)}; }
RtlWrite usb_reg(std::uint16_t addr, Bytes data) { return {RtlWrite::Usb, 0, addr, std::move(data)}; }
RtlWrite sys(std::uint16_t addr, Bytes data) { return {RtlWrite::Sys, 0, addr, std::move(data)}; }

// The opening test takes its expected filter writes from fir_bytes() itself, so it is these
// literal bytes that notice a changed table.
TEST(Rtl2832, FirBytes) {
  EXPECT_EQ(rtl2832::fir_bytes(), (Bytes{0xca, 0xdc, 0xd7, 0xd8, 0xe0, 0xf2, 0x0e, 0x35, 0x06, 0x50, 0x9c, 0x0d, 0x71,
                                         0x11, 0x14, 0x71, 0x74, 0x19, 0x41, 0xa5}));
}

TEST(Rtl2832, OpenRunsTheBasebandSetUpInOrder) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = RtlSdr::open(dongle.device, false);
  ASSERT_TRUE(sdr) << sdr.error().to_string();
  EXPECT_EQ(sdr->tuner_kind(), TunerKind::R820T);
  EXPECT_EQ(sdr->tuner_name(), "R820T/R820T2");
  const auto writes = dongle.sim->writes();
  std::vector<RtlWrite> expected = {
      usb_reg(0x2000, {0x09}),  // probe write
      usb_reg(0x2000, {0x09}), usb_reg(0x2158, {0x00, 0x02}), usb_reg(0x2148, {0x10, 0x02}), sys(0x300b, {0x22}),
      sys(0x3000, {0xe8}),     demod(1, 0x01, {0x14}),       demod(1, 0x01, {0x10}),       demod(1, 0x15, {0x00}),
      demod(1, 0x16, {0x00, 0x00})};
  // Clears 0x16 to 0x1b one byte at a time, so 0x16 is written twice in the sequence.
  for (std::uint8_t r = 0x16; r <= 0x1b; ++r) expected.push_back(demod(1, r, {0x00}));
  const auto fir = rtl2832::fir_bytes();
  // One register per byte: the 20 bytes fill 0x1c to 0x2f.
  for (std::size_t i = 0; i < fir.size(); ++i) expected.push_back(demod(1, static_cast<std::uint8_t>(0x1c + i), {fir[i]}));
  for (auto w : {demod(0, 0x19, {0x05}), demod(1, 0x93, {0xf0}), demod(1, 0x94, {0x0f}), demod(1, 0x11, {0x00}),
                 demod(1, 0x04, {0x00}), demod(0, 0x61, {0x60}), demod(0, 0x06, {0x80}), demod(1, 0xb1, {0x1b}),
                 demod(0, 0x0d, {0x83}), demod(1, 0x01, {0x18})})
    expected.push_back(w);
  ASSERT_GE(writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(writes[i], expected[i]) << "write " << i;

  // Then the probe (E4000 and FC0013 stall, the R820T answers), repeater off and the R82xx IF.
  std::vector<RtlWrite> demods;
  for (std::size_t i = expected.size(); i < writes.size(); ++i)
    if (writes[i].kind == RtlWrite::Demod) demods.push_back(writes[i]);
  // The IF bytes are the low 22 bits of a negated word: 3.57 MHz x 2^22 / 28.8 MHz = 519918 =
  // 0x7eeee, negated 0x381112, hence 0x38, 0x11 and 0x12 in 0x19 to 0x1b. The last write opens the
  // repeater again for the tuner.
  const std::vector<RtlWrite> tail = {demod(1, 0x01, {0x10}), demod(1, 0xb1, {0x1a}), demod(0, 0x08, {0x4d}),
                                     demod(1, 0x19, {0x38}),  demod(1, 0x1a, {0x11}), demod(1, 0x1b, {0x12}),
                                     demod(1, 0x15, {0x01}),  demod(1, 0x01, {0x18})};
  ASSERT_GE(demods.size(), tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(demods[i], tail[i]) << "demod write " << i;
  EXPECT_FALSE(dongle.sim->repeater_on());
}

TEST(Rtl2832, SampleRates) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  // Apart from 2400000 these are the edges of the two valid ranges; the refused rates below lie
  // one hertz outside them.
  for (std::uint32_t rate : {225001u, 300000u, 900001u, 2400000u, 3200000u}) {
    EXPECT_TRUE(sdr.set_sample_rate(rate)) << rate;
    EXPECT_EQ(sdr.sample_rate(), rate);
  }
  dongle.sim->clear_log();
  for (std::uint32_t rate : {225000u, 300001u, 900000u, 3200001u}) {
    auto r = sdr.set_sample_rate(rate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RtlSdrErrorKind::SampleRate);
    EXPECT_EQ(r.error().to_string(), fmt::format("unsupported sample rate {} Hz (valid: 225001..=300000 or 900001..=3200000)", rate));
  }
  EXPECT_TRUE(dongle.sim->writes().empty());
  // A refused rate does not replace the last accepted one.
  EXPECT_EQ(sdr.sample_rate(), 3200000u);
}

TEST(Rtl2832, RateAndCorrectionRegisters) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_sample_rate(2'400'000));
  // The ratio is 28.8 MHz x 2^22 / rate: 2.4 MHz gives 12 x 2^22 = 0x03000000, split into its high
  // and low 16 bits.
  EXPECT_EQ(dongle.sim->demod(1, 0x9f), 0x0300);
  EXPECT_EQ(dongle.sim->demod(1, 0xa1), 0x0000);
  // The tuner filter followed the rate: 2.4 MHz moves the R82xx IF to 1815000 Hz.
  const std::uint32_t v = 0u - static_cast<std::uint32_t>((std::uint64_t{1'815'000} << 22) / 28'800'000);
  EXPECT_EQ(dongle.sim->demod(1, 0x19), (v >> 16) & 0x3f);
  EXPECT_EQ(dongle.sim->demod(1, 0x1b), v & 0xff);

  ASSERT_TRUE(sdr.set_freq_correction(1));
  // The correction is -ppm x 2^24 / 1000000, cut toward zero: 1 ppm gives -16 = 0xfff0, with the
  // low byte in 0x3f and the next six bits in 0x3e.
  EXPECT_EQ(dongle.sim->demod(1, 0x3f), 0xf0);
  EXPECT_EQ(dongle.sim->demod(1, 0x3e), 0x3f);
  dongle.sim->clear_log();
  ASSERT_TRUE(sdr.set_freq_correction(1));  // unchanged: nothing written
  EXPECT_TRUE(dongle.sim->writes().empty());

  // A correction that leaves no crystal to divide by is refused and changes nothing.
  for (std::int32_t ppm : {-1'000'000, -2'000'000}) {
    auto r = sdr.set_freq_correction(ppm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RtlSdrErrorKind::FreqCorrection);
  }
  EXPECT_EQ(sdr.ppm(), 1);
  // The lowest correction still accepted: a millionth of 28.8 MHz leaves about 28 Hz.
  EXPECT_TRUE(sdr.set_freq_correction(-999'999));
}

TEST(Rtl2832, UnknownTunerOpensButRefusesTunerOperations) {
  test::Dongle dongle(nullptr);
  auto sdr = dongle.open();
  EXPECT_EQ(sdr.tuner_kind(), TunerKind::Unknown);
  // Unlike tuning and gain mode, bandwidth reports success without a known tuner, and the gain
  // list is empty instead of an error.
  EXPECT_TRUE(sdr.set_tuner_bandwidth(2'000'000));
  EXPECT_TRUE(sdr.tuner_gains().empty());
  for (auto r : {sdr.set_center_freq(100'000'000), sdr.set_tuner_gain_mode(true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unsupported tuner — only R82xx implemented: unknown");
  }
  // The unknown kind keeps the zero-IF set-up of the baseband init.
  EXPECT_EQ(dongle.sim->demod(1, 0xb1), 0x1b);
  EXPECT_EQ(dongle.sim->demod(1, 0x15), 0x00);
}

TEST(Rtl2832, TunerProbe) {
  struct Case {
    std::shared_ptr<testing::TunerSim> tuner;
    TunerKind kind;
    bool reset_pulse;
  };
  const Case cases[] = {
      {std::make_shared<testing::E4000Sim>(), TunerKind::E4000, false},
      {std::make_shared<testing::Fc001xSim>(true), TunerKind::FC0013, false},
      {std::make_shared<testing::R82xxSim>(0x34), TunerKind::R820T, false},
      {std::make_shared<testing::R82xxSim>(0x74), TunerKind::R828D, false},
      {std::make_shared<testing::Fc2580Sim>(), TunerKind::FC2580, true},
      {std::make_shared<testing::Fc001xSim>(false), TunerKind::FC0012, true},
  };
  for (const auto& c : cases) {
    test::Dongle dongle(c.tuner);
    auto sdr = RtlSdr::open(dongle.device, false);
    ASSERT_TRUE(sdr) << sdr.error().to_string();
    EXPECT_EQ(sdr->tuner_kind(), c.kind);
    const auto writes = dongle.sim->writes();
    // A write to the GPIO output register 0x3001 is the trace of the reset pulse. The first four
    // kinds are found without it, FC2580 and FC0012 only with it.
    const bool pulsed = std::any_of(writes.begin(), writes.end(),
                                    [](const RtlWrite& w) { return w.kind == RtlWrite::Sys && w.addr == 0x3001; });
    EXPECT_EQ(pulsed, c.reset_pulse) << tuner_name(c.kind);
    // The FC0012 needs GPIO 6 as an output.
    EXPECT_EQ((dongle.sim->sys(0x3003) & 0x40) != 0, c.kind == TunerKind::FC0012);
  }
}

TEST(Rtl2832, BlogV4Identification) {
  struct Case {
    std::optional<std::string> manufacturer, product;
    bool v4;
  };
  // Both strings have to match exactly: another letter case, a trailing space or a missing string
  // is enough to fail.
  const Case cases[] = {{"RTLSDRBlog", "Blog V4", true},   {"rtlsdrblog", "Blog V4", false},
                        {"RTLSDRBlog", "Blog V4 ", false}, {"RTLSDRBlog", std::nullopt, false},
                        {std::nullopt, "Blog V4", false},  {"Realtek", "RTL2838UHIDIR", false}};
  for (const auto& c : cases) EXPECT_EQ(rtl2832::is_blog_v4(c.manufacturer, c.product), c.v4);
}

TEST(Rtl2832, ResetBufferAndReleaseWrites) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.reset_buffer());
  // The second write takes back the first, which is the same value that opening writes to this
  // register.
  EXPECT_EQ(dongle.sim->writes(), (std::vector<RtlWrite>{usb_reg(0x2148, {0x10, 0x02}), usb_reg(0x2148, {0x00, 0x00})}));
  dongle.sim->clear_log();
  sdr.release();
  EXPECT_TRUE(dongle.sim->writes().empty());
}

TEST(Rtl2832, AgcAndGpio) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  ASSERT_TRUE(sdr.set_agc_mode(true));
  // AGC adds bit 0x20 to the 0x05 set on opening; switching it off has to bring back exactly that
  // value.
  EXPECT_EQ(dongle.sim->demod(0, 0x19), 0x25);
  ASSERT_TRUE(sdr.set_agc_mode(false));
  EXPECT_EQ(dongle.sim->demod(0, 0x19), 0x05);
  ASSERT_TRUE(rtl2832::set_gpio_output(*sdr.dongle(), 0));
  ASSERT_TRUE(rtl2832::set_gpio_bit(*sdr.dongle(), 0, true));
  EXPECT_EQ(dongle.sim->sys(0x3003) & 1, 1);
  // An output has its bit set in 0x3003 and clear in 0x3004; the level itself is in 0x3001.
  EXPECT_EQ(dongle.sim->sys(0x3004) & 1, 0);
  EXPECT_EQ(dongle.sim->sys(0x3001) & 1, 1);
}

TEST(Rtl2832, FirstFailingAccessEndsTheOperation) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  dongle.sim->fail_after(2, EPIPE);  // 0x9f write and its read-back pass, the 0xa1 write fails
  auto r = sdr.set_sample_rate(2'400'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "USB control transfer failed: endpoint stalled");
  // The rate is not stored when one of its writes fails, so a half-done change still reads 0. The
  // failed write is not logged, which leaves the one to 0x9f.
  EXPECT_EQ(sdr.sample_rate(), 0u);
  EXPECT_EQ(dongle.sim->demod_writes().size(), 1u);
}

TEST(Rtl2832, SilentDongleTimesOutEachAccess) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  auto sdr = dongle.open();
  dongle.sim->set_silent(true);
  const auto start = std::chrono::steady_clock::now();
  auto r = sdr.set_agc_mode(true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "USB control transfer failed: transfer was cancelled");
  // An expired deadline comes back as a cancelled transfer.
  EXPECT_EQ(r.error().transfer_error(), usb::TransferError(usb::TransferErrorKind::Cancelled));
  // The write and its read-back each wait out their 300 ms deadline.
  EXPECT_GE(took, 590ms);
  // The read-back is tried even after the write has timed out, which makes about 600 ms; the upper
  // bound would catch a longer chain of waits.
  EXPECT_LT(took, 2s);
}

TEST(Rtl2832, ClaimFailureIsAnOpenError) {
  test::Dongle dongle(std::make_shared<testing::R82xxSim>(0x34));
  // Set after the fixture has opened the USB device, because the interface is claimed later,
  // inside RtlSdr::open. Errno 16 is EBUSY.
  dongle.kernel->set_claimed_elsewhere(0, 0);
  auto sdr = RtlSdr::open(dongle.device, false);
  ASSERT_FALSE(sdr);
  EXPECT_EQ(sdr.error().to_string(), "failed to open USB device: interface is busy (errno 16)");
}

}  // namespace
}  // namespace corvat::rtlsdr::rtl2832_test
