// Radio autodetection: which supported CAT radio answers on one serial port, and at
// which rate. At each rate it asks the Kenwood-style identity ("ID;", and "VN;" for the
// QMX's shared identity) and then the CI-V transceiver id (FE FE 00 E0 19 00 FD).
//
//   auto found = co_await detect::probe_port("/dev/ttyUSB0");
//   if (found) fmt::print("{} @ {}\n", found->model, found->baud);   // "ic7300 @ 19200"
//
// The port is held only while the call runs and is closed between rates. A silent port
// costs about 3.6 s (6 rates × 2 probes × 300 ms); callers with a time budget stop before
// the next port, not inside a probe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/cat/serial.hpp"
#include "corvat/config/cat_model.hpp"

namespace corvat::cat::detect {

struct AutodetectResult {
  std::string_view model;  // the CatModel configuration word: "ftdx10", "qmx", "ic7300", …
  std::uint32_t baud = 0;
  bool operator==(const AutodetectResult&) const = default;
};

inline constexpr std::array<std::uint32_t, 6> baud_rates = {19200, 38400, 9600, 115200, 4800, 57600};

// What a probe needs of its surroundings; tests replace the port and the clock.
struct ProbeEnv {
  // Opens the port at a rate (8N1, no flow control); empty: this host's serial ports.
  std::function<std::expected<std::shared_ptr<SerialPort>, SerialError>(
      const boost::asio::any_io_executor& executor, const std::string& path, std::uint32_t baud)>
      open;
  base::Clock* clock = nullptr;  // null: the process's steady clock
};

boost::asio::awaitable<std::optional<AutodetectResult>> probe_port(std::string path, ProbeEnv env = {});

// The identity tables; a model's word in a result is its configuration name.
std::optional<config::CatModel> kenwood_model(std::string_view id, std::string_view version);
std::optional<config::CatModel> civ_model(std::uint8_t sender);

}  // namespace corvat::cat::detect
