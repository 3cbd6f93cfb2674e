// Which session of this proxy owns a CAT radio: its serial port, or a network radio's
// address. The newest session owns it: a session that opens the radio claims it, and the
// claims it displaces are marked taken. A displaced session's radio task then unkeys the
// radio, lets it go and tells its client; the newer one waits (a bounded time) until every
// earlier claim is gone before it opens the radio itself. A reloaded page thus gets its radio
// at once, and can unkey what the old tab keyed.
//
//   auto claimed = cat::claim_port("/dev/serial/by-id/usb-rig");   // before the port is opened
//   for (auto& earlier : claimed.earlier) co_await select(earlier.select_branch(), deadline);
//   co_await select(claimed.claim->taken().select_branch(), ...);   // the older session's side
//   cat::follow_port(*claimed.claim, path);                          // after a reopen
//
// A serial port is known by the path as configured and by the device node it resolves to:
// the same udev name back on a new node after a replug is the same radio, and two names of
// one node are one port. A claim learns the node its port resolves to at each reopen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvat/base/claim_table.hpp"

namespace corvat::cat {

using PortClaim = base::Claim<std::string>;
using PortClaimed = base::ClaimTable<std::string>::Claimed;

// A new claim on the serial port at `path`, now its owner; earlier claims are marked taken.
PortClaimed claim_port(const std::string& path);
// A new claim on the network radio at `host`:`control_port`.
PortClaimed claim_network_radio(const std::string& host, std::uint16_t control_port);
// The claim's port now resolves to another device node (replugged): the claim holds it too.
void follow_port(const PortClaim& claim, const std::string& path);

}  // namespace corvat::cat
