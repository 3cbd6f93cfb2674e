// The FLEX-1500's command channel: framed commands with a rolling sequence number on the
// interrupt endpoints of interface 3, replies matched by sequence number and kind.
//
//   auto radio = Flex1500::open(device);
//   auto firmware = radio->query_firmware();
//   radio->set_rx_frequency(7'100'000);     // receive filter code (when it changed), tuning word
//   radio->set_tx_frequency(7'100'000);
//   radio->set_ptt(true);
//
// One thread at a time; every call blocks until its frames are written (400 ms at most each).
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

namespace corvat::flex1500 {

inline constexpr std::uint16_t vendor_id = 0x2192;
inline constexpr std::uint16_t product_ids[] = {0x1501, 0x1502};
inline constexpr std::uint8_t command_interface = 3;
inline constexpr std::uint8_t ep_command = 0x04;
inline constexpr std::uint8_t ep_reply = 0x83;
inline constexpr std::uint8_t ep_rx_samples = 0x82;
inline constexpr std::uint8_t ep_tx_samples = 0x01;

namespace opcode {
inline constexpr std::uint32_t firmware = 1200;
inline constexpr std::uint32_t rx_reinit = 1219;
inline constexpr std::uint32_t rx_gain = 1247;
inline constexpr std::uint32_t rx_filter = 1257;
inline constexpr std::uint32_t tx_filter = 1260;
inline constexpr std::uint32_t key = 1276;
inline constexpr std::uint32_t rx_antenna = 1278;
inline constexpr std::uint32_t tx_antenna = 1279;
inline constexpr std::uint32_t tx_path = 1305;
inline constexpr std::uint32_t rx_tune = 1347;
inline constexpr std::uint32_t tx_tune = 1349;
inline constexpr std::uint32_t read_memory = 1382;
}  // namespace opcode

enum class Antenna : std::uint8_t { Pa, XvtxCom, Xvrx, Bite };
std::string_view antenna_name(Antenna a) noexcept;
std::uint8_t rx_antenna_code(Antenna a) noexcept;
// None for Xvrx, which cannot transmit.
std::optional<std::uint8_t> tx_antenna_code(Antenna a) noexcept;

// The DDS tuning word of a frequency (a 384 MHz clock, two counts per cycle).
std::uint32_t tuning_word(double hz) noexcept;
std::uint8_t rx_filter_code(std::uint64_t hz) noexcept;
std::uint8_t tx_filter_code(std::uint64_t hz, std::uint8_t tx_antenna_code) noexcept;

enum class Flex1500ErrorKind : std::uint8_t {
  NotFound,
  Open,
  Claim,
  EndpointMissing,
  NoResponse,
  Transfer,
  ShortResponse,
  InvalidTxAntenna,
  TxNotConfigured,
  CalibrationUnusable,
};

class Flex1500Error {
 public:
  static Flex1500Error not_found();
  static Flex1500Error open(const usb::UsbError& e);
  static Flex1500Error claim(std::uint8_t interface, const usb::UsbError& e);
  static Flex1500Error endpoint_missing(std::uint8_t address, const usb::UsbError& e);
  static Flex1500Error no_response(std::uint32_t opcode, std::uint8_t seq, std::chrono::nanoseconds within);
  static Flex1500Error transfer(const usb::TransferError& e);
  static Flex1500Error short_response(std::size_t length, std::size_t minimum);
  static Flex1500Error invalid_tx_antenna(Antenna a);
  static Flex1500Error tx_not_configured();
  static Flex1500Error calibration_unusable(std::string_view table, std::string_view band, float value);

  Flex1500ErrorKind kind() const noexcept { return kind_; }
  const std::string& to_string() const noexcept { return text_; }

 private:
  Flex1500Error(Flex1500ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Flex1500ErrorKind kind_;
  std::string text_;
};

using Result = std::expected<void, Flex1500Error>;

class Flex1500 {
 public:
  static std::expected<Flex1500, Flex1500Error> open(const std::shared_ptr<usb::UsbDevice>& device);
  Flex1500(Flex1500&&) noexcept = default;
  ~Flex1500() = default;

  // Writes one frame as one transfer on the command endpoint.
  Result send(std::span<const std::uint8_t> frame);
  // A 20-byte command with the next sequence number; returns that number. No reply is awaited.
  std::expected<std::uint8_t, Flex1500Error> command(std::uint32_t opcode, std::uint32_t first, std::uint32_t second);
  // The payload (bytes 4..) of the reply to `seq` of `kind`.
  std::expected<std::vector<std::uint8_t>, Flex1500Error> wait_response(std::uint32_t opcode, std::uint8_t seq,
                                                                        std::uint8_t kind,
                                                                        std::chrono::milliseconds limit);
  std::expected<std::uint32_t, Flex1500Error> query_firmware();
  std::expected<std::vector<std::uint8_t>, Flex1500Error> read_memory(std::uint16_t address, std::size_t length);

  Result set_rx_frequency(std::uint64_t hz);
  Result set_tx_filter();
  Result set_tx_frequency(std::uint64_t hz);
  Result set_ptt(bool on);

  // Takes every completed reply without waiting, keeping 4 in flight; the first byte of each
  // reply of 4 bytes or more becomes `last_status`.
  void drain_replies();

  void set_tx_antenna_code(std::uint8_t code) noexcept { tx_antenna_ = code; }
  // Forget the filter codes sent, so the next frequency change sends them again.
  void forget_filters() noexcept {
    rx_band_valid_ = false;
    tx_configured_ = false;
  }

  std::uint8_t seq() const noexcept { return seq_; }
  std::uint8_t last_status() const noexcept { return last_status_; }
  bool tx_configured() const noexcept { return tx_configured_; }
  std::uint64_t tx_freq() const noexcept { return tx_freq_; }
  const std::shared_ptr<usb::UsbInterface>& interface() const noexcept { return interface_; }

 private:
  Flex1500(std::shared_ptr<usb::UsbInterface> iface, usb::UsbEndpoint reply, usb::UsbEndpoint command);
  std::uint8_t next_seq() noexcept;
  void top_up_replies();
  // A completed reply handed back: its payload when it answers (seq, kind).
  std::optional<std::vector<std::uint8_t>> take_reply(usb::UsbCompletion& done, std::uint8_t seq, std::uint8_t kind);

  std::shared_ptr<usb::UsbInterface> interface_;
  usb::UsbEndpoint reply_;
  usb::UsbEndpoint command_;
  std::uint64_t tx_freq_ = 0;
  bool rx_band_valid_ = false;
  std::uint8_t rx_band_ = 0;
  bool tx_configured_ = false;
  std::uint8_t tx_filter_ = 0;
  std::uint8_t tx_antenna_ = 0;
  std::uint8_t seq_ = 0;
  std::uint8_t last_status_ = 0xff;
};

}  // namespace corvat::flex1500
