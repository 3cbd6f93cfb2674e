/*
 * Feeds raw text to json::Reader and checks what it accepts, where it places an error and when it
 * gives up. skip_error drives a reader through one value and the end of the text, which covers
 * grammar and nesting without a target type. Other tests use from_json with ReadOptions to check
 * the caps, or call the reader step by step in the order object, key, colon, value. The last test
 * reads randomly edited documents as two sample types.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json_samples.hpp"

namespace corvat::base::json_reader_test {
namespace {

using namespace sample;
namespace json = corvat::base::json;

// Gives an empty string when skip() takes one whole value and finish() finds nothing more after
// it. The && keeps finish() from running after a failed skip(), so the first failure is the one
// reported.
std::string skip_error(std::string_view text) {
  json::Reader r(text);
  if (r.skip() && r.finish()) return "";
  return r.error().text();
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: well-formed
  } cases[] = {
      {R"({"a": [1, 2.5e-3, -0, true, false, null, "x", {}], "b": {"c": []}})", ""},
      {"  7  ", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals e", "expected ident at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 1}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": [1,\n        2,,\n  ]\n}", "expected value at line 3 column 11"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\xa9\xe2\x82\xac\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_error(c.text), c.error) << c.text;
}

TEST(JsonReader, StringsDecodeEscapes) {
  struct Case {
    std::string_view text;
    std::string_view value;
  } cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"é€😀\"", "é€😀"},
  };
  for (const auto& c : cases) {
    auto s = json::from_json<std::string>(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(*s, c.value) << c.text;
  }
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The bracket that opens level 128 is refused, so 127 levels are the deepest accepted. The run
  // of 100000 brackets fails at the same column, long before its end.
  EXPECT_EQ(skip_error(nested(127)), "");
  EXPECT_EQ(skip_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_error(std::string(100000, '{')), "key must be a string at line 1 column 2");

  // Typed reading and skipped unknown keys count the same levels.
  using Deep = std::vector<std::vector<std::vector<int>>>;
  EXPECT_TRUE(json::from_json<Deep>("[[[1]]]"));
  // The enclosing object takes one level, so 126 brackets inside it reach 127 and pass, leaving
  // only the missing field to report. With 127 brackets the limit is hit at column 148: 21 bytes
  // of prefix plus 127.
  std::string deep_unknown = R"({"mode": "USB", "x": )" + nested(126) + "}";
  auto r = json::from_json<State>(deep_unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `frequency`");
  deep_unknown = R"({"mode": "USB", "x": )" + nested(127) + "}";
  r = json::from_json<State>(deep_unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 148");

  json::ReadOptions shallow;
  // As with the default limit, the level equal to max_depth is already too deep: 3 allows two
  // nested arrays.
  shallow.max_depth = 3;
  EXPECT_TRUE(json::from_json<std::vector<std::vector<int>>>("[[1]]", shallow));
  EXPECT_EQ(json::from_json<Deep>("[[[1]]]", shallow).error().text(),
            "recursion limit exceeded at line 1 column 3");
}

TEST(JsonReader, SizeCapsBoundAllocation) {
  json::ReadOptions small;
  small.max_elements = 3;
  small.max_string_bytes = 5;
  EXPECT_TRUE(json::from_json<std::vector<int>>("[1, 2, 3]", small));
  EXPECT_EQ(json::from_json<std::vector<int>>("[1, 2, 3, 4]", small).error().message(),
            "invalid length 4, expected at most 3 elements");
  EXPECT_EQ(json::from_json<std::string>(R"("abcdef")", small).error().message(),
            "invalid length 6, expected a string of at most 5 bytes");
  using Names = std::map<std::string, int>;
  EXPECT_EQ(json::from_json<Names>(R"({"a": 1, "b": 2, "c": 3, "d": 4})", small).error().message(),
            "invalid length 4, expected at most 3 elements");

  // A document far larger than the cap fails without reading it into memory first.
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += "0,";
  big += "0]";
  json::ReadOptions options;
  options.max_elements = 1000;
  auto v = json::from_json<std::vector<double>>(big, options);
  ASSERT_FALSE(v);
  // The length is 1001 and not 200001 because reading gives up at the first element over the cap.
  EXPECT_EQ(v.error().message(), "invalid length 1001, expected at most 1000 elements");
}

TEST(JsonReader, FieldByFieldWalk) {
  json::Reader r(R"({"port": "/dev/ttyUSB0", "baud": 9600.0, "extra": [1]})");
  ASSERT_TRUE(r.begin_object("struct RadioCfgDto"));
  std::string port;
  std::uint32_t baud = 0;
  bool more = true;
  std::string key;
  bool ok = true;
  // The assignment inside the condition keeps a failed next_key in ok, while more turns false at
  // the closing brace and ends the loop with ok still true.
  while (ok && (ok = r.next_key(more, key)) && more) {
    ok = r.key_colon();
    if (!ok) break;
    // Names the place for errors raised while this value is read. The path outlives the scope, as
    // the check of e.path() after the loop shows.
    json::Reader::PathScope at(r, std::string_view(key));
    if (key == "port") ok = r.read(port);
    else if (key == "baud") ok = r.read(baud);
    else ok = r.skip();
  }
  // The loop stopped at baud, since 9600.0 is floating point and the target an integer, and
  // `extra` was not reached. end_object is told of the failure and returns false too, while port
  // keeps the value read before it.
  EXPECT_FALSE(r.end_object(ok));
  EXPECT_EQ(port, "/dev/ttyUSB0");
  const auto e = r.error();
  EXPECT_EQ(e.text(), "invalid type: floating point `9600.0`, expected u32 at line 1 column 39");
  EXPECT_EQ(e.path(), "baud");
  EXPECT_EQ(e.category(), json::Category::data);
  EXPECT_EQ(fmt::format("{}", e), e.text());
}

TEST(JsonReader, PeekTellsTheNextValue) {
  json::Reader r(R"( [null, true, -1, "s", {}, x] )");
  EXPECT_EQ(r.peek(), json::Token::array);
  ASSERT_TRUE(r.begin_array(""));
  const json::Token expected[] = {json::Token::null, json::Token::boolean, json::Token::number,
                                  json::Token::string, json::Token::object, json::Token::invalid};
  for (auto t : expected) {
    bool more = false;
    ASSERT_TRUE(r.next_element(more));
    ASSERT_TRUE(more);
    EXPECT_EQ(r.peek(), t);
    // The bare x starts no JSON value, so skipping it would fail; it comes last and is only peeked
    // at.
    if (t != json::Token::invalid) {
      ASSERT_TRUE(r.skip());
    }
  }
}

// Whatever arrives from a client, reading ends with a value or an error.
TEST(JsonReader, ArbitraryInputNeverCrashes) {
  const std::string seeds[] = {
      R"({"ApplyState": {"rx": 0, "state": [7074000, "USB", 0, 1.5, 100, null, 1, {"emitter": 1, "seq": 2}]}})",
      R"({"SetDspProfile": {"LiteQ15": [31]}})",
      R"({"flag": true, "u8": 1, "text": "a\u00e9\"", "list": [1, 2], "bands": {"a": [[1, 2]]}})",
  };
  // A fixed seed and plain remainders, instead of standard distributions whose results differ
  // between libraries, make each run edit the texts in the same way.
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[]\",:0123456789-+.eEtrufalsn \\u\xc3\xa9\xff";
  std::size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and a remainder by a size of zero would be undefined.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
    }
    auto c = json::from_json<Command>(text);
    auto e = json::from_json<Everything>(text);
    if (c) ++accepted;
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
    }
    (void)e;
  }
  // Guards the test itself: if no edited text were still a valid Command, the loop would have
  // exercised refusals only.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace corvat::base::json_reader_test
