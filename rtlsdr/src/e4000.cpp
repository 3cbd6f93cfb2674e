// The Elonics E4000 zero-IF tuner.
#include <algorithm>

#include "tuners.hpp"

namespace corvat::rtlsdr {
namespace {

// Drives an E4000 tuner over I2C, turning each operation of the Tuner interface into whole or
// masked register writes at one bus address. Tuning derives a fractional divider from the synth
// table, writes it with the band and input filter choice, then polls for lock. Bandwidth and gain
// requests are matched against tables instead. The only state kept is the crystal frequency, so a
// new value has no effect until the next tuning.
constexpr std::uint8_t e4000_addr = 0xc8;

// Rows must stay sorted by rising bound, because set_frequency takes the first whose bound is at
// or above the request in whole kHz: 72,400,999 Hz still gets multiplier 48.
struct E4000SynthRow {
  std::uint32_t bound_khz;
  std::uint32_t multiplier;
  std::uint8_t code;
};
constexpr E4000SynthRow e4000_synth[] = {{72400, 48, 0x0f},  {81200, 40, 0x0e},  {108300, 32, 0x0d},  {162500, 24, 0x0c},
                              {216600, 16, 0x0b}, {325000, 12, 0x0a}, {350000, 8, 0x09},   {432000, 8, 0x03},
                              {667000, 6, 0x02},  {1200000, 4, 0x01}};

constexpr std::uint32_t uhf_centres[16] = {360000, 380000, 405000, 425000, 450000, 475000, 505000, 540000,
                                           575000, 615000, 670000, 720000, 760000, 840000, 890000, 970000};
constexpr std::uint32_t lband_centres[16] = {1300000, 1320000, 1360000, 1410000, 1445000, 1460000, 1490000, 1530000,
                                             1560000, 1590000, 1640000, 1660000, 1680000, 1700000, 1720000, 1750000};
// In this table and the two after it, the position of an entry is the register value set_bandwidth
// writes, so reordering them changes the filter selected.
constexpr std::uint32_t mixer_filters[16] = {27000, 27000, 27000, 27000, 27000, 27000, 27000, 27000,
                                             4600,  4200,  3800,  3400,  3300,  2700,  2300,  1900};
constexpr std::uint32_t rc_filters[16] = {21400, 21000, 17600, 14700, 12400, 10600, 9000, 7700,
                                          6400,  5300,  4400,  3400,  2600,  1800,  1200, 1000};
constexpr std::uint32_t channel_filters[32] = {5500, 5300, 5000, 4800, 4600, 4400, 4300, 4100, 3900, 3800, 3700,
                                               3600, 3400, 3300, 3200, 3100, 3000, 2950, 2900, 2800, 2750, 2700,
                                               2600, 2550, 2500, 2450, 2400, 2300, 2280, 2240, 2200, 2150};
constexpr std::int32_t lna_gains[13] = {-50, -25, 0, 25, 50, 75, 100, 125, 150, 175, 200, 250, 300};
// Paired by index with lna_gains, which is in tenths of a dB: a request of 120 matches 125 at
// index 7 and yields code 9.
constexpr std::uint8_t lna_codes[13] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};


class E4000 final : public Tuner {
 public:
  explicit E4000(std::uint32_t xtal) : xtal_(xtal) {}

  Result init(Dongle& d) override {
    using tuner::set_mask;
    auto w = [&](std::uint8_t reg, std::uint8_t value) { return tuner::write_reg(d, e4000_addr, reg, value); };
    static constexpr std::pair<std::uint8_t, std::uint8_t> first[] = {
        {0x00, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x7a, 0x96}, {0x7e, 0x01}, {0x7f, 0xfe}, {0x82, 0x00},
        {0x86, 0x50}, {0x87, 0x20}, {0x88, 0x01}, {0x9f, 0x7f}, {0xa0, 0x07}, {0x1d, 0x10}, {0x1e, 0x04},
        {0x1f, 0x1a}};
    for (const auto& [reg, value] : first) RTL_TRY(w(reg, value));
    // Holds gain control in the manual setting while the second table loads; the 9 and 1 written
    // at the end are the values set_gain_mode(false) uses, so init leaves gain automatic.
    RTL_TRY(set_mask(d, e4000_addr, 0x1a, 0x0f, 0));
    RTL_TRY(set_mask(d, e4000_addr, 0x20, 0x01, 0));
    static constexpr std::pair<std::uint8_t, std::uint8_t> second[] = {
        {0x11, 0xff}, {0x12, 0x1f}, {0x15, 0x01}, {0x16, 0x01}, {0x17, 0x12}, {0x2d, 0x00}, {0x70, 0x00}, {0x71, 0x00}};
    for (const auto& [reg, value] : second) RTL_TRY(w(reg, value));
    RTL_TRY(set_mask(d, e4000_addr, 0x1a, 0x0f, 9));
    RTL_TRY(set_mask(d, e4000_addr, 0x20, 0x01, 1));
    return {};
  }

