// Finding Hermes-class radios for the radio core: Protocol 1 and Protocol 2 asked at once,
// one list, one entry per MAC with the Protocol 1 answer first.
//
//   auto all = co_await radio::discover_all(2s);                      // every local network
//   auto one = co_await radio::discover_targeted(address, 2s);        // one IPv4 address
//
// Neither fails: an empty list means nothing answered (a failed half is logged).
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/protocol/device.hpp"
#include "corvat/protocol/discovery.hpp"

namespace corvat::radio {

boost::asio::awaitable<std::vector<protocol::DiscoveredDevice>> discover_all(
    protocol::Timeout timeout, base::Clock& clock = base::default_clock());
boost::asio::awaitable<std::vector<protocol::DiscoveredDevice>> discover_targeted(
    boost::asio::ip::address_v4 address, protocol::Timeout timeout, base::Clock& clock = base::default_clock());

}  // namespace corvat::radio
