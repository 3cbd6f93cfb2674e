/*
 * Pins down the CI-V wire format: how a byte stream is cut into frames, how frames are encoded and
 * printed, and how numbers are held as BCD. The scanner works in place on a buffer that the caller
 * keeps between reads: it takes out what is decided and leaves bytes that may still become a
 * frame. The bounded form also limits what may pile up and counts the bytes it throws away. Most
 * checks therefore look at both the frames returned and what remains in the buffer.
 */
#include "corvat/cat/civ_frame.hpp"

#include <gtest/gtest.h>

namespace corvat::cat::civ::civ_frame_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ScanCase {
  const char* name;
  Bytes input;
  std::vector<Frame> frames;
  // What the scanner must leave in the buffer for the next read.
  Bytes left;
};

TEST(CivScanner, CutsFramesAndKeepsWhatCannotYetBeDecided) {
  // FD ends a frame, but as the fifth byte it sits in the command position: the scanner waits for
  // a sixth byte, then returns FD as the command with no data. A new FE FE inside a frame drops
  // the unfinished one and starts over there. A lone FE at the end may be half of such a preamble,
  // so everything before it is kept until the next byte decides.
  const std::vector<ScanCase> cases = {
      {"one frame", {0xFE, 0xFE, 0xE0, 0xA4, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD},
       {{0xE0, 0xA4, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}}}, {}},
      {"two frames and a partial third",
       {0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD, 0xFE, 0xFE, 0x00, 0x94, 0x00, 0x01, 0xFD, 0xFE, 0xFE, 0xE0, 0x94, 0x14},
       {{0xE0, 0x94, 0xFB, {}}, {0x00, 0x94, 0x00, {0x01}}}, {0xFE, 0xFE, 0xE0, 0x94, 0x14}},
      {"garbage before a frame", {0x11, 0x22, 0x33, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}, {{0xE0, 0x94, 0xFB, {}}}, {}},
      {"no preamble keeps the last byte", {0x11, 0x22, 0xFE}, {}, {0xFE}},
      {"a single byte is left alone", {0x42}, {}, {0x42}},
      {"end byte in the command position, too short to decide", {0xFE, 0xFE, 0xA4, 0xE0, 0xFD}, {}, {0xFE, 0xFE, 0xA4, 0xE0, 0xFD}},
      {"end byte in the command position", {0xFE, 0xFE, 0xA4, 0xE0, 0xFD, 0x07}, {{0xA4, 0xE0, 0xFD, {}}}, {0x07}},
      {"third 0xFE of a run is the address", {0xFE, 0xFE, 0xFE, 0xE0, 0x94, 0x03, 0xFD}, {{0xFE, 0xE0, 0x94, {0x03}}}, {}},
      {"a frame cut short by a collision is dropped at the next preamble",
       {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0xFE, 0xFE, 0x00, 0xFD}, {}, {0xFE, 0xFE, 0x00, 0xFD}},
      {"the cut-short FE FE E0 of an FB does not swallow the answer after it",
       {0xFE, 0xFE, 0xE0, 0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x00, 0x10, 0x07, 0x00, 0xFD},
       {{0xE0, 0x94, 0x03, {0x00, 0x00, 0x10, 0x07, 0x00}}}, {}},
      {"a cut frame followed by two answers",
       {0xFE, 0xFE, 0xE0, 0x94, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD, 0xFE, 0xFE, 0xE0, 0x94, 0x04, 0x01, 0x01, 0xFD},
       {{0xE0, 0x94, 0xFB, {}}, {0xE0, 0x94, 0x04, {0x01, 0x01}}}, {}},
      {"a cut frame whose successor has not ended yet waits for it",
       {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0xFE, 0xFE, 0xE0, 0x94},
       {}, {0xFE, 0xFE, 0xE0, 0x94}},
      {"a preamble split across the cut",
       {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0xFE}, {}, {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0xFE}},
  };
  for (const auto& c : cases) {
    // Decoding eats into its argument, so each case works on a copy.
    Bytes buffer = c.input;
    EXPECT_EQ(decode_frames(buffer), c.frames) << c.name;
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

TEST(CivScanner, PartialFrameCompletesOnTheNextRead) {
  Bytes buffer = {0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00};
  // Without an end byte nothing is returned, and the six bytes must stay for the rest to be
  // appended to.
  EXPECT_TRUE(decode_frames(buffer).empty());
  buffer.insert(buffer.end(), {0x00, 0x00, 0x07, 0x00, 0xFD});
  const std::vector<Frame> expected = {{0xE0, 0x94, 0x03, {0x00, 0x00, 0x00, 0x07, 0x00}}};
  EXPECT_EQ(decode_frames(buffer), expected);
  EXPECT_TRUE(buffer.empty());
}

TEST(CivScanner, BoundedAccumulationDropsAnUnterminatedRunAndResyncs) {
  // A preamble followed by noise without an end byte, then a good frame.
  Bytes buffer = {0xFE, 0xFE};
  buffer.insert(buffer.end(), 3000, 0x55);
  std::size_t dropped = 0;
  // The buffer holds 2 + 3000 bytes. Noise without an end byte exceeds the limit, so all but the
  // last byte goes, which makes 3001 dropped.
  EXPECT_TRUE(decode_frames_bounded(buffer, accumulation_limit, dropped).empty());
  EXPECT_LE(buffer.size(), accumulation_limit);
  EXPECT_EQ(dropped, 3001u) << "the last byte may open a preamble";
  // The 0x55 kept from the noise is still in front of this frame and must not hide it.
  buffer.insert(buffer.end(), {0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD});
  const std::vector<Frame> expected = {{0xE0, 0x94, 0xFB, {}}};
  EXPECT_EQ(decode_frames_bounded(buffer, accumulation_limit, dropped), expected);

  // A frame that begins inside the overlong run is still found once its end arrives.
  Bytes mixed = {0xFE, 0xFE};
  mixed.insert(mixed.end(), 100, 0x55);
  // The buffer reaches 2 + 100 + 5 + 30 = 137 bytes against a limit of 60. Dropping the first
  // preamble and its 100 noise bytes, 102 in all, leaves the 35 bytes of the unfinished second
  // frame, which fit.
  mixed.insert(mixed.end(), {0xFE, 0xFE, 0xE0, 0x94, 0x03});
  mixed.insert(mixed.end(), 30, 0x11);
  dropped = 0;
  EXPECT_TRUE(decode_frames_bounded(mixed, 60, dropped).empty());
  EXPECT_EQ(dropped, 102u);
  mixed.push_back(0xFD);
  auto frames = decode_frames_bounded(mixed, 60, dropped);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 30u);
  EXPECT_TRUE(mixed.empty());

  // A frame cut short by the next one's preamble is counted with the bytes dropped.
  Bytes cut = {0xFE, 0xFE, 0xE0, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD};
  dropped = 0;
  EXPECT_EQ(decode_frames_bounded(cut, accumulation_limit, dropped), expected);
  // The three bytes are the FE FE E0 ahead of the second preamble.
  EXPECT_EQ(dropped, 3u);
  EXPECT_TRUE(cut.empty());

  // The largest real frame (a one-division sweep of 475 points) passes untouched.
  Bytes sweep = frame::encode_frame({0xE0, 0x94, 0x27, FrameData(16 + 475, 0x20)});
  // Two preamble bytes, three for addresses and command, 16 + 475 of data and one end byte make
  // 497.
  ASSERT_EQ(sweep.size(), 497u);
  dropped = 0;
  EXPECT_EQ(decode_frames_bounded(sweep, accumulation_limit, dropped).size(), 1u);
  EXPECT_EQ(dropped, 0u);
}

