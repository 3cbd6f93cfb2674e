// The hub's message formats: the exact frames the proxy writes, and what it accepts.
#include <gtest/gtest.h>

#include <string>

#include "corvat/broker-protocol/hub_messages.hpp"

namespace corvat::broker_protocol::hub_messages_test {
namespace {

// Whole strings are compared, so the tag's place in front, the member order, the absence of white
// space and the escapes are all fixed by these cases.
TEST(HubMessages, WrittenFramesAreExact) {
  struct Case {
    ProxyToServer message;
    std::string frame;
  };
  const std::string key(64, 'a');
  const Case cases[] = {
      {to_hub::Hello{.public_key = key, .name = std::nullopt},
       R"({"t":"hello","protocol_version":3,"public_key":")" + key + R"("})"},
      {to_hub::Hello{.public_key = key, .name = std::string()},
       R"({"t":"hello","protocol_version":3,"public_key":")" + key + R"(","name":""})"},
      {to_hub::Authenticate{.signature = "00ff"}, R"({"t":"authenticate","signature":"00ff"})"},
      {to_hub::Answer{.session_id = "S", .sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
       R"({"t":"answer","session_id":"S","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})"},
      {to_hub::SessionError{.session_id = "S", .message = "token expired"},
       R"({"t":"session_error","session_id":"S","message":"token expired"})"},
      {to_hub::SessionEnded{.session_id = "a/\"b\x01\x7f"}, "{\"t\":\"session_ended\",\"session_id\":\"a/\\\"b\\u0001\x7f\"}"},
      {to_hub::Radios{}, R"({"t":"radios","radios":[]})"},
      {to_hub::Radios{.radios = {{.addr = "0.0.0.0:0", .hw_type = "IC-7300 [ttyUSB0]", .mac = "00:00:00:00:00:00"}}},
       R"({"t":"radios","radios":[{"addr":"0.0.0.0:0","hw_type":"IC-7300 [ttyUSB0]","mac":"00:00:00:00:00:00"}]})"},
      {to_hub::Pong{.nonce = 18446744073709551615u}, R"({"t":"pong","nonce":18446744073709551615})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.message), c.frame);
}

// The payload reader gets the same object text that was searched for the tag, so it must pass over
// `t` as well as unknown members such as `extra`.
TEST(HubMessages, ReadFrames) {
  struct Case {
    std::string frame;
    ServerToProxy message;
  };
  // For `["ping",9]` the tag element is cut off and `[9]` is read as Ping's fields in order. A
  // missing `pairing_code` and a null one both give nullopt. The unknown `aud` claim is dropped,
  // so it would not appear when the claims are serialized again.
  const Case cases[] = {
      {R"({"nonce":5,"t":"ping"})", from_hub::Ping{5}},
      {R"({"nonce":18446744073709551615,"t":"ping"})", from_hub::Ping{18446744073709551615u}},
      {R"({"t":"ping","extra":{"a":[1,{"b":null}]},"nonce":0})", from_hub::Ping{0}},
      {" {\"t\":\"ping\",\"nonce\":1}\r\n\t ", from_hub::Ping{1}},
      {R"(["ping",9])", from_hub::Ping{9}},
      {R"({"t":"registered","proxy_id":"p","claimed":false})", from_hub::Registered{"p", false, std::nullopt}},
      {R"({"t":"registered","proxy_id":"p","claimed":false,"pairing_code":null})",
       from_hub::Registered{"p", false, std::nullopt}},
      {R"({"t":"registered","proxy_id":"p","claimed":true,"pairing_code":"AB-12"})",
       from_hub::Registered{"p", true, "AB-12"}},
      {R"({"t":"challenge","challenge":"00FF"})", from_hub::Challenge{"00FF"}},
      {R"({"t":"register_rejected","reason":"banned"})", from_hub::RegisterRejected{"banned"}},
      {R"({"t":"offer","session_id":"S","sdp":"v=0","ice_servers":[]})", from_hub::Offer{"S", "v=0", {}, std::nullopt}},
      {R"({"t":"offer","session_id":"S","sdp":"x","ice_servers":[{"urls":["stun:a:1"],"username":null}],"session_token":null})",
       from_hub::Offer{"S", "x", {IceServer{{"stun:a:1"}, std::nullopt, std::nullopt}}, std::nullopt}},
      {R"({"t":"offer","session_id":"S","sdp":"x","ice_servers":[{"urls":[],"username":"u","credential":"c"}],)"
       R"("session_token":{"claims":{"proxy_id":"p","session_id":"S","role":"owner","exp":7,"aud":1},"signature":"ab"}})",
       from_hub::Offer{"S", "x", {IceServer{{}, "u", "c"}},
                       SignedSessionToken{SessionClaims{"p", "S", "owner", 7}, "ab"}}},
  };
  for (const Case& c : cases) {
    auto read = decode(c.frame);
    // Has to be an ASSERT: dereferencing `read` below is undefined when it holds an error.
    ASSERT_TRUE(read) << c.frame << ": " << read.error();
    // Variants compare equal only when they hold the same alternative, so this checks the message
    // kind as well as its fields.
    EXPECT_EQ(*read, c.message) << c.frame;
  }
}

// Some frames fail in the search for the tag, such as `[]` or a repeated `t`; others fail only in
// the payload's reader, such as a repeated `nonce`, which the tag search skips.
TEST(HubMessages, RefusedFramesNameTheFault) {
  struct Case {
    std::string frame;
    std::string named;  // part of the error text
  };
  // 18446744073709551616 is one above the 64-bit maximum. `pong` is a tag the proxy sends, so it
  // is unknown here and the error lists the five accepted kinds. `["ping"]` leaves `[]` for the
  // payload, which is too short for Ping's one field.
  const Case cases[] = {
      {R"({"t":"ping"})", "nonce"},
      {R"({"t":"ping","nonce":-1})", "nonce"},
      {R"({"t":"ping","nonce":1.0})", "nonce"},
      {R"({"t":"ping","nonce":"1"})", "nonce"},
      {R"({"t":"ping","nonce":18446744073709551616})", "nonce"},
      {R"({"t":"Ping","nonce":1})", "Ping"},
      {R"({"t":"pong","nonce":1})", "`challenge`, `registered`, `register_rejected`, `offer`, `ping`"},
      {R"({"nonce":1})", "`t`"},
      {R"({"t":"ping","t":"ping","nonce":1})", "duplicate field `t`"},
      {R"({"t":"ping","nonce":1,"nonce":2})", "duplicate field `nonce`"},
      {R"({"t":"registered","proxy_id":"p","claimed":"no"})", "claimed"},
      {R"({"t":"registered","proxy_id":"p","claimed":0})", "claimed"},
      {R"({"t":"offer","session_id":"S","sdp":"x"})", "ice_servers"},
      {R"({"t":"offer","session_id":"S","sdp":"x","ice_servers":[{"urls":"stun:a:1"}]})", "urls"},
      {R"({"t":"ping","nonce":1} x)", "trailing"},
      {R"({"t":"ping","nonce":1}{"t":"ping","nonce":2})", "trailing"},
      {R"(["ping"])", "length"},
      {R"([])", "length"},
      {R"("ping")", "ServerToProxy"},
      {R"({"t":5,"nonce":1})", "message kind"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto read = decode(c.frame);
    // Stops before `error()` is called on a result that holds a message, which would be undefined.
    ASSERT_FALSE(read) << c.frame;
    EXPECT_TRUE(read.error().contains(c.named)) << c.frame << ": " << read.error();
  }
}

}  // namespace
}  // namespace corvat::broker_protocol::hub_messages_test
