#include "composite_fake_child.hpp"

#include <utility>

#include "corvat/base/select.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::composite_fake {

namespace {

using radio_messages::RadioCommand;

boost::asio::awaitable<void> hang_until_ended(base::Receiver<RadioEvent>& script, base::Sender<RadioEvent>& events) {
  for (;;) {
    auto event = co_await script.recv();
    if (!event) co_return;
    (void)events.try_send(std::move(*event));
  }
}

boost::asio::awaitable<void> fake_child_task(base::Receiver<RadioCommand> commands, base::Receiver<RadioEvent> script,
                                             base::Sender<RadioEvent> events, std::shared_ptr<FakeChildShared> shared) {
  for (;;) {
    // In arrival order of each source; the script is looked at first so an event the test
    // gave before a command is sent before that command is taken.
    const bool held = shared->held;
    auto next = co_await base::select(script, commands.ahead_branch(), shared->held_changed,
                                      base::when(!held, commands));
    if (auto* event = std::get_if<std::optional<RadioEvent>>(&next)) {
      if (!*event) break;
      (void)events.try_send(std::move(**event));
      continue;
    }
    if (std::holds_alternative<base::Notified>(next)) continue;
    std::optional<RadioCommand> command;
    if (auto* ahead = std::get_if<base::WentAhead<RadioCommand>>(&next))
      command = std::move(ahead->value);
    else
      command = std::move(std::get<std::optional<RadioCommand>>(next));
    if (!command) {
      // A hung child outlives its command queue too; only the test's end() stops it.
      if (shared->ignore_stop) co_await hang_until_ended(script, events);
      break;
    }
    const bool stop = command->holds<radio_messages::cmd::Stop>();
    {
      std::lock_guard lock(shared->mutex);
      shared->received.push_back(std::move(*command));
    }
    if (stop && !shared->ignore_stop) break;
  }
  shared->ended = true;
}

}  // namespace

FakeChild::FakeChild(std::string name, RoleFlags roles)
    : name_(std::move(name)), roles_(roles), shared_(std::make_shared<FakeChildShared>()) {
  // A radio task's command queue, with its room for releases.
  auto queues = make_radio_queues();
  auto cmd_tx = std::move(queues.ends.commands);
  auto cmd_rx = std::move(*queues.task.commands);
  auto [ev_tx, ev_rx] = base::channel<RadioEvent>(event_queue_capacity);
  auto [script_tx, script_rx] = base::unbounded_channel<RadioEvent>();
  command_tx_ = std::move(cmd_tx);
  command_rx_.emplace(std::move(cmd_rx));
  event_tx_.emplace(std::move(ev_tx));
  event_rx_.emplace(std::move(ev_rx));
  script_tx_.emplace(std::move(script_tx));
  script_rx_.emplace(std::move(script_rx));
}

ChildLink FakeChild::link() { return ChildLink{name_, command_tx_, std::move(*event_rx_), roles_}; }

base::JoinHandle<void> FakeChild::start(const boost::asio::any_io_executor& ex) {
  // The child holds no sender of its own command queue: dropping the composite's ends it.
  command_tx_ = {};
  auto task = base::spawn(ex, fake_child_task(std::move(*command_rx_), std::move(*script_rx_), std::move(*event_tx_),
                                              shared_));
  command_rx_.reset();
  script_rx_.reset();
  event_tx_.reset();
  return task;
}

void FakeChild::emit(RadioEvent event) {
  if (script_tx_) (void)script_tx_->try_send(std::move(event));
}

void FakeChild::end() { script_tx_.reset(); }

std::vector<RadioCommand> FakeChild::commands() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

void FakeChild::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->received.clear();
}

}  // namespace corvat::radio::composite_fake
