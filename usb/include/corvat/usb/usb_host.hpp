// The optional USB provider of an embedding application.
//
// An application that may not open /dev/bus/usb itself (a sandboxed app) installs a provider
// that hands out open usbfs descriptors; the proxy installs none, so device openers fall back
// to enumeration and opening by bus and address:
//
//   if (usb_host::has_provider()) { auto opened = usb_host::open_device({{0x2192, 0x1502}}, {}); ... }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvat::usb::usb_host {

struct ProvidedDevice {
  int fd;  // an open read-write usbfs descriptor; ownership passes to the caller
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
};

using UsbIds = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

class UsbProvider {
 public:
  virtual ~UsbProvider() = default;
  virtual std::expected<ProvidedDevice, std::string> open_device(const UsbIds& ids,
                                                                 const std::optional<std::string>& serial) = 0;
};

// nullptr removes the provider.
void install_provider(std::shared_ptr<UsbProvider> provider);
bool has_provider();
std::expected<ProvidedDevice, std::string> open_device(const UsbIds& ids, const std::optional<std::string>& serial);

}  // namespace corvat::usb::usb_host
