/*
 * Pins down the exact text that the formatting, escaping and hex helpers produce, and the edge
 * cases of the number conversions, UTF-8 repair, ASCII case folding and IPv4 parsing. Most tests
 * walk a table of inputs and expected results, with entries on both sides of each point where the
 * behaviour changes. The helpers are called directly and the tests share no state beyond two
 * constants, so the tests can run in any order. Expected strings are compared byte for byte, which
 * makes any change of format show up here.
 */
#include "corvat/base/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvat::base::text_test {
namespace {

using namespace corvat::base;
using namespace std::chrono_literals;

constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_d = std::numeric_limits<double>::infinity();

TEST(Text, FloatLogForm) {
  // Values carry the fewest digits that read back as the same number, and whole numbers gain ".0".
  // The exponent form starts at 1e16 and below 0.0001: 9999999999999998.0, the last double before
  // 1e16, is still written out, and 0.00001 becomes "1e-5".
  struct Case {
    double value;
    std::string_view text;
  } doubles[] = {
      {1.0, "1.0"},           {0.5, "0.5"},
      {0.1, "0.1"},           {48000.0, "48000.0"},
      {-2800.0, "-2800.0"},   {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},         {1e20, "1e20"},
      {1.5e300, "1.5e300"},   {0.0001, "0.0001"},
      {0.00001, "1e-5"},      {2.5e-5, "2.5e-5"},
      {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},           {-0.0, "-0.0"},
      {nan_d, "NaN"},         {inf_d, "inf"},
      {-inf_d, "-inf"},
  };
  for (const auto& c : doubles) EXPECT_EQ(format_float(c.value), c.text) << c.text;

  // Floats need their own digit search. Widened to double, 0.1f would print as 0.10000000149011612
  // and not as "0.1".
  struct FloatCase {
    float value;
    std::string_view text;
  } floats[] = {
      {0.1f, "0.1"},        {0.7f, "0.7"},
      {100.0f, "100.0"},    {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e16"},      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},    {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& c : floats) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(Text, FloatPlainAndJsonForms) {
  // The plain form has neither an exponent nor an added ".0", so 1e20 is written with all its
  // zeros. Negative zero keeps its sign.
  EXPECT_EQ(format_float_plain(1.0), "1");
  EXPECT_EQ(format_float_plain(0.1f), "0.1");
  EXPECT_EQ(format_float_plain(1e20), "100000000000000000000");
  EXPECT_EQ(format_float_plain(0.00001), "0.00001");
  EXPECT_EQ(format_float_plain(-0.0), "-0");
  EXPECT_EQ(format_float_plain(nan_d), "NaN");

  // Small values switch later here than in the log form: 0.00001 is written out and 1e-6 is the
  // first with an exponent. For doubles the upper switch stays at 1e16.
  struct Case {
    double value;
    std::string_view text;
  } doubles[] = {
      {100.0, "100.0"},     {0.1, "0.1"},
      {7074000.0, "7074000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {-0.0, "-0.0"},
  };
  for (const auto& c : doubles) EXPECT_EQ(format_float_json(c.value), c.text) << c.text;
  EXPECT_EQ(format_float_json(0.1f), "0.1");
  EXPECT_EQ(format_float_json(100.0f), "100.0");
  // Floats take the exponent form sooner than doubles: 1e13f already has one, while the double
  // 1e15 is written out.
  EXPECT_EQ(format_float_json(1e12f), "1000000000000.0");
  EXPECT_EQ(format_float_json(1e13f), "1e13");
}

TEST(Text, QuotedTexts) {
  // Control characters, invisible ones such as U+200B and invalid bytes are escaped, while
  // printable text outside ASCII stays. The NUL case gives its length explicitly, since a
  // `string_view` made from a plain literal would end at the NUL and be empty.
  struct Case {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"CQ \"X\"", R"("CQ \"X\"")"},
      {"a\tb\r\n\\", R"("a\tb\r\n\\")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"it's é €", R"("it's é €")"},
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"bad \xff byte", R"("bad \xff byte")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.quoted;
  EXPECT_EQ(quoted_char(U'z'), "'z'");
  // In the character form the single quote is escaped and the double quote is not, the reverse of
  // the string form.
  EXPECT_EQ(quoted_char(U'\''), R"('\'')");
  EXPECT_EQ(quoted_char(U'"'), R"('"')");
  EXPECT_EQ(quoted_char(U'\n'), R"('\n')");
  EXPECT_EQ(format_optional(std::optional<std::string>("x"), quoted), R"(Some("x"))");
  EXPECT_EQ(format_optional(std::optional<std::string>(), quoted), "None");
}

// A peer's text in a log line: nothing it holds can end the line, forge another or reach
// the terminal as a control sequence; printable text, quotes included, stays as it is.
TEST(Text, LoggableTexts) {
  // The escapes match those of `quoted`, but no quotes are added and quotes in the text stay as
  // they are. A backslash is doubled, so a peer that sends a backslash followed by "n" cannot pass
  // it off as an escaped line break.
  struct Case {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"S1\n2026-01-01T00:00:00Z ERROR corvat_proxy: forged", R"(S1\n2026-01-01T00:00:00Z ERROR corvat_proxy: forged)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\u{1b}[2J\u{1b}]0;title\u{7})"},
      {"cr\rover", R"(cr\rover)"},
      {std::string_view("nul\0end", 7), R"(nul\0end)"},
      {"'operator' \"x\" é", R"('operator' "x" é)"},
      {"back\\slash", R"(back\\slash)"},
      {"c1 \u0085 next line, \u202e bidi", R"(c1 \u{85} next line, \u{202e} bidi)"},
      {"bad \xff byte", R"(bad \xff byte)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable(c.text), c.logged) << quoted(c.text);
}

TEST(Text, DebugStructWithHexFields) {
  const std::uint8_t data[] = {0x00, 0x40, 0x07, 0x14, 0x00};
  EXPECT_EQ(DebugStruct("Frame")
                .field("to", hex_byte(0xe0))
                .field("from", hex_byte(0xa4))
                .field("cmd", hex_byte(0x03))
                .field("data", hex_list(data))
                .finish(),
            "Frame { to: e0, from: a4, cmd: 03, data: [00, 40, 07, 14, 00] }");
  // Without fields the braces are left out too.
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(hex_list({}), "[]");
}

TEST(Text, Durations) {
  // The unit is the largest that leaves a magnitude of at least one, with seconds as the top, so
  // an hour is "3600s". Fractions lose their trailing zeros: 1250 ns gives "1.25µs", while 1 s + 1
  // ns needs all nine places.
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  } cases[] = {
      {0ns, "0ns"},        {999ns, "999ns"},
      {1us, "1µs"},        {1250ns, "1.25µs"},
      {500us, "500µs"},    {200ms, "200ms"},
      {1500us, "1.5ms"},   {6s, "6s"},
      {1500ms, "1.5s"},    {1s + 1ns, "1.000000001s"},
      {3600s, "3600s"},    {-200ms, "-200ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.text;
}

TEST(Text, OsErrors) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Text, SaturatingConversions) {
  // A plain cast of NaN or of a value out of range is undefined behaviour. Here NaN becomes 0,
  // values out of range go to the nearest limit, and the rest are cut towards zero, as -3.99 to
  // -3.
  EXPECT_EQ(saturating_cast<std::int32_t>(nan_d), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(inf_d), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-3.99), -3);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-1.0), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::int16_t>(-32768.5), -32768);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  // This is 2^63, one more than the largest int64. That maximum has no exact double and rounds up
  // to this same value, so a range check that uses "greater than" would let it through to an
  // undefined cast.
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0),
            std::numeric_limits<std::int64_t>::min());

  // Ties go away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3.
  struct Case {
    double value;
    int rounded;
  } rounding[] = {{2.5, 3}, {-2.5, -3}, {0.5, 1}, {-0.5, -1}, {1.4999, 1}, {-1.5001, -2}};
  for (const auto& c : rounding) EXPECT_EQ(round_to<int>(c.value), c.rounded) << c.value;
  // Rounding saturates as well, so 297 ends at 255 and does not wrap to 41.
  EXPECT_EQ(round_to<std::uint8_t>(297.0), 255);
  EXPECT_EQ(round_half_away(-0.5), -1.0);

  // NaN gives way to the other operand in either position, and comes out only when both are NaN.
  EXPECT_EQ(min_ignoring_nan(nan_d, 1.0), 1.0);
  EXPECT_EQ(max_ignoring_nan(2.0, nan_d), 2.0);
  EXPECT_EQ(min_ignoring_nan(-1.0f, 3.0f), -1.0f);
  EXPECT_TRUE(std::isnan(max_ignoring_nan(nan_d, nan_d)));
}

TEST(Text, LossyUtf8) {
  const std::string_view r = "\xef\xbf\xbd";  // U+FFFD
  // A sequence that is cut short but valid so far gives one replacement, as "\xe2\x82" does. Bytes
  // that can never start or continue a valid sequence are replaced one by one: the surrogate
  // "\xed\xa0\x80" gives three, and "\xf4\x90\x80\x80", beyond U+10FFFF, gives four.
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain é 😀", "plain é 😀"},
      {"\xff", std::string(r)},
      {"a\xc3", "a" + std::string(r)},
      {"\xe2\x82", std::string(r)},                      // truncated sequence: one
      {"\xe2\x82x", std::string(r) + "x"},
      {"\xf0\x9f\x98", std::string(r)},
      {"\xc0\xaf", std::string(r) + std::string(r)},     // overlong: two
      {"\xed\xa0\x80", std::string(r) + std::string(r) + std::string(r)},  // surrogate
      {"\xf4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
      {"\x80\x80", std::string(r) + std::string(r)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << quoted(c.in);
    // The repaired text is itself valid UTF-8, so it equals the input exactly when the input was
    // valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << quoted(c.in);
  }
}

TEST(Text, Hex) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  EXPECT_EQ(hex_encode_upper(bytes), "00AB7FFF");
  auto back = hex_decode("00Ab7fFF");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_TRUE(hex_decode("")->empty());

  // The length is checked before the digits, so "zz1" is reported as odd and not as a bad
  // character. Positions count from zero, and the offending character is shown escaped.
  struct Case {
    std::string_view text;
    std::string_view error;
  } errors[] = {
      {"abc", "Odd number of digits"},
      {"zz1", "Odd number of digits"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
  };
  for (const auto& c : errors) EXPECT_EQ(hex_decode(c.text).error().text(), c.error) << c.text;

  // The text must fill the target exactly: two bytes take four digits, so "beefee" is refused. An
  // odd count is reported ahead of a wrong length, as "bee" shows.
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(hex_decode_to("beef", two));
  EXPECT_EQ(two[0], 0xbe);
  EXPECT_EQ(hex_decode_to("beefee", two).error().text(), "Invalid string length");
  EXPECT_EQ(hex_decode_to("bee", two).error().text(), "Odd number of digits");
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-Type: Application/JSON"), "content-type: application/json");
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // "ÉTÉ": only the ASCII T folds
  EXPECT_TRUE(ascii_iequals("X-Corvat-Config", "x-corvat-config"));
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
}

TEST(Text, Ipv4DottedQuadsAndLocalClasses) {
  using Octets = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parse_ipv4("192.168.1.20"), (Octets{192, 168, 1, 20}));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (Octets{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (Octets{255, 255, 255, 255}));
  // Parsing is strict: four decimal parts up to 255, with no spaces, sign or port. A leading zero
  // is refused too, because some parsers read "010" as octal 8.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "010.0.0.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                          "1.2.3.4:80", "1234.1.1.1", "a.b.c.d", "1.2.3.-4"}) {
    EXPECT_EQ(parse_ipv4(bad), std::nullopt) << bad;
  }
  // The cases sit on the edges of the ranges: 172.16 to 172.31 is local, while 172.15 and 172.32
  // are not. Loopback and link-local 169.254 count as local, but the shared range at 100.64 does
  // not.
  struct Case {
    Octets address;
    bool local;
  };
  for (const auto& [address, local] : {Case{{10, 1, 2, 3}, true}, Case{{127, 0, 0, 1}, true}, Case{{172, 16, 0, 1}, true},
                                       Case{{172, 31, 255, 1}, true}, Case{{172, 32, 0, 1}, false},
                                       Case{{172, 15, 0, 1}, false}, Case{{192, 168, 0, 1}, true},
                                       Case{{192, 169, 0, 1}, false}, Case{{169, 254, 1, 1}, true},
                                       Case{{8, 8, 8, 8}, false}, Case{{100, 64, 0, 1}, false}}) {
    EXPECT_EQ(is_local_ipv4(address), local) << int(address[0]) << "." << int(address[1]);
  }
}

}  // namespace
}  // namespace corvat::base::text_test
