// The frame a CAT transport writes last when its owner gives the link up (a newer session took
// the radio): the radio's PTT off while the session's key may still be on the radio (a key-down
// unanswered or under way, a release not yet taken). Whatever else is still queued then is
// dropped, key-downs with it, so the last frame the radio reads from this session unkeys it.
// Shared between a transport's handles and its task; set by the driver, taken by the task.
// The same frame is what a crash writes to the port (see base's LastWords): a process that dies
// while the session's key may be on the radio unkeys it too.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "corvat/base/last_words.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat {

class LetGoFrame {
 public:
  // `port`: the descriptor a crash writes the frame to (-1: none).
  explicit LetGoFrame(int port = -1) : state_(std::make_shared<State>()) {
    if (port >= 0) state_->crash = {port, base::LastWords::take()};
  }

  void set(std::span<const std::uint8_t> frame) const {
    std::lock_guard lock(state_->mutex);
    state_->frame.assign(frame.begin(), frame.end());
    if (state_->crash.port >= 0) state_->crash.words.write_to(state_->crash.port, {frame});
  }
  // The port is closing: a crash writes nothing more to its descriptor.
  void port_closed() const {
    std::lock_guard lock(state_->mutex);
    state_->crash.port = -1;
    state_->crash.words.silence();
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
    struct {
      int port = -1;
      base::LastWords words;
    } crash;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvat::cat
