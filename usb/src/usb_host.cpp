#include "corvat/usb/usb_host.hpp"

#include <mutex>
#include <shared_mutex>

namespace corvat::usb::usb_host {
namespace {
std::shared_mutex provider_lock;
std::shared_ptr<UsbProvider> provider;
}  // namespace

void install_provider(std::shared_ptr<UsbProvider> p) {
  std::unique_lock lock(provider_lock);
  provider = std::move(p);
}

bool has_provider() {
  std::shared_lock lock(provider_lock);
  return provider != nullptr;
}

std::expected<ProvidedDevice, std::string> open_device(const UsbIds& ids, const std::optional<std::string>& serial) {
  std::shared_ptr<UsbProvider> p;
  {
    std::shared_lock lock(provider_lock);
    p = provider;
  }
  if (!p) return std::unexpected("this app has no USB provider installed, so USB radios can't be opened here");
  return p->open_device(ids, serial);
}

}  // namespace corvat::usb::usb_host
