// The client's commands that wait while a setting is under way with a CAT radio. The main
// loop keeps taking commands while the radio is asked (a release must never wait behind a
// setting); what cannot go to the radio yet waits here, in order, and goes one by one as the
// settings before it end.
//
//   CommandQueue waiting;
//   if (command.ends_transmission()) { tell(waiting.release(command)); run_now(command); }
//   else if (busy || !waiting.empty()) waiting.push(std::move(command));
//   ...
//   while (!busy) if (auto next = waiting.pop()) run(*next); else break;
//
// A knob turned on a slow radio sends a set for every step: the sets of one setting that wait
// together come to one, the last, where the first waited, so the radio is tuned once to where
// the knob stopped. Only sets of other settings that do not bear on it may stand between them
// (a frequency and a mode, a drive and a filter); anything else keeps the sets on either side
// of it apart. Order is otherwise kept: a key-down never goes ahead of a set asked before it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::radio::traditional {

class CommandQueue {
 public:
  // Beyond this the loop takes no more commands in order until some have gone (the commands'
  // own queue then holds the client back); releases still go ahead of them.
  static constexpr std::size_t capacity = 64;

  // Queued behind those waiting, or in the place of a set of the same setting waiting.
  void push(radio_messages::RadioCommand command);
  // `release` goes now, ahead of what waits: the key-downs waiting that it ends are dropped and
  // returned, oldest first (see `stands_after_release`); the rest wait on, amended.
  std::vector<radio_messages::RadioCommand> release(const radio_messages::RadioCommand& release);
  std::optional<radio_messages::RadioCommand> pop();
  // The command that goes next, or none.
  const radio_messages::RadioCommand* front() const noexcept { return waiting_.empty() ? nullptr : &waiting_.front(); }

  // A key-down waits (PTT, TUNE, a CW element, a playback on the air, a whole state that keys):
  // the radio is asked nothing else meanwhile, so that it follows the settings before it by
  // their own exchanges and no more.
  bool key_down_waiting() const noexcept;
  bool empty() const noexcept { return waiting_.empty(); }
  bool full() const noexcept { return waiting_.size() >= capacity; }
  std::size_t size() const noexcept { return waiting_.size(); }

 private:
  std::deque<radio_messages::RadioCommand> waiting_;
};

// Whether `later` sets the same setting as `earlier` (the same kind, for the same receiver; the
// page's custom pass band and a given one are one pass band), so that only the later one need
// reach the radio.
bool same_setting(const radio_messages::RadioCommand& earlier, const radio_messages::RadioCommand& later);

}  // namespace corvat::radio::traditional
