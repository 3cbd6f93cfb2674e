// The optional serial-port provider of an embedding application.
//
// An application that may not open serial devices itself installs a provider that lists and
// opens ports for it; the proxy installs none, so the CAT opener opens device files directly:
//
//   if (auto provider = serial_host::provider()) auto port = provider->open_port(path, baud, 0, 0);
//
// The slot is read by copy: the provider's own operations run with no lock held, so a slow
// or failing provider never blocks nor breaks the slot for anyone else.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvat/cat/serial.hpp"

namespace corvat::devices::serial_host {

class SerialProvider {
 public:
  virtual ~SerialProvider() = default;
  // The ports the host can see, as pairs of texts of the host's choosing; named when an
  // open fails, so the operator sees what is there.
  virtual std::vector<std::pair<std::string, std::string>> list_ports() = 0;
  // Opens `path` at `baud`; the last two arguments belong to the host and are always 0 here.
  virtual std::expected<std::shared_ptr<cat::SerialPort>, cat::SerialError> open_port(const std::string& path,
                                                                                      std::uint32_t baud,
                                                                                      std::uint32_t reserved_a,
                                                                                      std::uint32_t reserved_b) = 0;
};

// Replaces the provider (nullptr removes it). The one given before is let go outside the lock.
void install_provider(std::shared_ptr<SerialProvider> provider);
// The installed provider, or nullptr.
std::shared_ptr<SerialProvider> provider();

}  // namespace corvat::devices::serial_host
