// The RTL2832U demodulator: register access over vendor control transfers, baseband set-up,
// tuner probing, sample rate, IF and crystal correction.
#include "corvat/rtlsdr/rtl2832.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "tuners.hpp"

namespace corvat::rtlsdr {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view rtl2832_log_target = "corvat_rtlsdr::rtl2832";
// Applies to each control transfer separately, so a method that makes several can take a multiple
// of this.
constexpr auto control_timeout = 300ms;

// Pairs of USB vendor and product ID; list_usb_devices() keeps a device when both halves match one
// pair.
constexpr std::uint16_t ids[][2] = {{0x0bda, 0x2832}, {0x0bda, 0x2838}};

// Demodulator FIR: eight 8-bit taps, then eight 12-bit taps packed two into three bytes.
constexpr std::int16_t fir_taps[16] = {-54, -36, -41, -40, -32, -14, 14, 53, 101, 156, 215, 273, 327, 372, 404, 421};

}  // namespace

// ---- errors ----

RtlSdrError RtlSdrError::device_index(std::uint32_t index) {
  return {RtlSdrErrorKind::DeviceIndex, fmt::format("no matching RTL-SDR device at index {}", index)};
}
RtlSdrError RtlSdrError::serial(std::string_view serial) {
  return {RtlSdrErrorKind::Serial, fmt::format("no RTL-SDR device with serial {}", serial)};
}
RtlSdrError RtlSdrError::open(const usb::UsbError& error) {
  return {RtlSdrErrorKind::Open, fmt::format("failed to open USB device: {}", error.to_string())};
}
// Besides the text, this error keeps the transfer error itself in transfer_, so a caller can
// examine the cause without parsing the message.
RtlSdrError RtlSdrError::control(const usb::TransferError& error) {
  RtlSdrError e{RtlSdrErrorKind::Control, fmt::format("USB control transfer failed: {}", error.to_string())};
  e.transfer_ = error;
  return e;
}
RtlSdrError RtlSdrError::bulk_read(const usb::IoError& error) {
  return {RtlSdrErrorKind::BulkRead, fmt::format("USB bulk read failed: {}", error.to_string())};
}
RtlSdrError RtlSdrError::bulk_endpoint(const usb::UsbError& error) {
  return {RtlSdrErrorKind::BulkEndpoint, fmt::format("bulk IN endpoint 0x81 not found: {}", error.to_string())};
}
RtlSdrError RtlSdrError::length_mismatch(std::size_t expected, std::size_t got) {
  return {RtlSdrErrorKind::LengthMismatch,
          fmt::format("USB register transfer length mismatch: expected {}, got {}", expected, got)};
}
RtlSdrError RtlSdrError::sample_rate(std::uint32_t rate) {
  return {RtlSdrErrorKind::SampleRate,
          fmt::format("unsupported sample rate {} Hz (valid: 225001..=300000 or 900001..=3200000)", rate)};
}
RtlSdrError RtlSdrError::unsupported_tuner(std::string_view name) {
  return {RtlSdrErrorKind::UnsupportedTuner, fmt::format("unsupported tuner — only R82xx implemented: {}", name)};
}
RtlSdrError RtlSdrError::tuner_pll(std::string_view reason) {
  return {RtlSdrErrorKind::TunerPll, fmt::format("tuner PLL error: {}", reason)};
}
RtlSdrError RtlSdrError::filter_bandwidth(std::uint32_t bandwidth) {
  return {RtlSdrErrorKind::FilterBandwidth, fmt::format("unsupported filter bandwidth {} Hz", bandwidth)};
}
RtlSdrError RtlSdrError::timeout(std::chrono::nanoseconds after) {
  return {RtlSdrErrorKind::Timeout, fmt::format("USB transfer timed out after {}", base::format_duration(after))};
}
RtlSdrError RtlSdrError::freq_correction(std::int32_t ppm) {
  return {RtlSdrErrorKind::FreqCorrection,
          fmt::format("frequency correction {} ppm out of range (must be above -1000000)", ppm)};
}

