// The configuration the running proxy works from, and where it came from.
//
// Start-up fills both once; afterwards only the configuration API replaces CONFIG (under
// its CONFIG_WRITE_LOCK). Readers copy: nobody holds the lock across a wait.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "corvat/devices/config.hpp"

namespace corvat::proxy {

class LiveConfig {
 public:
  // A whole copy, taken under the read lock.
  devices::config::ProxyConfig copy() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

  // Runs `f` on the live configuration under the read lock, for a look that needs no copy.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(config_));
  }

  void replace(devices::config::ProxyConfig next) {
    std::unique_lock lock(mutex_);
    config_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  devices::config::ProxyConfig config_;
};

// A path that is set once; a second set keeps the first value.
class ConfigPathCell {
 public:
  // False when a path was set before (it stays).
  bool set(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    if (path_) return false;
    path_ = std::move(path);
    return true;
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

// The live configuration; the built-in defaults until start-up replaces it.
inline LiveConfig CONFIG;
// The configuration file start-up resolved (the `config` option, else the default path).
inline ConfigPathCell CONFIG_PATH;

}  // namespace corvat::proxy
