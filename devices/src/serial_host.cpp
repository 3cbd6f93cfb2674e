/*
 * Holds the serial provider in one process-wide slot: installing one replaces the last, and
 * callers get a shared_ptr copy, so a provider in use outlives its replacement.
 */
#include "corvat/devices/serial_host.hpp"

#include "corvat/base/shared_table.hpp"

namespace corvat::devices::serial_host {
namespace {

base::SharedTable<std::shared_ptr<SerialProvider>>& serial_provider_slot() {
  static base::SharedTable<std::shared_ptr<SerialProvider>> slot;  // created empty on first use
  return slot;
}

}  // namespace

void install_provider(std::shared_ptr<SerialProvider> provider) { serial_provider_slot().replace(std::move(provider)); }

std::shared_ptr<SerialProvider> provider() { return serial_provider_slot().copy(); }

}  // namespace corvat::devices::serial_host
