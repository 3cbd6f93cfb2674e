#include "traditional/command_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvat::radio::traditional {

namespace {

namespace cmd = radio_messages::cmd;
using radio_messages::RadioCommand;

// A value the radio keeps, whose last set is all that counts.
bool is_plain_set(const RadioCommand& c) {
  return c.holds<cmd::SetRxFrequency>() || c.holds<cmd::SetRxMode>() || c.holds<cmd::SetRxFilter>() ||
         c.holds<cmd::SetRxFilterCustom>() || c.holds<cmd::SetTxMode>() || c.holds<cmd::SetTxDrive>() ||
         c.holds<cmd::SetRfGain>() || c.holds<cmd::SetSquelch>() || c.holds<cmd::SetVolume>() ||
         c.holds<cmd::SetTxAudioGain>() || c.holds<cmd::SetMicGain>() || c.holds<cmd::SetTunePower>() ||
         c.holds<cmd::SetCwPitch>() || c.holds<cmd::SetKeyerSpeed>() || c.holds<cmd::SetMonitorVolume>() ||
         c.holds<cmd::SetVfoAFrequency>() || c.holds<cmd::SetVfoBFrequency>() || c.holds<cmd::SetRit>() ||
         c.holds<cmd::SetXit>();
}

// A set that no other plain set depends on, so a set of another setting may move past it. The
// VFO's frequencies and the modes are not: which VFO or mode a set meets decides what it does.
bool stands_alone(const RadioCommand& c) {
  return c.holds<cmd::SetRxFrequency>() || c.holds<cmd::SetTxDrive>() || c.holds<cmd::SetRfGain>() ||
         c.holds<cmd::SetSquelch>() || c.holds<cmd::SetVolume>() || c.holds<cmd::SetTxAudioGain>() ||
         c.holds<cmd::SetMicGain>() || c.holds<cmd::SetTunePower>() || c.holds<cmd::SetMonitorVolume>() ||
         c.holds<cmd::SetKeyerSpeed>() || c.holds<cmd::SetRxFilter>() || c.holds<cmd::SetRxFilterCustom>();
}

std::uint64_t receiver_of(const RadioCommand& c) {
  return c.visit([](const auto& payload) -> std::uint64_t {
    if constexpr (requires { payload.rx; })
      return payload.rx;
    else
      return 0;
  });
}

}  // namespace

bool same_setting(const RadioCommand& earlier, const RadioCommand& later) {
  return earlier.index() == later.index() && is_plain_set(later) && receiver_of(earlier) == receiver_of(later);
}

void CommandQueue::push(RadioCommand command) {
  if (is_plain_set(command)) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (same_setting(*it, command)) {
        *it = std::move(command);
        return;
      }
      if (!stands_alone(*it) || !stands_alone(command)) break;
    }
  }
  waiting_.push_back(std::move(command));
}

std::size_t CommandQueue::drop_key_downs() {
  std::size_t dropped = std::erase_if(waiting_, [](const RadioCommand& c) { return c.keys_transmitter(); });
  // A whole transmit state keys as it is applied: it keeps its settings, and its keying is
  // what the release left.
  for (auto& c : waiting_) {
    auto* whole = c.get_if<radio_messages::cmd::ApplyTxState>();
    if (!whole || (!whole->value.ptt && !whole->value.tune_enabled)) continue;
    whole->value.ptt = false;
    whole->value.tune_enabled = false;
    ++dropped;
  }
  return dropped;
}

std::optional<RadioCommand> CommandQueue::pop() {
  if (waiting_.empty()) return std::nullopt;
  auto front = std::move(waiting_.front());
  waiting_.pop_front();
  return front;
}

bool unkeys_with_settings(const radio_messages::RadioCommand& command) {
  const auto* whole = command.get_if<radio_messages::cmd::ApplyTxState>();
  return whole && !whole->value.ptt && !whole->value.tune_enabled;
}

}  // namespace corvat::radio::traditional