// The switch has no default, which lets a compiler warn when a new kind is left out. The final
// return covers values outside the enumeration.
std::string_view tuner_name(TunerKind kind) noexcept {
  switch (kind) {
    case TunerKind::Unknown: return "unknown";
    case TunerKind::R820T: return "R820T/R820T2";
    case TunerKind::R828D: return "R828D";
    case TunerKind::E4000: return "E4000";
    case TunerKind::FC0012: return "FC0012";
    case TunerKind::FC0013: return "FC0013";
    case TunerKind::FC2580: return "FC2580";
  }
  return "unknown";
}

// ---- register access ----

namespace rtl2832 {

std::expected<std::vector<usb::UsbDeviceInfo>, RtlSdrError> list_usb_devices() {
  auto all = usb::list_devices();
  if (!all) return std::unexpected(RtlSdrError::open(all.error()));
  std::vector<usb::UsbDeviceInfo> out;
  for (auto& d : *all) {
    for (const auto& id : ids) {
      if (d.vendor_id == id[0] && d.product_id == id[1]) {
        out.push_back(std::move(d));
        // Needed because d has just been moved from and must not be compared with the next pair.
        break;
      }
    }
  }
  return out;
}

// Both strings must match exactly, including case. A missing string compares unequal, so it gives
// false.
bool is_blog_v4(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product) {
  return manufacturer == "RTLSDRBlog" && product == "Blog V4";
}

// The block goes into the high byte of the index and 0x10 marks a write; read_array() sends the
// same index without that mark. For the I2C block, addr is the chip's address and the register
// number travels as the first data byte.
Result write_array(Dongle& dongle, Block block, std::uint16_t addr, std::span<const std::uint8_t> bytes) {
  const usb::ControlSetup setup{usb::ControlType::Vendor, usb::Recipient::Device, 0, addr,
                                static_cast<std::uint16_t>((static_cast<unsigned>(block) << 8) | 0x10)};
  auto done = dongle.control_out(setup, bytes, control_timeout).wait();
  if (done.status) return std::unexpected(RtlSdrError::control(*done.status));
  return {};
}

// Returns whatever arrived, even if that is shorter than count, so callers check the length
// themselves.
std::expected<std::vector<std::uint8_t>, RtlSdrError> read_array(Dongle& dongle, Block block, std::uint16_t addr,
                                                                 std::uint16_t count) {
  const usb::ControlSetup setup{usb::ControlType::Vendor, usb::Recipient::Device, 0, addr,
                                static_cast<std::uint16_t>(static_cast<unsigned>(block) << 8)};
  auto done = dongle.control_in(setup, count, control_timeout).wait();
  if (done.status) return std::unexpected(RtlSdrError::control(*done.status));
  return std::move(done.data);
}

// Demodulator registers put the address in the high byte of the value field and the page in the
// index: page 1, register 0x9f gives 0x9f20 and 0x11. A width of 1 sends the low byte of value;
// any other width sends two bytes, high byte first.
Result demod_write_reg(Dongle& dongle, std::uint8_t page, std::uint8_t addr, std::uint16_t value, std::uint8_t width) {
  std::uint8_t data[2];
  std::span<const std::uint8_t> bytes;
  if (width == 1) {
    data[0] = static_cast<std::uint8_t>(value & 0xff);
    bytes = {data, 1};
  } else {
    data[0] = static_cast<std::uint8_t>(value >> 8);
    data[1] = static_cast<std::uint8_t>(value & 0xff);
    bytes = {data, 2};
  }
  const usb::ControlSetup setup{usb::ControlType::Vendor, usb::Recipient::Device, 0,
                                static_cast<std::uint16_t>((addr << 8) | 0x20), static_cast<std::uint16_t>(0x10 | page)};
  auto done = dongle.control_out(setup, bytes, control_timeout).wait();
  // The demodulator latches a write only once a register of page 0x0a is read back; the read's
  // outcome carries no information.
  (void)dongle.control_in({usb::ControlType::Vendor, usb::Recipient::Device, 0, 0x0120, 0x000a}, 1, control_timeout)
      .wait();
  // The write's own status is examined after the read-back, so the read-back takes place whether
  // or not the write succeeded.
  if (done.status) return std::unexpected(RtlSdrError::control(*done.status));
  return {};
}

namespace {
// Turns a one-byte read into a plain value and treats an empty or longer answer as an error, so
// that callers may index without checking.
std::expected<std::uint8_t, RtlSdrError> single(std::expected<std::vector<std::uint8_t>, RtlSdrError> bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 1) return std::unexpected(RtlSdrError::length_mismatch(1, bytes->size()));
  return (*bytes)[0];
}
}  // namespace

