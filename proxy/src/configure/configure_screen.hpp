// The configurator's screen as plain data: the lines of the form box and the key box, and
// their layout on a grid of cells the size of the terminal. The terminal code only copies
// the grid onto the screen, so what the operator sees is decided here and tested here.
//
//   auto grid = configure::layout(configure::frame(form), 100, 40);
//   grid.cells[0][0].text == "┌"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configure_form.hpp"

namespace corvat::proxy::configure {

// The terminal's standard named colours that the screen uses.
enum class Colour : std::uint8_t { Black, Red, Green, Yellow, Cyan, Gray, DarkGray, LightYellow };

struct Style {
  std::optional<Colour> fg;
  std::optional<Colour> bg;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;  // all unset: the terminal's own colours
};

using Line = std::vector<Span>;

struct Frame {
  std::string title;
  // Wrapped at the box width. When the selected line would fall below the box, the box
  // shows the part of the form around it instead of the top.
  std::vector<Line> form;
  std::size_t selected_line = 0;  // index into `form` of the selected row's line
  // The key help, then the status line, which wraps onto more rows of the key box. A help
  // line too wide for the box drops its least needed keys first, so saving and cancelling
  // are always shown.
  std::vector<Line> keys;
};

Frame frame(const FormState& form);

// The characters of a UTF-8 text, each as its own bytes: what a cell shows and what
// Backspace takes.
std::vector<std::string> characters(std::string_view text);

// The value of a text row: the text with a block cursor when selected, "(unset)" when empty.
std::string text_value(const std::string& text, bool selected);
// The value of a composite role: the placeholder, the radio's label, or "<id> (manual)".
std::string role_label(const std::vector<SelectableRadio>& radios, const std::optional<std::string>& role,
                       std::string_view placeholder);
// Both roles set to the same radio.
bool same_radio(const std::optional<std::string>& a, const std::optional<std::string>& b);

// One character cell: the UTF-8 text of one character, a space when empty.
struct Cell {
  std::string text = " ";
  Style style;
};

struct Grid {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::vector<Cell>> cells;  // [row][column]
  // The row's characters as text (for tests and logs).
  std::string row_text(std::size_t row) const;
};

// The key help that fits `width` characters.
std::string key_help(std::size_t width);

// The frame laid out on a width × height screen: the form box above, taking every row but
// the key box's four (and one more for each further row of the status) (at least eight), the
// key box below.
Grid layout(const Frame& frame, std::size_t width, std::size_t height);

}  // namespace corvat::proxy::configure
