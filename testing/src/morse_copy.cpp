/*
 * Turns text into Morse timing and reads it back from sampled magnitudes, so that a test can key
 * known text and compare the copy. One table of patterns serves both directions: morse_envelope
 * and morse_key_changes look characters up in it, and copy_morse looks patterns up. On the way
 * back morse_runs cuts the magnitudes into marks and spaces, and copy_morse classes their lengths
 * in units of a dit. The last two functions measure how far a copy is from the text sent.
 */
#include "corvat/testing/morse_copy.hpp"

#include <algorithm>
#include <limits>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

namespace corvat::testing {

namespace {

constexpr std::array<std::pair<char, std::string_view>, 41> patterns{{
    {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},   {'E', "."},     {'F', "..-."},
    {'G', "--."},   {'H', "...."},  {'I', ".."},    {'J', ".---"},  {'K', "-.-"},   {'L', ".-.."},
    {'M', "--"},    {'N', "-."},    {'O', "---"},   {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},
    {'S', "..."},   {'T', "-"},     {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},
    {'Y', "-.--"},  {'Z', "--.."},  {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
    {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."}, {'9', "----."},
    {'/', "-..-."}, {'?', "..--.."}, {'.', ".-.-.-"}, {',', "--..--"}, {'=', "-...-"},
}};

char character_of(std::string_view pattern) {
  for (const auto& [c, p] : patterns)
    if (p == pattern) return c;
  // No character of the table is '*', so it marks an unreadable pattern in the copy.
  return '*';
}

// How far a length may stray from its kind's, in units.
constexpr double tolerance = 0.25;

}  // namespace

// Lower case is not folded: 'a' gives nullopt, which morse_envelope takes as a word gap and
// morse_key_changes skips.
std::optional<std::string_view> morse_pattern_of(char c) noexcept {
  for (const auto& [ch, p] : patterns)
    if (ch == c) return p;
  return std::nullopt;
}

std::vector<double> morse_envelope(std::string_view text, std::size_t unit, std::size_t ramp) {
  std::vector<double> out;
  const auto mark = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t edge = std::min(k, n - 1 - k);
      // The edge rises as sine squared, from 0.025 at the first sample to the full 0.5 after ramp
      // samples. A ramp of 0 never reaches the division.
      const double s = edge < ramp ? std::sin(std::numbers::pi / 2 * static_cast<double>(edge) / static_cast<double>(ramp)) : 1.0;
      out.push_back(0.5 * (0.05 + 0.95 * s * s));
    }
  };
  const auto space = [&](std::size_t units) { out.insert(out.end(), units * unit, 0.0); };
  bool word_pending = false, first = true;
  for (const char c : text) {
    const auto pattern = morse_pattern_of(c);
    if (!pattern) {
      // A character without a pattern counts as a word gap, several in a row as one, and those
      // before the first sent character as nothing.
      word_pending = !first;
      continue;
    }
    if (!first) space(word_pending ? 7 : 3);
    word_pending = false;
    first = false;
    for (std::size_t e = 0; e < pattern->size(); ++e) {
      if (e > 0) space(1);
      mark((*pattern)[e] == '-' ? 3 * unit : unit);
    }
  }
  return out;
}

std::vector<MorseKeyChange> morse_key_changes(std::string_view text, const MorseFist& fist) {
  std::vector<MorseKeyChange> out;
  double t = 0.0;
  bool first = true;
  for (const char c : text) {
    if (c == ' ') {
      // t already stands one element gap past the last mark. A space adds word - character and the
      // next character adds character - element, so the three sum to fist.word. Each further space
      // adds word - character again.
      if (!first) t += (fist.word - fist.character) * fist.unit_ms;
      continue;
    }
    const auto pattern = morse_pattern_of(c);
    if (!pattern) continue;
    if (!first) t += (fist.character - fist.element) * fist.unit_ms;
    first = false;
    for (const char e : *pattern) {
      const double mark = (e == '-' ? fist.dah : fist.dit) * fist.unit_ms;
      out.push_back({true, t});
      out.push_back({false, t + mark});
      t += mark + fist.element * fist.unit_ms;
    }
  }
  return out;
}

std::vector<MorseRun> morse_runs(std::span<const double> magnitude, double peak) {
  if (peak == 0.0)
    for (const double v : magnitude) peak = std::max(peak, std::abs(v));
  std::vector<MorseRun> runs;
  if (peak == 0.0) return runs;
  for (const double v : magnitude) {
    // With half the peak as threshold, a mark with ramps from morse_envelope measures shorter by
    // about half a ramp at each end.
    const bool on = std::abs(v) >= peak / 2;
    if (runs.empty() && !on) continue;
    if (runs.empty() || runs.back().mark != on) runs.push_back({on, 0});
    ++runs.back().samples;
  }
  if (!runs.empty() && !runs.back().mark) runs.pop_back();
  return runs;
}

MorseCopy copy_morse(std::span<const double> magnitude, double unit, double peak) {
  MorseCopy copy;
  std::string pattern;
  const auto end_character = [&] {
    if (!pattern.empty()) copy.text.push_back(character_of(pattern));
    pattern.clear();
  };
  std::size_t index = 0;
  for (const auto& run : morse_runs(magnitude, peak)) {
    ++index;
    const double units = static_cast<double>(run.samples) / unit;
    const auto fault = [&](std::string_view what) {
      copy.faults.push_back(fmt::format("{} {} (after \"{}{}\"): {:.2f} units, {}", run.mark ? "mark" : "space", index,
                                        copy.text, pattern, units, what));
    };
    if (run.mark) {
      if (std::abs(units - 1.0) <= tolerance) {
        pattern.push_back('.');
      } else if (std::abs(units - 3.0) <= 2 * tolerance) {
        pattern.push_back('-');
      } else {
        // A mark out of tolerance is reported and still read as the nearer element, split at 2
        // units: 1.6 becomes a dit, 2.3 a dah.
        fault("neither a dit nor a dah");
        pattern.push_back(units < 2.0 ? '.' : '-');
      }
      continue;
    }
    // Spaces have no upper limit: from 5 units, midway between 3 and 7, a word ends, and from 2.75
    // a character.
    if (units >= 5.0) {
      end_character();
      copy.text.push_back(' ');
    } else if (units >= 3.0 - tolerance) {
      end_character();
    } else if (std::abs(units - 1.0) > tolerance) {
      fault("neither inside a character nor between two");
      if (units >= 2.0) end_character();
    }
  }
  end_character();
  return copy;
}

bool is_sent_less_whole_characters(std::string_view copied, std::string_view sent, std::size_t& missing) {
  std::string c, s;
  for (const char x : copied)
    if (x != ' ') c.push_back(x);
  for (const char x : sent)
    if (x != ' ') s.push_back(x);
  std::size_t at = 0;
  // Matching each copied character to the earliest sent one leaves the most for the rest, so a
  // greedy search is enough.
  for (const char x : c) {
    while (at < s.size() && s[at] != x) ++at;
    if (at == s.size()) return false;
    ++at;
  }
  missing = s.size() - c.size();
  return true;
}

// Sent ABC and copied AXYC give 1: only B was hit, and it came out as XY.
std::size_t characters_hit(std::string_view copied, std::string_view sent) {
  std::string c, s;
  for (const char x : copied)
    if (x != ' ') c.push_back(x);
  for (const char x : sent)
    if (x != ' ') s.push_back(x);
  // fewest[j]: the fewest hits that make the sent characters so far the first j copied ones.
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> fewest(c.size() + 1, none), next(c.size() + 1);
  fewest[0] = 0;
  for (const char x : s) {
    std::ranges::fill(next, none);
    std::size_t best = none;  // the fewest at any j so far: a hit character may become c[j..k)
    for (std::size_t k = 0; k <= c.size(); ++k) {
      // The case j = k is included, so a hit character may vanish. Keeping the running minimum
      // spares a loop over j.
      best = std::min(best, fewest[k]);
      if (best != none) next[k] = std::min(next[k], best + 1);
      if (k > 0 && fewest[k - 1] != none && c[k - 1] == x) next[k] = std::min(next[k], fewest[k - 1]);
    }
    std::swap(fewest, next);
  }
  // none is left here only when nothing was sent and something was copied; the result is then the
  // copied length.
  return fewest[c.size()] == none ? s.size() + c.size() : fewest[c.size()];
}

}  // namespace corvat::testing
