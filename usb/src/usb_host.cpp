#include "corvat/usb/usb_host.hpp"

#include "corvat/base/shared_table.hpp"

namespace corvat::usb::usb_host {
namespace {

// Read by copy: the provider's own operations, and the release of one replaced, run with no
// lock held, so a slow or failing provider never blocks nor breaks the slot for anyone else.
base::SharedTable<std::shared_ptr<UsbProvider>>& usb_provider_slot() {
  static base::SharedTable<std::shared_ptr<UsbProvider>> slot;  // created empty on first use
  return slot;
}

}  // namespace

void install_provider(std::shared_ptr<UsbProvider> p) { usb_provider_slot().replace(std::move(p)); }

bool has_provider() {
  return usb_provider_slot().read([](const std::shared_ptr<UsbProvider>& p) { return p != nullptr; });
}

std::expected<ProvidedDevice, std::string> open_device(const UsbIds& ids, const std::optional<std::string>& serial) {
  const auto p = usb_provider_slot().copy();
  if (!p) return std::unexpected("this app has no USB provider installed, so USB radios can't be opened here");
  return p->open_device(ids, serial);
}

}  // namespace corvat::usb::usb_host
