#include "corvat/protocol/stream_claim.hpp"

namespace corvat::protocol {
namespace {

using boost::asio::ip::udp;

base::ClaimTable<udp::endpoint>& streams() {
  // Never destroyed: claims held by tasks that outlive main's end still remove themselves.
  static auto* table = new base::ClaimTable<udp::endpoint>;
  return *table;
}

}  // namespace

std::shared_ptr<StreamClaim> claim_stream(const udp::endpoint& radio) { return streams().claim({radio}).claim; }

bool claimed_by_other(const udp::endpoint& radio, const StreamClaim* mine) {
  return streams().claimed_by_other(radio, mine);
}

}  // namespace corvat::protocol
