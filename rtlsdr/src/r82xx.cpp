// The R820T/R820T2 and R828D tuners: a cached register file, PLL, input multiplexer, IF filter
// and gain stages, and the RTL-SDR Blog V4's HF upconversion and band switching.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "corvat/base/log.hpp"
#include "tuners.hpp"

namespace corvat::rtlsdr {
namespace {

constexpr std::string_view r82xx_log_target = "corvat_rtlsdr::r82xx";
constexpr std::uint8_t cache_first = 0x05;
constexpr std::size_t cache_size = 30;  // registers 0x05..0x22
constexpr std::uint32_t default_if = 3'570'000;
constexpr std::uint32_t blog_v4_upconvert = 28'800'000;

// Byte i belongs to register 0x05 + i, so the 27 bytes fill 0x05 to 0x1f. The last three cached
// registers keep the zero that init() puts there.
constexpr std::uint8_t init_values[27] = {0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5, 0x63,
                                          0x75, 0x68, 0x6c, 0x83, 0x80, 0x00, 0x0f, 0x00, 0xc0,
                                          0x30, 0x48, 0xcc, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0};

// A row applies from from_mhz up to the start of the next row. set_mux() keeps the last row that
// matches, so the rows must stay in ascending order and the first must start at 0.
struct MuxRow {
  std::uint32_t from_mhz;
  std::uint8_t r17, r1a, r1b;
};
constexpr MuxRow mux_rows[] = {
    {0, 0x08, 0x02, 0xdf},   {50, 0x08, 0x02, 0xbe},  {55, 0x08, 0x02, 0x8b},  {60, 0x08, 0x02, 0x7b},
    {65, 0x08, 0x02, 0x69},  {70, 0x08, 0x02, 0x58},  {75, 0x00, 0x02, 0x44},  {80, 0x00, 0x02, 0x44},
    {90, 0x00, 0x02, 0x34},  {100, 0x00, 0x02, 0x34}, {110, 0x00, 0x02, 0x24}, {120, 0x00, 0x02, 0x24},
    {140, 0x00, 0x02, 0x14}, {180, 0x00, 0x02, 0x13}, {220, 0x00, 0x02, 0x13}, {250, 0x00, 0x02, 0x11},
    {280, 0x00, 0x02, 0x00}, {310, 0x00, 0x41, 0x00}, {450, 0x00, 0x41, 0x00}, {588, 0x00, 0x40, 0x00},
    {650, 0x00, 0x40, 0x00}};

// Must stay in descending order: set_bandwidth() stops at the first width below the request and
// uses the entry before it.
constexpr std::uint32_t lowpass_widths[10] = {1700000, 1600000, 1550000, 1450000, 1200000,
                                              900000,  700000,  550000,  450000,  350000};
// Entry i is the gain, in tenths of a dB, added by going from step i - 1 to step i. Entry 0 is not
// read, and set_gain() stops the mixer at step 14, so its negative last entry is not reached.
constexpr std::int32_t lna_steps[16] = {0, 9, 13, 40, 38, 13, 31, 22, 26, 31, 26, 14, 19, 5, 35, 13};
constexpr std::int32_t mixer_steps[16] = {0, 5, 10, 10, 19, 9, 10, 25, 17, 10, 8, 16, 13, 6, 3, -8};

constexpr std::pair<std::uint8_t, std::uint8_t> standby_writes[] = {
    {0x06, 0xb1}, {0x05, 0xa0}, {0x07, 0x3a}, {0x08, 0x40}, {0x09, 0xc0}, {0x0a, 0x36},
    {0x0c, 0x35}, {0x0f, 0x68}, {0x11, 0x03}, {0x17, 0xf4}, {0x19, 0x0c}};

// Swaps the nibbles, then the bit pairs, then neighbouring bits. For example 0x01 becomes 0x10,
// then 0x40, then 0x80.
std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
  b = static_cast<std::uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
  return b;
}

enum class Band : std::uint8_t { Hf = 0, Vhf = 1, Uhf = 2, None = 3 };

class R82xxTuner final : public Tuner {
 public:
  R82xxTuner(std::uint8_t i2c_addr, std::uint32_t xtal, TunerKind chip, bool blog_v4)
      : xtal_(xtal), i2c_addr_(i2c_addr), chip_(chip), blog_v4_(blog_v4) {}

