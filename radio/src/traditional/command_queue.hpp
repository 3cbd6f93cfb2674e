// The client's commands that wait while a setting is under way with a CAT radio. The main
// loop keeps taking commands while the radio is asked (a release must never wait behind a
// setting); what cannot go to the radio yet waits here, in order, and goes one by one as the
// settings before it end.
//
//   CommandQueue waiting;
//   if (command.ends_transmission()) { waiting.drop_key_downs(); run_now(command); }
//   else if (busy || !waiting.empty()) waiting.push(std::move(command));
//   ...
//   while (!busy) if (auto next = waiting.pop()) run(*next); else break;
//
// A knob turned on a slow radio sends a set for every step: the sets of one setting that wait
// together come to one, the last, where the first waited (only sets of other settings, which
// do not depend on it, may stand between them), so the radio is tuned once to where the knob
// stopped. Order is otherwise kept: a key-down never goes ahead of a set asked before it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio::traditional {

class CommandQueue {
 public:
  // Beyond this the loop takes no more commands until some have gone (the commands' own queue
  // then holds the client back).
  static constexpr std::size_t capacity = 64;

  // Queued behind those waiting, or in the place of a set of the same setting waiting.
  void push(radio_messages::RadioCommand command);
  // A release came: the key-downs waiting (asked before it) would key the radio after it, and
  // are dropped; a whole transmit state waiting keeps its settings, PTT and TUNE off. How many
  // key-downs there were.
  std::size_t drop_key_downs();
  std::optional<radio_messages::RadioCommand> pop();

  bool empty() const noexcept { return waiting_.empty(); }
  bool full() const noexcept { return waiting_.size() >= capacity; }
  std::size_t size() const noexcept { return waiting_.size(); }

 private:
  std::deque<radio_messages::RadioCommand> waiting_;
};

// Whether `command` is a whole transmit state with PTT and TUNE off: its unkey is a release and
// goes ahead of what waits, as `ends_transmission` commands do, but its settings keep their place
// (a drive asked before it must not be set after its own).
bool unkeys_with_settings(const radio_messages::RadioCommand& command);

// Whether `later` sets the same setting as `earlier` (the same kind, for the same receiver), so
// that only the later one need reach the radio.
bool same_setting(const radio_messages::RadioCommand& earlier, const radio_messages::RadioCommand& later);

}  // namespace corvat::radio::traditional
