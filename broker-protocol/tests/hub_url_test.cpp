// The hub URL: the one parser behind the connection, the key rule and the TLS warning.
#include "corvat/broker-protocol/hub_url.hpp"

#include <gtest/gtest.h>

namespace corvat::broker_protocol::hub_url_test {
namespace {

TEST(HubUrl, ParsesWhereTheUplinkConnects) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view target;
  };
  const Case cases[] = {
      {"wss://hub.example", true, "hub.example", 443, "/"},
      {"WS://hub.example:8080/base/ws/proxy", false, "hub.example", 8080, "/base/ws/proxy"},
      {"ws://[::1]:9000/x?y=1#frag", false, "::1", 9000, "/x?y=1"},
      {"ws://127.0.0.1?k=v", false, "127.0.0.1", 80, "/?k=v"},
      {"wss://10.0.0.1:", true, "10.0.0.1", 443, "/"},
      {"ws://hub.example#frag", false, "hub.example", 80, "/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_hub_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"hub.example", "URL error: relative URL without a base: hub.example"},
      {"https://hub.example", "URL error: unsupported URL scheme `https` (only ws and wss)"},
      {"ws://user:pw@hub.example", "URL error: credentials in the hub URL are not supported"},
      {"ws://[::1", "URL error: invalid IPv6 address"},
      {"ws://[::1]x", "URL error: invalid port"},
      {"ws://:80/", "URL error: empty host"},
      {"ws://hub:99999", "URL error: invalid port number"},
      {"ws://hub:8o", "URL error: invalid port number"},
  };
  for (const auto& [url, error] : errors) EXPECT_EQ(parse_hub_url(url).error(), error) << url;
}

TEST(HubUrl, SocketAddressDropsEveryTrailingSlash) {
  EXPECT_EQ(hub_socket_url("wss://hub.example"), "wss://hub.example/ws/proxy");
  EXPECT_EQ(hub_socket_url("wss://hub.example///"), "wss://hub.example/ws/proxy");
  EXPECT_EQ(hub_socket_url("wss://hub.example/base/"), "wss://hub.example/base/ws/proxy");
}

// The key rule, the TLS warning and the connection each read the URL their own way before.
// `loopback_before` and `plain_before` are what the key rule and the warning answered then;
// the kept answers judge the host and scheme the connection actually uses.
TEST(HubUrl, KeyRuleAndTlsWarningFollowTheConnection) {
  struct Case {
    std::string_view url;
    bool loopback;
    bool loopback_before;
    bool plain;
    bool plain_before;
  };
  const Case cases[] = {
      {"ws://127.0.0.5:8080", true, true, true, true},
      {"ws://[::1]:8080/hub", true, true, true, true},
      {"ws://localhost:8080", true, true, true, true},
      {"localhost", true, true, false, true},  // no scheme: opens no connection, so nothing is plain
      {"ws://LOCALHOST:8080", false, false, true, true},  // the name is taken as written
      {"ws://localhost.example:8080", false, false, true, true},
      {"ws://127.000.0.1:8080", false, false, true, true},
      {"ws://0.0.0.0:8080", false, false, true, true},
      {"ws://[::ffff:127.0.0.1]:8080", false, false, true, true},
      {"wss://hub.example", false, false, false, false},
      // The connection goes to 127.0.0.1: the host ends at '?' or '#', not only at '/'.
      {"ws://127.0.0.1?k=v", true, false, true, true},
      {"ws://127.0.0.1#@hub.example", true, false, true, true},
      // A URL with credentials is refused by the connection; the key rule read "localhost".
      {"ws://localhost:1@hub.example/", false, true, false, true},
      // The scheme is read without regard to case: this link is encrypted.
      {"WSS://hub.example", false, false, false, true},
      {"https://hub.example", false, false, false, false},  // refused by the connection
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_hub(c.url), c.loopback) << c.url;
    EXPECT_EQ(is_plain_hub(c.url), c.plain) << c.url;
  }
}

}  // namespace
}  // namespace corvat::broker_protocol::hub_url_test
