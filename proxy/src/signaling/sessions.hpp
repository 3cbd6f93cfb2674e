// The registry of client sessions that the offer handler fills and the configuration API
// empties when the configured radios change.
//
// An entry holds only a weak handle to its session's peer connection, so the registry
// never keeps a finished session alive, and the session's shared holder of the radio of the
// device registry (CAT, composite, RTL-SDR, FLEX-1500) it runs, if any.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dsp/registry_radio.hpp"

namespace corvat::proxy::signaling {

// One session's peer connection as far as the registry needs it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Closes the connection; returns once the session's teardown has run (radio task
  // stopped, device released, hooks run).
  virtual boost::asio::awaitable<void> close() = 0;
  // Tells the client `why` its session ends (as far as its path lets it hear), then closes as
  // close() does.
  virtual boost::asio::awaitable<void> end(std::string why) = 0;
};

struct SessionEntry {
  std::weak_ptr<PeerConnection> peer;
  // The registry radio the session runs; none for Hermes sessions and sessions not connected.
  std::shared_ptr<dsp::HeldRadio> radio = std::make_shared<dsp::HeldRadio>();
};

// Why a session running the registry radio this holder holds ends; none: it stays.
using EndsSession = std::function<std::optional<std::string>(dsp::HeldRadio&)>;

// A registry entry taken out to be ended, and why.
struct EndingSession {
  SessionEntry entry;
  std::string why;
};

class SessionRegistry {
 public:
  // Adds a session, dropping the entries whose peer connection is gone.
  void add(SessionEntry entry) {
    std::lock_guard lock(mutex_);
    drop_dead_locked();
    entries_.push_back(std::move(entry));
  }

  // Takes out, in registry order, every live entry running a registry radio that `ends`
  // gives a reason for; the others stay.
  std::vector<EndingSession> take_ending(const EndsSession& ends) {
    std::lock_guard lock(mutex_);
    drop_dead_locked();
    std::vector<EndingSession> taken;
    std::erase_if(entries_, [&](SessionEntry& e) {
      auto why = e.radio ? ends(*e.radio) : std::nullopt;
      if (!why) return false;
      taken.push_back(EndingSession{std::move(e), std::move(*why)});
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

// Ends the registered sessions whose device-registry radio `ends` gives a reason for, each
// told why, so that their clients reopen it with the new configuration; returns how many it
// closed. The others stay.
boost::asio::awaitable<std::size_t> force_disconnect_sessions(EndsSession ends);

}  // namespace corvat::proxy::signaling
