// A child radio task of our own for the composite's tests, shaped like every radio task: it
// takes `RadioCommand` from its command queue (ending on Stop or a closed queue) and sends
// `RadioEvent` on its event queue without waiting. It records every command it takes and sends
// the events the test gives it, in order with those commands. Its command queue is a radio
// task's (room for releases beside a full queue), and a release is taken ahead of the commands
// queued before it, as a CAT radio's loop does; `hold` plays a child busy with a slow radio,
// which takes nothing else until `let_go`.
//
//   FakeChild rig("IC-7300", RoleFlags{.tx = true});
//   children.push_back(rig.link());                  // the composite's ChildLink
//   tasks.push_back(rig.start(io.get_executor()));   // the child's task handle
//   rig.emit(event::RxFrequency{0, 14'074'000});     // the child reports a tuning
//   rig.commands();                                  // what the child was told, in order
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/composite_radio.hpp"

namespace corvat::radio::composite_fake {

// What the test sees of a child, also after its task has ended.
struct FakeChildShared {
  // Stop and the closing of its command queue are not obeyed: a child whose task does not exit.
  std::atomic<bool> ignore_stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> held{false};
  base::Notify held_changed;

  mutable std::mutex mutex;
  std::vector<radio_messages::RadioCommand> received;
};

class FakeChild {
 public:
  FakeChild(std::string name, RoleFlags roles);

  // The composite's view of this child (once).
  ChildLink link();
  base::JoinHandle<void> start(const boost::asio::any_io_executor& ex);

  // The child sends `event` after the commands it has taken so far.
  void emit(RadioEvent event);
  // The child's task ends on its own (its event queue closes), as a radio whose device went away.
  void end();

  std::vector<radio_messages::RadioCommand> commands() const;
  // Commands of type C only, in order.
  template <class C>
  std::vector<C> commands_of() const {
    std::vector<C> out;
    for (const auto& c : commands())
      if (const auto* p = c.get_if<C>()) out.push_back(*p);
    return out;
  }
  void clear();
  bool ended() const { return shared_->ended.load(); }
  void ignore_stop() { shared_->ignore_stop = true; }
  // Takes only releases (out of turn) until `let_go`.
  void hold() {
    shared_->held = true;
    shared_->held_changed.notify_waiters();
  }
  void let_go() {
    shared_->held = false;
    shared_->held_changed.notify_waiters();
  }

 private:
  std::string name_;
  RoleFlags roles_;
  std::shared_ptr<FakeChildShared> shared_;
  base::Sender<radio_messages::RadioCommand> command_tx_;
  std::optional<base::Receiver<radio_messages::RadioCommand>> command_rx_;
  std::optional<base::Sender<RadioEvent>> event_tx_;
  std::optional<base::Receiver<RadioEvent>> event_rx_;
  std::optional<base::Sender<RadioEvent>> script_tx_;
  std::optional<base::Receiver<RadioEvent>> script_rx_;
};

}  // namespace corvat::radio::composite_fake
