// The Fitipower FC0012 and FC0013 zero-IF tuners (one driver, address 0xc6).
#include <algorithm>

#include "tuners.hpp"

namespace corvat::rtlsdr {
namespace {

// Drives both tuner variants from one class, with a flag choosing the register tables and the
// extra steps the FC0013 needs. Tuning picks a multiplier row, splits the VCO ratio into two
// counters and a signed fraction, writes them in one burst and then calibrates the VCO, switching
// its range if the control voltage ends up near a limit. The bandwidth bits share a register with
// the synth settings, so the class remembers them and the last tuned frequency, and a bandwidth
// change replays the tuning.
constexpr std::uint8_t fc001x_addr = 0xc6;

constexpr std::uint8_t fc0012_init[21] = {0x05, 0x10, 0x00, 0x00, 0x0f, 0x00, 0x20, 0xff, 0x6e, 0xb8, 0x82,
                                          0xfe, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x51, 0x08, 0x00, 0x04};
constexpr std::uint8_t fc0013_init[21] = {0x09, 0x16, 0x00, 0x00, 0x17, 0x02, 0x2a, 0xff, 0x6e, 0xb8, 0x82,
                                          0xfe, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x01};

struct FcSynthRow {
  std::uint32_t bound_khz;  // 0: no bound
  std::uint32_t multiplier;
  std::uint8_t r5, r6;
};
constexpr FcSynthRow fc0012_synth[] = {
    {37084, 96, 0x82, 0x00},  {55625, 64, 0x82, 0x02},  {74167, 48, 0x42, 0x00}, {111250, 32, 0x42, 0x02},
    {148334, 24, 0x22, 0x00}, {222500, 16, 0x22, 0x02}, {296667, 12, 0x12, 0x00}, {445000, 8, 0x12, 0x02},
    {593334, 6, 0x0a, 0x00},  {0, 4, 0x0a, 0x02}};
constexpr FcSynthRow fc0013_synth[] = {
    {37084, 96, 0x82, 0x00},  {55625, 64, 0x02, 0x02},  {74167, 48, 0x42, 0x00}, {111250, 32, 0x82, 0x02},
    {148334, 24, 0x22, 0x00}, {222500, 16, 0x42, 0x02}, {296667, 12, 0x12, 0x00}, {445000, 8, 0x22, 0x02},
    {593334, 6, 0x0a, 0x00},  {950000, 4, 0x12, 0x02},  {0, 2, 0x0a, 0x02}};

constexpr std::int32_t fc0012_gains[5] = {-99, -40, 71, 179, 192};
constexpr std::uint8_t fc0012_codes[5] = {0x02, 0x00, 0x08, 0x17, 0x10};
constexpr std::int32_t fc0013_gains[23] = {-99, -73, -65, -63, -60, -58, -54, 58,  61,  63,  65, 67,
                                           68,  70,  71,  179, 181, 182, 184, 186, 188, 191, 197};
constexpr std::uint8_t fc0013_codes[23] = {0x02, 0x03, 0x05, 0x04, 0x07, 0x01, 0x06, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b,
                                           0x0a, 0x09, 0x08, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x10};


class Fc001x final : public Tuner {
 public:
  Fc001x(std::uint32_t xtal, bool is_fc0013) : xtal_(xtal), is_fc0013_(is_fc0013) {}

  Result init(Dongle& d) override {
    const auto& values = is_fc0013_ ? fc0013_init : fc0012_init;
    for (std::uint8_t i = 0; i < 21; ++i) RTL_TRY(tuner::write_reg(d, fc001x_addr, static_cast<std::uint8_t>(0x01 + i), values[i]));
    return {};
  }

