#include "corvat/testing/morse_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace corvat::testing::morse_copy_test {
namespace {

constexpr std::size_t unit = 2'880;  // 20 wpm at 48 kHz

// The judge the CW tests lean on: a clean over copies as sent, and each way a catch-up can
// change the message shows as a fault or another text.
TEST(MorseCopy, CopiesACleanOverAndShowsEveryChange) {
  const auto clean = morse_envelope("CQ DE TM5MET", unit, 240);
  const auto copy = copy_morse(clean, unit);
  EXPECT_EQ(copy.text, "CQ DE TM5MET");
  EXPECT_TRUE(copy.faults.empty());

  // The first dah of the C cut to a click: no reader can place it.
  auto clicked = clean;
  std::fill(clicked.begin() + 400, clicked.begin() + 3 * unit - 400, 0.5 * 0.05);
  EXPECT_FALSE(copy_morse(clicked, unit).faults.empty());

  // The character space between T and M taken out: T and M merge into O.
  const auto tm = morse_envelope("TM", unit, 240);
  auto merged = tm;
  merged.erase(merged.begin() + 3 * unit, merged.begin() + 5 * unit);
  EXPECT_EQ(copy_morse(merged, unit).text, "O");

  // The tail of a record from just past the fall of its last mark: read at the record's own
  // level it is nothing, at its own peak the ramp's foot would be a mark.
  const auto t = morse_envelope("TE", unit, 240);
  const double peak = *std::ranges::max_element(t);
  const auto first_fall = std::ranges::find_if(t.begin() + unit, t.end(), [&](double m) { return m < peak / 2; });
  const std::span<const double> tail(first_fall, t.begin() + 5 * unit);
  EXPECT_EQ(copy_morse(tail, unit, peak).text, "");
  EXPECT_NE(copy_morse(tail, unit).text, "");

  std::size_t missing = 0;
  EXPECT_TRUE(is_sent_less_whole_characters("CQ TM5MET", "CQ DE TM5MET", missing));
  EXPECT_EQ(missing, 2u);
  EXPECT_FALSE(is_sent_less_whole_characters("CQ OM5MET", "CQ DE TM5MET", missing));
}

// How many characters a copy shows hit: each one left out or changed into anything, its
// neighbours untouched.
TEST(MorseCopy, CountsTheCharactersACopyShowsHit) {
  struct Case {
    const char* copied;
    const char* sent;
    std::size_t hit;
  };
  const Case cases[] = {
      {"CQ DE TEST", "CQ DE TEST", 0}, {"CQDETEST", "CQ DE TEST", 0}, {"T RQ", "CQ", 1},
      {"CGT", "CQ", 1},                {"Q", "CQ", 1},                {"", "CQ", 2},
      {"TES K", "TEST K", 1},          {"5NN 59", "5NN 0599", 2},     {"EEEE", "H", 1},
      {"CQ", "", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(characters_hit(c.copied, c.sent), c.hit) << c.copied << " for " << c.sent;
}

}  // namespace
}  // namespace corvat::testing::morse_copy_test
