// Trimming white space: the one rule every library uses, with the narrower ASCII sets of
// the formats that define their own.
#include <string_view>

#include <gtest/gtest.h>

#include "corvat/base/text.hpp"

namespace corvat::base::white_space_test {
namespace {

TEST(Trim, EachWhiteSpaceSetTrimsItsOwnCharacters) {
  struct Case {
    std::string_view text;
    std::string_view unicode;
    std::string_view ascii;
    std::string_view blank;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" a b\t", "a b", "a b", "a b"},
      {"\r\n\v\fa\f\v\n\r", "a", "a", "\r\n\v\fa\f\v\n\r"},
      // Beyond ASCII: no-break space, Ogham space mark, em space, line and paragraph
      // separators, narrow no-break space, medium mathematical space, ideographic space, NEL.
      {"\u00a0\u1680\u2003a\u2028\u2029\u202f\u205f\u3000\xc2\x85", "a", "\u00a0\u1680\u2003a\u2028\u2029\u202f\u205f\u3000\xc2\x85",
       "\u00a0\u1680\u2003a\u2028\u2029\u202f\u205f\u3000\xc2\x85"},
      // Characters next to white space in the tables are kept: zero-width space, U+200B;
      // word joiner, U+2060; a letter that shares a lead byte, U+00E9.
      {"\u200ba\u2060", "\u200ba\u2060", "\u200ba\u2060", "\u200ba\u2060"},
      {" \u00e9 ", "\u00e9", "\u00e9", "\u00e9"},
      // Malformed UTF-8 is data. The configuration's copy decoded overlong forms of a space
      // (C0 A0, E0 80 A0) as spaces and trimmed them; the identity file's copy kept them.
      // Kept, as both copies' own descriptions promised.
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},
      // A lone lead or continuation byte at either end stays, and so does what it hides.
      {"\xc2 x \xa0", "\xc2 x \xa0", "\xc2 x \xa0", "\xc2 x \xa0"},
      {"x\xe2\x80", "x\xe2\x80", "x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.unicode) << loggable(c.text);
    EXPECT_EQ(trim(c.text, WhiteSpace::ascii), c.ascii) << loggable(c.text);
    EXPECT_EQ(trim(c.text, WhiteSpace::blank), c.blank) << loggable(c.text);
  }
}

}  // namespace
}  // namespace corvat::base::white_space_test