  Result init(Dongle& d) override;
  Result set_frequency(Dongle& d, std::uint32_t hz) override;
  std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle& d, std::uint32_t hz) override;
  Result set_gain(Dongle& d, std::int32_t gain) override;
  Result set_gain_mode(Dongle& d, bool manual) override;
  Result standby(Dongle& d) override;
  void set_xtal(std::uint32_t hz) override { xtal_ = hz; }

 private:
  // Returns the last value written through write_regs(), not what the chip reports. There is no
  // range check, so reg must lie between 0x05 and 0x22.
  std::uint8_t c(std::uint8_t reg) const { return regs_[reg - cache_first]; }
  bool cached(std::uint8_t reg) const { return reg >= cache_first && reg < cache_first + cache_size; }
  Result write_regs(Dongle& d, std::uint8_t reg, std::span<const std::uint8_t> bytes);
  // Takes an int so that callers can pass bit expressions without a cast; the value is cut to its
  // low eight bits.
  Result w(Dongle& d, std::uint8_t reg, int value) {
    const std::uint8_t b = static_cast<std::uint8_t>(value);
    return write_regs(d, reg, {&b, 1});
  }
  std::expected<std::vector<std::uint8_t>, RtlSdrError> read_regs(Dongle& d, std::uint8_t n);
  Result set_mux(Dongle& d, std::uint32_t hz);
  Result set_pll(Dongle& d, std::uint32_t hz);

  std::uint32_t xtal_;
  // Offset between the wanted frequency and the local oscillator. set_bandwidth() changes it, and
  // the oscillator follows on the next set_frequency().
  std::uint32_t if_freq_ = default_if;
  // Shadow copy of the chip's registers. The masking writes in this class build on it, so a
  // register write that goes around write_regs() would make later masks work on stale bits.
  std::array<std::uint8_t, cache_size> regs_{};
  std::uint8_t i2c_addr_;
  std::uint8_t fil_cal_code_ = 0;
  // The start value 0xff equals neither input setting, so the first tuning of a plain R828D writes
  // its input switch. Band::None does the same for the Blog V4.
  std::uint8_t input_ = 0xff;
  TunerKind chip_;
  Band band_ = Band::None;
  bool blog_v4_;
  bool init_done_ = false;
};


// Skips the transfer when each byte already matches the cache; a single difference or an uncached
// register sends the whole span. The cache is updated after the last message has gone out, so a
// failed write is not mistaken for a done one.
Result R82xxTuner::write_regs(Dongle& d, std::uint8_t reg, std::span<const std::uint8_t> bytes) {
  bool same = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto r = static_cast<std::uint8_t>(reg + i);
    if (!cached(r) || c(r) != bytes[i]) {
      same = false;
      break;
    }
  }
  if (same) return {};
  // The bridge carries at most 7 data bytes per I2C message.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    const std::size_t n = std::min<std::size_t>(7, bytes.size() - at);
    std::uint8_t message[8];
    // Each message starts with its own register number. The 27 bytes of init_values go out as four
    // messages, starting at 0x05, 0x0c, 0x13 and 0x1a.
    message[0] = static_cast<std::uint8_t>(reg + at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, message + 1);
    RTL_TRY(rtl2832::i2c_write(d, i2c_addr_, {message, n + 1}));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto r = static_cast<std::uint8_t>(reg + i);
    if (cached(r)) regs_[r - cache_first] = bytes[i];
  }
  return {};
}

// Reading starts at register 0, so byte i of the result is register i and a caller that needs
// register 4 must ask for five bytes. The results do not enter the cache.
std::expected<std::vector<std::uint8_t>, RtlSdrError> R82xxTuner::read_regs(Dongle& d, std::uint8_t n) {
  const std::uint8_t start[] = {0x00};
  RTL_TRY(rtl2832::i2c_write(d, i2c_addr_, start));
  auto bytes = rtl2832::read_array(d, rtl2832::Block::I2c, i2c_addr_, n);
  if (!bytes) return bytes;
  if (bytes->size() != n) return std::unexpected(RtlSdrError::length_mismatch(n, bytes->size()));
  // The chip sends its registers least significant bit first.
  for (auto& b : *bytes) b = reverse_bits(b);
  return bytes;
}