std::expected<std::uint8_t, RtlSdrError> read_sys_reg(Dongle& dongle, std::uint16_t addr) {
  return single(read_array(dongle, Block::Sys, addr, 1));
}

Result i2c_write(Dongle& dongle, std::uint8_t i2c_addr, std::span<const std::uint8_t> message) {
  return write_array(dongle, Block::I2c, i2c_addr, message);
}

// Takes two transfers: the first sets the chip's register pointer, the second fetches one byte.
// For a tuner the I2C repeater must be on during both.
std::expected<std::uint8_t, RtlSdrError> i2c_read_reg(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg) {
  const std::uint8_t message[] = {reg};
  if (auto r = write_array(dongle, Block::I2c, i2c_addr, message); !r) return std::unexpected(r.error());
  return single(read_array(dongle, Block::I2c, i2c_addr, 1));
}

namespace {
// Reads the register and changes one bit, so that the other GPIO pins keep their state. The pin
// must be below 8, since the mask is cut to a byte.
Result update_sys_bit(Dongle& dongle, std::uint16_t addr, std::uint8_t pin, bool set) {
  auto value = read_sys_reg(dongle, addr);
  if (!value) return std::unexpected(value.error());
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << pin);
  const std::uint8_t next = set ? (*value | bit) : (*value & ~bit);
  const std::uint8_t data[] = {next};
  return write_array(dongle, Block::Sys, addr, data);
}
}  // namespace

Result set_gpio_output(Dongle& dongle, std::uint8_t pin) {
  if (auto r = update_sys_bit(dongle, 0x3004, pin, false); !r) return r;
  return update_sys_bit(dongle, 0x3003, pin, true);
}

Result set_gpio_bit(Dongle& dongle, std::uint8_t pin, bool on) { return update_sys_bit(dongle, 0x3001, pin, on); }

// Produces 20 bytes: eight single taps, where -54 becomes 0xca, then four groups of three. The
// pair 215 and 273, or 0x0d7 and 0x111, is packed as 0x0d, 0x71, 0x11.
std::vector<std::uint8_t> fir_bytes() {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(fir_taps[i]));
  for (int i = 8; i < 16; i += 2) {
    const int a = fir_taps[i];
    const int b = fir_taps[i + 1];
    out.push_back(static_cast<std::uint8_t>(a >> 4));
    out.push_back(static_cast<std::uint8_t>((a << 4) | ((b >> 8) & 0x0f)));
    out.push_back(static_cast<std::uint8_t>(b & 0xff));
  }
  return out;
}

// Writes the 20 bytes one at a time to registers 0x1c to 0x2f of page 1.
Result set_fir(Dongle& dongle) {
  const auto bytes = fir_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto r = demod_write_reg(dongle, 1, static_cast<std::uint8_t>(0x1c + i), bytes[i], 1); !r) return r;
  }
  return {};
}

// Writes the negated correction as a 14-bit two's complement number in units of 2^-24. For 50 ppm
// the product is 838, so offs is -838; register 0x3f receives 0xba and 0x3e receives 0x3c.
Result set_sample_freq_correction(Dongle& dongle, std::int32_t ppm) {
  const std::int64_t offs = -((static_cast<std::int64_t>(ppm) * (std::int64_t{1} << 24)) / 1'000'000);
  if (auto r = demod_write_reg(dongle, 1, 0x3f, static_cast<std::uint16_t>(offs & 0xff), 1); !r) return r;
  return demod_write_reg(dongle, 1, 0x3e, static_cast<std::uint16_t>((offs >> 8) & 0x3f), 1);
}

}  // namespace rtl2832

