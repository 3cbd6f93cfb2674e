/*
 * Checks the two guards that decide from the headers alone whether a configuration request may go
 * on. check_origin lets a request without an Origin pass, accepts origins on local names and
 * addresses, and takes another name when it is on the allowed list and equals the Host.
 * require_config_header adds the demand for x-corvat-config with the value 1, after the origin has
 * been judged. Both return a result that holds status and message on refusal, and the tests
 * compare these exactly where the wording matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvat/proxy/config_api.hpp"

namespace corvat::proxy::config_api::config_api_guards_test {
namespace {

// An empty optional means that the header is not sent at all, which is not the same as a header
// with an empty value.
struct OriginCase {
  const char* what;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool accepted;
};

// Leaves an absent header out of the list instead of adding it with an empty value, because a
// missing Origin is accepted.
http::Headers headers_of(const std::optional<std::string>& origin, const std::optional<std::string>& host) {
  http::Headers h;
  if (origin) h.emplace_back("origin", *origin);
  if (host) h.emplace_back("host", *host);
  return h;
}

TEST(ConfigApiGuards, SameOriginCheck) {
  const OriginCase cases[] = {
      {"no origin passes whatever the host", std::nullopt, "evil.example", true},
      {"exact private address with port", "http://192.168.1.20:8080", "192.168.1.20:8080", true},
      {"private address, host without port", "http://192.168.1.20:8080", "192.168.1.20", true},
      {"loopback", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"localhost any case", "http://LOCALHOST:8080", "proxy:8080", true},
      {"localhost followed by more labels", "http://localhost.evil.example", "localhost.evil.example", false},
      {"mDNS name", "https://shack.LOCAL", "other:1", true},
      {"bare .local", "http://.local", "x", true},
      {"IPv6 loopback", "http://[::1]:8080", "x", true},
      {"IPv6 link-local", "http://[fe80::1]", "x", true},
      {"IPv6 unique local", "http://[fd12::5]:9", "x", true},
      {"IPv4-mapped loopback is no local class", "http://[::ffff:127.0.0.1]", "x", false},
      {"global IPv6", "http://[2001:db8::1]", "x", false},
      {"top of fe80::/10", "http://[febf::1]", "x", true},
      {"just past fe80::/10", "http://[fec0::1]", "x", false},
      {"bottom of fc00::/7", "http://[fc00::1]:80", "x", true},
      {"just below fc00::/7", "http://[fbff::1]", "x", false},
      {"IPv6 letters in upper case", "http://[FE80::1]", "x", true},
      {"IPv6 with a zone suffix", "http://[fe80::1%eth0]", "x", false},
      {"unclosed bracket reads to the end", "http://[::1", "x", true},
      {"IPv6 without brackets loses its last group", "http://::1", "x", false},
      {"unspecified IPv6", "http://[::]", "x", false},
      {"bottom of 172.16.0.0/12", "http://172.16.0.0:8080", "x", true},
      {"IPv4 with a leading zero is no address", "http://010.0.0.1", "x", false},
      {"IPv4 with three octets", "http://10.0.1", "x", false},
      {"172.31.255.255 is private", "http://172.31.255.255", "x", true},
      {"172.32.0.1 is not", "http://172.32.0.1", "x", false},
      {"172.15.0.1 is not", "http://172.15.0.1", "x", false},
      {"link-local IPv4", "http://169.254.3.4", "x", true},
      {"origin null", "null", "10.0.0.2:8080", false},
      {"case differs from host", "http://Radio.example:8080", "radio.example:8080", false},
      {"control byte in the origin is refused", "http://evil\x01.example", "x", false},
      {"byte above ASCII in the origin is refused", "http://r\xc3\xa4" "dio.local", "x", false},
      {"space in the origin is refused", "http://radio .local", "x", false},
  };
  for (const auto& c : cases) {
    auto result = check_origin(headers_of(c.origin, c.host));
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
  }
}

TEST(ConfigApiGuards, RejectionNamesOriginAndHost) {
  // The text "null" is a value browsers do send, for pages without a usable origin. It must be
  // refused and not be mistaken for a missing header.
  auto rejected = check_origin(headers_of("null", "10.0.0.2:8080"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().status, 403u);
  EXPECT_EQ(rejected.error().message, "cross-origin config request rejected (Origin null, Host 10.0.0.2:8080)");

  auto no_host = check_origin(headers_of("http://evil.example", std::nullopt));
  ASSERT_FALSE(no_host);
  // A missing Host appears as empty text, which leaves the blank before the closing parenthesis.
  EXPECT_EQ(no_host.error().message, "cross-origin config request rejected (Origin http://evil.example, Host )");
}

// A page on a foreign name that resolves to the proxy sends that name as Origin and Host
// alike; only names the operator vouched for may pass that way.
TEST(ConfigApiGuards, ForeignNameMatchingHostNeedsAnAllowedOrigin) {
  auto h = headers_of("http://attacker.example:8080", "attacker.example:8080");
  EXPECT_FALSE(check_origin(h));

  // Entries are whole origins with scheme and port, not bare host names.
  std::vector<std::string> allowed{"https://radio.example.org:8443"};
  auto listed = headers_of("https://radio.example.org:8443", "radio.example.org:8443");
  EXPECT_TRUE(check_origin(listed, allowed));
  // The list vouches for its own entries alone; having one does not open the way for another name
  // that equals its Host.
  EXPECT_FALSE(check_origin(h, allowed));
  // The host must still equal the origin byte for byte.
  EXPECT_FALSE(check_origin(headers_of("https://radio.example.org:8443", "radio.example.org:9999"), allowed));
}

TEST(ConfigApiGuards, WriteGuardNeedsHeaderValueOne) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  // The value is compared as text, without trimming or reading it as a number, so "01" and " 1"
  // fail. These requests carry no Origin, so the refusals come from the guard header itself.
  const Case cases[] = {{"1", true}, {std::nullopt, false}, {"", false}, {"true", false}, {"01", false}, {" 1", false}};
  for (const auto& c : cases) {
    http::Headers h;
    if (c.value) h.emplace_back("x-corvat-config", *c.value);
    auto result = require_config_header(h);
    EXPECT_EQ(result.has_value(), c.accepted) << c.value.value_or("(absent)");
    if (!result) {
      EXPECT_EQ(result.error().message, "missing x-corvat-config header");
    }
  }

  // A repeated guard header could be read either way: refused whatever the values.
  for (const auto& [first, second] : {std::pair{"0", "1"}, std::pair{"1", "0"}, std::pair{"1", "1"}}) {
    // The second name is spelled in another case because header names ignore case; a comparison by
    // exact bytes would miss the repeat.
    http::Headers twice{{"x-corvat-config", first}, {"X-Corvat-Config", second}};
    auto refused = require_config_header(twice);
    ASSERT_FALSE(refused) << first << second;
    EXPECT_EQ(refused.error().message, "duplicate x-corvat-config header");
  }
  http::Headers two_origins{{"origin", "http://127.0.0.1:8080"}, {"origin", "http://evil.example"},
                            {"host", "127.0.0.1:8080"}, {"x-corvat-config", "1"}};
  // Tries both orders, so neither the first nor the last Origin may win, even though one of them
  // is loopback. The second list also lacks the guard header and still gets the Origin message,
  // which shows that the repeat is reported first.
  for (const auto& headers : {two_origins, http::Headers{two_origins[1], two_origins[0], two_origins[2]}}) {
    auto refused = require_config_header(headers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 403u);
    EXPECT_EQ(refused.error().message, "duplicate Origin header");
    // The origin check refuses the repeat by itself too, so a caller that does not need the guard
    // header is covered as well.
    EXPECT_FALSE(check_origin(headers));
  }

  // A cross-origin request gets the origin refusal even with the header.
  http::Headers cross{{"origin", "http://evil.example"}, {"host", "proxy:8080"}, {"x-corvat-config", "1"}};
  auto refused = require_config_header(cross);
  ASSERT_FALSE(refused);
  // The guard header is valid here, so the origin is the one reason left to refuse, and the
  // message must say so.
  EXPECT_EQ(refused.error().message,
            "cross-origin config request rejected (Origin http://evil.example, Host proxy:8080)");
}

}  // namespace
}  // namespace corvat::proxy::config_api::config_api_guards_test