  Result set_frequency(Dongle& d, std::uint32_t f) override {
    const std::uint32_t f_khz = f / 1000;
    const std::span<const FcSynthRow> rows =
        is_fc0013_ ? std::span<const FcSynthRow>(fc0013_synth) : std::span<const FcSynthRow>(fc0012_synth);
    const FcSynthRow* row = nullptr;
    for (const auto& r : rows) {
      // The bound is exclusive here, and the row with bound 0 accepts whatever is left, so it has
      // to stay last.
      if (r.bound_khz == 0 || f_khz < r.bound_khz) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) return std::unexpected(RtlSdrError::tuner_pll("FC001x: no divider band"));
    // Below 2000 Hz the half-crystal value in kHz becomes 0, and the divisions that follow would
    // divide by zero.
    if (xtal_ < 2000) return std::unexpected(RtlSdrError::tuner_pll("FC001x: reference clock is zero"));
    const std::uint64_t vco = std::uint64_t{f_khz} * row->multiplier;
    // Everything is in kHz, with half the crystal as the step. At 100 MHz and 28.8 MHz, vco is
    // 3,200,000 and half is 14,400, so xdiv is 222 with 3200 left over, which is under the 7200
    // that would round it up.
    const std::uint64_t half = xtal_ / 2000;
    std::uint64_t xdiv = vco / half;
    if (vco % half >= xtal_ / 4000) ++xdiv;
    std::int64_t pm = static_cast<std::int64_t>(xdiv / 8);
    std::int64_t am = static_cast<std::int64_t>(xdiv % 8);
    // xdiv is carried as 8 * pm + am with am at least 2, so a small am borrows 8 from pm: 216
    // becomes 26 and 8 rather than 27 and 0. The signed types let pm go below zero here and be
    // rejected later.
    if (am < 2) {
      am += 8;
      pm -= 1;
    }
    // reg2 tops out at 31, so the excess moves into am: 260 is sent as 31 and 12. With the check
    // below, the usable xdiv runs from 90 to 263.
    if (pm >= 32) am += 8 * (pm - 31);
    if (pm <= 10 || am > 15) return std::unexpected(RtlSdrError::tuner_pll("FC001x: frequency out of range"));
    const std::uint8_t reg2 = static_cast<std::uint8_t>(std::min<std::int64_t>(pm, 31));
    std::uint32_t xin = static_cast<std::uint32_t>((vco % half) * 32768 / half);
    // From half a step up, xdiv was rounded up, so the fraction has to become negative: this is
    // xin - 32768 in 16-bit two's complement, 22755 turning into 55523.
    if (xin >= 16384) xin = (xin + 32768) & 0xffff;

    if (is_fc0013_) {
      RTL_TRY(tuner::set_mask(d, fc001x_addr, 0x07, 0x10, f < 300'000'000 ? 0x10 : 0));
      // Only the top three bits are touched, because set_gain keeps the FC0013 gain code in the
      // low five bits of the same register.
      RTL_TRY(tuner::set_mask(d, fc001x_addr, 0x14, 0xe0, f < 300'000'000 ? 0 : f <= 862'000'000 ? 0x40 : 0x20));
      const std::uint8_t vhf = f <= 177'500'000   ? 0x1c
                               : f <= 184'500'000 ? 0x18
                               : f <= 191'500'000 ? 0x14
                               : f <= 198'500'000 ? 0x10
                               : f <= 205'500'000 ? 0x0c
                               : f <= 219'500'000 ? 0x08
                               : f < 300'000'000  ? 0x04
                                                  : 0x1c;
      RTL_TRY(tuner::set_mask(d, fc001x_addr, 0x1d, 0x1c, vhf));
      RTL_TRY(tuner::set_mask(d, fc001x_addr, 0x11, 0x04, row->multiplier == 64 ? 0x04 : 0));
    }

    const bool high_vco = vco >= 3'060'000;
    // Bits 6 and 7 carry the bandwidth and bit 3 the high VCO range; bit 5 is added only when the
    // byte is sent.
    const std::uint8_t r6 = static_cast<std::uint8_t>(bw_bits_ | ((row->r6 + (high_vco ? 0x08 : 0)) & 0x1f));
    const std::uint8_t synth_regs[] = {0x01,
                                       static_cast<std::uint8_t>(am),
                                       reg2,
                                       static_cast<std::uint8_t>(xin >> 8),
                                       static_cast<std::uint8_t>(xin & 0xff),
                                       static_cast<std::uint8_t>(row->r5 | 0x07),
                                       static_cast<std::uint8_t>(r6 | 0x20)};
    RTL_TRY(rtl2832::i2c_write(d, fc001x_addr, synth_regs));

    auto voltage = calibrate(d);
    if (!voltage) return std::unexpected(voltage.error());
    // The voltage runs from 0 to 63. A reading at the bottom in the low range, or near the top in
    // the high one, flips bit 3 and calibrates again; the second reading is not judged, only its
    // transfer errors count.
    if (!high_vco && *voltage <= 1) {
      RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x06, r6 | 0x28));
      RTL_TRY(calibrate(d));
    } else if (high_vco && *voltage >= 61) {
      RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x06, static_cast<std::uint8_t>((r6 & 0xd7) | 0x20)));
      RTL_TRY(calibrate(d));
    }
    // Recorded only after full success, so a failed tuning leaves the previous frequency as the
    // one set_bandwidth replays.
    tuned_ = true;
    last_freq_ = f;
    return {};
  }

  std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle& d, std::uint32_t hz) override {
    bw_bits_ = hz > 0 && hz <= 6'000'000 ? 0x80 : hz > 6'000'000 && hz <= 7'000'000 ? 0x40 : 0;
    // The bits reach the chip only through set_frequency; before the first tuning they are just
    // stored for it.
    if (tuned_) RTL_TRY(set_frequency(d, last_freq_));
    return 0u;
  }

  Result set_gain(Dongle& d, std::int32_t gain) override {
    if (is_fc0013_) {
      RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x13, 0x0a));
      return tuner::set_mask(d, fc001x_addr, 0x14, 0x1f, fc0013_codes[tuner::nearest(fc0013_gains, gain)]);
    }
    return tuner::set_mask(d, fc001x_addr, 0x13, 0x1f, fc0012_codes[tuner::nearest(fc0012_gains, gain)]);
  }

  Result set_gain_mode(Dongle& d, bool manual) override {
    // The FC0012 accepts either mode without any register access.
    if (!is_fc0013_) return {};
    return tuner::set_mask(d, fc001x_addr, 0x0d, 0x08, manual ? 0x08 : 0);
  }

  Result standby(Dongle&) override { return {}; }
  void set_xtal(std::uint32_t hz) override { xtal_ = hz; }

 private:
  // Restarts the VCO calibration and reads back its control voltage.
  std::expected<std::uint8_t, RtlSdrError> calibrate(Dongle& d) {
    // The pulse on bit 7 must come before the read, which otherwise returns the voltage of an
    // earlier setting.
    RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x0e, 0x80));
    RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x0e, 0x00));
    RTL_TRY(tuner::write_reg(d, fc001x_addr, 0x0e, 0x00));
    auto value = rtl2832::i2c_read_reg(d, fc001x_addr, 0x0e);
    if (!value) return value;
    return static_cast<std::uint8_t>(*value & 0x3f);
  }

  std::uint32_t xtal_;
  bool is_fc0013_;
  bool tuned_ = false;
  std::uint32_t last_freq_ = 0;
  std::uint8_t bw_bits_ = 0;
};

}  // namespace

std::unique_ptr<Tuner> make_fc001x(std::uint32_t xtal, bool is_fc0013) { return std::make_unique<Fc001x>(xtal, is_fc0013); }

}  // namespace corvat::rtlsdr
