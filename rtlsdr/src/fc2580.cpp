// The FCI FC2580 zero-IF tuner.
#include <chrono>
#include <thread>

#include "tuners.hpp"

namespace corvat::rtlsdr {
namespace {

constexpr std::uint8_t fc2580_addr = 0xac;
using Pair = std::pair<std::uint8_t, std::uint8_t>;

// Applied from left to right, register first and value second. Register 0x02 is written again by
// set_frequency(), so the value here holds only until the first tuning.
constexpr Pair init_pairs[] = {{0x00, 0x00}, {0x12, 0x86}, {0x14, 0x5c}, {0x16, 0x3c}, {0x1f, 0xd2}, {0x09, 0xd7},
                               {0x0b, 0xd5}, {0x0c, 0x32}, {0x0e, 0x43}, {0x21, 0x0a}, {0x22, 0x82}, {0x45, 0x20},
                               {0x4c, 0x02}, {0x3f, 0x88}, {0x02, 0x0e}, {0x58, 0x14}};
constexpr Pair vhf_pairs[] = {{0x27, 0x77}, {0x28, 0x33}, {0x29, 0x40}, {0x30, 0x09}, {0x50, 0x8c},
                              {0x53, 0x50}, {0x5f, 0x0f}, {0x61, 0x07}, {0x62, 0x00}, {0x63, 0x15},
                              {0x67, 0x03}, {0x68, 0x05}, {0x69, 0x10}, {0x6a, 0x12}, {0x6b, 0x08},
                              {0x6c, 0x0a}, {0x6d, 0x78}, {0x6e, 0x32}, {0x6f, 0x54}};
constexpr Pair uhf_pairs[] = {{0x25, 0xf0}, {0x27, 0x77}, {0x28, 0x53}, {0x29, 0x60}, {0x30, 0x09},
                              {0x50, 0x8c}, {0x53, 0x50}, {0x63, 0x15}, {0x6b, 0x0b}, {0x6c, 0x0c},
                              {0x6d, 0x78}, {0x6e, 0x32}, {0x6f, 0x14}};
// The three UHF sub-band tables cover the same six registers, so choosing one fully replaces what
// another left behind. Keep that true when adding an entry.
constexpr Pair uhf_low[] = {{0x61, 0x07}, {0x62, 0x06}, {0x67, 0x06}, {0x68, 0x08}, {0x69, 0x10}, {0x6a, 0x12}};
constexpr Pair uhf_mid[] = {{0x61, 0x03}, {0x62, 0x03}, {0x67, 0x03}, {0x68, 0x05}, {0x69, 0x0c}, {0x6a, 0x0e}};
constexpr Pair uhf_high[] = {{0x61, 0x07}, {0x62, 0x06}, {0x67, 0x07}, {0x68, 0x09}, {0x69, 0x10}, {0x6a, 0x12}};
constexpr Pair lband_pairs[] = {{0x2b, 0x70}, {0x2c, 0x37}, {0x2d, 0xe7}, {0x30, 0x09}, {0x44, 0x20},
                                {0x50, 0x8c}, {0x53, 0x50}, {0x5f, 0x0f}, {0x61, 0x0f}, {0x62, 0x00},
                                {0x63, 0x13}, {0x67, 0x00}, {0x68, 0x02}, {0x69, 0x0c}, {0x6a, 0x0e},
                                {0x6b, 0x08}, {0x6c, 0x0a}, {0x6d, 0xa0}, {0x6e, 0x50}, {0x6f, 0x14}};

struct FilterRow {
  std::uint8_t code;
  std::uint32_t constant;
  std::uint8_t r36, r39, r2e;
};
// Row order matters: set_filter() falls back to index 3, the row for code 8, when no code matches.
constexpr FilterRow filters[] = {
    {1, 4151, 0x1c, 0x00, 0x09}, {6, 4400, 0x18, 0x00, 0x09}, {7, 3910, 0x18, 0x80, 0x09}, {8, 3300, 0x18, 0x80, 0x09}};


Result write_pairs(Dongle& d, std::span<const Pair> pairs) {
  for (const auto& [reg, value] : pairs) RTL_TRY(tuner::write_reg(d, fc2580_addr, reg, value));
  return {};
}

class Fc2580 final : public Tuner {
 public:
  explicit Fc2580(std::uint32_t xtal) : xtal_(xtal) {}

  // Ends on filter code 8, the widest choice of set_bandwidth(), so the filter has been calibrated
  // once before any bandwidth is requested.
  Result init(Dongle& d) override {
    RTL_TRY(write_pairs(d, init_pairs));
    return set_filter(d, 8);
  }

