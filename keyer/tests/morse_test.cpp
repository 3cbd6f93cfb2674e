// Morse text encoding and macro expansion.
#include <gtest/gtest.h>

#include "corvat/keyer/scheduler.hpp"

namespace corvat::keyer::morse_test {
namespace {

using S = MorseSymbol;

// A CharGap goes only between two adjacent characters. A space puts a WordGap in its place, so "A
// B" has no CharGap, and each further space adds another WordGap.
TEST(Morse, EncodesTexts) {
  struct Case {
    const char* text;
    std::vector<S> symbols;
  };
  const Case cases[] = {
      {"E", {S::Dit}},
      {"EE", {S::Dit, S::CharGap, S::Dit}},
      {"A B",
       {S::Dit, S::ElementGap, S::Dah, S::WordGap, S::Dah, S::ElementGap, S::Dit, S::ElementGap, S::Dit,
        S::ElementGap, S::Dit}},
      {"e  e", {S::Dit, S::WordGap, S::WordGap, S::Dit}},
      {" T", {S::WordGap, S::Dah}},
      {"T ", {S::Dah, S::WordGap}},
      {"T\tT", {S::Dah, S::CharGap, S::Dah}},  // a tab is not a word space: skipped
      {"<>", {}},
      {"+", {S::Dit, S::ElementGap, S::Dah, S::ElementGap, S::Dit, S::ElementGap, S::Dah, S::ElementGap, S::Dit}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_text(c.text), c.symbols) << c.text;
  // Lower case is folded by encode_text and not by the table: morse_pattern('q') finds nothing,
  // yet "cq" encodes like "CQ". Characters without a pattern, such as the angle brackets, drop out
  // without leaving a gap.
  EXPECT_EQ(encode_text("cq"), encode_text("CQ"));
  EXPECT_EQ(encode_text("<call>"), encode_text("CALL"));
}

TEST(Morse, TableHasLettersDigitsAndPunctuation) {
  EXPECT_EQ(morse_pattern('Q'), "--.-");
  EXPECT_EQ(morse_pattern('0'), "-----");
  EXPECT_EQ(morse_pattern('9'), "----.");
  EXPECT_EQ(morse_pattern('@'), ".--.-.");
  EXPECT_EQ(morse_pattern('$'), "...-..-");
  EXPECT_EQ(morse_pattern('q'), std::nullopt);
  EXPECT_EQ(morse_pattern('#'), std::nullopt);
}

TEST(Morse, MacrosExpandAndQueue) {
  KeyerConfig cfg;
  EXPECT_EQ(cfg.expand_macro(1), " UR 599 599 BK");
  // A macro number with no text expands to an empty string, not to an error.
  EXPECT_EQ(cfg.expand_macro(8), "");
  KeyerState k(cfg);
  k.enqueue_text(cfg.expand_macro(1));
  ASSERT_FALSE(k.text_queue().empty());
  EXPECT_EQ(k.text_queue().front(), S::WordGap);  // sent as a leading word space

  // Only unknown characters: nothing queued, yet text sending is marked until a press.
  KeyerState empty(cfg);
  // The active flag is set even though encoding yields no symbols, so an empty queue does not mean
  // that text sending is over. The paddle press clears it.
  empty.enqueue_text("<>");
  EXPECT_TRUE(empty.text_active());
  EXPECT_TRUE(empty.text_queue().empty());
  empty.paddle_update(true, false);
  EXPECT_FALSE(empty.text_active());
}

}  // namespace
}  // namespace corvat::keyer::morse_test
