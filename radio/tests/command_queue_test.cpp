// The commands that wait for a CAT radio's setting under way: a knob's sets come to its last
// step, order is otherwise kept, and a release drops the key-downs asked before it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "traditional/command_queue.hpp"

namespace corvat::radio::traditional {
namespace {

namespace cmd = radio_messages::cmd;
using radio_messages::RadioCommand;

// Empties the queue in the order the radio would be served, and turns each command into its log
// text. The tests compare these texts, so a mismatch prints readably, and two commands with the
// same text count as equal.
std::vector<std::string> drained(CommandQueue& queue) {
  std::vector<std::string> out;
  while (auto c = queue.pop()) {
    std::string text;
    radio_messages::append_log_text(text, *c);
    out.push_back(text);
  }
  return out;
}

// The expected side of each comparison goes through the same formatter as `drained`, so the tests
// do not depend on its wording.
std::string log_text(const RadioCommand& c) {
  std::string text;
  radio_messages::append_log_text(text, c);
  return text;
}

// Each case pushes a sequence and drains it. A later set of the same setting overwrites the
// waiting one in place: it takes the earlier one's position and its own value. Some commands act
// as a barrier that sets may not be merged across, because the radio would end up in another
// state.
TEST(CommandQueue, SetsOfOneSettingComeToTheLastWhereTheFirstWaitedAndNothingElseMoves) {
  struct Case {
    const char* name;
    std::vector<RadioCommand> pushed;
    // What must come out, in this order; the whole list is compared, so an extra, lost or moved
    // command fails.
    std::vector<RadioCommand> left;
  };
  // With receivers 0, 1, 0 set to 1, 2, 3, the 3 replaces the 1 at the front and receiver 1
  // follows. Frequency, receive mode and drive do not block one another. PTT, a VFO switch and a
  // split change do block: after SetPtt a new frequency must wait behind it, or the radio would
  // key on a frequency asked for later. A plain frequency set counts as a barrier between VFO
  // sets, since it tunes whichever VFO is active.
  const std::vector<Case> cases = {
      {"a knob",
       {cmd::SetRxFrequency{0, 7'074'100}, cmd::SetRxFrequency{0, 7'074'200}, cmd::SetRxFrequency{0, 7'074'300}},
       {cmd::SetRxFrequency{0, 7'074'300}}},
      {"two knobs turned together",
       {cmd::SetRxFrequency{0, 1}, cmd::SetTxDrive{10}, cmd::SetRxFrequency{0, 2}, cmd::SetTxDrive{20}},
       {cmd::SetRxFrequency{0, 2}, cmd::SetTxDrive{20}}},
      {"another receiver is another setting",
       {cmd::SetRxFrequency{0, 1}, cmd::SetRxFrequency{1, 2}, cmd::SetRxFrequency{0, 3}},
       {cmd::SetRxFrequency{0, 3}, cmd::SetRxFrequency{1, 2}}},
      {"a key-down keeps the set before it, and the set after it stays after",
       {cmd::SetRxFrequency{0, 1}, cmd::SetPtt{true}, cmd::SetRxFrequency{0, 2}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetPtt{true}, cmd::SetRxFrequency{0, 2}}},
      {"frequencies and modes set in turn come to the last of each",
       {cmd::SetRxFrequency{0, 1}, cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetRxFrequency{0, 2},
        cmd::SetRxMode{0, radio_messages::Mode::USB}, cmd::SetRxFrequency{0, 3}},
       {cmd::SetRxFrequency{0, 3}, cmd::SetRxMode{0, radio_messages::Mode::USB}}},
      {"the page's pass band and a given one are one setting",
       {cmd::SetRxFilterCustom{0, 100, 1900}, cmd::SetRxFilter{0, 100, 2500}, cmd::SetRxFilterCustom{0, 100, 2800}},
       {cmd::SetRxFilterCustom{0, 100, 2800}}},
      {"a receive mode and a transmit mode are one mode of the radio: they keep their order",
       {cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetTxMode{radio_messages::Mode::LSB},
        cmd::SetRxMode{0, radio_messages::Mode::USB}},
       {cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetTxMode{radio_messages::Mode::LSB},
        cmd::SetRxMode{0, radio_messages::Mode::USB}}},
      {"a VFO switch keeps the frequencies on either side of it apart",
       {cmd::SetRxFrequency{0, 1}, cmd::SetActiveVfo{radio_messages::Vfo::B}, cmd::SetRxFrequency{0, 2}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetActiveVfo{radio_messages::Vfo::B}, cmd::SetRxFrequency{0, 2}}},
      {"a knob's sets of both VFOs come to the last of each",
       {cmd::SetVfoAFrequency{1}, cmd::SetVfoBFrequency{1}, cmd::SetVfoAFrequency{2}, cmd::SetVfoBFrequency{2},
        cmd::SetVfoAFrequency{3}, cmd::SetVfoBFrequency{3}},
       {cmd::SetVfoAFrequency{3}, cmd::SetVfoBFrequency{3}}},
      {"a frequency set tunes the active VFO: the VFO sets on either side of it keep their order",
       {cmd::SetVfoAFrequency{1}, cmd::SetVfoBFrequency{1}, cmd::SetRxFrequency{0, 5}, cmd::SetVfoAFrequency{2},
        cmd::SetVfoBFrequency{2}},
       {cmd::SetVfoAFrequency{1}, cmd::SetVfoBFrequency{1}, cmd::SetRxFrequency{0, 5}, cmd::SetVfoAFrequency{2},
        cmd::SetVfoBFrequency{2}}},
      {"a VFO switch or a split change keeps the VFO sets on either side of it apart",
       {cmd::SetVfoBFrequency{1}, cmd::SetActiveVfo{radio_messages::Vfo::B}, cmd::SetVfoBFrequency{2},
        cmd::ToggleSplit{true}, cmd::SetVfoAFrequency{3}, cmd::SetVfoAFrequency{4}},
       {cmd::SetVfoBFrequency{1}, cmd::SetActiveVfo{radio_messages::Vfo::B}, cmd::SetVfoBFrequency{2},
        cmd::ToggleSplit{true}, cmd::SetVfoAFrequency{4}}},
      {"modes one after another come to the last",
       {cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetRxMode{0, radio_messages::Mode::LSB}},
       {cmd::SetRxMode{0, radio_messages::Mode::LSB}}},
      {"what is not a plain set is never merged",
       {cmd::SendCwText{"CQ"}, cmd::SendCwText{"CQ"}, cmd::VfoSwap{}, cmd::VfoSwap{}},
       {cmd::SendCwText{"CQ"}, cmd::SendCwText{"CQ"}, cmd::VfoSwap{}, cmd::VfoSwap{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case, so nothing waiting from one sequence can merge with the next.
    CommandQueue queue;
    for (const auto& command : c.pushed) queue.push(command);
    std::vector<std::string> want;
    for (const auto& command : c.left) want.push_back(log_text(command));
    EXPECT_EQ(drained(queue), want);
  }
}

// A release drops what it ends of the key-downs asked before it, and nothing else: PTT off
// every key-down (a whole state keeps its settings without its key), a CW key-up only the
// element's key-down (the operator's PTT stays asked), an on-air playback's stop only the
// playback asked to start.
TEST(CommandQueue, AReleaseDropsWhatItEndsOfTheKeyDownsAskedBeforeIt) {
  radio_messages::TxState keyed_state;
  keyed_state.ptt = true;
  keyed_state.drive = 40;
  // Differs from the keyed state in PTT alone. The drive of 40 is there to show that the settings
  // survive when the key is taken out.
  radio_messages::TxState unkeyed_state = keyed_state;
  unkeyed_state.ptt = false;
  // One of each kind of key-down, mixed with plain settings, so that a release which drops too
  // much, too little or out of order shows up in one of the two lists.
  const std::vector<RadioCommand> asked = {cmd::SetRxFrequency{0, 1}, cmd::SetPtt{true},     cmd::SetTune{true},
                                           cmd::SetTxDrive{30},       cmd::SetCwKey{true},   cmd::TxLoopPlayStart{true, false},
                                           cmd::ApplyTxState{keyed_state}};
  struct Case {
    const char* name;
    RadioCommand release;
    // What `release` hands back: the commands removed whole, in the order they were asked. A state
    // that merely loses its PTT is not among them.
    std::vector<RadioCommand> dropped;
    std::vector<RadioCommand> left;
  };
  // For PTT off, seven commands wait: four are dropped and three stay, the last of them rewritten
  // from the keyed to the unkeyed state in its old place. A CW key-up or a playback stop drops one
  // and leaves six, with the state still keyed, because the operator's PTT is not theirs to end.
  const std::vector<Case> cases = {
      {"PTT off",
       cmd::SetPtt{false},
       {cmd::SetPtt{true}, cmd::SetTune{true}, cmd::SetCwKey{true}, cmd::TxLoopPlayStart{true, false}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetTxDrive{30}, cmd::ApplyTxState{unkeyed_state}}},
      {"the session's release",
       cmd::ReleaseTransmitter{},
       {cmd::SetPtt{true}, cmd::SetTune{true}, cmd::SetCwKey{true}, cmd::TxLoopPlayStart{true, false}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetTxDrive{30}, cmd::ApplyTxState{unkeyed_state}}},
      {"a CW element's key-up",
       cmd::SetCwKey{false},
       {cmd::SetCwKey{true}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetPtt{true}, cmd::SetTune{true}, cmd::SetTxDrive{30},
        cmd::TxLoopPlayStart{true, false}, cmd::ApplyTxState{keyed_state}}},
      {"an on-air playback's stop",
       cmd::TxLoopPlayStop{},
       {cmd::TxLoopPlayStart{true, false}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetPtt{true}, cmd::SetTune{true}, cmd::SetTxDrive{30}, cmd::SetCwKey{true},
        cmd::ApplyTxState{keyed_state}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue queue;
    for (const auto& command : asked) queue.push(command);
    // Checked before the release, while the key-downs are still waiting.
    EXPECT_TRUE(queue.key_down_waiting());
    std::vector<std::string> dropped;
    // The release itself is not put in the queue: it appears neither among the dropped commands
    // nor among those drained afterwards.
    for (const auto& command : queue.release(c.release)) dropped.push_back(log_text(command));
    std::vector<std::string> want_dropped;
    for (const auto& command : c.dropped) want_dropped.push_back(log_text(command));
    EXPECT_EQ(dropped, want_dropped);
    std::vector<std::string> want_left;
    for (const auto& command : c.left) want_left.push_back(log_text(command));
    // Draining comes last because it empties the queue; it shows that what the release spared can
    // still be taken in its old order.
    EXPECT_EQ(drained(queue), want_left);
  }
  CommandQueue settings_only;
  settings_only.push(cmd::SetRxFrequency{0, 1});
  settings_only.push(cmd::ApplyTxState{unkeyed_state});
  // A whole transmit state counts as a key-down by its content, not by its type: with PTT and TUNE
  // off it is just settings.
  EXPECT_FALSE(settings_only.key_down_waiting());
}

// The on/off commands are judged by their flag: the same SetPtt ends transmission with false and
// does not with true. Stop, the session's release and the playback's stop have no flag and count
// by type.
TEST(CommandQueue, WhatEndsTransmissionIsTheReleasesAndStop) {
  EXPECT_TRUE(RadioCommand(cmd::SetPtt{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::SetTune{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::SetCwKey{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::ReleaseTransmitter{}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::Stop{}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetPtt{true}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetTune{true}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetRxFrequency{0, 1}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::TxLoopPlayStop{}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::TxLoopPlayStart{true, false}).ends_transmission());
  // A whole transmit state unkeys ahead of what waits when it has PTT and TUNE off.
  radio_messages::TxState state;
  // A default state has PTT and TUNE off, so it already unkeys.
  EXPECT_TRUE(RadioCommand(cmd::ApplyTxState{state}).unkeys_with_settings());
  state.tune_enabled = true;
  EXPECT_FALSE(RadioCommand(cmd::ApplyTxState{state}).unkeys_with_settings());
  // TUNE is cleared again so that the next check fails on PTT alone; either one being on is enough
  // to keep the state from unkeying.
  state.tune_enabled = false;
  state.ptt = true;
  EXPECT_FALSE(RadioCommand(cmd::ApplyTxState{state}).unkeys_with_settings());
  // PTT off ends transmission, as checked above, but carries no settings, so the two questions
  // have different answers for it.
  EXPECT_FALSE(RadioCommand(cmd::SetPtt{false}).unkeys_with_settings());
}

}  // namespace
}  // namespace corvat::radio::traditional
