// What follows an Escape byte from the terminal, fed byte by byte as a terminal sends it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configure/configure_input.hpp"

namespace corvat::proxy::configure_input_test {
namespace {

using namespace corvat::proxy::configure;

// The bytes after the Escape; each read takes the next one, and a read past the end finds
// nothing within its wait.
Key decode(std::u32string after) {
  std::size_t at = 0;
  return key_after_escape([&](std::chrono::milliseconds) -> std::optional<char32_t> {
    if (at == after.size()) return std::nullopt;
    return after[at++];
  });
}

TEST(ConfigureInput, OnlyALoneEscapeCancels) {
  struct Case {
    const char* name;
    std::u32string after;
    KeyCode code;
    char32_t ch = 0;
    bool alt = false;
  };
  const std::vector<Case> cases = {
      {"lone Esc", U"", KeyCode::Esc},
      {"Alt+s", U"s", KeyCode::Char, U's', true},
      {"Alt+ä", U"ä", KeyCode::Char, U'ä', true},
      {"Home as tmux sends it under another TERM", U"[1~", KeyCode::Other},
      {"End in application mode", U"OF", KeyCode::Other},
      {"Ctrl+Alt+Up", U"[1;7A", KeyCode::Other},
      {"a sequence cut short", U"[1;", KeyCode::Other},
      {"F5", U"[15~", KeyCode::Other},
      {"Esc Esc", U"\x1b", KeyCode::Other},
      {"a key curses knew after Esc", std::u32string(1, known_key), KeyCode::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = decode(c.after);
    EXPECT_EQ(key.code, c.code);
    EXPECT_EQ(key.ch, c.ch);
    EXPECT_EQ(key.alt, c.alt);
  }
}

TEST(ConfigureInput, BracketedPasteCarriesItsText) {
  struct Case {
    const char* name;
    std::u32string after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a line with a break", U"[200~ two\rso\x1b[201~", " two\rso"},
      {"an Escape inside that is no end marker", U"[200~a\x1b[2Jb\x1b[201~", "a\x1b[2Jb"},
      {"Esc [ 2 0 then text", U"[200~x\x1b[20y\x1b[201~", "x\x1b[20y"},
      {"no end marker: what came is kept", U"[200~abc", "abc"},
      {"UTF-8", U"[200~Shäck\x1b[201~", "Shäck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = decode(c.after);
    EXPECT_EQ(key.code, KeyCode::Paste);
    EXPECT_EQ(key.text, c.text);
  }
  // A huge paste is read to its end and kept only in part.
  const auto huge = decode(U"[200~" + std::u32string(100'000, U'p') + U"\x1b[201~");
  EXPECT_EQ(huge.text.size(), paste_keep_chars);
}

}  // namespace
}  // namespace corvat::proxy::configure_input_test
