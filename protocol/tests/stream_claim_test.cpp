#include "corvat/protocol/stream_claim.hpp"

#include <gtest/gtest.h>

namespace corvat::protocol::stream_claim_test {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;

// The newest claim owns a radio; each radio (address and port) has its own owner, and a claim
// that goes leaves its radio unowned only while it was the owner.
TEST(StreamClaim, TheNewestClaimOwnsEachRadio) {
  const udp::endpoint radio(make_address_v4("127.0.40.1"), 1024);
  const udp::endpoint other_port(make_address_v4("127.0.40.1"), 1025);
  EXPECT_FALSE(claimed_by_other(radio, nullptr));

  auto first = claim_stream(radio);
  EXPECT_TRUE(first->held());
  EXPECT_FALSE(claimed_by_other(radio, first.get()));
  EXPECT_TRUE(claimed_by_other(radio, nullptr));
  auto elsewhere = claim_stream(other_port);
  EXPECT_TRUE(first->held()) << "another port is another radio";

  const auto taken = first->taken();
  auto second = claim_stream(radio);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(taken.is_stopped()) << "a copy of the flag sees the take";
  EXPECT_TRUE(second->held());
  EXPECT_TRUE(claimed_by_other(radio, first.get()));

  first.reset();  // a displaced claim that goes leaves the owner alone
  EXPECT_TRUE(claimed_by_other(radio, nullptr));
  EXPECT_FALSE(claimed_by_other(radio, second.get()));
  second.reset();
  EXPECT_FALSE(claimed_by_other(radio, nullptr));
  EXPECT_TRUE(elsewhere->held());
}

}  // namespace
}  // namespace corvat::protocol::stream_claim_test
