// Every setting of the CW keyer. Travels only inside the process (the command
// `SetKeyerConfig` has no JSON name): the radio run loop owns one record, changes
// single fields as commands arrive and hands copies to the keyer thread. Its only
// text form is the log text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/log_text.hpp"

namespace corvat::radio_messages {

enum class KeyerMode : std::uint8_t { Straight, IambicA, IambicB, Bug, Ultimatic, SinglePaddle };
// Modem status input line of a serial port.
enum class PaddleLine : std::uint8_t { CTS, DSR, DCD, RI };
// How paddle presses during an element are remembered.
enum class PaddleMemory : std::uint8_t { Latched, ReleaseSampled };
// Note messages (note-on with velocity above 0 closes, note-off or velocity 0 opens) or
// control-change messages (value above 0 closes, 0 opens).
enum class MidiMessageKind : std::uint8_t { NoteOn, ControlChange };

template <>
struct EnumTraits<KeyerMode> {
  static constexpr std::string_view type_name = "KeyerMode";
  static constexpr std::array<std::string_view, 6> names{
      "Straight", "IambicA", "IambicB", "Bug", "Ultimatic", "SinglePaddle"};
};
template <>
struct EnumTraits<PaddleLine> {
  static constexpr std::string_view type_name = "PaddleLine";
  static constexpr std::array<std::string_view, 4> names{"CTS", "DSR", "DCD", "RI"};
};
template <>
struct EnumTraits<PaddleMemory> {
  static constexpr std::string_view type_name = "PaddleMemory";
  static constexpr std::array<std::string_view, 2> names{"Latched", "ReleaseSampled"};
};
template <>
struct EnumTraits<MidiMessageKind> {
  static constexpr std::string_view type_name = "MidiMessageKind";
  static constexpr std::array<std::string_view, 2> names{"NoteOn", "ControlChange"};
};

// One MIDI message bound to a paddle contact.
struct MidiBinding {
  std::uint8_t channel = 1;  // 1 to 16: the low four bits of the status byte plus 1
  MidiMessageKind kind = MidiMessageKind::NoteOn;
  std::uint8_t number = 0;  // note or controller number

  friend bool operator==(const MidiBinding&, const MidiBinding&) = default;
};

struct KeyerConfig {
  static constexpr std::size_t macro_count = 8;

  KeyerMode mode = KeyerMode::IambicB;
  std::uint8_t speed_wpm = 18;  // a dit lasts 1.2 s / speed (0 counts as 1)
  std::uint8_t weight = 50;     // a dah lasts (1 + weight/25) dits
  std::uint32_t sidetone_freq = 600;  // Hz
  float sidetone_volume = 0.7f;       // linear gain
  std::int32_t sidetone_delay_ms = 0;
  std::uint32_t hang_time_ms = 300;  // after the last element, before release
  bool keys_reversed = false;
  bool auto_spacing = false;
  std::optional<std::string> serial_port;  // external paddle
  PaddleLine dit_pin = PaddleLine::CTS;
  PaddleLine dash_pin = PaddleLine::DSR;
  std::optional<char32_t> dit_key = U'z';
  std::optional<char32_t> dash_key = U'x';
  std::optional<std::string> midi_device;
  std::optional<MidiBinding> midi_dit;
  std::optional<MidiBinding> midi_dah;
  // Point within the running element, in percent (above 100 acts as 100), deciding
  // whether an opposite-paddle press is remembered.
  std::uint8_t iambic_b_timing_percent = 33;
  PaddleMemory paddle_memory = PaddleMemory::Latched;
  std::uint8_t farnsworth_wpm = 0;  // 0 or not below speed_wpm: no Farnsworth spacing
  std::uint8_t keying_compensation_ms = 0;
  bool dynamic_ratio = false;
  std::uint8_t dynamic_ratio_low_wpm = 30;
  std::uint8_t dynamic_ratio_high_wpm = 70;
  // M1 to M8, with the placeholders "<MYCALL>" and "<CALL>".
  std::array<std::string, macro_count> macros{
      "CQ CQ DE <MYCALL> <MYCALL> K",
      "<CALL> UR 599 599 BK",
      "<CALL> TU 73 EE",
      "QRZ DE <MYCALL>",
      "<MYCALL>",
      "AGN?",
      "RR",
      "TU 73 EE",
  };
  std::string my_call;
  std::string their_call;

  // Macro M(index+1) with every "<MYCALL>" replaced by `my_call`, then every "<CALL>"
  // by `their_call`; "" for an index above 7.
  std::string expand_macro(std::size_t index) const;

  friend bool operator==(const KeyerConfig&, const KeyerConfig&) = default;
};

void append_log_text(std::string& out, const MidiBinding& value);
void append_log_text(std::string& out, const KeyerConfig& value);

}  // namespace corvat::radio_messages
