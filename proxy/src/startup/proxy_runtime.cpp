#include "proxy_runtime.hpp"

#include "corvat/keyer/thread_priority.hpp"

namespace corvat::proxy {

std::expected<std::unique_ptr<base::Runtime>, base::RuntimeError> build_proxy_runtime() {
  return base::Runtime::build(proxy_runtime_threads, proxy_runtime_lanes, keyer::thread_priority::raise_current);
}

}  // namespace corvat::proxy
