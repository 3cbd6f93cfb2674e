// Serial ports from libudev.
#include "corvat/devices/serial_ports.hpp"

#include <libudev.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "corvat/base/text.hpp"

namespace corvat::devices {

namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string_view text_or_empty(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// A tty with a real device behind it. Virtual consoles and pseudo terminals have no
// parent device; the legacy 8250 driver registers every possible port whether or not a
// UART answers there, and marks the empty ones with port type 0.
bool is_real_serial_port(udev_device* dev) {
  udev_device* parent = udev_device_get_parent(dev);
  if (!parent) return false;
  if (text_or_empty(udev_device_get_driver(parent)) == "serial8250") {
    auto type = text_or_empty(udev_device_get_sysattr_value(dev, "type"));
    if (type.empty() || type == "0") return false;
  }
  return true;
}

bool is_usb(udev_device* dev) {
  if (text_or_empty(udev_device_get_property_value(dev, "ID_BUS")) == "usb") return true;
  // Without the udev database (containers, early boot) the device tree still tells.
  return udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device") != nullptr;
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, std::string> serial_ports() {
  UdevPtr<udev> context(udev_new());
  if (!context) return std::unexpected(std::string("udev is not available"));
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return std::unexpected(std::string("udev enumeration could not be created"));
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0)
    return std::unexpected(base::os_error_text(-rc));
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) return std::unexpected(base::os_error_text(-rc));

  std::vector<SerialPortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (!node || !is_real_serial_port(dev.get())) continue;
    ports.push_back(SerialPortInfo{node, is_usb(dev.get())});
  }
  return ports;
}

bool port_open_in_process(const std::string& port) {
  std::error_code ec;
  auto target = std::filesystem::canonical(port, ec);
  if (ec) return false;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    auto opened = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && opened == target) return true;
  }
  return false;
}

}  // namespace corvat::devices