Result R82xxTuner::init(Dongle& d) {
  // Clearing the cache makes init_values differ from it, so the block is really sent even when the
  // tuner was set up before.
  regs_.fill(0);
  input_ = 0xff;
  band_ = Band::None;
  RTL_TRY(write_regs(d, 0x05, init_values));
  RTL_TRY(w(d, 0x0c, c(0x0c) & 0xf0));
  RTL_TRY(w(d, 0x13, (c(0x13) & 0xc0) | 0x31));
  RTL_TRY(w(d, 0x1d, c(0x1d) & 0xc7));
  if_freq_ = default_if;

  std::uint8_t code = 0;
  // Calibrates the IF filter with the PLL at 56 MHz: bit 4 of register 0x0b is raised and dropped,
  // then the code is read from the low half of register 4. Codes 1 to 14 are accepted at once,
  // while 0 and 15 cause one more round.
  for (int round = 0; round < 2; ++round) {
    RTL_TRY(w(d, 0x0b, c(0x0b) | 0x60));
    RTL_TRY(w(d, 0x0f, c(0x0f) | 0x04));
    RTL_TRY(w(d, 0x10, c(0x10) & 0xfc));
    RTL_TRY(set_pll(d, 56'000'000));
    RTL_TRY(w(d, 0x0b, c(0x0b) | 0x10));
    RTL_TRY(w(d, 0x0b, c(0x0b) & 0xef));
    RTL_TRY(w(d, 0x0f, c(0x0f) & 0xfb));
    auto status = read_regs(d, 5);
    if (!status) return std::unexpected(status.error());
    code = (*status)[4] & 0x0f;
    if (code >= 1 && code <= 14) break;
    // A second 15 is replaced by 0, so the code stored below lies between 0 and 14.
    if (round == 1 && code == 15) code = 0;
  }
  fil_cal_code_ = code;

  // Puts the calibration code into the low four bits of 0x0a. set_bandwidth() touches just bit 4
  // of that register, so the code survives a change of bandwidth.
  RTL_TRY(w(d, 0x0a, (c(0x0a) & 0xe0) | fil_cal_code_ | 0x10));
  RTL_TRY(w(d, 0x0b, (c(0x0b) & 0x10) | 0x6b));
  RTL_TRY(w(d, 0x07, c(0x07) & 0x7f));
  RTL_TRY(w(d, 0x06, (c(0x06) & 0xcf) | 0x10));
  RTL_TRY(w(d, 0x1e, c(0x1e) | 0x60));
  RTL_TRY(w(d, 0x05, c(0x05) & 0x7f));
  RTL_TRY(w(d, 0x1f, c(0x1f) & 0x7f));
  RTL_TRY(w(d, 0x0f, c(0x0f) & 0x7f));
  RTL_TRY(w(d, 0x19, c(0x19) | 0x60));

  RTL_TRY(w(d, 0x1d, (c(0x1d) & 0x38) | 0xc5));
  RTL_TRY(w(d, 0x1c, (c(0x1c) & 0x07) | 0x20));
  RTL_TRY(w(d, 0x0d, 0x53));
  RTL_TRY(w(d, 0x0e, 0x75));
  RTL_TRY(w(d, 0x05, c(0x05) & 0x9f));
  RTL_TRY(w(d, 0x06, c(0x06) & 0xf7));
  RTL_TRY(w(d, 0x11, c(0x11) | 0x38));
  RTL_TRY(w(d, 0x17, c(0x17) | 0x30));
  RTL_TRY(w(d, 0x0a, (c(0x0a) & 0x9f) | 0x40));
  RTL_TRY(w(d, 0x1d, c(0x1d) & 0xc7));
  RTL_TRY(w(d, 0x1c, c(0x1c) & 0xfb));
  RTL_TRY(w(d, 0x06, c(0x06) & 0xbf));
  RTL_TRY(w(d, 0x1a, c(0x1a) | 0x30));
  RTL_TRY(w(d, 0x1d, (c(0x1d) & 0xc7) | 0x18));
  RTL_TRY(w(d, 0x1c, c(0x1c) | 0x04));
  RTL_TRY(w(d, 0x1e, (c(0x1e) & 0xe0) | 0x0e));
  RTL_TRY(w(d, 0x1a, (c(0x1a) & 0xcf) | 0x20));
  init_done_ = true;
  return {};
}

