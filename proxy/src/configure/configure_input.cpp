// Decoding what follows an Escape byte from the terminal.
#include "configure_input.hpp"

#include <string>

#include "corvat/base/text.hpp"

namespace corvat::proxy::configure {

namespace {

constexpr char32_t input_escape = 0x1B;

bool input_is_final(char32_t c) { return c >= 0x40 && c <= 0x7E; }

// The text of a bracketed paste up to its end marker (Esc [ 2 0 1 ~), or up to a pause
// longer than any terminal takes inside one paste.
std::string input_paste(const NextChar& next) {
  static constexpr std::u32string_view end_marker = U"\x1B[201~";
  std::u32string pending;  // a possible start of the end marker
  std::string text;
  std::size_t kept = 0;
  const auto keep = [&](char32_t c) {
    if (c == known_key || kept >= paste_keep_chars) return;
    base::append_utf8(text, c);
    ++kept;
  };
  while (auto c = next(paste_pause_limit)) {
    pending.push_back(*c);
    if (end_marker.starts_with(pending)) {
      if (pending.size() == end_marker.size()) return text;
      continue;
    }
    // Not the marker after all: what was held back is text, and the last character may
    // open the marker afresh.
    const auto last = pending.back();
    pending.pop_back();
    for (auto held : pending) keep(held);
    pending.clear();
    if (last == input_escape) {
      pending.push_back(last);
    } else {
      keep(last);
    }
  }
  for (auto held : pending) keep(held);
  return text;
}

// A control sequence introduced by Esc [: parameters and intermediates up to a final byte.
Key input_csi(const NextChar& next) {
  std::u32string parameters;
  while (auto c = next(escape_rest_wait)) {
    if (*c == known_key) return Key{KeyCode::Other};
    if (input_is_final(*c)) {
      if (*c == U'~' && parameters == U"200") return Key{KeyCode::Paste, 0, false, false, input_paste(next)};
      return Key{KeyCode::Other};
    }
    if (*c < 0x20 || *c > 0x3F || parameters.size() > 16) return Key{KeyCode::Other};
    parameters.push_back(*c);
  }
  // Alt+[ or a sequence cut short: neither is a key of the form.
  return Key{KeyCode::Other};
}

}  // namespace

Key key_after_escape(const NextChar& next) {
  const auto c = next(escape_rest_wait);
  if (!c) return Key{KeyCode::Esc};
  if (*c == U'[') return input_csi(next);
  if (*c == U'O') {
    // A keypad or function key in application mode: one more byte names it.
    next(escape_rest_wait);
    return Key{KeyCode::Other};
  }
  if (*c == known_key || *c < 0x20 || *c == 0x7F) return Key{KeyCode::Other};
  return Key{KeyCode::Char, *c, false, true};
}

}  // namespace corvat::proxy::configure
