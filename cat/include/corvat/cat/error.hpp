// The failure value of every CAT operation and every CAT transport.
//
//   std::expected<std::uint64_t, CatError> freq = ...;
//   if (!freq) CORVAT_WARN(target, "read_frequency failed: {}", freq.error());
//
// Static texts (unsupported operation, malformed frame, out of range) are string
// literals chosen where the failure happens; a serial error owns its message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace corvat::cat {

class CatError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,
    Nak,
    MalformedFrame,
    UnexpectedReply,
    Timeout,
    TransportClosed,
    OutOfRange,
    Io,
    Serial,
  };

  static CatError unsupported(const char* what) { return CatError(Kind::Unsupported, what); }
  static CatError nak() { return CatError(Kind::Nak); }
  // A refusal told in the radio's own terms (a Kenwood-style radio answers no set, or "E;"):
  // the text says what it did, in place of the CI-V wording.
  static CatError refused(const char* what) { return CatError(Kind::Nak, what); }
  static CatError malformed_frame(const char* what) { return CatError(Kind::MalformedFrame, what); }
  static CatError unexpected_reply(std::uint8_t cmd, std::uint8_t sub) {
    CatError e(Kind::UnexpectedReply);
    e.cmd_ = cmd;
    e.sub_ = sub;
    return e;
  }
  static CatError timeout() { return CatError(Kind::Timeout); }
  static CatError transport_closed() { return CatError(Kind::TransportClosed); }
  static CatError out_of_range(const char* what) { return CatError(Kind::OutOfRange, what); }
  static CatError io(std::error_code error) {
    CatError e(Kind::Io);
    e.io_ = error;
    return e;
  }
  static CatError serial(std::string message) {
    CatError e(Kind::Serial);
    e.owned_ = std::move(message);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The static text of Unsupported, MalformedFrame and OutOfRange; the message of Serial.
  std::string_view detail() const noexcept { return kind_ == Kind::Serial ? std::string_view(owned_) : static_text_; }
  std::uint8_t cmd() const noexcept { return cmd_; }
  std::uint8_t sub() const noexcept { return sub_; }
  std::error_code io_error() const noexcept { return io_; }

  // The display text, e.g. "unexpected reply: cmd 0x1a sub 0x06".
  std::string text() const;

  bool operator==(const CatError& other) const noexcept {
    return kind_ == other.kind_ && detail() == other.detail() && cmd_ == other.cmd_ && sub_ == other.sub_ &&
           io_ == other.io_;
  }

 private:
  explicit CatError(Kind kind, const char* text = "") : kind_(kind), static_text_(text) {}

  Kind kind_;
  const char* static_text_ = "";
  std::string owned_;
  std::uint8_t cmd_ = 0;
  std::uint8_t sub_ = 0;
  std::error_code io_;
};

template <class T>
using CatResult = std::expected<T, CatError>;

}  // namespace corvat::cat

template <>
struct fmt::formatter<corvat::cat::CatError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const corvat::cat::CatError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
