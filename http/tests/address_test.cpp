// Addresses as operators write them on the command line and in the configuration.
#include "corvat/http/address.hpp"

#include <gtest/gtest.h>

namespace corvat::http {
namespace {

TEST(Address, AnIpAddressIsTakenWithOrWithoutIpv6Brackets) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"0.0.0.0", "0.0.0.0"},
           Case{"192.168.1.20", "192.168.1.20"},
           Case{"::", "::"},
           Case{"[::]", "::"},
           Case{"::1", "::1"},
           Case{"[fd00::2]", "fd00::2"},
           Case{"[::", nullptr},
           Case{"::1]", nullptr},
           Case{"[]", nullptr},
           Case{"[192.168.1.20]", nullptr},
           Case{"::1:80x", nullptr},
           Case{"fe80::1%eth0", nullptr},
           Case{"localhost", nullptr},
           Case{"010.0.0.1", nullptr},
           Case{"", nullptr},
       }) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_ip_address(c.text);
    if (c.address == nullptr) {
      // The streamed operand is evaluated only when the assertion fails, so parsed is dereferenced
      // only while it holds a value. A failure here also returns from the test, skipping the
      // remaining cases.
      ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
      EXPECT_NE(parsed.error().find("is not an IP address"), std::string::npos) << parsed.error();
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->to_string(), c.address);
    }
  }
}

}  // namespace
}  // namespace corvat::http
