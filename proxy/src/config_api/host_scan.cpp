#include "host_scan.hpp"

#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"
#include "sound_devices.hpp"

namespace corvat::proxy::host_scan {

boost::asio::awaitable<std::shared_ptr<const HostDevices>> ScanCache::get() {
  for (;;) {
    auto scanned = scanned_.select_branch();  // armed before looking, so no end of a scan slips by
    {
      std::lock_guard lock(mutex_);
      if (last_ && clock_.now() - scanned_at_ < lifetime_) co_return last_;
      if (!scanning_) {
        scanning_ = true;
        break;
      }
    }
    co_await base::detail::wait_branch(std::move(scanned));
  }
  // The job stores its result itself: it runs to its end even when this request is
  // cancelled meanwhile, and the requests waiting for it must not wait for nothing.
  co_return co_await base::run_blocking([this] {
    std::shared_ptr<const HostDevices> result;
    try {
      result = std::make_shared<const HostDevices>(scan_());
    } catch (...) {
      std::lock_guard lock(mutex_);
      scanning_ = false;
      scanned_.notify_waiters();
      throw;
    }
    std::lock_guard lock(mutex_);
    last_ = result;
    scanned_at_ = clock_.now();
    scanning_ = false;
    scanned_.notify_waiters();
    return result;
  });
}

boost::asio::awaitable<std::shared_ptr<const HostDevices>> host_devices() {
  static ScanCache cache(
      [] {
        return HostDevices{devices::serial_ports(), sound_devices::names(true), sound_devices::names(false)};
      },
      base::default_clock());
  co_return co_await cache.get();
}

}  // namespace corvat::proxy::host_scan
