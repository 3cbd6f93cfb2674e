// The USB host library's error values.
//
//   UsbError: what opening, claiming and endpoint lookup report ("interface is busy (errno 16)").
//   TransferError: how one transfer ended ("transfer was cancelled").
//   SysfsError: one sysfs attribute that could not be read or parsed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvat::usb {

enum class UsbErrorKind : std::uint8_t { Disconnected, Busy, PermissionDenied, NotFound, Other };

class UsbError {
 public:
  constexpr UsbError(const char* message, UsbErrorKind kind, std::optional<int> code = std::nullopt) noexcept
      : message_(message), kind_(kind), code_(code) {}

  std::string_view message() const noexcept { return message_; }
  UsbErrorKind kind() const noexcept { return kind_; }
  std::optional<int> code() const noexcept { return code_; }

  // "interface is busy (errno 16)", or the message alone without a code.
  std::string to_string() const;

  // Log the display text under varnel::error and hand the error back unchanged.
  UsbError log_error() const;
  UsbError log_debug() const;

  friend bool operator==(const UsbError&, const UsbError&) = default;

 private:
  const char* message_;
  UsbErrorKind kind_;
  std::optional<int> code_;
};

enum class TransferErrorKind : std::uint8_t { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Unknown };

// How a transfer failed, from the URB status the kernel set.
class TransferError {
 public:
  constexpr TransferError(TransferErrorKind kind, std::uint32_t errnum = 0) noexcept : kind_(kind), errno_(errnum) {}

  // A URB status (negative from the kernel, positive from a refused submission); none for 0.
  static std::optional<TransferError> from_status(std::int32_t status) noexcept;

  TransferErrorKind kind() const noexcept { return kind_; }
  // Only meaningful for Unknown.
  std::uint32_t errnum() const noexcept { return errno_; }

  std::string to_string() const;  // "endpoint stalled", "unknown (errno 121)"
  std::string debug() const;      // "Stall", "Unknown(121)"

  // The error as an I/O error of the matching kind, carrying the display text.
  std::error_condition io_kind() const noexcept;

  friend bool operator==(const TransferError&, const TransferError&) = default;

 private:
  TransferErrorKind kind_;
  std::uint32_t errno_;
};

// An I/O error carrying a transfer error (`TransferError::into_io_error`).
struct IoError {
  std::error_condition kind;
  TransferError source;
  std::string to_string() const { return source.to_string(); }
};
IoError into_io_error(const TransferError& error);

class SysfsError {
 public:
  static SysfsError io(std::filesystem::path path, int errnum) { return SysfsError(std::move(path), errnum, {}); }
  static SysfsError parse(std::filesystem::path path, std::string text) {
    return SysfsError(std::move(path), 0, std::move(text));
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_io() const noexcept { return errno_ != 0; }
  int errnum() const noexcept { return errno_; }

  // "failed to read sysfs attribute <path>: couldn't parse value 256"
  std::string to_string() const;

 private:
  SysfsError(std::filesystem::path path, int errnum, std::string text)
      : path_(std::move(path)), errno_(errnum), text_(std::move(text)) {}
  std::filesystem::path path_;
  int errno_;
  std::string text_;
};

}  // namespace corvat::usb
