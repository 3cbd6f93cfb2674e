// How far an address leads: the one classification behind the configuration API's origin
// check, the relay's radio check and the hub's key rule.
#include <optional>
#include <utility>
#include <string_view>

#include <gtest/gtest.h>

#include "corvat/base/text.hpp"

namespace corvat::base::address_reach_test {
namespace {

constexpr auto here = AddressReach::this_machine;
constexpr auto lan = AddressReach::local_network;
constexpr auto beyond = AddressReach::beyond;

// The configuration API's origin check, the relay's radio check and the hub's key rule
// each classified addresses by hand. They differed where their rules differ on purpose
// (the relay reaches IPv6 radios on this machine only; the API takes names in any case and
// lowers them first, the hub key rule takes "localhost" as written), and now ask this.
TEST(AddressReach, HostsByClass) {
  const std::pair<std::string_view, std::optional<AddressReach>> cases[] = {
      {"localhost", here},       {"127.0.0.1", here},      {"127.255.255.254", here}, {"::1", here},
      {"0:0:0:0:0:0:0:1", here}, {"10.1.2.3", lan},        {"172.16.0.1", lan},       {"172.31.255.255", lan},
      {"192.168.1.20", lan},     {"169.254.0.9", lan},     {"fe80::1", lan},          {"FE80::1", lan},
      {"febf::1", lan},          {"fc00::1", lan},         {"fd12::5", lan},          {"172.32.0.1", beyond},
      {"172.15.0.1", beyond},    {"192.169.0.1", beyond},  {"0.0.0.0", beyond},       {"8.8.8.8", beyond},
      {"fec0::1", beyond},       {"2001:db8::1", beyond},  {"::", beyond},            {"::ffff:127.0.0.1", beyond},
      {"::ffff:10.0.0.1", beyond},
      // Not an address: names are never resolved, and a text is taken whole.
      {"LOCALHOST", std::nullopt},     {"localhost.", std::nullopt},  {"radio.local", std::nullopt},
      {"127.000.0.1", std::nullopt},   {"[::1]", std::nullopt},       {"fe80::1%eth0", std::nullopt},
      {"::1 ", std::nullopt},          {"", std::nullopt},
      {std::string_view("::1\0x", 5), std::nullopt},
      {"0000:0000:0000:0000:0000:0000:0000:0000:1", std::nullopt},
  };
  for (const auto& [host, reach] : cases) EXPECT_EQ(reach_of_host(host), reach) << loggable(host);
}

}  // namespace
}  // namespace corvat::base::address_reach_test
