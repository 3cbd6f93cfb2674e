/*
 * Drives one modem control line of a serial port as a CW key. Destruction and move assignment both
 * go through release(), which drops the line while the descriptor is still there to do it with.
 */
#include "corvat/cat/keying.hpp"

#include "corvat/base/log.hpp"
#include "io_error.hpp"

namespace corvat::cat {

std::expected<KeyLine, std::string> KeyLine::open(const std::string& path, ControlLine line, LineControl lines) {
  auto fd = open_tty(path, 9600, lines);
  if (!fd) return std::unexpected(fmt::format("open keying port {}: {}", path, fd.error().description));
  KeyLine key(std::move(*fd), line, std::move(lines));
  // The line is put low before the caller gets the key; a failure here is logged by set() and the
  // key is still returned.
  key.set(false);
  return key;
}

KeyLine& KeyLine::operator=(KeyLine&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    line_ = other.line_;
    lines_ = std::move(other.lines_);
  }
  return *this;
}

KeyLine::~KeyLine() { release(); }

void KeyLine::release() {
  if (fd_.get() < 0) return;
  set(false);
  fd_ = SerialFd();
}

bool KeyLine::set(bool level) {
  auto done = lines_ ? lines_(fd_.get(), line_, level) : set_modem_line(fd_.get(), line_, level);
  if (!done)
    CORVAT_WARN("corvat_cat::keying", "CW key line toggle ({}) failed: {}", line_ == ControlLine::Rts ? "rts" : "dtr",
                io_error_text(done.error()));
  return done.has_value();
}

}  // namespace corvat::cat