// ---- the dongle ----

namespace {
using rtl2832::Block;
using rtl2832::demod_write_reg;
using rtl2832::write_array;

// The I2C repeater opens the tuner's bus to the host.
Result repeater(Dongle& dongle, bool on) { return demod_write_reg(dongle, 1, 0x01, on ? 0x18 : 0x10, 1); }

// One register write of the start-up tables. The page matters for Demod steps alone, and width is
// the number of bytes sent.
struct InitStep {
  enum { Usb, Sys, Demod } kind;
  std::uint8_t page;
  std::uint16_t reg;
  std::uint16_t value;
  std::uint8_t width;
};

// A chip is recognised when the register value, after masking, equals match. The FC2580 mask 0x7f
// ignores the top bit, so both 0x56 and 0xd6 are accepted.
struct ProbeCandidate {
  TunerKind kind;
  std::uint8_t addr;
  std::uint8_t reg;
  std::uint8_t mask;
  std::uint8_t match;
};

// FC0013 here and FC0012 in the second table answer at the same address and register, and just the
// value read tells them apart: 0xa3 against 0xa1.
constexpr ProbeCandidate first_probe[] = {{TunerKind::E4000, 0xc8, 0x02, 0xff, 0x40},
                                          {TunerKind::FC0013, 0xc6, 0x00, 0xff, 0xa3},
                                          {TunerKind::R820T, 0x34, 0x00, 0xff, 0x69},
                                          {TunerKind::R828D, 0x74, 0x00, 0xff, 0x69}};
// After a reset pulse on GPIO 4.
constexpr ProbeCandidate second_probe[] = {{TunerKind::FC2580, 0xac, 0x01, 0x7f, 0x56},
                                           {TunerKind::FC0012, 0xc6, 0x00, 0xff, 0xa1}};

// The first match wins. A failed read counts as no match rather than as an error, since an absent
// chip does not answer.
template <std::size_t N>
std::optional<TunerKind> probe(Dongle& dongle, const ProbeCandidate (&candidates)[N]) {
  for (const auto& c : candidates) {
    auto value = rtl2832::i2c_read_reg(dongle, c.addr, c.reg);
    if (value && (*value & c.mask) == c.match) return c.kind;
  }
  return std::nullopt;
}
}  // namespace

// Starts with the unsupported tuner, so tuner_ can be called even when no chip is recognised
// later.
RtlSdr::RtlSdr(std::shared_ptr<Dongle> dongle, bool blog_v4)
    : dongle_(std::move(dongle)), tuner_(make_unsupported_tuner()), blog_v4_(blog_v4) {}

RtlSdr::RtlSdr(RtlSdr&&) noexcept = default;
RtlSdr::~RtlSdr() = default;

// Runs f with the tuner's bus open and closes it again even when f fails; the outcome of closing
// is dropped in favour of f's result. Calls must not be nested, because the inner one would close
// the bus while the outer still needs it. f must return an expected with RtlSdrError.
template <typename F>
auto RtlSdr::with_repeater(F&& f) -> decltype(f()) {
  if (auto r = repeater(*dongle_, true); !r) return std::unexpected(r.error());
  auto result = f();
  (void)repeater(*dongle_, false);
  return result;
}