  Result set_frequency(Dongle& d, std::uint32_t f) override {
    const std::uint32_t f_khz = f / 1000;
    const E4000SynthRow* row = nullptr;
    for (const auto& r : e4000_synth) {
      if (r.bound_khz >= f_khz) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) return std::unexpected(RtlSdrError::tuner_pll("E4000: frequency above synth range"));
    if (xtal_ == 0) return std::unexpected(RtlSdrError::tuner_pll("E4000: reference oscillator is zero"));
    // The product can pass 32 bits (4 times 1.2 GHz does). z is the whole part of the ratio and x
    // the remainder in 1/65536 steps: 100 MHz with a 28.8 MHz crystal uses multiplier 32, giving z
    // = 111 and x = 7281.
    const std::uint64_t v = std::uint64_t{row->multiplier} * f;
    const std::uint64_t z = v / xtal_;
    if (z > 255) return std::unexpected(RtlSdrError::tuner_pll("E4000: integer divider overflow"));
    const std::uint64_t x = (v % xtal_) * 65536 / xtal_;
    // Every range check sits above this first write, so a refused frequency leaves the tuner's
    // registers as they were.
    RTL_TRY(tuner::write_reg(d, e4000_addr, 0x0d, f < 350'000'000 ? (row->code | 0x08) : row->code));
    const std::uint8_t synth_regs[] = {0x09, static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(x & 0xff),
                                       static_cast<std::uint8_t>((x >> 8) & 0xff)};
    RTL_TRY(rtl2832::i2c_write(d, e4000_addr, synth_regs));

    const std::uint8_t band = f < 140'000'000 ? 0 : f < 350'000'000 ? 1 : f < 1'135'000'000 ? 2 : 3;
    RTL_TRY(tuner::set_mask(d, e4000_addr, 0x07, 0x06, 0));
    RTL_TRY(tuner::set_mask(d, e4000_addr, 0x07, 0x06, static_cast<std::uint8_t>(band * 2)));
    RTL_TRY(tuner::write_reg(d, e4000_addr, 0x78, f < 1'135'000'000 ? 3 : 0));

    std::size_t index = 0;
    if (band == 2) index = tuner::nearest(uhf_centres, f_khz);
    if (band == 3) index = tuner::nearest(lband_centres, f_khz);
    RTL_TRY(tuner::set_mask(d, e4000_addr, 0x10, 0x0f, static_cast<std::uint8_t>(index)));

    // Bit 0 of register 0x07 reports lock. Only a failed first read sets bit 2 of register 0x0e,
    // which leaves two more reads, with no delay between them, before giving up.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto status = rtl2832::i2c_read_reg(d, e4000_addr, 0x07);
      if (!status) return std::unexpected(status.error());
      if (*status & 0x01) return {};
      if (attempt == 0) RTL_TRY(tuner::set_mask(d, e4000_addr, 0x0e, 0x04, 0x04));
    }
    return std::unexpected(RtlSdrError::tuner_pll("E4000: PLL failed to lock"));
  }

  std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle& d, std::uint32_t hz) override {
    const std::int64_t b = hz / 1000;
    const auto mixer = tuner::nearest(mixer_filters, b);
    const auto rc = tuner::nearest(rc_filters, b);
    const auto channel = tuner::nearest(channel_filters, b);
    // Mixer index in the high nibble, RC index in the low one: 2.4 MHz picks 14 and 12, so 0xec,
    // and channel index 26.
    RTL_TRY(tuner::write_reg(d, e4000_addr, 0x11, static_cast<std::uint8_t>((mixer << 4) | rc)));
    RTL_TRY(tuner::write_reg(d, e4000_addr, 0x12, static_cast<std::uint8_t>(channel & 0x1f)));
    return 0u;
  }

  Result set_gain(Dongle& d, std::int32_t gain) override {
    return tuner::set_mask(d, e4000_addr, 0x14, 0x0f, lna_codes[tuner::nearest(lna_gains, gain)]);
  }

  Result set_gain_mode(Dongle& d, bool manual) override {
    RTL_TRY(tuner::set_mask(d, e4000_addr, 0x1a, 0x0f, manual ? 0 : 9));
    return tuner::set_mask(d, e4000_addr, 0x20, 0x01, manual ? 0 : 1);
  }

  // Clears bit 1 of register 0x00, which the first write of init sets again.
  Result standby(Dongle& d) override { return tuner::set_mask(d, e4000_addr, 0x00, 0x02, 0); }
  void set_xtal(std::uint32_t hz) override { xtal_ = hz; }

 private:
  std::uint32_t xtal_;
};

}  // namespace

std::unique_ptr<Tuner> make_e4000(std::uint32_t xtal) { return std::make_unique<E4000>(xtal); }

}  // namespace corvat::rtlsdr
