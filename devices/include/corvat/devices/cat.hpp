// Opening a configured CAT radio's transceiver: the model's link (CI-V or Kenwood-style on a
// serial port, or the Icom network protocol), its driver and the driver's connect steps.
//
//   auto rig = co_await open_transceiver(entry);   // or why not (already logged)
//   if (!rig) co_return std::unexpected(fmt::format("could not open {} on {}: {}", ..., rig.error()));
//
// A serial port gets five attempts 200 ms apart (a radio just switched on enumerates late);
// each attempt reopens the port and rebuilds the driver from nothing.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/cat/serial.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/devices/serial_ports.hpp"

namespace corvat::devices {

inline constexpr int cat_open_attempts = 5;
inline constexpr std::chrono::milliseconds cat_open_retry{200};

// The serial ports present now, named when every attempt failed.
using SerialPortLister = std::function<std::expected<std::vector<SerialPortInfo>, std::string>()>;

struct CatOpenOptions {
  base::Clock* clock = &base::default_clock();
  // How the DTR and RTS lines are set (pseudo-terminals in tests have none).
  cat::LineControl lines = {};
  SerialPortLister list_ports = serial_ports;
};

// The model's driver as a shared transceiver, or the cause the operator is told when it could
// not be opened (a missing port, a port another session or program holds).
using CatOpenResult = std::expected<std::shared_ptr<cat::Transceiver>, std::string>;
boost::asio::awaitable<CatOpenResult> open_transceiver(const config::TraditionalCfg& entry,
                                                       CatOpenOptions options = {});

}  // namespace corvat::devices