// Claims interface 0, sets up the baseband, loads the filter taps, probes for a tuner, then
// creates and initialises it. The order matters: the last step of after_fir turns the repeater on,
// and without it no probe could reach a tuner.
std::expected<RtlSdr, RtlSdrError> RtlSdr::open(const std::shared_ptr<usb::UsbDevice>& device, bool blog_v4) {
  auto claimed = device->detach_and_claim_interface(0);
  if (!claimed) return std::unexpected(RtlSdrError::open(claimed.error()));
  Dongle& d = **claimed;
  const std::uint8_t probe_byte[] = {0x09};
  // A failure here is tolerated because the first baseband step writes the same value to the same
  // register again, and there a failure ends open().
  if (!write_array(d, Block::Usb, 0x2000, probe_byte)) {
    CORVAT_DEBUG(rtl2832_log_target, "RTL2832U probe write failed; continuing after implicit reset");
  }
  // The pointer moves into sdr, but the dongle itself stays where it is, so d remains valid for
  // the rest of this method.
  RtlSdr sdr(std::move(*claimed), blog_v4);

  // Register 0x01 of page 1 gets 0x14 and then 0x10, which pulses bit 2; set_sample_rate() repeats
  // that pulse after changing the ratio.
  static constexpr InitStep baseband[] = {
      {InitStep::Usb, 0, 0x2000, 0x09, 1},   {InitStep::Usb, 0, 0x2158, 0x0002, 2}, {InitStep::Usb, 0, 0x2148, 0x1002, 2},
      {InitStep::Sys, 0, 0x300b, 0x22, 1},   {InitStep::Sys, 0, 0x3000, 0xe8, 1},   {InitStep::Demod, 1, 0x01, 0x14, 1},
      {InitStep::Demod, 1, 0x01, 0x10, 1},   {InitStep::Demod, 1, 0x15, 0x00, 1},   {InitStep::Demod, 1, 0x16, 0x0000, 2},
      {InitStep::Demod, 1, 0x16, 0x00, 1},   {InitStep::Demod, 1, 0x17, 0x00, 1},   {InitStep::Demod, 1, 0x18, 0x00, 1},
      {InitStep::Demod, 1, 0x19, 0x00, 1},   {InitStep::Demod, 1, 0x1a, 0x00, 1},   {InitStep::Demod, 1, 0x1b, 0x00, 1},
  };
  static constexpr InitStep after_fir[] = {
      {InitStep::Demod, 0, 0x19, 0x05, 1}, {InitStep::Demod, 1, 0x93, 0xf0, 1}, {InitStep::Demod, 1, 0x94, 0x0f, 1},
      {InitStep::Demod, 1, 0x11, 0x00, 1}, {InitStep::Demod, 1, 0x04, 0x00, 1}, {InitStep::Demod, 0, 0x61, 0x60, 1},
      {InitStep::Demod, 0, 0x06, 0x80, 1}, {InitStep::Demod, 1, 0xb1, 0x1b, 1}, {InitStep::Demod, 0, 0x0d, 0x83, 1},
      {InitStep::Demod, 1, 0x01, 0x18, 1},  // repeater on for the probe
  };
  // Runs a table in order and stops at the first failure. Demodulator steps take their own path
  // because they need the read-back that latches the write.
  auto run = [&](std::span<const InitStep> steps) -> Result {
    for (const auto& s : steps) {
      Result r;
      if (s.kind == InitStep::Demod) {
        r = demod_write_reg(d, s.page, static_cast<std::uint8_t>(s.reg), s.value, s.width);
      } else {
        std::uint8_t bytes[2] = {static_cast<std::uint8_t>(s.value >> 8), static_cast<std::uint8_t>(s.value)};
        // The bytes are stored high byte first, so a one-byte step must start at the second: 0x09
        // is held as 0x00, 0x09, and the 0x09 is sent.
        std::span<const std::uint8_t> data = s.width == 2 ? std::span<const std::uint8_t>(bytes, 2)
                                                          : std::span<const std::uint8_t>(bytes + 1, 1);
        r = write_array(d, s.kind == InitStep::Usb ? Block::Usb : Block::Sys, s.reg, data);
      }
      if (!r) return r;
    }
    return {};
  };
  if (auto r = run(baseband); !r) return std::unexpected(r.error());
  if (auto r = rtl2832::set_fir(d); !r) return std::unexpected(r.error());
  if (auto r = run(after_fir); !r) return std::unexpected(r.error());

  auto kind = probe(d, first_probe);
  if (!kind) {
    // Some tuners answer only after a reset pulse on GPIO 4.
    (void)rtl2832::set_gpio_output(d, 4);
    (void)rtl2832::set_gpio_bit(d, 4, true);
    (void)rtl2832::set_gpio_bit(d, 4, false);
    kind = probe(d, second_probe);
    if (kind == TunerKind::FC0012) (void)rtl2832::set_gpio_output(d, 6);
  }
  (void)repeater(d, false);
  // An unrecognised tuner is not an error: open() succeeds and sample rates can be set, while
  // tuning and gain calls return the unsupported-tuner error.
  sdr.tuner_kind_ = kind.value_or(TunerKind::Unknown);

  switch (sdr.tuner_kind_) {
    case TunerKind::R820T:
      sdr.tuner_xtal_ = 28'800'000;
      sdr.tuner_ = make_r82xx(0x34, sdr.tuner_xtal_, TunerKind::R820T, blog_v4);
      break;
    case TunerKind::R828D:
      // The crystal passed here decides all PLL arithmetic in the tuner. An R828D normally has its
      // own 16 MHz reference, but on a Blog V4 28.8 MHz is used.
      sdr.tuner_xtal_ = blog_v4 ? 28'800'000 : 16'000'000;
      sdr.tuner_ = make_r82xx(0x74, sdr.tuner_xtal_, TunerKind::R828D, blog_v4);
      break;
    case TunerKind::E4000:
      sdr.tuner_ = make_e4000(sdr.tuner_xtal_);
      break;
    case TunerKind::FC0012:
    case TunerKind::FC0013:
      sdr.tuner_ = make_fc001x(sdr.tuner_xtal_, sdr.tuner_kind_ == TunerKind::FC0013);
      break;
    case TunerKind::FC2580:
      sdr.tuner_xtal_ = 16'384'000;
      sdr.tuner_ = make_fc2580(sdr.tuner_xtal_);
      break;
    case TunerKind::Unknown:
      break;
  }

  // These tuners deliver a low IF instead of zero IF, so the demodulator is switched over from the
  // values in after_fir. The 3.57 MHz must equal default_if in r82xx.cpp, which the tuner uses
  // until a bandwidth is set.
  if (sdr.tuner_kind_ == TunerKind::R820T || sdr.tuner_kind_ == TunerKind::R828D) {
    if (auto r = demod_write_reg(d, 1, 0xb1, 0x1a, 1); !r) return std::unexpected(r.error());
    if (auto r = demod_write_reg(d, 0, 0x08, 0x4d, 1); !r) return std::unexpected(r.error());
    if (auto r = sdr.set_if_freq(3'570'000); !r) return std::unexpected(r.error());
    if (auto r = demod_write_reg(d, 1, 0x15, 0x01, 1); !r) return std::unexpected(r.error());
  }
  if (sdr.tuner_kind_ != TunerKind::Unknown) {
    // The repeater was turned off after probing, so initialisation has to open it again.
    if (auto r = sdr.with_repeater([&] { return sdr.tuner_->init(d); }); !r) return std::unexpected(r.error());
  }
  return sdr;
}

