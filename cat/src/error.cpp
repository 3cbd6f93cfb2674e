/*
 * Turns a CatError into a one-line message, with the kind selecting which stored detail is read.
 */
#include "corvat/cat/error.hpp"

#include "io_error.hpp"

namespace corvat::cat {

std::string CatError::text() const {
  switch (kind_) {
    case Kind::Unsupported:
      return fmt::format("operation not supported by this radio: {}", static_text_);
    case Kind::Nak:
      // An empty text selects the general sentence below, which avoids a message ending in a bare
      // colon.
      if (*static_text_ != '\0') return fmt::format("radio refused the command: {}", static_text_);
      return "radio returned NAK (FA) for command";
    case Kind::MalformedFrame:
      return fmt::format("malformed frame: {}", static_text_);
    case Kind::UnexpectedReply:
      return fmt::format("unexpected reply: cmd 0x{:02x} sub 0x{:02x}", cmd_, sub_);
    case Kind::Timeout:
      return "timed out waiting for reply";
    case Kind::TransportClosed:
      return "transport closed";
    case Kind::OutOfRange:
      return fmt::format("argument out of range: {}", static_text_);
    case Kind::Io:
      return fmt::format("io error: {}", io_error_text(io_));
    case Kind::Serial:
      return fmt::format("serial error: {}", owned_);
  }
  // Reached only if kind_ holds none of the values listed above.
  return {};
}

}  // namespace corvat::cat
