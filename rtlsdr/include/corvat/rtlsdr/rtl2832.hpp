// The RTL2832U demodulator used as a complex sampler, with its tuner behind an I2C bridge.
//
//   auto dongles = rtl2832::list_usb_devices();
//   auto device = (*dongles)[0].open();
//   auto sdr = RtlSdr::open(*device, rtl2832::is_blog_v4(info.manufacturer_string, info.product_string));
//   sdr->set_sample_rate(2'400'000);
//   sdr->set_center_freq(100'000'000);
//   sdr->reset_buffer();      // then stream bulk IN 0x81
//
// Every register access is one vendor control transfer (300 ms deadline) that blocks the caller.
// An operation stops at the first failing access and never rolls back what it already wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/usb/device.hpp"
#include "corvat/usb/errors.hpp"
#include "corvat/usb/transfer.hpp"

namespace corvat::rtlsdr {

enum class RtlSdrErrorKind : std::uint8_t {
  DeviceIndex,
  Serial,
  Open,
  Control,
  BulkRead,
  BulkEndpoint,
  LengthMismatch,
  SampleRate,
  UnsupportedTuner,
  TunerPll,
  FilterBandwidth,
  Timeout,
  FreqCorrection,
};

class RtlSdrError {
 public:
  static RtlSdrError device_index(std::uint32_t index);
  static RtlSdrError serial(std::string_view serial);
  static RtlSdrError open(const usb::UsbError& error);
  static RtlSdrError control(const usb::TransferError& error);
  static RtlSdrError bulk_read(const usb::IoError& error);
  static RtlSdrError bulk_endpoint(const usb::UsbError& error);
  static RtlSdrError length_mismatch(std::size_t expected, std::size_t got);
  static RtlSdrError sample_rate(std::uint32_t rate);
  static RtlSdrError unsupported_tuner(std::string_view name);
  static RtlSdrError tuner_pll(std::string_view reason);
  static RtlSdrError filter_bandwidth(std::uint32_t bandwidth);
  static RtlSdrError timeout(std::chrono::nanoseconds after);
  // A correction that would leave no crystal frequency to divide by (-1000000 ppm or below).
  static RtlSdrError freq_correction(std::int32_t ppm);

  RtlSdrErrorKind kind() const noexcept { return kind_; }
  const std::string& to_string() const noexcept { return text_; }
  // The failed transfer behind a Control error.
  std::optional<usb::TransferError> transfer_error() const noexcept { return transfer_; }

 private:
  RtlSdrError(RtlSdrErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  RtlSdrErrorKind kind_;
  std::string text_;
  std::optional<usb::TransferError> transfer_;
};

using Result = std::expected<void, RtlSdrError>;
// The claimed interface 0 of a dongle: every register access goes through it.
using Dongle = usb::UsbInterface;

enum class TunerKind : std::uint8_t { Unknown, R820T, R828D, E4000, FC0012, FC0013, FC2580 };
std::string_view tuner_name(TunerKind kind) noexcept;

// A tuner driver. `RtlSdr` switches the I2C repeater on around every call but `set_xtal`.
class Tuner {
 public:
  virtual ~Tuner() = default;
  virtual Result init(Dongle& dongle) = 0;
  virtual Result set_frequency(Dongle& dongle, std::uint32_t hz) = 0;
  // The IF the demodulator must use, 0 to leave it.
  virtual std::expected<std::uint32_t, RtlSdrError> set_bandwidth(Dongle& dongle, std::uint32_t hz) = 0;
  virtual Result set_gain(Dongle& dongle, std::int32_t tenth_db) = 0;
  virtual Result set_gain_mode(Dongle& dongle, bool manual) = 0;
  virtual Result standby(Dongle& dongle) = 0;
  virtual void set_xtal(std::uint32_t hz) = 0;
};

namespace rtl2832 {

enum class Block : std::uint8_t { Demod = 0, Usb = 1, Sys = 2, I2c = 6 };

inline constexpr std::uint16_t vendor_realtek = 0x0bda;

std::expected<std::vector<usb::UsbDeviceInfo>, RtlSdrError> list_usb_devices();
bool is_blog_v4(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product);

Result write_array(Dongle& dongle, Block block, std::uint16_t addr, std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, RtlSdrError> read_array(Dongle& dongle, Block block, std::uint16_t addr,
                                                                 std::uint16_t count);
Result demod_write_reg(Dongle& dongle, std::uint8_t page, std::uint8_t addr, std::uint16_t value, std::uint8_t width);
std::expected<std::uint8_t, RtlSdrError> read_sys_reg(Dongle& dongle, std::uint16_t addr);
std::expected<std::uint8_t, RtlSdrError> i2c_read_reg(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg);
// One I2C write [reg, data...] to a tuner.
Result i2c_write(Dongle& dongle, std::uint8_t i2c_addr, std::span<const std::uint8_t> message);
Result set_gpio_output(Dongle& dongle, std::uint8_t pin);
Result set_gpio_bit(Dongle& dongle, std::uint8_t pin, bool on);
Result set_fir(Dongle& dongle);
Result set_sample_freq_correction(Dongle& dongle, std::int32_t ppm);

// The 20 bytes the FIR occupies in page 1 registers 0x1c..0x2f.
std::vector<std::uint8_t> fir_bytes();

}  // namespace rtl2832

class RtlSdr {
 public:
  static std::expected<RtlSdr, RtlSdrError> open(const std::shared_ptr<usb::UsbDevice>& device, bool blog_v4);

  RtlSdr(RtlSdr&&) noexcept;
  ~RtlSdr();

  Result set_sample_rate(std::uint32_t rate);
  Result set_freq_correction(std::int32_t ppm);
  Result set_center_freq(std::uint32_t hz);
  Result set_if_freq(std::uint32_t hz);
  Result set_tuner_bandwidth(std::uint32_t hz);
  Result set_tuner_gain_mode(bool manual);
  Result set_tuner_gain(std::int32_t tenth_db);
  Result set_agc_mode(bool on);
  Result reset_buffer();
  std::vector<std::int32_t> tuner_gains() const;
  void release();

  TunerKind tuner_kind() const noexcept { return tuner_kind_; }
  std::string_view tuner_name() const noexcept { return rtlsdr::tuner_name(tuner_kind_); }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t center_freq() const noexcept { return center_freq_; }
  std::uint32_t bandwidth() const noexcept { return bandwidth_; }
  std::int32_t ppm() const noexcept { return ppm_; }
  const std::shared_ptr<usb::UsbDevice>& device() const noexcept { return dongle_->device(); }
  const std::shared_ptr<Dongle>& dongle() const noexcept { return dongle_; }

  // The bulk IN endpoint 0x81, opened by the sample reader.
  std::optional<usb::UsbEndpoint> bulk_reader;

 private:
  RtlSdr(std::shared_ptr<Dongle> dongle, bool blog_v4);
  template <typename F>
  auto with_repeater(F&& f) -> decltype(f());
  std::uint32_t corrected(std::uint32_t xtal) const;

  std::shared_ptr<Dongle> dongle_;
  std::unique_ptr<Tuner> tuner_;
  std::uint32_t rtl_xtal_ = 28'800'000;
  std::uint32_t tuner_xtal_ = 28'800'000;
  std::int32_t ppm_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t center_freq_ = 0;
  std::uint32_t bandwidth_ = 0;
  TunerKind tuner_kind_ = TunerKind::Unknown;
  bool blog_v4_ = false;
};

}  // namespace corvat::rtlsdr
