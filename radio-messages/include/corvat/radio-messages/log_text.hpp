// The log text of the radio messages: one fixed form for every command, state record
// and enumeration, shown by log lines only (no reader exists for it).
//
//   SetRxFrequency { rx: 0, freq: 7074000 }     SetPtt(true)     Stop
//   SetDspProfile(LiteQ15 { filter_taps: 31 })  SetAudioInputDevice(None)
//
// Every type of this library with a log text declares `append_log_text(out, value)`;
// `log_text(value)` and fmt's "{}" use it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvat::radio_messages {

template <class T>
concept HasLogText = requires(std::string& out, const T& value) { append_log_text(out, value); };

template <HasLogText T>
std::string log_text(const T& value) {
  std::string out;
  append_log_text(out, value);
  return out;
}

}  // namespace corvat::radio_messages

template <corvat::radio_messages::HasLogText T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    std::string text;
    append_log_text(text, value);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
