// The signing form of the hub's session claims: the exact bytes the hub must have signed.
#include <gtest/gtest.h>

#include <string>

#include "corvat/base/json.hpp"
#include "corvat/broker-protocol/session_claims.hpp"

namespace corvat::broker_protocol::session_claims_test {
namespace {

namespace json = base::json;

// Each case parses received JSON into SessionClaims, serializes it again and compares the text
// byte for byte. The result has a fixed member order (proxy_id, session_id, role, exp) and no
// white space, whatever order or spacing came in.
TEST(SessionClaims, SigningFormIsTheCanonicalReEncoding) {
  struct Case {
    const char* name;
    std::string received;
    std::string signed_form;
  };
  // Expected texts with raw bytes are ordinary literals, since a raw literal would keep \xc3\xa9
  // as eight characters; U+00E9 must come out as those two bytes. The largest expiry is 2^64 - 1,
  // which a double would round up to 2^64.
  const Case cases[] = {
      {"keys in another order, white space", R"( { "exp" : 17, "role":"owner", "session_id":"S", "proxy_id":"ab" } )",
       R"({"proxy_id":"ab","session_id":"S","role":"owner","exp":17})"},
      {"an unknown member is dropped", R"({"proxy_id":"ab","session_id":"S","role":"r","exp":1,"aud":{"x":[1]}})",
       R"({"proxy_id":"ab","session_id":"S","role":"r","exp":1})"},
      {"a \\u escape becomes raw UTF-8", R"({"proxy_id":"ab","session_id":"S","role":"op\u00e9rateur","exp":2})",
       "{\"proxy_id\":\"ab\",\"session_id\":\"S\",\"role\":\"op\xc3\xa9rateur\",\"exp\":2}"},
      {"escapes: quote, backslash, controls; slash and DEL kept",
       R"({"proxy_id":"a\/b","session_id":"\"\\\b\t\n\f\r\u0001\u001f","role":"\u007f","exp":0})",
       "{\"proxy_id\":\"a/b\",\"session_id\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\",\"role\":\"\x7f\",\"exp\":0}"},
      {"largest expiry", R"({"proxy_id":"","session_id":"","role":"","exp":18446744073709551615})",
       R"({"proxy_id":"","session_id":"","role":"","exp":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    auto claims = json::from_json<SessionClaims>(c.received);
    // Stops the test on a parse error, as the next line dereferences the claims.
    ASSERT_TRUE(claims) << c.name << ": " << claims.error().text();
    EXPECT_EQ(claims->serialize(), c.signed_form) << c.name;
  }
}

// Beyond missing members, parsing refuses an expiry of -1, one written 1.0 although its value is
// whole, and a repeated proxy_id. An unknown member, by contrast, is accepted and dropped in the
// test above.
TEST(SessionClaims, AllFourMembersAreRequired) {
  for (std::string text : {R"({"session_id":"S","role":"r","exp":1})", R"({"proxy_id":"p","role":"r","exp":1})",
                           R"({"proxy_id":"p","session_id":"S","exp":1})", R"({"proxy_id":"p","session_id":"S","role":"r"})",
                           R"({"proxy_id":"p","session_id":"S","role":"r","exp":-1})",
                           R"({"proxy_id":"p","session_id":"S","role":"r","exp":1.0})",
                           R"({"proxy_id":"p","proxy_id":"q","session_id":"S","role":"r","exp":1})"}) {
    EXPECT_FALSE(json::from_json<SessionClaims>(text)) << text;
  }
}

}  // namespace
}  // namespace corvat::broker_protocol::session_claims_test
