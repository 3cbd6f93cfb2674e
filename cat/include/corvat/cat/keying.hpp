// A serial port opened only to key a transmitter (or a CW keying input) through one
// modem-control line, RTS or DTR.
//
//   auto key = KeyLine::open("/dev/ttyUSB1", ControlLine::Rts);   // released at open
//   if (!key) log(key.error());          // "open keying port /dev/ttyUSB1: …"
//   key->set(true);  …  key->set(false);
//
// Dropping it releases the line before the port closes, so it is never left keyed.
#pragma once

#include <expected>
#include <string>

#include "corvat/cat/serial.hpp"

namespace corvat::cat {

class KeyLine {
 public:
  // 9600 8N1, exclusive, DTR cleared by the open; then the line is released.
  static std::expected<KeyLine, std::string> open(const std::string& path, ControlLine line, LineControl lines = {});

  KeyLine(KeyLine&& other) noexcept = default;
  KeyLine& operator=(KeyLine&& other) noexcept;
  ~KeyLine();

  // true: asserted (key down). A failure is logged, every time; false then.
  bool set(bool level);
  ControlLine line() const noexcept { return line_; }

 private:
  KeyLine(SerialFd fd, ControlLine line, LineControl lines) : fd_(std::move(fd)), line_(line), lines_(std::move(lines)) {}
  void release();

  SerialFd fd_;
  ControlLine line_;
  LineControl lines_;
};

}  // namespace corvat::cat
