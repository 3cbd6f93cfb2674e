/*
 * Checks how Kenwood-style text is cut into frames at each ";" and how decimal fields are read and
 * written. The split tests feed bytes into a buffer that split_frames consumes, then compare both
 * the frames returned and the bytes left behind. The field tests are independent of that buffer
 * and pin the numeric limits, the exact error texts and the padding.
 */
#include "corvat/cat/kenwood_frame.hpp"

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"

namespace corvat::cat::kenwood_frame_test {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Returns owned strings because the frames passed in can be a temporary, as in the split test
// below.
std::vector<std::string> texts(const std::vector<KenwoodFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.emplace_back(as_text(f));
  return out;
}

TEST(KenwoodSplit, FramesAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    std::string left;
  };
  // Empty frames are dropped, so ";;" gives none, while a leading CR LF stays part of its frame.
  const std::vector<Case> cases = {
      {{"FA0140", "74000;"}, {"FA014074000"}, ""},
      {{"FA014074000;FB007074000;"}, {"FA014074000", "FB007074000"}, ""},
      {{";;"}, {}, ""},
      {{";FA1;"}, {"FA1"}, ""},
      {{"\r\nID0761;IF"}, {"\r\nID0761"}, "IF"},
  };
  for (const auto& c : cases) {
    Bytes buffer;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      buffer.insert(buffer.end(), r.begin(), r.end());
      // The buffer outlives each read: "FA0140" yields nothing and stays, then "74000;" completes
      // FA014074000.
      for (auto& f : texts(split_frames(buffer))) got.push_back(f);
    }
    EXPECT_EQ(got, c.frames) << c.reads.front();
    EXPECT_EQ(as_text(buffer), c.left) << c.reads.front();
  }
}

TEST(KenwoodSplit, DiscardsAStreamWithoutTerminatorPast256Bytes) {
  base::log::Capture capture;
  Bytes buffer(256, 'x');
  EXPECT_TRUE(split_frames(buffer).empty());
  EXPECT_EQ(buffer.size(), 256u);
  EXPECT_FALSE(capture.contains("discarding"));
  // 256 bytes may still wait for a terminator; the 257th empties the whole buffer.
  buffer.push_back('x');
  EXPECT_TRUE(split_frames(buffer).empty());
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(capture.contains("kenwood: discarding 257 unterminated bytes (stream desync?)"));
}

TEST(KenwoodFields, NumericFieldsAndPadding) {
  struct Case {
    std::string field;
    std::optional<std::uint32_t> value;
    const char* error;
  };
  // Only digits pass, so a sign or space is refused, while leading zeros are accepted.
  const std::vector<Case> cases = {
      {"4294967295", 4294967295u, nullptr},
      {"4294967296", std::nullopt, "malformed frame: kenwood: numeric field overflow"},
      {"99999999999", std::nullopt, "malformed frame: kenwood: numeric field overflow"},
      {"12a", std::nullopt, "malformed frame: kenwood: non-digit in numeric field"},
      {"", std::nullopt, "malformed frame: kenwood: empty numeric field"},
      {" 12", std::nullopt, "malformed frame: kenwood: non-digit in numeric field"},
      {"+12", std::nullopt, "malformed frame: kenwood: non-digit in numeric field"},
      {"007", 7u, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = kenwood::parse_numeric_field(as_bytes(c.field));
    if (c.value) {
      EXPECT_EQ(parsed, *c.value) << c.field;
    } else {
      // Stops here on an unexpected success, since error() is read next.
      ASSERT_FALSE(parsed) << c.field;
      EXPECT_EQ(parsed.error().text(), c.error) << c.field;
    }
  }
  // The largest 64-bit value parses and one more is refused.
  EXPECT_EQ(kenwood::parse_numeric_field_u64(as_bytes("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(kenwood::parse_numeric_field_u64(as_bytes("18446744073709551616")));
  EXPECT_EQ(kenwood::parse_numeric_field_u64(as_bytes("014074000")), 14074000u);

  EXPECT_EQ(kenwood::zero_padded(14'074'000, 9), "014074000");
  EXPECT_EQ(kenwood::zero_padded(7, 3), "007");
  // The width is a minimum: five digits at width 3 are not cut.
  EXPECT_EQ(kenwood::zero_padded(12345, 3), "12345");
  EXPECT_EQ(kenwood::encode_frame("FA"), bytes("FA;"));
}

}  // namespace
}  // namespace corvat::cat::kenwood_frame_test
