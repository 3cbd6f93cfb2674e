// What a radio (or anything answering on its port) sends: discovery replies of both
// protocols, and Protocol 1 receive frames read subframe by subframe.
#include <array>
#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/protocol2.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::protocol1_fuzz {

void run(Input input) {
  const boost::asio::ip::udp::endpoint sender(boost::asio::ip::make_address_v4("127.0.0.2"), 1024);
  auto p1 = protocol::protocol1::parse_discovery_reply(input, sender);
  auto p2 = protocol::protocol2::parse_discovery_reply(input, sender);
  if (p1) (void)p1->to_string();
  if (p2) (void)p2->to_string();
  if (input.empty()) return;

  protocol::DiscoveredDevice radio{};
  radio.addr = sender;
  radio.num_receivers = 8;
  protocol::protocol1::SessionState state(radio);
  state.ddc_count = static_cast<std::uint8_t>(input[0] % 9);
  input = input.subspan(1);
  while (input.size() >= protocol::protocol1::subframe_size) {
    auto subframe = input.first<protocol::protocol1::subframe_size>();
    protocol::protocol1::parse_subframe(state, subframe);
    protocol::protocol1::gather_subframe(state, subframe);
    input = input.subspan(protocol::protocol1::subframe_size);
  }
}

}  // namespace corvat::fuzz::protocol1_fuzz

CORVAT_FUZZ_TARGET(protocol1, corvat::fuzz::protocol1_fuzz::run)
