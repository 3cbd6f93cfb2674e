// The registry of client sessions that the offer handler fills and the configuration API
// empties when the configured radios change.
//
// An entry holds only a weak handle to its session's peer connection, so the registry
// never keeps a finished session alive, and the session's shared flag saying whether it
// holds a radio of the device registry (CAT, composite, RTL-SDR, FLEX-1500).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvat::proxy::signaling {

// One session's peer connection as far as the registry needs it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Closes the connection; returns once the session's teardown has run (radio task
  // stopped, device released, hooks run).
  virtual boost::asio::awaitable<void> close() = 0;
};

struct SessionEntry {
  std::weak_ptr<PeerConnection> peer;
  // Set while the session runs a radio of the device registry; Hermes sessions clear it.
  std::shared_ptr<std::atomic<bool>> uses_configured_radio = std::make_shared<std::atomic<bool>>(false);
};

class SessionRegistry {
 public:
  // Adds a session, dropping the entries whose peer connection is gone.
  void add(SessionEntry entry) {
    std::lock_guard lock(mutex_);
    drop_dead_locked();
    entries_.push_back(std::move(entry));
  }

  // Takes out, in registry order, every live entry whose flag is set; the others stay.
  std::vector<SessionEntry> take_configured() {
    std::lock_guard lock(mutex_);
    drop_dead_locked();
    std::vector<SessionEntry> taken;
    std::erase_if(entries_, [&](SessionEntry& e) {
      if (!e.uses_configured_radio || !e.uses_configured_radio->load()) return false;
      taken.push_back(std::move(e));
      return true;
    });
    return taken;
  }

  // Takes out every live entry, in registry order (the process is shutting down).
  std::vector<SessionEntry> take_all() {
    std::lock_guard lock(mutex_);
    drop_dead_locked();
    return std::exchange(entries_, {});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void drop_dead_locked() {
    std::erase_if(entries_, [](const SessionEntry& e) { return e.peer.expired(); });
  }

  mutable std::mutex mutex_;
  std::vector<SessionEntry> entries_;
};

inline SessionRegistry SESSIONS;

// Closes the registered sessions that run a device-registry radio, so that their clients
// reopen it with the new configuration; returns how many it closed. The others stay.
boost::asio::awaitable<std::size_t> force_disconnect_sessions();

}  // namespace corvat::proxy::signaling