// Programs the local oscillator in this order: output divider, integer part, fraction, lock check.
// Registers are already changed when a later range check fails, so an error here can leave the PLL
// half set.
Result R82xxTuner::set_pll(Dongle& d, std::uint32_t hz) {
  if (xtal_ == 0) return std::unexpected(RtlSdrError::tuner_pll("pll_ref is zero"));
  const std::uint64_t f_khz = (std::uint64_t{hz} + 500) / 1000;
  const std::uint64_t ref_khz = (std::uint64_t{xtal_} + 500) / 1000;
  RTL_TRY(w(d, 0x10, c(0x10) & 0xef));
  RTL_TRY(w(d, 0x1a, c(0x1a) & 0xf3));
  RTL_TRY(w(d, 0x12, 0x06));

  std::uint32_t divider = 0;
  int div_num = 0;
  // The accepted range spans one octave, so at most one power of two fits. For 103.57 MHz, 16
  // gives 1,657,120 kHz, which is too low, and 32 gives 3,314,240 kHz, so divider is 32 and
  // div_num 4.
  for (std::uint32_t div = 2, n = 0; div <= 64; div *= 2, ++n) {
    const std::uint64_t vco_khz = f_khz * div;
    if (vco_khz >= 1'770'000 && vco_khz < 3'540'000) {
      divider = div;
      div_num = static_cast<int>(n);  // log2(div) - 1
      break;
    }
  }
  if (divider == 0) return std::unexpected(RtlSdrError::tuner_pll("no valid VCO divider"));

  auto status = read_regs(d, 5);
  if (!status) return std::unexpected(status.error());
  // Bits 4 and 5 of register 4 shift the divider field by one step when they differ from the
  // chip's reference value. This changes div_num alone; the arithmetic below keeps using divider.
  const int fine = ((*status)[4] >> 4) & 3;
  const int reference = chip_ == TunerKind::R828D ? 1 : 2;
  if (fine > reference) {
    div_num = std::max(0, div_num - 1);
  } else if (fine < reference) {
    div_num += 1;
  }
  RTL_TRY(w(d, 0x10, (c(0x10) & 0x1f) | (div_num << 5)));

  const std::uint64_t vco = std::uint64_t{hz} * divider;
  const std::uint64_t nint = vco / (2 * std::uint64_t{xtal_});
  const std::uint64_t nint_max = chip_ == TunerKind::R828D ? 127 : 63;
  if (nint > nint_max) return std::unexpected(RtlSdrError::tuner_pll("frequency too high for this divider"));
  if (nint < 13) return std::unexpected(RtlSdrError::tuner_pll("frequency too low for this divider"));
  // The integer part is stored less 13, split into a quotient and a remainder by four. With a 28.8
  // MHz crystal the example has nint 57, so ni is 44 and register 0x14 receives 11 with zero in
  // the top bits.
  const auto ni = static_cast<std::uint8_t>(nint - 13);
  RTL_TRY(w(d, 0x14, (ni >> 2) | ((ni & 3) << 6)));

  std::uint64_t fra = (vco - 2 * std::uint64_t{xtal_} * nint) / 1000;
  RTL_TRY(w(d, 0x12, (c(0x12) & 0xf7) | (fra == 0 ? 0x08 : 0)));

  std::uint32_t sdm = 0;
  // Builds the 16-bit fraction by successive halving, in kHz: each step that fits into the rest
  // adds its binary weight. In the example fra starts at 31,040 of 57,600 and sdm ends at 35,318,
  // or 0x89f6, close to the exact 35,316.6.
  for (std::uint64_t n = 2; fra > 1; n *= 2) {
    const std::uint64_t step = (2 * ref_khz) / n;
    if (fra > step) {
      sdm += static_cast<std::uint32_t>(32768 / (n / 2));
      fra -= step;
      if (n >= 0x8000) break;
    }
  }
  RTL_TRY(w(d, 0x16, (sdm >> 8) & 0xff));
  RTL_TRY(w(d, 0x15, sdm & 0xff));

  // Bit 6 of register 2 reports lock. Failing to lock twice gives a warning and still returns
  // success, so callers cannot take success as proof of a locked PLL.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lock = read_regs(d, 3);
    if (!lock) return std::unexpected(lock.error());
    if ((*lock)[2] & 0x40) return w(d, 0x1a, c(0x1a) | 0x08);
    if (attempt == 0) RTL_TRY(w(d, 0x12, 0x06));
  }
  CORVAT_WARN(r82xx_log_target, "R82xx: PLL did not lock at {} kHz (continuing; reception may be absent or degraded)", f_khz);
  return {};
}