// Applies the ppm correction and rounds to whole hertz: 28.8 MHz at 50 ppm becomes 28,801,440. A
// result outside 32 bits saturates instead of wrapping.
std::uint32_t RtlSdr::corrected(std::uint32_t xtal) const {
  const double v = std::round(static_cast<double>(xtal) * (1.0 + static_cast<double>(ppm_) / 1e6));
  return base::saturating_cast<std::uint32_t>(v);
}

// Writes the negated IF as a 22-bit fraction of the crystal, high bits first. For 3.57 MHz and a
// 28.8 MHz crystal the quotient is 519,918, and its negative is stored as 0x38, 0x11, 0x12. The
// shift is done in 64 bits because it would overflow 32.
Result RtlSdr::set_if_freq(std::uint32_t hz) {
  const std::uint64_t xtal = corrected(rtl_xtal_);
  const std::uint32_t v =
      static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>((static_cast<std::uint64_t>(hz) << 22) / xtal));
  if (auto r = demod_write_reg(*dongle_, 1, 0x19, (v >> 16) & 0x3f, 1); !r) return r;
  if (auto r = demod_write_reg(*dongle_, 1, 0x1a, (v >> 8) & 0xff, 1); !r) return r;
  return demod_write_reg(*dongle_, 1, 0x1b, v & 0xff, 1);
}

