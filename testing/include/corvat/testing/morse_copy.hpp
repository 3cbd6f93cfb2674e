// Morse copied from a keyed CW envelope, as a reader at a known speed copies it: the marks and
// spaces of the samples a radio was sent (or plays), each judged against its kind's length.
//
//   const auto keyed = testing::morse_envelope("CQ DE TEST", 48'000 * 60 / 1000, 384);
//   const auto copy = testing::copy_morse(magnitudes, 48'000 * 60 / 1000);
//   EXPECT_EQ(copy.text, "CQ DE TEST");
//   EXPECT_TRUE(copy.faults.empty()) << fmt::format("{}", fmt::join(copy.faults, "\n"));
//
// A mark or a space is a run of samples above or below half the record's peak, so a ramp counts
// half to each side. Within a unit of a quarter either way a mark is a dit (1 unit) or a dah
// (3 units), a space between elements 1 unit; a space of 3 units (less a quarter) or more ends a
// character, and one of 5 units or more a word. Anything else is a fault: a mark or space that
// no reader could place, the way a changed message shows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::testing {

// The Morse pattern ("." and "-") of an upper-case letter or a digit, or of "/?.,=".
std::optional<std::string_view> morse_pattern_of(char c) noexcept;

// The envelope of `text` keyed at `unit` samples per dit: each mark `unit` or 3 `unit` long
// with raised-cosine ramps of `ramp` samples inside it (rising from 5 % of full scale), at half
// scale; element spaces of 1, character spaces of 3 and word spaces of 7 units. Starts on the
// first mark, ends on the last.
std::vector<double> morse_envelope(std::string_view text, std::size_t unit, std::size_t ramp);

// How a fist keys: its unit in ms, and each mark and space in units (an even fist's 1, 3, 1, 3
// and 7; Farnsworth spacing stretches the last two, a heavy fist lengthens the marks).
struct MorseFist {
  double unit_ms = 60.0;
  double dit = 1.0, dah = 3.0, element = 1.0, character = 3.0, word = 7.0;
  static MorseFist even(int wpm) { return {1200.0 / wpm}; }
};
// A key going down or up, `at_ms` after the first key-down.
struct MorseKeyChange {
  bool down = false;
  double at_ms = 0.0;
};
// The key changes of `text` keyed by `fist` (a ' ' is a word space), from 0 ms on.
std::vector<MorseKeyChange> morse_key_changes(std::string_view text, const MorseFist& fist);

struct MorseRun {
  bool mark = false;
  std::size_t samples = 0;
};
// The runs of a record (magnitudes) above and below half its peak, from its first mark to the
// end of its last. A part of a record is read against the whole record's `peak` (its own when 0):
// the tail of a carrier's fall is no mark.
std::vector<MorseRun> morse_runs(std::span<const double> magnitude, double peak = 0.0);

struct MorseCopy {
  // Characters, one ' ' where a word space was heard, '*' for a pattern that is no character.
  std::string text;
  // Every mark and space no reader could place, in words ("mark 3 (in 'Q'): 1.9 units").
  std::vector<std::string> faults;
};
MorseCopy copy_morse(std::span<const double> magnitude, double unit, double peak = 0.0);

// Whether `copied` (spaces left out) is `sent` (spaces left out) with whole characters missing
// and nothing else changed; `missing` gets how many are. Both in upper case.
bool is_sent_less_whole_characters(std::string_view copied, std::string_view sent, std::size_t& missing);

// The fewest characters of `sent` that must have been hit (left out, or changed into any run of
// characters, none at all included) for `copied` to be what went on the air; 0 when it is what was
// sent. Spaces are left out of both; upper case.
std::size_t characters_hit(std::string_view copied, std::string_view sent);

}  // namespace corvat::testing
