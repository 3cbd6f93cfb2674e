// What a terminal sends after an Escape byte that curses did not recognise as a key: a
// lone Esc (the cancel key), Alt+key (Esc and the key), an escape sequence of a key the
// terminal database does not know (Home inside tmux under another TERM), or a bracketed
// paste. Only a lone Esc may cancel the form.
//
//   auto key = configure::key_after_escape([&](auto wait) { return next_char_within(wait); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "configure_keys.hpp"

namespace corvat::proxy::configure {

// Turns bracketed paste on and off (written to the terminal on entering and leaving).
inline constexpr std::string_view paste_mode_on = "\033[?2004h";
inline constexpr std::string_view paste_mode_off = "\033[?2004l";

// The next character the terminal sends within `wait`, or none when nothing came. A key the
// terminal database knows arrives as `known_key`.
using NextChar = std::function<std::optional<char32_t>(std::chrono::milliseconds wait)>;
inline constexpr char32_t known_key = 0xFFFF;

// How long the rest of a sequence may take once its first byte is in, and how long a paste
// may pause before its end marker is given up on.
inline constexpr std::chrono::milliseconds escape_rest_wait{25};
inline constexpr std::chrono::milliseconds paste_pause_limit{500};
// What a paste keeps; the rest is read and dropped (a text row holds 120 characters).
inline constexpr std::size_t paste_keep_chars = 4096;

// Called after the Escape byte itself.
Key key_after_escape(const NextChar& next);

}  // namespace corvat::proxy::configure