// Programs the resampler, then brings the tuner into line with the new rate. The two accepted
// ranges leave a gap between 300 kHz and 900 kHz, and rates in it are refused before anything is
// written.
Result RtlSdr::set_sample_rate(std::uint32_t rate) {
  if (!((rate >= 225'001 && rate <= 300'000) || (rate >= 900'001 && rate <= 3'200'000)))
    return std::unexpected(RtlSdrError::sample_rate(rate));
  // The ratio of crystal to rate with 22 fraction bits. At 28.8 MHz and 2,048,000 Hz it is
  // 14.0625, or 0x3840000, so register 0x9f receives 0x0384 and 0xa1 receives 0.
  const std::uint64_t ratio = (static_cast<std::uint64_t>(corrected(rtl_xtal_)) << 22) / rate;
  if (auto r = demod_write_reg(*dongle_, 1, 0x9f, static_cast<std::uint16_t>((ratio >> 16) & 0x0fff), 2); !r) return r;
  if (auto r = demod_write_reg(*dongle_, 1, 0xa1, static_cast<std::uint16_t>(ratio & 0xfffc), 2); !r) return r;
  if (auto r = rtl2832::set_sample_freq_correction(*dongle_, ppm_); !r) return r;
  // Pulses bit 2 so that the new ratio starts from a reset. Both values have bit 3 clear, which
  // also leaves the I2C repeater off.
  if (auto r = demod_write_reg(*dongle_, 1, 0x01, 0x14, 1); !r) return r;
  if (auto r = demod_write_reg(*dongle_, 1, 0x01, 0x10, 1); !r) return r;
  sample_rate_ = rate;
  if (tuner_kind_ != TunerKind::Unknown) {
    // Must come before the retuning below: a new bandwidth can change the R82xx tuner's IF, and
    // its oscillator is computed from that IF.
    if (auto r = set_tuner_bandwidth(rate); !r) return r;
  }
  // Zero means that no frequency has been set yet, so there is nothing to restore.
  if (center_freq_ != 0) return set_center_freq(center_freq_);
  return {};
}

Result RtlSdr::set_freq_correction(std::int32_t ppm) {
  if (ppm == 0 || ppm == ppm_) return {};
  // At -1,000,000 ppm the corrected crystal would be zero, and it is a divisor in set_if_freq().
  if (ppm <= -1'000'000) return std::unexpected(RtlSdrError::freq_correction(ppm));
  ppm_ = ppm;
  // The R82xx and FC2580 tuners just store the new crystal value; the retuning at the end makes it
  // take effect.
  tuner_->set_xtal(corrected(tuner_xtal_));
  if (tuner_kind_ == TunerKind::R820T || tuner_kind_ == TunerKind::R828D) {
    if (auto r = set_if_freq(3'570'000); !r) return r;
  }
  if (auto r = rtl2832::set_sample_freq_correction(*dongle_, ppm_); !r) return r;
  if (center_freq_ != 0) return set_center_freq(center_freq_);
  return {};
}

Result RtlSdr::set_center_freq(std::uint32_t hz) {
  if (auto r = with_repeater([&] { return tuner_->set_frequency(*dongle_, hz); }); !r) return r;
  // Recorded after the tuner has accepted it, so later retuning returns to the last frequency that
  // worked.
  center_freq_ = hz;
  return {};
}

// Zero asks for a bandwidth equal to the current sample rate. Without a recognised tuner the call
// succeeds and does nothing.
Result RtlSdr::set_tuner_bandwidth(std::uint32_t hz) {
  if (tuner_kind_ == TunerKind::Unknown) return {};
  const std::uint32_t bw = hz == 0 ? sample_rate_ : hz;
  auto if_freq = with_repeater([&] { return tuner_->set_bandwidth(*dongle_, bw); });
  if (!if_freq) return std::unexpected(if_freq.error());
  bandwidth_ = bw;
  // A nonzero result is the tuner's new IF, and the demodulator has to shift by the same amount.
  // The FC2580 returns zero, so its IF setting stays as it is.
  if (*if_freq != 0) return set_if_freq(*if_freq);
  return {};
}

Result RtlSdr::set_tuner_gain_mode(bool manual) {
  return with_repeater([&] { return tuner_->set_gain_mode(*dongle_, manual); });
}

Result RtlSdr::set_tuner_gain(std::int32_t tenth_db) {
  return with_repeater([&] { return tuner_->set_gain(*dongle_, tenth_db); });
}

// The two values differ in bit 5 alone; 0x05 is also what after_fir writes, so AGC starts switched
// off.
Result RtlSdr::set_agc_mode(bool on) { return demod_write_reg(*dongle_, 0, 0x19, on ? 0x25 : 0x05, 1); }

// Writes 0x1002 and then zero to the same register. open() leaves it at 0x1002, so this call is
// what first clears it and belongs before streaming.
Result RtlSdr::reset_buffer() {
  const std::uint8_t stall[] = {0x10, 0x02};
  const std::uint8_t run[] = {0x00, 0x00};
  if (auto r = write_array(*dongle_, Block::Usb, 0x2148, stall); !r) return r;
  return write_array(*dongle_, Block::Usb, 0x2148, run);
}

// Gains in tenths of a dB. The R82xx values are running sums of the step tables in r82xx.cpp, for
// example 9, 9 + 5 = 14 and 14 + 13 = 27, so a change to those tables must be repeated here. The
// FC2580 list is empty because its set_gain() does nothing.
std::vector<std::int32_t> RtlSdr::tuner_gains() const {
  switch (tuner_kind_) {
    case TunerKind::R820T:
    case TunerKind::R828D:
      return {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
              280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
    case TunerKind::E4000: return {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420};
    case TunerKind::FC0012: return {-99, -40, 71, 179, 192};
    case TunerKind::FC0013:
      return {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67, 68, 70, 71, 179, 181, 182, 184, 186, 188, 191, 197};
    case TunerKind::FC2580:
    case TunerKind::Unknown: return {};
  }
  return {};
}

// Drops the bulk reader alone and does not call the tuner's standby(); the dongle and tuner
// objects stay with this instance.
void RtlSdr::release() {
  bulk_reader.reset();
  CORVAT_DEBUG(rtl2832_log_target, "RTL-SDR: device released (tuner + demod left powered so the VCO stays locked for reopen)");
}

// ---- the tuner that is not there ----

namespace {
// Stands in when no chip was recognised, which saves RtlSdr from null checks. Calls that need
// hardware fail, while standby() and set_xtal() quietly do nothing, so a frequency correction can
// still reach the demodulator.
class UnsupportedTuner final : public Tuner {
 public:
  Result init(Dongle&) override { return fail(); }
  Result set_frequency(Dongle&, std::uint32_t) override { return fail(); }
  std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle&, std::uint32_t) override {
    return std::unexpected(RtlSdrError::unsupported_tuner("unknown"));
  }
  Result set_gain(Dongle&, std::int32_t) override { return fail(); }
  Result set_gain_mode(Dongle&, bool) override { return fail(); }
  Result standby(Dongle&) override { return {}; }
  void set_xtal(std::uint32_t) override {}

 private:
  static Result fail() { return std::unexpected(RtlSdrError::unsupported_tuner("unknown")); }
};
}  // namespace

std::unique_ptr<Tuner> make_unsupported_tuner() { return std::make_unique<UnsupportedTuner>(); }

namespace tuner {
// Sends register number and value in one message. The caller must already have the repeater open.
Result write_reg(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t message[] = {reg, value};
  return rtl2832::i2c_write(dongle, i2c_addr, message);
}

// Replaces the bits selected by mask and keeps the rest: an old 0xa5 with mask 0x0f and value 0x3c
// becomes 0xac. The old value is read from the chip, so nothing is written if that read fails.
Result set_mask(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg, std::uint8_t mask, std::uint8_t value) {
  auto old = rtl2832::i2c_read_reg(dongle, i2c_addr, reg);
  if (!old) return std::unexpected(old.error());
  return write_reg(dongle, i2c_addr, reg, static_cast<std::uint8_t>((value & mask) | (*old & ~mask)));
}
}  // namespace tuner

}  // namespace corvat::rtlsdr
