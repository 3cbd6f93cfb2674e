#include "proxy_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "corvat/base/cores.hpp"
#include "corvat/keyer/thread_priority.hpp"
#include "corvat/webrtc/network_thread.hpp"
#include "signaling/admission.hpp"

namespace corvat::proxy {

namespace priority = keyer::thread_priority;

std::size_t proxy_runtime_lanes() { return std::max(proxy_min_lanes, proxy_lanes_per_core * base::available_cores()); }

base::ThreadSetup proxy_thread_setup() {
  base::ThreadSetup setup;
  // The runtime's threads parse requests, shake TLS hands and send files for whoever connects,
  // before anyone is known: at normal priority, below every session's receive work, so that a
  // flood of requests takes only what the lanes leave and never locks sessions out.
  setup.runtime_thread = [] { priority::raise_current(priority::Rank::request); };
  setup.lane = [] { priority::raise_current(priority::Rank::receive); };
  setup.lane_transmitting = [](bool transmitting) {
    priority::set_current_rank(transmitting ? priority::Rank::transmit : priority::Rank::receive);
  };
  return setup;
}

bool admits_by_load() {
  const char* setting = std::getenv("CORVAT_ADMIT_BY_LOAD");
  return setting == nullptr || (std::string_view(setting) != "off" && std::string_view(setting) != "0");
}

std::expected<std::unique_ptr<base::Runtime>, base::RuntimeError> build_proxy_runtime() {
  webrtc::set_network_thread_setup([] { priority::raise_current(priority::Rank::service); });
  if (admits_by_load()) signaling::set_host_load([] { return base::Runtime::lane_load(); });
  return base::Runtime::build(proxy_runtime_threads, proxy_runtime_lanes(), proxy_thread_setup());
}

}  // namespace corvat::proxy