Result R82xxTuner::set_mux(Dongle& d, std::uint32_t hz) {
  const std::uint32_t mhz = hz / 1'000'000;
  const MuxRow* row = &mux_rows[0];
  // Keeps the last row whose start is not above the frequency: 103 MHz ends on the row for 100.
  // The masks below preserve the bits that other methods own.
  for (const auto& r : mux_rows)
    if (r.from_mhz <= mhz) row = &r;
  RTL_TRY(w(d, 0x17, (c(0x17) & 0xf7) | (row->r17 & 0x08)));
  RTL_TRY(w(d, 0x1a, (c(0x1a) & 0x3c) | (row->r1a & 0xc3)));
  RTL_TRY(w(d, 0x1b, row->r1b));
  RTL_TRY(w(d, 0x10, c(0x10) & 0xf4));
  RTL_TRY(w(d, 0x08, c(0x08) & 0xc0));
  RTL_TRY(w(d, 0x09, c(0x09) & 0xc0));
  return {};
}

Result R82xxTuner::set_frequency(Dongle& d, std::uint32_t f) {
  // The Blog V4 reaches HF through an upconverter ahead of the tuner.
  const std::uint32_t g = blog_v4_ && f < blog_v4_upconvert ? f + blog_v4_upconvert : f;
  // The oscillator sits above the signal by the IF. On a Blog V4, 7.1 MHz becomes 35.9 MHz after
  // upconversion, and the default IF brings the oscillator to 39.47 MHz.
  const std::uint32_t lo = g + if_freq_;
  RTL_TRY(set_mux(d, lo));
  RTL_TRY(set_pll(d, lo));
  if (blog_v4_) {
    // Must follow set_mux(), which has just written the same bit 3 of register 0x17 from its
    // table; this decision replaces it.
    const bool notch_off = f <= 2'200'000 || (f >= 85'000'000 && f <= 112'000'000) || (f >= 172'000'000 && f <= 242'000'000);
    RTL_TRY(w(d, 0x17, (c(0x17) & 0xf7) | (notch_off ? 0 : 0x08)));
    const Band band = f <= 28'800'000 ? Band::Hf : f < 250'000'000 ? Band::Vhf : Band::Uhf;
    if (band != band_) {
      band_ = band;
      RTL_TRY(w(d, 0x06, (c(0x06) & 0xf7) | (band == Band::Hf ? 0x08 : 0)));
      RTL_TRY(w(d, 0x05, (c(0x05) & 0x9f) | (band == Band::Hf ? 0x20 : band == Band::Vhf ? 0x60 : 0x00)));
      RTL_TRY(rtl2832::set_gpio_output(d, 5));
      // GPIO 5 is low for HF and high for the other two bands.
      RTL_TRY(rtl2832::set_gpio_bit(d, 5, band != Band::Hf));
    }
  } else if (chip_ == TunerKind::R828D) {
    const std::uint8_t input = g <= 345'000'000 ? 0x60 : 0x00;
    if (input != input_) {
      RTL_TRY(w(d, 0x05, (c(0x05) & 0x9f) | input));
      // Remembered after the write has succeeded, so a failed switch is tried again on the next
      // tuning.
      input_ = input;
    }
  }
  return {};
}

