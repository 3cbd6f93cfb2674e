// The host's serial ports, where CAT radios and keying lines are found.
//
// The scan reads udev and the file system: it blocks, so tasks call it through
// base::run_blocking.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace corvat::devices {

struct SerialPortInfo {
  std::string path;  // "/dev/ttyUSB0"
  bool usb = false;
};

// The serial ports of the host, from udev, virtual consoles left out; or why the
// enumeration failed.
std::expected<std::vector<SerialPortInfo>, std::string> serial_ports();

// Whether this process has `port` (or the device it links to) open.
bool port_open_in_process(const std::string& port);

}  // namespace corvat::devices
