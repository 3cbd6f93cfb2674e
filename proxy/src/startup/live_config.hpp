// The configuration the running proxy works from, and where it came from.
//
// Start-up fills both once; afterwards only the configuration API replaces CONFIG (under
// its CONFIG_WRITE_LOCK). Readers copy: nobody holds the lock across a wait.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "corvat/base/shared_table.hpp"
#include "corvat/config/config.hpp"

namespace corvat::proxy {

// A whole copy with copy(), a short look with read(f), a new configuration with replace().
using LiveConfig = base::SharedTable<config::ProxyConfig>;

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
  // Back to unset, so that a test can point the process at a directory of its own.
  void reset_for_tests() {
    std::lock_guard lock(mutex_);
    path_.reset();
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