TEST(CivFrame, EncodeAndTextForm) {
  const Frame f{0xE0, 0xA4, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}};
  EXPECT_EQ(frame::encode_frame(f), (Bytes{0xFE, 0xFE, 0xE0, 0xA4, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD}));
  // With no data the end byte directly follows the command, giving the shortest frame, six bytes.
  EXPECT_EQ(frame::encode_frame({0x94, 0xE0, 0x03, {}}), (Bytes{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}));
  EXPECT_EQ(to_string(f), "Frame { to: e0, from: a4, cmd: 03, data: [00, 40, 07, 14, 00] }");
}

TEST(CivBcd, FrequencyForm) {
  // Five bytes hold ten digits, lowest pair first: 14,074,000 splits from the right into 00, 40,
  // 07, 14, 00. Ten nines is thus the largest value that fits.
  const std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 5>>> round_trips = {
      {14'074'000, {0x00, 0x40, 0x07, 0x14, 0x00}},
      {7'000'000, {0x00, 0x00, 0x00, 0x07, 0x00}},
      {9'999'999'999, {0x99, 0x99, 0x99, 0x99, 0x99}},
      {0, {0, 0, 0, 0, 0}},
  };
  for (const auto& [hz, bytes] : round_trips) {
    EXPECT_EQ(frame::bcd_le_freq_encode(hz), bytes) << hz;
    EXPECT_EQ(frame::bcd_le_freq_decode(bytes), hz) << hz;
  }
  // An eleventh digit does not fit, and the result is all zeros rather than the low ten digits.
  EXPECT_EQ(frame::bcd_le_freq_encode(10'000'000'000), (std::array<std::uint8_t, 5>{}));
  // One bad low nibble (4A) and one bad high nibble (A0), since both halves of a byte need
  // checking.
  for (Bytes bad : {Bytes{0x00, 0x4A, 0x07, 0x14, 0x00}, Bytes{0x00, 0xA0, 0x07, 0x14, 0x00}}) {
    auto decoded = frame::bcd_le_freq_decode(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "malformed frame: BCD-LE non-decimal nibble");
  }
}

TEST(CivBcd, BigEndianForm) {
  EXPECT_EQ(frame::bcd_be_encode(255, 2), (Bytes{0x02, 0x55}));
  EXPECT_EQ(frame::bcd_be_encode(0, 2), (Bytes{0x00, 0x00}));
  // Highest digits come first, and a value too long for the width loses its top digits: 12345 in
  // two bytes keeps 2345.
  EXPECT_EQ(frame::bcd_be_encode(12345, 2), (Bytes{0x23, 0x45}));
  EXPECT_EQ(frame::bcd_be_encode(7, 1), (Bytes{0x07}));
  EXPECT_EQ(frame::bcd_byte_decode(0x42), 42);
  // A nibble above 9 gives no value, whichever half of the byte it is in.
  EXPECT_FALSE(frame::bcd_byte_decode(0x0A));
  EXPECT_FALSE(frame::bcd_byte_decode(0xA0));
}

}  // namespace
}  // namespace corvat::cat::civ::civ_frame_test
