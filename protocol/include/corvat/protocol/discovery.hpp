// openHPSDR discovery: find radios by broadcast on every IPv4 interface, or at one address.
//
// Every discovery listens for exactly the time-out its caller gives and never returns early,
// not even when the one radio of a targeted probe has answered: callers that need several
// discoveries run them concurrently and merge the lists themselves. The result holds one
// record per MAC, in the order the radios' first replies arrived; no answer is an empty list.
//
//   auto found = co_await protocol1::discover(std::chrono::seconds(2));
//   auto one = co_await protocol1::discover_at(boost::asio::ip::make_address_v4("192.168.1.20"),
//                                              std::chrono::seconds(2));
//
// The coroutines run on the caller's executor and spawn one receive task per socket there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/protocol/device.hpp"

namespace corvat::protocol {

using DiscoveryResult = std::expected<std::vector<DiscoveredDevice>, ProtocolError>;
using Timeout = std::chrono::steady_clock::duration;

namespace discovery {

// One IPv4 interface address as the system lists it.
struct InterfaceAddress {
  std::string interface;
  boost::asio::ip::address_v4 address;
  // Present when the interface carries the broadcast flag and reports a broadcast address.
  std::optional<boost::asio::ip::address_v4> broadcast;
};

// The IPv4 addresses of the host's interfaces in system order (down interfaces included);
// none when the enumeration fails.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// Where to bind and where to send: pairs by position.
struct ProbePlan {
  std::vector<boost::asio::ip::udp::endpoint> binds;
  std::vector<boost::asio::ip::udp::endpoint> targets;
};

// The broadcast plan: per non-loopback IPv4 address one socket to 255.255.255.255 and, when the
// interface has a broadcast address, one more to it; 0.0.0.0 to 255.255.255.255 when nothing is left.
ProbePlan broadcast_plan(const std::optional<std::vector<InterfaceAddress>>& interfaces, std::uint16_t port);

// Broadcast discovery from every IPv4 interface.
boost::asio::awaitable<DiscoveryResult> discover(ProtocolVersion variant, std::uint16_t port, Timeout timeout,
                                                 base::Clock& clock = base::default_clock());

// Targeted discovery at one address.
boost::asio::awaitable<DiscoveryResult> discover_at(ProtocolVersion variant, boost::asio::ip::address_v4 ip,
                                                    std::uint16_t port, Timeout timeout,
                                                    base::Clock& clock = base::default_clock());

// The core: binds one socket per pair (pairs that do not bind are dropped), sends the request
// twice on each, then collects replies until the time-out, read on `clock`. Fails only when no
// socket could be bound.
boost::asio::awaitable<DiscoveryResult> probe(ProtocolVersion variant,
                                              std::span<const boost::asio::ip::udp::endpoint> binds,
                                              std::span<const boost::asio::ip::udp::endpoint> targets,
                                              Timeout timeout, base::Clock& clock = base::default_clock());

}  // namespace discovery

namespace protocol1 {
// Protocol 1 broadcast discovery on port 1024.
boost::asio::awaitable<DiscoveryResult> discover(Timeout timeout);
boost::asio::awaitable<DiscoveryResult> discover(Timeout timeout, base::Clock& clock);
// Protocol 1 discovery at one address, port 1024.
boost::asio::awaitable<DiscoveryResult> discover_at(boost::asio::ip::address_v4 ip, Timeout timeout);
boost::asio::awaitable<DiscoveryResult> discover_at(boost::asio::ip::address_v4 ip, Timeout timeout,
                                                    base::Clock& clock);
}  // namespace protocol1

namespace protocol2 {
boost::asio::awaitable<DiscoveryResult> discover(Timeout timeout);
boost::asio::awaitable<DiscoveryResult> discover(Timeout timeout, base::Clock& clock);
boost::asio::awaitable<DiscoveryResult> discover_at(boost::asio::ip::address_v4 ip, Timeout timeout);
boost::asio::awaitable<DiscoveryResult> discover_at(boost::asio::ip::address_v4 ip, Timeout timeout,
                                                    base::Clock& clock);
}  // namespace protocol2

}  // namespace corvat::protocol
