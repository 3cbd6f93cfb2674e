// The application's router over the wire: its routes, cross-origin rules and refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "startup/server.hpp"
#include "test_support.hpp"

namespace corvat::proxy::server_test {
namespace {

using test::LiveServer;
using test::raw_http;
using test::run_command;

// Default settings name no origins, and the router then answers with the wildcard: the preflight,
// the refusals and requests that carry no Origin header at all get "*".
TEST(ApplicationRouter, CorsPreflightAndRefusals) {
  ServerSettings settings;
  auto router = build_router(settings);
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));

  auto preflight = raw_http(server.port(),
                            "OPTIONS /api/config HTTP/1.1\r\nHost: t\r\nOrigin: http://elsewhere.example\r\n"
                            "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200u);
  EXPECT_EQ(preflight->headers["access-control-allow-methods"], "GET,POST");
  EXPECT_EQ(preflight->headers["access-control-allow-headers"], "*");
  EXPECT_EQ(preflight->headers["access-control-allow-origin"], "*");
  EXPECT_EQ(preflight->headers["vary"], "origin, access-control-request-method, access-control-request-headers");
  // Browsers refuse credentials together with a wildcard origin, so the preflight must not offer
  // them.
  EXPECT_FALSE(preflight->headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(preflight->headers.contains("access-control-max-age"));
  EXPECT_EQ(preflight->body, "");

  struct Case {
    std::string request;
    unsigned status;
  };
  // A known path with a method it has no handler for gives 405; an unknown path gives 404. The
  // trailing slash counts: /api/config is a route, /api/config/ is not.
  for (const Case& c : {
           Case{"GET /api/offer", 405},
           Case{"POST /api/devices", 405},
           Case{"GET /api/config/", 404},
           Case{"GET /nothing/here", 404},
       }) {
    SCOPED_TRACE(c.request);
    auto response = raw_http(server.port(), c.request + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "");
    // Refusals carry the header too; without it a page on another origin could not read even the
    // status.
    EXPECT_EQ(response->headers["access-control-allow-origin"], "*");
  }
}

// With a list set, a matching Origin is echoed back instead of "*". Both requests go to a path
// without a route, so the header is judged apart from any handler.
TEST(ApplicationRouter, AnOriginListEchoesOnlyListedOrigins) {
  ServerSettings settings;
  settings.origins = {"https://shack.example"};
  auto router = build_router(settings);
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));
  auto listed = raw_http(server.port(),
                         "GET /api/config/ HTTP/1.1\r\nHost: t\r\nOrigin: https://shack.example\r\nConnection: close\r\n\r\n");
  auto other = raw_http(server.port(),
                        "GET /api/config/ HTTP/1.1\r\nHost: t\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(listed && other);
  EXPECT_EQ(listed->headers["access-control-allow-origin"], "https://shack.example");
  // An unlisted origin is turned away only by the header's absence, which the browser enforces;
  // the request itself still gets its ordinary 404.
  EXPECT_FALSE(other->headers.contains("access-control-allow-origin"));
  EXPECT_EQ(other->status, 404u);  // still processed
}

TEST(ApplicationRouter, OriginsThatCannotBeHeaderValuesStopStartUp) {
  // A line feed, a DEL byte and a bare "*" are each paired with a good origin: one bad entry fails
  // the whole list.
  for (std::string origin : {std::string("http://a\nb"), std::string("http://a\x7f"), std::string("*")}) {
    ServerSettings settings;
    settings.origins = {"https://fine.example", origin};
    auto router = build_router(settings);
    ASSERT_FALSE(router);
    EXPECT_EQ(router.error().message, "invalid origin");
  }
  // Bytes above 0x7F (here a UTF-8 é) and a tab are allowed in header values, so this list builds.
  ServerSettings high_bytes;
  high_bytes.origins = {"https://caf\xc3\xa9.example\t"};
  EXPECT_TRUE(build_router(high_bytes));
}

TEST(ApplicationRouter, OfferBodiesAreCheckedBeforeTheOfferIsHandled) {
  auto router = build_router(ServerSettings{});
  ASSERT_TRUE(router);
  LiveServer server(std::move(*router));
  struct Case {
    std::string content_type;
    std::string body;
    std::string code;
  };
  // The first body is a well-formed offer, so only its content type can earn the 415. Then JSON
  // cut short gives 400, while JSON that parses but lacks "type", or has a number for "sdp", gives
  // 422.
  for (const Case& c : {
           Case{"text/plain", R"({"sdp":"v=0","type":"offer"})", "415"},
           Case{"application/json", R"({"sdp":"v=0",)", "400"},
           Case{"application/json", R"({"sdp":"v=0"})", "422"},
           Case{"application/json", R"({"sdp":1,"type":"offer"})", "422"},
       }) {
    SCOPED_TRACE(c.body);
    // curl prints just the status code, hence codes kept as strings. The body sits in single shell
    // quotes, so a case's body must not contain one.
    auto result = run_command(fmt::format(
        "curl -sS -o /dev/null -w '%{{http_code}}' -H 'content-type: {}' --data-binary '{}' '{}'", c.content_type,
        c.body, server.url("/api/offer")));
    EXPECT_EQ(result.output, c.code);
  }
}

}  // namespace
}  // namespace corvat::proxy::server_test
