// What each key press does to the configurator's form: moving, typing, changing values,
// adding and removing entries, embedding an identity, asking for autodetection, saving and
// leaving. Pure: the terminal's keys are translated to Key by configure_terminal.cpp.
//
//   configure::handle_key(form, {.code = KeyCode::Char, .ch = U's', .ctrl = true});   // saves
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "configure_form.hpp"

namespace corvat::proxy::configure {

enum class KeyCode : std::uint8_t { Char, Up, Down, Left, Right, Enter, Backspace, Esc, Paste, Other };

// One key press. `ch` is the character of a Char key (the letter itself when typed with
// Ctrl or Alt); Other stands for keys the form ignores (Home, Tab, function keys, ...). A
// Paste carries the text between the terminal's paste markers: it types into a text row
// and does nothing elsewhere, so a pasted line break never runs a row's command.
struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  bool ctrl = false;
  // Alt+letter types the letter into a text row and is ignored elsewhere: a terminal sends
  // it as Esc and the letter, which must neither cancel the form nor save it.
  bool alt = false;
  std::string text{};  // Paste: the pasted text, UTF-8
};

void handle_key(FormState& form, const Key& key);
// Changes the current row's value by -1 (Left) or +1 (Right, Enter on choice rows).
void change_value(FormState& form, int delta);

// (index + delta) mod length, wrapping at both ends; 0 for an empty list.
std::size_t cycle_index(std::size_t index, std::size_t length, int delta);
// The model default, then 4800 ... 115200.
std::optional<std::uint32_t> step_baud(const std::optional<std::uint32_t>& baud, int delta);
// None, then the ids in list order.
std::optional<std::string> cycle_choice(const std::optional<std::string>& value,
                                        const std::vector<SelectableRadio>& radios, int delta);
config::SpectrumFollows cycle_follows(config::SpectrumFollows follows, int delta);

// Appends a new CAT radio and puts the cursor on its Name row.
void add_radio(FormState& form);

}  // namespace corvat::proxy::configure
