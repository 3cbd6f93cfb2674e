// What the host offers the settings pages to choose from (serial ports, sound devices).
//
// Scanning them blocks (udev, sysfs, ALSA name hints: several milliseconds), and the list
// changes only when someone plugs a device in, so a scan is shared: requests that come
// while one runs wait for it, and its result serves every request for a short time after.
// The scan itself runs on the blocking pool, never on the runtime's threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/devices/serial_ports.hpp"

namespace corvat::proxy::host_scan {

struct HostDevices {
  std::expected<std::vector<devices::SerialPortInfo>, std::string> serial_ports;
  std::vector<std::string> audio_in;
  std::vector<std::string> audio_out;
};

// How long one scan's result is served: a device plugged in shows on the next page load.
inline constexpr std::chrono::seconds scan_lifetime{2};

class ScanCache {
 public:
  using Scan = std::function<HostDevices()>;
  ScanCache(Scan scan, base::Clock& clock, base::Clock::duration lifetime = scan_lifetime)
      : scan_(std::move(scan)), clock_(clock), lifetime_(lifetime) {}

  // A result no older than the lifetime; at most one scan runs at a time.
  boost::asio::awaitable<std::shared_ptr<const HostDevices>> get();

 private:
  Scan scan_;
  base::Clock& clock_;
  base::Clock::duration lifetime_;
  std::mutex mutex_;
  std::shared_ptr<const HostDevices> last_;
  base::Clock::time_point scanned_at_{};
  bool scanning_ = false;
  base::Notify scanned_;
};

// The host's own devices, through the process's cache.
boost::asio::awaitable<std::shared_ptr<const HostDevices>> host_devices();

}  // namespace corvat::proxy::host_scan
