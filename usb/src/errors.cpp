/*
 * Turns errno values and failed attribute reads into the library's error types, and those into
 * text. The status of a finished URB enters at TransferError::from_status, which sorts it into a
 * small set of kinds; the message, the short debug form and the standard error condition are all
 * chosen from that kind. The raw number is kept only for statuses that fit no kind. UsbError and
 * SysfsError carry their details and format them on request.
 */
#include "corvat/usb/errors.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::usb {
namespace {
constexpr std::string_view error_target = "varnel::error";
}

// The number is added only when a code is present, so an error raised without one reads as the
// bare message.
std::string UsbError::to_string() const {
  if (!code_) return std::string(message_);
  return fmt::format("{} (errno {})", message_, *code_);
}

// Returns a copy of the error, so a failing call can log and return in one expression, as
// start_event_thread does.
UsbError UsbError::log_error() const {
  CORVAT_ERROR(error_target, "{}", to_string());
  return *this;
}

UsbError UsbError::log_debug() const {
  CORVAT_DEBUG(error_target, "{}", to_string());
  return *this;
}

// Accepts either sign: the kernel reports a failed URB as a negative errno, while submit_urb
// stores a positive one when submission fails. Both -32 and 32 (EPIPE) become Stall.
std::optional<TransferError> TransferError::from_status(std::int32_t status) noexcept {
  if (status == 0) return std::nullopt;
  // Widened to 64 bits before negating, because the lowest int32_t has no positive counterpart in
  // 32 bits.
  const std::uint32_t e = status < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(status))
                                     : static_cast<std::uint32_t>(status);
  switch (e) {
    case ENOENT:
    case ECONNRESET:
    case ETIMEDOUT:
      return TransferError(TransferErrorKind::Cancelled);
    case EPIPE:
      return TransferError(TransferErrorKind::Stall);
    case ENODEV:
    case ESHUTDOWN:
      return TransferError(TransferErrorKind::Disconnected);
    case EPROTO:
    case EILSEQ:
    case ETIME:
    case ECOMM:
    case EOVERFLOW:
      return TransferError(TransferErrorKind::Fault);
    case EINVAL:
      return TransferError(TransferErrorKind::InvalidArgument);
    default:
      return TransferError(TransferErrorKind::Unknown, e);
  }
}

std::string TransferError::to_string() const {
  switch (kind_) {
    case TransferErrorKind::Cancelled: return "transfer was cancelled";
    case TransferErrorKind::Stall: return "endpoint stalled";
    case TransferErrorKind::Disconnected: return "device disconnected";
    case TransferErrorKind::Fault: return "hardware fault or protocol violation";
    case TransferErrorKind::InvalidArgument: return "invalid or unsupported argument";
    case TransferErrorKind::Unknown: return fmt::format("unknown (errno {})", errno_);
  }
  // Reached only if kind_ holds a value outside the enumerators above.
  return {};
}

std::string TransferError::debug() const {
  switch (kind_) {
    case TransferErrorKind::Cancelled: return "Cancelled";
    case TransferErrorKind::Stall: return "Stall";
    case TransferErrorKind::Disconnected: return "Disconnected";
    case TransferErrorKind::Fault: return "Fault";
    case TransferErrorKind::InvalidArgument: return "InvalidArgument";
    case TransferErrorKind::Unknown: return fmt::format("Unknown({})", errno_);
  }
  return {};
}

// Fault and Unknown share io_error, so this mapping cannot be turned back into a kind;
// into_io_error keeps the original error beside it.
std::error_condition TransferError::io_kind() const noexcept {
  switch (kind_) {
    case TransferErrorKind::Cancelled: return std::errc::interrupted;
    case TransferErrorKind::Stall: return std::errc::connection_reset;
    case TransferErrorKind::Disconnected: return std::errc::connection_aborted;
    case TransferErrorKind::InvalidArgument: return std::errc::invalid_argument;
    case TransferErrorKind::Fault:
    case TransferErrorKind::Unknown: return std::errc::io_error;
  }
  return std::errc::io_error;
}

IoError into_io_error(const TransferError& error) { return IoError{error.io_kind(), error}; }

std::string SysfsError::to_string() const {
  // An errno of 0 marks a parse failure, where the attribute was read but its text was not usable.
  if (errno_ != 0) return fmt::format("failed to read sysfs attribute {}: {}", path_.string(), base::os_error_text(errno_));
  return fmt::format("failed to read sysfs attribute {}: couldn't parse value {}", path_.string(), text_);
}

}  // namespace corvat::usb
