// Finding CAT radios on the host's serial ports.
//
// Probes run one after another: two probes on one port would garble each other's
// answers, and a radio answers within a few hundred milliseconds per rate anyway. The
// budget bounds how many probes start, not how long one runs.

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/cat/detect.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

namespace detect {

boost::asio::awaitable<std::optional<Detected>> probe_port(std::string port) {
  auto found = co_await cat::detect::probe_port(std::move(port));
  if (!found) co_return std::nullopt;
  Detected detected{std::string(found->model), found->baud};
  co_return detected;
}

}  // namespace detect

AutodetectEnv AutodetectEnv::host() {
  return AutodetectEnv{
      .enumerate = [] { return devices::serial_ports(); },
      .probe = [](std::string port) { return detect::probe_port(std::move(port)); },
      .in_use = [](const std::string& port) { return devices::port_open_in_process(port); },
  };
}

boost::asio::awaitable<std::vector<AutodetectEntry>> run_autodetect(const AutodetectEnv& env) {
  base::Clock& clock = env.clock ? *env.clock : base::default_clock();
  const auto deadline = clock.now() + env.budget;

  std::vector<SerialPortInfo> ports;
  // The scan reads udev and sysfs: it blocks, so it runs off the runtime's threads.
  auto listed = co_await base::run_blocking(env.enumerate);
  if (listed) {
    ports = std::move(*listed);
  } else {
    CORVAT_WARN(log_target, "config API: serial port enumeration failed: {}", listed.error());
  }
  // USB adapters are where CAT radios live; built-in UARTs only when there is nothing else.
  std::vector<SerialPortInfo> candidates;
  std::ranges::copy_if(ports, std::back_inserter(candidates), &SerialPortInfo::usb);
  if (candidates.empty()) candidates = std::move(ports);

  std::vector<AutodetectEntry> found;
  for (auto& port : candidates) {
    AutodetectEntry entry{.port = port.path, .model = std::nullopt, .baud = std::nullopt};
    if (clock.now() >= deadline) {
      CORVAT_WARN(log_target, "autodetect: time budget exhausted; skipping probe of {}", base::loggable(port.path));
    } else if (env.in_use && env.in_use(port.path)) {
      // Probing writes to the line at several rates: it would corrupt a live CAT session.
      CORVAT_INFO(log_target, "autodetect: {} is open by a running radio; not probing it", base::loggable(port.path));
    } else {
      auto detected = co_await env.probe(port.path);
      if (detected) {
        entry.model = std::move(detected->model);
        entry.baud = detected->baud;
      }
    }
    found.push_back(std::move(entry));
  }
  co_return found;
}

}  // namespace corvat::proxy::config_api
