// International Morse code (ITU-R M.1677-1) and the text encoder.
#include <array>
#include <utility>

#include "corvat/keyer/scheduler.hpp"

namespace corvat::keyer {

namespace {

// Searched in this order. Prosigns have no notation of their own: the punctuation mark
// with the same pattern sends them ("+" for AR, "=" for BT).
constexpr std::array<std::pair<char, std::string_view>, 54> morse_table{{
    {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},
    {'F', "..-."},   {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},
    {'K', "-.-"},    {'L', ".-.."},   {'M', "--"},     {'N', "-."},     {'O', "---"},
    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},    {'S', "..."},    {'T', "-"},
    {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},   {'Y', "-.--"},
    {'Z', "--.."},   {'0', "-----"},  {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
    {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},
    {'9', "----."},  {'.', ".-.-.-"}, {',', "--..--"}, {'?', "..--.."}, {'\'', ".----."},
    {'!', "-.-.--"}, {'/', "-..-."},  {'(', "-.--."},  {')', "-.--.-"}, {'&', ".-..."},
    {':', "---..."}, {';', "-.-.-."}, {'=', "-...-"},  {'+', ".-.-."},  {'-', "-....-"},
    {'_', "..--.-"}, {'"', ".-..-."}, {'$', "...-..-"}, {'@', ".--.-."},
}};

// WordGap is left out on purpose: trimming must not remove the spaces the text itself contains.
bool is_space(MorseSymbol s) { return s == MorseSymbol::ElementGap || s == MorseSymbol::CharGap; }

void trim_spaces(std::vector<MorseSymbol>& list) {
  while (!list.empty() && is_space(list.back())) list.pop_back();
}

}  // namespace

// The table holds capitals only, so callers fold lower case first, as encode_text does.
std::optional<std::string_view> morse_pattern(char c) noexcept {
  for (const auto& [ch, pattern] : morse_table)
    if (ch == c) return pattern;
  return std::nullopt;
}

// Gaps are written between elements and between characters, never after the last one. "An" becomes
// Dit, ElementGap, Dah, CharGap, Dah, ElementGap, Dit.
std::vector<MorseSymbol> encode_text(std::string_view text) {
  std::vector<MorseSymbol> list;
  bool at_word_start = true;
  for (char c : text) {
    // Each space adds its own WordGap, so two in a row give two gaps, and leading or trailing ones
    // are kept.
    if (c == ' ') {
      trim_spaces(list);
      list.push_back(MorseSymbol::WordGap);
      at_word_start = true;
      continue;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto pattern = morse_pattern(c);
    // "E#T" therefore encodes just like "ET". Bytes of non-ASCII characters find no pattern either
    // and are skipped one by one.
    if (!pattern) continue;  // not even a word boundary
    // The first character after a space gets no CharGap, because the WordGap already separates it.
    if (!at_word_start) {
      if (!list.empty() && list.back() == MorseSymbol::ElementGap) list.pop_back();
      list.push_back(MorseSymbol::CharGap);
    }
    for (std::size_t i = 0; i < pattern->size(); ++i) {
      if (i > 0) list.push_back(MorseSymbol::ElementGap);
      list.push_back((*pattern)[i] == '.' ? MorseSymbol::Dit : MorseSymbol::Dah);
    }
    at_word_start = false;
  }
  trim_spaces(list);
  return list;
}

}  // namespace corvat::keyer