// Returns the new IF, which RtlSdr::set_tuner_bandwidth() hands to the demodulator. Requests above
// 2.43 MHz use one of three fixed settings; narrower ones are assembled from filter sections.
std::expected<std::uint32_t, RtlSdrError> R82xxTuner::set_bandwidth(Dongle& d, std::uint32_t hz) {
  if (hz > 7'000'000) {
    RTL_TRY(w(d, 0x0a, c(0x0a) | 0x10));
    RTL_TRY(w(d, 0x0b, (c(0x0b) & 0x10) | 0x0b));
    if_freq_ = 4'570'000;
  } else if (hz > 6'000'000) {
    RTL_TRY(w(d, 0x0a, c(0x0a) | 0x10));
    RTL_TRY(w(d, 0x0b, (c(0x0b) & 0x10) | 0x2a));
    if_freq_ = 4'570'000;
  } else if (hz > 2'430'000) {
    RTL_TRY(w(d, 0x0a, c(0x0a) | 0x10));
    RTL_TRY(w(d, 0x0b, (c(0x0b) & 0x10) | 0x6b));
    if_freq_ = 3'570'000;
  } else {
    // For 2,048,000 Hz the first section is skipped and the second taken, leaving bw 1,698,000.
    // The search stops at k = 1, so value becomes 0xaf and width 2,050,000. The IF is then
    // 2,650,000 less half the width, 1,625,000 Hz.
    std::uint32_t bw = hz;
    std::uint8_t value = 0x80;
    std::int64_t if_hz = 2'300'000;
    std::int64_t width = 0;
    if (bw > 2'050'000) {
      bw -= 380'000;
      if_hz += 380'000;
      width += 380'000;
    } else {
      value |= 0x20;
    }
    if (bw > 1'700'000) {
      bw -= 350'000;
      if_hz += 350'000;
      width += 350'000;
    } else {
      value |= 0x40;
    }
    std::size_t k = 1;
    for (; k < 10; ++k)
      if (bw > lowpass_widths[k]) break;
    if (k < 10) {
      value |= static_cast<std::uint8_t>(16 - k);
      width += lowpass_widths[k - 1];
    } else {
      value |= 6;
      width += 350'000;
    }
    if_hz = std::max<std::int64_t>(0, if_hz - width / 2);
    RTL_TRY(w(d, 0x0a, c(0x0a) & 0xef));
    RTL_TRY(w(d, 0x0b, (value & 0xef) | (c(0x0b) & 0x10)));
    if_freq_ = static_cast<std::uint32_t>(if_hz);
  }
  return if_freq_;
}

Result R82xxTuner::set_gain(Dongle& d, std::int32_t gain) {
  RTL_TRY(w(d, 0x05, c(0x05) | 0x10));
  RTL_TRY(w(d, 0x07, c(0x07) & 0xef));
  if (auto r = read_regs(d, 4); !r) return std::unexpected(r.error());
  RTL_TRY(w(d, 0x0c, (c(0x0c) & 0x60) | 0x08));
  int lna = 0;
  int mix = 0;
  std::int32_t total = 0;
  // Raises LNA and mixer in turn, LNA first, until the sum reaches the request. A gain of 87 ends
  // with both at step 3: 9, 14, 27, 37, 77, 87. A request of zero or less leaves both at 0, and
  // the largest sum is 335 + 161 = 496.
  for (;;) {
    if (total >= gain || lna >= 15) break;
    total += lna_steps[++lna];
    if (total >= gain || mix >= 14) break;
    total += mixer_steps[++mix];
  }
  RTL_TRY(w(d, 0x05, (c(0x05) & 0xf0) | lna));
  RTL_TRY(w(d, 0x07, (c(0x07) & 0xf0) | mix));
  return {};
}

// Bit 4 has opposite senses in the two registers: manual mode sets it in 0x05 and clears it in
// 0x07. set_gain() makes the same manual writes itself, so it need not be preceded by this call.
Result R82xxTuner::set_gain_mode(Dongle& d, bool manual) {
  if (manual) {
    RTL_TRY(w(d, 0x05, c(0x05) | 0x10));
    RTL_TRY(w(d, 0x07, c(0x07) & 0xef));
    RTL_TRY(w(d, 0x0c, (c(0x0c) & 0x60) | 0x08));
  } else {
    RTL_TRY(w(d, 0x05, c(0x05) & 0xef));
    RTL_TRY(w(d, 0x07, c(0x07) | 0x10));
    RTL_TRY(w(d, 0x0c, (c(0x0c) & 0x60) | 0x0b));
  }
  return {};
}

Result R82xxTuner::standby(Dongle& d) {
  // Until init() has run to its end once, standby writes nothing and reports success.
  if (!init_done_) return {};
  for (const auto& [reg, value] : standby_writes) RTL_TRY(w(d, reg, value));
  return {};
}

}  // namespace

std::unique_ptr<Tuner> make_r82xx(std::uint8_t i2c_addr, std::uint32_t xtal, TunerKind chip, bool blog_v4) {
  return std::make_unique<R82xxTuner>(i2c_addr, xtal, chip, blog_v4);
}

}  // namespace corvat::rtlsdr
