// Which session owns a Protocol 1 radio's stream. The radio streams to the one host that sent
// it the last Start, so the newest Start owns the stream: a session that sends Start claims
// the radio, and the claim it displaces is marked taken. A taken claimant must leave the
// stream alone from then on (no Stop, no unkeying packet, no registers) and tell its client.
//
//   auto claim = protocol::claim_stream(radio);        // with the Start
//   co_await base::select(claim->taken().select_branch(), ...);
//   if (claim->held()) send(stop_packet());            // at the end
//
// A displaced claimant that streams on its own says when it has stopped sending (`let_go`,
// also when its claim goes), and the newer session sends its Start only then, or after a bound
// (every `earlier` claim's `gone`), so that the radio never gets two streams at once.
//
//   auto claim = protocol::claim_stream(radio);        // before the Start
//   for (const auto& earlier : claim->earlier()) co_await base::select(earlier.select_branch(), limit);
//   send(start_packet());
//   claim->let_go();                                   // the displaced side, once silent
//
// One process-wide table (base::ClaimTable), keyed by the radio's address and port.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "corvat/base/claim_table.hpp"

namespace corvat::protocol {

// The text a displaced session's client is given.
inline constexpr std::string_view stream_taken_text = "radio taken over by a newer session";

using StreamClaim = base::Claim<boost::asio::ip::udp::endpoint>;

// A new claim on `radio`, now its owner; the previous owner's claim is marked taken.
std::shared_ptr<StreamClaim> claim_stream(const boost::asio::ip::udp::endpoint& radio);

// Whether some live claim on `radio` is held by another than `mine` (which may be null).
bool claimed_by_other(const boost::asio::ip::udp::endpoint& radio, const StreamClaim* mine);

}  // namespace corvat::protocol