  Result set_frequency(Dongle& d, std::uint32_t f) override {
    if (xtal_ == 0) return std::unexpected(RtlSdrError::tuner_pll("FC2580: reference crystal is zero"));
    // The oscillator runs at 12, 4 or 2 times the wanted frequency, depending on the band. The
    // product needs 64 bits: 400 MHz times 12 is 4.8 GHz, more than 32 bits hold.
    const std::uint64_t vco = std::uint64_t{f} * (f <= 400'000'000 ? 12 : f <= 1'000'000'000 ? 4 : 2);
    const std::uint32_t divider = vco < 76ull * xtal_ ? 4 : vco < 152ull * xtal_ ? 2 : 1;
    const std::uint64_t ref = xtal_ / divider;
    const std::uint64_t n = (vco / 2) / ref;
    // The integer part goes into the single register 0x1c. Checking it before the first write
    // means that a refused frequency leaves the tuner as it was.
    if (n == 0 || n > 255) return std::unexpected(RtlSdrError::tuner_pll("FC2580: integer divider out of range"));
    // The remainder is scaled to sixteenths of 2 * ref with 16 further fraction bits. For 100 MHz
    // and a 16.384 MHz crystal, vco is 1.2 GHz, divider 4, ref 4,096,000 and n 146; the remainder
    // 3,968,000 gives k = 0x7c000.
    const std::uint64_t k = ((vco - 2 * ref * n) << 16) / (ref / 8);
    const int band = f <= 400'000'000 ? 0 : f <= 1'000'000'000 ? 1 : 2;
    const std::uint8_t band_bits = band == 0 ? 0x80 : band == 1 ? 0x00 : 0x40;
    // The comparison turns true from a vco of exactly 2.6 GHz upwards, because 5,078,125 * 512 is
    // 2,600,000,000.
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x02, static_cast<std::uint8_t>(band_bits | (vco / 512 > 5'078'124 ? 0x08 : 0) | 0x06)));
    const std::uint8_t div_bits = divider == 4 ? 0x20 : divider == 2 ? 0x10 : 0;
    // The top four bits of k share this register with the divider bits. In the 100 MHz example it
    // receives 0x27, then 0x1a gets 0xc0 and 0x1b gets 0x00.
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x18, static_cast<std::uint8_t>(((k >> 16) & 0x0f) | div_bits)));
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x1a, static_cast<std::uint8_t>((k >> 8) & 0xff)));
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x1b, static_cast<std::uint8_t>(k & 0xff)));
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x1c, static_cast<std::uint8_t>(n)));
    if (band == 0) {
      RTL_TRY(write_pairs(d, vhf_pairs));
    } else if (band == 1) {
      RTL_TRY(write_pairs(d, uhf_pairs));
      RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x5f, f < 538'000'000 ? 0x13 : 0x15));
      RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x2d, f <= 794'000'000 ? 0x9f : 0x8f));
      RTL_TRY(write_pairs(d, f < 538'000'000 ? std::span<const Pair>(uhf_low)
                         : f < 794'000'000 ? std::span<const Pair>(uhf_mid)
                                           : std::span<const Pair>(uhf_high)));
    } else {
      RTL_TRY(write_pairs(d, lband_pairs));
    }
    if (xtal_ >= 28'000'000) RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x4b, 0x22));
    return {};
  }

  // Rounds the request up to the next filter, so 2.4 MHz selects code 6 and anything above 6.8 MHz
  // selects code 8. The returned zero tells RtlSdr::set_tuner_bandwidth() to leave the
  // demodulator's IF alone.
  std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle& d, std::uint32_t hz) override {
    const std::uint8_t code = hz <= 1'530'000 ? 1 : hz <= 6'000'000 ? 6 : hz <= 6'800'000 ? 7 : 8;
    RTL_TRY(set_filter(d, code));
    return 0u;
  }

  // The FC2580 has no gain control worth driving here: gain requests change nothing.
  Result set_gain(Dongle&, std::int32_t) override { return {}; }
  Result set_gain_mode(Dongle&, bool) override { return {}; }
  Result standby(Dongle&) override { return {}; }
  // Merely stores the value; the dividers and the filter constant pick it up on the next
  // set_frequency() or set_bandwidth().
  void set_xtal(std::uint32_t hz) override { xtal_ = hz; }

 private:
  Result set_filter(Dongle& d, std::uint8_t code) {
    const FilterRow* row = &filters[3];
    for (const auto& r : filters)
      if (r.code == code) row = &r;
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x36, row->r36));
    // Scales the row's constant by the crystal in kHz: code 8 at 16.384 MHz gives 3300 * 16384 /
    // 1,000,000 = 54.
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x37, static_cast<std::uint8_t>(std::uint64_t{row->constant} * (xtal_ / 1000) / 1'000'000)));
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x39, row->r39));
    RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x2e, row->r2e));
    // The filter calibrates itself; a read-back of 191 or less means it has not settled yet.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto value = rtl2832::i2c_read_reg(d, fc2580_addr, 0x2f);
      if (!value) return std::unexpected(value.error());
      if (*value > 191) break;
      // Dropping 0x2e to 0x01 and raising it to 0x09 again restarts the calibration. After five
      // rounds the method goes on without reporting an error.
      RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x2e, 0x01));
      RTL_TRY(tuner::write_reg(d, fc2580_addr, 0x2e, 0x09));
    }
    // Both ways out of the loop end here, so register 0x2e is left at 0x01 rather than at the
    // calibration value 0x09.
    return tuner::write_reg(d, fc2580_addr, 0x2e, 0x01);
  }

  std::uint32_t xtal_;
};

}  // namespace

std::unique_ptr<Tuner> make_fc2580(std::uint32_t xtal) { return std::make_unique<Fc2580>(xtal); }

}  // namespace corvat::rtlsdr
