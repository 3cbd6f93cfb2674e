// Which session of this proxy owns a CAT radio's serial port. The newest session owns it: a
// session that opens the radio claims its port, and the claim it displaces is marked taken.
// The displaced session's radio task then unkeys the radio, lets the port go and tells its
// client; the newer one waits (a bounded time) for the older claim to be gone before it opens
// the port itself. A reloaded page thus gets its radio at once, and can unkey what the old
// tab keyed.
//
//   auto claimed = cat::claim_port("/dev/ttyUSB0");       // before the port is opened
//   if (claimed.previous) co_await select(claimed.previous->select_branch(), deadline);
//   co_await select(claimed.claim->taken().select_branch(), ...);   // the older session's side
//
// One process-wide table, keyed by the port's resolved path (a symbolic link and its target
// are one port); its lock is held only for one lookup or swap. A claim leaves the table, and
// sets its `gone` flag, when its last holder drops it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvat/base/stop_flag.hpp"

namespace corvat::cat {

struct PortClaimed;

class PortClaim {
 public:
  explicit PortClaim(std::string port) : port_(std::move(port)) {}
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim();

  // No newer session claimed the port since this one.
  bool held() const noexcept { return !taken_.is_stopped(); }
  // Set once a newer claim displaces this one; never cleared.
  const base::StopFlag& taken() const noexcept { return taken_; }
  // Set when this claim is dropped, that is when its holder has let the port go.
  const base::StopFlag& gone() const noexcept { return gone_; }
  const std::string& port() const noexcept { return port_; }

 private:
  friend PortClaimed claim_port(const std::string& path);
  std::string port_;
  base::StopFlag taken_;
  base::StopFlag gone_;
};

struct PortClaimed {
  std::shared_ptr<PortClaim> claim;
  // The displaced claim's `gone` flag, when another session held the port.
  std::optional<base::StopFlag> previous;
};

// A new claim on the port at `path`, now its owner; the previous owner's claim is marked taken.
PortClaimed claim_port(const std::string& path);

}  // namespace corvat::cat
