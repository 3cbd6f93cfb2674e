// Which hub-given STUN/TURN URLs a relayed session keeps.
#include <gtest/gtest.h>

#include <string_view>

#include "corvat/broker-protocol/ice_url.hpp"

namespace corvat::broker_protocol::ice_url_test {
namespace {

// Each URL goes through pick_ice_url and the answer is compared with the kept flag. Schemes match
// in lower case only, and the colon is part of the match: "stun:" passes with no host, "stun" does
// not.
TEST(PickIceUrl, SchemesTransportsAndPort53) {
  struct Case {
    std::string_view url;
    bool kept;
  };
  // Port 53 must match as a whole number: 530 and 5349 begin with the same digits and stay. The
  // transport is found behind another parameter too, as in "?x=1&transport=tcp".
  const Case cases[] = {
      {"stun:stun.example.org:19302", true},
      {"stun:host:5349", true},
      {"stun:host:530", true},
      {"stun:host:3478?transport=tcp", true},  // only TURN is judged by transport
      {"turn:relay:3478?transport=udp", true},
      {"turn:relay:3478", true},
      {"turn:relay:3478?transport=tcp", false},
      {"turn:relay:443?x=1&transport=tcp", false},
      {"turns:relay:5349", false},
      {"stuns:host:5349", false},
      {"STUN:host:3478", false},
      {"Turn:relay:3478", false},
      {"stun:host:53", false},
      {"turn:host:53?transport=udp", false},
      {"stun:", true},
      {"stun", false},
      {"", false},
      {"http://host:3478", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_ice_url(c.url), c.kept) << c.url;
}

}  // namespace
}  // namespace corvat::broker_protocol::ice_url_test
