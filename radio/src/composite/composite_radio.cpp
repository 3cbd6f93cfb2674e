// The composite radio's orchestrator: start-up (roles, forwarders, the merged event queue),
// the main loop over client commands and child events, and the shutdown that stops every
// child and waits a bounded time for their tasks.
#include "corvat/radio/composite_radio.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/base/select.hpp"
#include "corvat/radio/radio.hpp"
#include "backend/backend_common.hpp"
#include "composite/composite_core.hpp"

namespace corvat::radio {

namespace {

using radio_messages::RadioCommand;
using namespace std::chrono_literals;

// How long the children get to end after Stop; a CAT radio powering off or a dongle being
// released takes well under this.
constexpr auto composite_child_exit_limit = 3s;

// The stop's selects, in order: the step for one child, or the shared limit.
struct ChildOrLimit {
  enum : std::size_t { done, limit };
};

std::string composite_role_text(const std::optional<std::size_t>& index) {
  return index ? std::to_string(*index) : std::string("none");
}

}  // namespace

CompositeSettings CompositeSettings::of(const config::CompositeEntry& entry) {
  return {entry.spectrum_follows, entry.rx_offset_hz,    entry.rx_cal_ppm, entry.spectrum_offset_hz,
          entry.spectrum_cal_ppm, entry.pre_tx_delay_ms, entry.hang_ms,    entry.rx_mute_on_tx,
          entry.spectrum_freeze_on_tx};
}

CompositeRadio::CompositeRadio(std::vector<ChildLink> links, RoleStreams streams, CompositeSettings s,
                               base::Clock& clock_in)
    : children(std::move(links)), settings(s), clock(&clock_in), role_streams(std::move(streams)) {
  auto queues = make_radio_queues();
  task_ends = std::move(queues.task);
  ends = std::move(queues.ends);
}

namespace {

// Spawns the stream forwarders; they own what they are given and end on their own.
void composite_start_streams(CompositeRadio& radio, RoleStreams streams,
                             const std::shared_ptr<detail::TxShared>& shared, const detail::Correction& correction,
                             const boost::asio::any_io_executor& ex) {
  if (radio.audio_sink)
    (void)base::spawn(ex, detail::forward_rx_audio(std::move(streams.rx_audio), std::move(*radio.audio_sink), shared,
                                                   radio.settings.rx_mute_on_tx));
  else
    (void)base::spawn(ex, detail::drain_rx_audio(std::move(streams.rx_audio)));
  radio.audio_sink.reset();
  (void)base::spawn(ex, detail::forward_spectrum(std::move(streams.spectrum), std::move(radio.task_ends.spectrum), shared,
                                                 radio.settings.spectrum_freeze_on_tx, correction));
  (void)base::spawn(ex, detail::forward_rows(std::move(streams.monitor_spectrum),
                                             std::move(radio.task_ends.monitor_spectrum)));
  (void)base::spawn(ex, detail::forward_rows(std::move(streams.tx_spectrum), std::move(radio.task_ends.tx_spectrum)));
}

// One queue of every child's events. It closes once every child's event queue has closed.
base::Receiver<detail::ChildEvent> composite_start_events(std::vector<ChildLink>& children,
                                                         const boost::asio::any_io_executor& ex) {
  auto [merged_tx, merged_rx] = base::channel<detail::ChildEvent>(detail::composite_merged_queue_capacity);
  for (std::size_t i = 0; i < children.size(); ++i)
    (void)base::spawn(ex, detail::forward_child_events(i, std::move(children[i].events), merged_tx));
  return std::move(merged_rx);
}

// The main loop's select sources, by position.
struct LoopSources {
  enum : std::size_t { release, command, event };
};

// Ends on Stop, a closed command queue or the end of every child. A release (PTT or TUNE off,
// the session's release, Stop) goes ahead of the commands queued before it, here and while a
// send to a child waits for room.
boost::asio::awaitable<void> composite_main_loop(detail::CompositeCore& core, base::Receiver<RadioCommand>& commands,
                                                 base::Receiver<detail::ChildEvent>& merged) {
  core.take_releases_from(commands);
  while (!core.stop_asked()) {
    // Looked at first: the fair select below may start at the backlog.
    if (auto ahead = commands.ahead_branch().try_take()) {
      co_await core.handle_release(std::move(*ahead));
      continue;
    }
    auto next = co_await base::select_fair(commands.ahead_branch(), commands, merged);
    switch (next.index()) {
      case LoopSources::release: co_await core.handle_release(std::move(std::get<LoopSources::release>(next))); break;
      case LoopSources::command: {
        auto& command = std::get<LoopSources::command>(next);
        if (!command || command->holds<radio_messages::cmd::Stop>()) co_return;
        co_await core.handle_command(*command);
        break;
      }
      default: {
        auto& entry = std::get<LoopSources::event>(next);
        if (!entry) co_return;
        co_await core.handle_event(std::move(*entry));
      }
    }
  }
}

// Within `deadline`: a hung child whose command queue is full must not hold the composite
// up any more than one that took its Stop and never ended. A child that has already ended
// refuses the Stop, which is as good.
boost::asio::awaitable<bool> composite_stop_children(std::vector<base::Sender<RadioCommand>>& senders,
                                                     base::Deadline& deadline) {
  for (auto& sender : senders) {
    auto sent = co_await base::select(sender.send_branch(radio_messages::cmd::Stop{}), deadline);
    if (sent.index() == ChildOrLimit::limit) co_return false;
  }
  co_return true;
}

// The children's tasks, one after another, all within one limit; a child that hangs is
// left running rather than holding up the composite's end.
boost::asio::awaitable<bool> composite_wait_for_children(std::vector<base::JoinHandle<void>>& tasks,
                                                         base::Deadline& deadline) {
  for (auto& task : tasks) {
    auto ended = co_await base::select(task, deadline);
    if (ended.index() == ChildOrLimit::limit) co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> CompositeRadio::run(CompositeRadio radio) {
  if (!radio.role_streams) co_return std::unexpected(std::string("composite: streams already taken"));
  if (!radio.task_ends.commands) co_return std::unexpected(std::string("composite: cmd_rx already taken"));
  auto streams = std::move(*radio.role_streams);
  radio.role_streams.reset();
  auto commands = std::move(*radio.task_ends.commands);
  radio.task_ends.commands.reset();
  // The orchestrator never commands itself; its own sender would keep the queue open after
  // the session dropped its end, and the children would never be stopped.
  radio.ends.commands = {};

  std::vector<RoleFlags> roles;
  for (const auto& child : radio.children) roles.push_back(child.roles);
  const auto index = detail::RoleIndex::resolve(roles);
  CORVAT_INFO(detail::composite_log_target, "composite: {} children (tx={} rx_audio={} spectrum={} control={})",
              radio.children.size(), composite_role_text(index.tx), composite_role_text(index.rx_audio),
              composite_role_text(index.spectrum), composite_role_text(index.control));

  const auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<detail::TxShared>();
  composite_start_streams(radio, std::move(streams), shared,
                          detail::spectrum_correction(index, roles, radio.settings), ex);
  // The children get 3 s from the end of the loop to take their Stop and end.
  std::optional<base::Deadline> deadline;
  bool stopped = false;
  {
    auto merged = composite_start_events(radio.children, ex);
    std::vector<base::Sender<RadioCommand>> stoppers;
    detail::CompositeCore core(radio.children, radio.settings, *radio.clock, ex, std::move(radio.task_ends.events),
                               shared, radio.ends.band_gate);
    for (auto& child : radio.children) stoppers.push_back(std::move(child.commands));
    radio.children.clear();
    co_await composite_main_loop(core, commands, merged);
    deadline.emplace(base::deadline_after(*radio.clock, composite_child_exit_limit));
    // A key-down still waiting out the pre-transmit delay must not reach a transmitter that
    // has not yet taken its Stop: the composite that asked for it is gone.
    shared->ptt_generation.fetch_add(1);
    // Every way out stops every child: a session that only dropped its command sender
    // must not leave a transmitter or a dongle running.
    stopped = co_await composite_stop_children(stoppers, *deadline);
  }
  if (stopped) stopped = co_await composite_wait_for_children(radio.child_tasks, *deadline);
  if (!stopped)
    CORVAT_WARN(detail::composite_log_target, "composite: child tasks did not exit within 3s");
  CORVAT_DEBUG(detail::composite_log_target, "composite: orchestrator exited");
  co_return std::expected<void, std::string>{};
}

}  // namespace corvat::radio
