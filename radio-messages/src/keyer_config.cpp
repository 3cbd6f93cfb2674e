#include "corvat/radio-messages/keyer_config.hpp"

#include "describe.hpp"

namespace corvat::radio_messages {

namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), with);
    // Go on after the inserted text so a call sign holding the placeholder is kept as is.
    at += with.size();
  }
}

}  // namespace

std::string KeyerConfig::expand_macro(std::size_t index) const {
  if (index >= macro_count) return {};
  std::string text = macros[index];
  replace_all(text, "<MYCALL>", my_call);
  replace_all(text, "<CALL>", their_call);
  return text;
}

void append_log_text(std::string& out, const MidiBinding& value) {
  json::append_log_text(out, value);
}

void append_log_text(std::string& out, const KeyerConfig& value) {
  json::append_log_text(out, value);
}

}  // namespace corvat::radio_messages
