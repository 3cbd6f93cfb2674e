// Datagrams from an Icom radio on the LAN: the capability list, retransmit requests and the
// text fields read out of control packets.
#include "corvat/cat/icom_net_proto.hpp"
#include "fuzz_target.hpp"

namespace corvat::fuzz::icom_net_fuzz {

void run(Input input) {
  namespace net = cat::icom_net;
  auto radios = net::control::parse_capabilities(input);
  (void)radios;
  auto seqs = net::proto::retransmit_list(input);
  for (std::size_t i = 1; i < seqs.size(); ++i) CORVAT_FUZZ_CHECK(seqs[i - 1] < seqs[i]);
  for (std::size_t offset : {0u, 16u, 64u, 0x40u, 0x60u}) {
    auto text = net::proto::read_cstr(input, offset, 32);
    (void)text;
  }
}

}  // namespace corvat::fuzz::icom_net_fuzz

CORVAT_FUZZ_TARGET(icom_net, corvat::fuzz::icom_net_fuzz::run)
