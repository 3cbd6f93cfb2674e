// The keyer's element scheduler: paddle levels and queued Morse text in, timed key and
// PTT events out.
//
//   KeyerState keyer(config);
//   keyer.paddle_update(true, false);          // dit paddle closed
//   while (...) if (auto ev = keyer.tick()) …  // one call per 1 ms tick
//
// Time is the tick count: the scheduler keeps its own microsecond clock that advances by
// exactly 1000 per tick, so element lengths never depend on when the thread ran. Every
// element chains from the exact deadline of the previous one, so a run of dits at a speed
// whose dit is not a whole number of milliseconds keeps its average length.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "corvat/radio-messages/keyer_config.hpp"

namespace corvat::keyer {

using radio_messages::KeyerConfig;
using radio_messages::KeyerMode;
using radio_messages::PaddleMemory;

// One byte on the keyer's event channel.
enum class KeyerEvent : std::uint8_t { PttOff = 0, PttOn = 1, KeyDown = 2, KeyUp = 3 };

enum class MorseSymbol : std::uint8_t { Dit, Dah, ElementGap, CharGap, WordGap };

enum class KeyerPhase : std::uint8_t { Idle, Manual, InDit, InDah, AfterDit, AfterDah, AutoSpace };

// The Morse pattern ("." and "-") of an upper-case letter, digit or punctuation mark.
std::optional<std::string_view> morse_pattern(char c) noexcept;

// The symbols a text is sent as: letters are folded to upper case, characters without a
// pattern are skipped, a space becomes a word gap.
std::vector<MorseSymbol> encode_text(std::string_view text);

// Dit length in microseconds at a speed (PARIS: 50 dit units per word; 0 counts as 1).
std::uint32_t dit_us_at(std::uint8_t speed_wpm) noexcept;

class KeyerState {
 public:
  explicit KeyerState(KeyerConfig config);

  // New raw paddle levels (before any swap of `keys_reversed`).
  void paddle_update(bool dit, bool dash);

  // One millisecond of keyer time.
  std::optional<KeyerEvent> tick();

  // Texts wait at most this many characters in all (spaces included): a few hours of sending
  // at any usable speed, while repeated sends cannot grow the queue without bound.
  static constexpr std::size_t text_queue_limit = 4096;

  // Appends a text's symbols to the queue and marks text sending active; false, and nothing
  // queued, when the characters waiting and the text's would pass `text_queue_limit`.
  bool enqueue_text(std::string_view text);

  // Drops every queued symbol.
  void abort_text();

  // Replaces the settings; the next tick uses them.
  void set_config(KeyerConfig config) { config_ = std::move(config); }
  const KeyerConfig& config() const noexcept { return config_; }

  // Opens the key and drops PTT wherever the scheduler stands and returns to idle, so that
  // a mode change or a stop never leaves the transmitter keyed. The events to send, in
  // order: KeyUp when the key was closed, then PttOff when PTT was on (at most two).
  std::vector<KeyerEvent> release();

  // Something is going on: an element, a space, the PTT hang time or queued text.
  bool active() const noexcept { return phase_ != KeyerPhase::Idle || ptt_ || !text_queue_.empty(); }

  KeyerPhase phase() const noexcept { return phase_; }
  bool ptt() const noexcept { return ptt_; }
  bool key_closed() const noexcept { return key_closed_; }
  bool text_active() const noexcept { return text_active_; }
  const std::deque<MorseSymbol>& text_queue() const noexcept { return text_queue_; }
  std::size_t queued_characters() const noexcept { return queued_characters_; }
  std::uint64_t clock_us() const noexcept { return clock_us_; }

  // Lengths under the current settings, microseconds.
  std::uint32_t dit_us() const noexcept;
  std::uint32_t dah_us() const noexcept;
  std::uint32_t space_unit_us() const noexcept;  // unit of character and word spaces

 private:
  enum class Pressed : std::uint8_t { None, Dit, Dash };
  using Event = std::optional<KeyerEvent>;

  std::uint64_t base() const noexcept;
  std::uint32_t comp_us() const noexcept;
  std::uint64_t remaining_us() const noexcept;
  std::uint64_t window_us() const noexcept;
  Event start_element(bool dah);
  Event start_symbol(MorseSymbol symbol);
  Event close_key();
  Event open_key();
  Event ptt_or_key();
  Event hang_step();
  void sample_memory(bool level, bool& memory);
  Event finish_gap();
  void settle_idle();
  Event end_mark(bool dah);
  Event after_space(bool after_dah, bool bug);
  Event ultimatic_choice();
  Event tick_straight();
  Event tick_bug();
  Event tick_automatic(bool bug);
  Event tick_single_paddle();
  Event take_text();
  void clear_text();

  KeyerConfig config_;
  std::deque<MorseSymbol> text_queue_;
  std::size_t queued_characters_ = 0;
  MorseSymbol last_taken_ = MorseSymbol::CharGap;
  std::uint64_t clock_us_ = 0;
  std::uint64_t deadline_us_ = 0;
  std::uint32_t element_us_ = 0;
  std::uint32_t hang_ticks_ = 0;
  std::uint32_t release_ticks_ = 0;
  bool dit_down_ = false;
  bool dash_down_ = false;
  bool dit_memory_ = false;
  bool dash_memory_ = false;
  bool element_fixed_ = false;
  bool ptt_ = false;
  bool key_closed_ = false;
  bool text_active_ = false;
  Pressed last_pressed_ = Pressed::None;
  KeyerPhase phase_ = KeyerPhase::Idle;
};

}  // namespace corvat::keyer
