// The frame a CAT transport writes last when its owner gives the link up (a newer session took
// the radio): the radio's PTT off while the session's key may still be on the radio (a key-down
// unanswered or under way, a release not yet taken). Whatever else is still queued then is
// dropped, key-downs with it, so the last frame the radio reads from this session unkeys it.
// Shared between a transport's handles and its task; set by the driver, taken by the task.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "corvat/cat/serial.hpp"

namespace corvat::cat {

class LetGoFrame {
 public:
  LetGoFrame() : state_(std::make_shared<State>()) {}

  void set(std::span<const std::uint8_t> frame) const {
    std::lock_guard lock(state_->mutex);
    state_->frame.assign(frame.begin(), frame.end());
  }
  void clear() const { set({}); }
  InlineBytes get() const {
    std::lock_guard lock(state_->mutex);
    return state_->frame;
  }

 private:
  struct State {
    std::mutex mutex;
    InlineBytes frame;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvat::cat
