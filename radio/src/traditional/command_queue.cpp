#include "traditional/command_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvat::radio::traditional {

namespace {

namespace cmd = radio_messages::cmd;
using radio_messages::RadioCommand;

// What a plain set (a value the radio keeps, whose last set is all that counts) bears on. Sets
// of different topics do not bear on each other, so either may go first; sets of one topic do:
// a receive mode and a transmit mode are the one mode of the radio, a pass band is given for the
// mode in force and a whole receiver state carries one. A frequency set tunes whichever VFO is
// active, so it bears on both VFOs; a set of VFO A and one of VFO B each tune their own, and a
// knob's sets of the two come to the last of each. Anything that is not a plain set has no topic
// and bears on everything.
enum class Topic : std::uint8_t {
  none,
  frequency,
  vfo_a,
  vfo_b,
  mode,
  pass_band,
  drive,
  rf_gain,
  squelch,
  cw_pitch,
  scope_span
};

Topic topic_of(const RadioCommand& c) {
  if (c.holds<cmd::SetRxFrequency>()) return Topic::frequency;
  if (c.holds<cmd::SetVfoAFrequency>()) return Topic::vfo_a;
  if (c.holds<cmd::SetVfoBFrequency>()) return Topic::vfo_b;
  if (c.holds<cmd::SetRxMode>() || c.holds<cmd::SetTxMode>()) return Topic::mode;
  if (c.holds<cmd::SetRxFilter>() || c.holds<cmd::SetRxFilterCustom>() || c.holds<cmd::ApplyRxState>())
    return Topic::pass_band;
  if (c.holds<cmd::SetTxDrive>()) return Topic::drive;
  if (c.holds<cmd::SetRfGain>()) return Topic::rf_gain;
  if (c.holds<cmd::SetSquelch>()) return Topic::squelch;
  if (c.holds<cmd::SetCwPitch>()) return Topic::cw_pitch;
  if (c.holds<cmd::SetSampleRate>()) return Topic::scope_span;
  return Topic::none;
}

// Which setting a plain set sets: its kind, but the page's custom pass band is the pass band.
std::size_t setting_kind(const RadioCommand& c) {
  if (c.holds<cmd::SetRxFilterCustom>()) return RadioCommand(cmd::SetRxFilter{}).index();
  return c.index();
}

std::uint64_t receiver_of(const RadioCommand& c) {
  return c.visit([](const auto& payload) -> std::uint64_t {
    if constexpr (requires { payload.rx; })
      return payload.rx;
    else
      return 0;
  });
}

// Whether `later` may be carried out before `earlier` with the same outcome: plain sets of
// other topics, or of other receivers.
bool topics_bear(Topic a, Topic b) {
  const auto one_vfo = [](Topic t) { return t == Topic::vfo_a || t == Topic::vfo_b; };
  return a == b || (a == Topic::frequency && one_vfo(b)) || (one_vfo(a) && b == Topic::frequency);
}

bool may_pass(const RadioCommand& earlier, const RadioCommand& later) {
  const Topic a = topic_of(earlier);
  const Topic b = topic_of(later);
  return a != Topic::none && b != Topic::none && (!topics_bear(a, b) || receiver_of(earlier) != receiver_of(later));
}

}  // namespace

bool same_setting(const RadioCommand& earlier, const RadioCommand& later) {
  return topic_of(later) != Topic::none && setting_kind(earlier) == setting_kind(later) &&
         receiver_of(earlier) == receiver_of(later);
}

void CommandQueue::push(RadioCommand command) {
  if (topic_of(command) != Topic::none) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (same_setting(*it, command)) {
        *it = std::move(command);
        return;
      }
      if (!may_pass(*it, command)) break;
    }
  }
  waiting_.push_back(std::move(command));
}

std::vector<RadioCommand> CommandQueue::release(const RadioCommand& release) {
  std::vector<RadioCommand> dropped;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (radio_messages::stands_after_release(release, *it)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  return dropped;
}

bool CommandQueue::key_down_waiting() const noexcept {
  return std::ranges::any_of(waiting_, [](const RadioCommand& c) { return c.asks_key_down(); });
}

std::optional<RadioCommand> CommandQueue::pop() {
  if (waiting_.empty()) return std::nullopt;
  auto front = std::move(waiting_.front());
  waiting_.pop_front();
  return front;
}

}  // namespace corvat::radio::traditional
