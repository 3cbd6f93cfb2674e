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

std::vector<std::string> drained(CommandQueue& queue) {
  std::vector<std::string> out;
  while (auto c = queue.pop()) {
    std::string text;
    radio_messages::append_log_text(text, *c);
    out.push_back(text);
  }
  return out;
}

std::string log_text(const RadioCommand& c) {
  std::string text;
  radio_messages::append_log_text(text, c);
  return text;
}

TEST(CommandQueue, SetsOfOneSettingComeToTheLastWhereTheFirstWaitedAndNothingElseMoves) {
  struct Case {
    const char* name;
    std::vector<RadioCommand> pushed;
    std::vector<RadioCommand> left;
  };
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
      {"a mode between two frequencies keeps them apart",
       {cmd::SetRxFrequency{0, 1}, cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetRxFrequency{0, 2}},
       {cmd::SetRxFrequency{0, 1}, cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetRxFrequency{0, 2}}},
      {"modes one after another come to the last",
       {cmd::SetRxMode{0, radio_messages::Mode::CWU}, cmd::SetRxMode{0, radio_messages::Mode::LSB}},
       {cmd::SetRxMode{0, radio_messages::Mode::LSB}}},
      {"what is not a plain set is never merged",
       {cmd::SendCwText{"CQ"}, cmd::SendCwText{"CQ"}, cmd::VfoSwap{}, cmd::VfoSwap{}},
       {cmd::SendCwText{"CQ"}, cmd::SendCwText{"CQ"}, cmd::VfoSwap{}, cmd::VfoSwap{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandQueue queue;
    for (const auto& command : c.pushed) queue.push(command);
    std::vector<std::string> want;
    for (const auto& command : c.left) want.push_back(log_text(command));
    EXPECT_EQ(drained(queue), want);
  }
}

TEST(CommandQueue, AReleaseDropsTheKeyDownsAskedBeforeIt) {
  CommandQueue queue;
  queue.push(cmd::SetRxFrequency{0, 1});
  queue.push(cmd::SetPtt{true});
  queue.push(cmd::SetTune{true});
  queue.push(cmd::SetTxDrive{30});
  queue.push(cmd::SetCwKey{true});
  // A whole state that keys: its drive stays, its key goes.
  radio_messages::TxState keyed_state;
  keyed_state.ptt = true;
  keyed_state.drive = 40;
  queue.push(cmd::ApplyTxState{keyed_state});
  EXPECT_EQ(queue.drop_key_downs(), 4u);
  radio_messages::TxState unkeyed_state = keyed_state;
  unkeyed_state.ptt = false;
  const std::vector<std::string> want = {log_text(cmd::SetRxFrequency{0, 1}), log_text(cmd::SetTxDrive{30}),
                                         log_text(cmd::ApplyTxState{unkeyed_state})};
  EXPECT_EQ(drained(queue), want);
}

TEST(CommandQueue, WhatEndsTransmissionIsTheReleasesAndStop) {
  EXPECT_TRUE(RadioCommand(cmd::SetPtt{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::SetTune{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::SetCwKey{false}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::ReleaseTransmitter{}).ends_transmission());
  EXPECT_TRUE(RadioCommand(cmd::Stop{}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetPtt{true}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetTune{true}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::SetRxFrequency{0, 1}).ends_transmission());
  EXPECT_FALSE(RadioCommand(cmd::TxLoopPlayStop{}).ends_transmission());
  // A whole transmit state unkeys ahead of what waits when it has PTT and TUNE off.
  radio_messages::TxState state;
  EXPECT_TRUE(unkeys_with_settings(cmd::ApplyTxState{state}));
  state.tune_enabled = true;
  EXPECT_FALSE(unkeys_with_settings(cmd::ApplyTxState{state}));
  state.tune_enabled = false;
  state.ptt = true;
  EXPECT_FALSE(unkeys_with_settings(cmd::ApplyTxState{state}));
  EXPECT_FALSE(unkeys_with_settings(cmd::SetPtt{false}));
}

}  // namespace
}  // namespace corvat::radio::traditional
