// A CAT network radio whose link was lost, opened again with a growing wait while the
// session lives.
#include <algorithm>
#include <chrono>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;

// A lost network radio is reopened at once, then after 2 s, then after twice the last wait,
// up to 30 s. One lost while keyed may be transmitting behind its server all the while (a rig
// keeps the key its server last gave it): it is tried again every 500 ms until it answers, so
// that its PTT off follows the server's return closely.
constexpr base::Clock::duration reopen_first_wait = 2s;
constexpr base::Clock::duration reopen_longest_wait = 30s;
constexpr base::Clock::duration reopen_keyed_wait = 500ms;

// The back-off's select sources, by position.
struct BackOffSources {
  static constexpr std::size_t command = 0;
  static constexpr std::size_t wait_over = 1;
  static constexpr std::size_t taken_over = 2;
};

// Waits out one back-off, serving the commands: false when Stop came, no one can send any, or
// a newer session claimed the radio's port.
// Other commands are dropped: there is no radio to take them.
boost::asio::awaitable<bool> wait_serving_stop(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                               base::Clock::duration wait) {
  base::Deadline until(*r.clock, r.clock->now() + wait);
  for (;;) {
    auto next = co_await base::select(commands, until, r.taken().select_branch());
    if (next.index() == BackOffSources::wait_over) co_return true;
    if (next.index() == BackOffSources::taken_over) {
      r.tell_taken_over();
      co_return false;
    }
    auto& command = std::get<BackOffSources::command>(next);
    if (!command || command->holds<radio_messages::cmd::Stop>()) co_return false;
    // The client is answered: a line that changes nothing and says nothing looks like a hang.
    r.took(*command);
    tell_not_sent(r, *command);
    r.tell_tuning_done();
  }
}

// One try at the radio: a new driver, its audio and the connect probe; true when it answers.
// A sound card is not the CAT link's: it lives through the loss (and recovers by itself from
// its own), so only a network radio's audio, which came with the old link, is attached anew.
boost::asio::awaitable<bool> reopen_once(RadioCore& r, base::BroadcastReceiver<cat::CatEvent>& reports) {
  auto cat = co_await r.reopen();
  if (!cat) co_return false;
  r.cat = std::move(cat);
  reports = r.cat->subscribe_events();
  if (r.audio_on_network || !r.audio) {
    auto io = co_await attach_audio(r, false);
    if (!io) {
      CORVAT_WARN(radio_log_target, "TraditionalRadio: reopened radio has no audio: {}", io.error());
      co_return false;
    }
    r.audio.emplace(std::move(*io));
  }
  auto probe = co_await probe_cat(r);
  if (!probe) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: reopened radio: {}", probe.error());
    co_return false;
  }
  co_return true;
}

}  // namespace

// Reopens the radio at once, then after waits of 2 s doubling up to 30 s (like a Hermes
// radio's link), or every 500 ms for a radio lost keyed, until it answers again; false when
// the session ended first. On success the new driver and its audio are in place and the
// client has the radio's state again.
boost::asio::awaitable<bool> reopen_link(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                         base::BroadcastReceiver<cat::CatEvent>& reports, bool keyed) {
  auto wait = keyed ? reopen_keyed_wait : reopen_first_wait;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      r.send(event::Reconnecting{std::chrono::duration<double>(wait).count(), attempt});
      CORVAT_INFO(radio_log_target, "TraditionalRadio: reopening the radio in {} (attempt {})", wait_text(wait),
                  attempt);
      auto served = co_await wait_serving_stop(r, commands, wait);
      if (!served) co_return false;
      if (!keyed) wait = std::min(wait * 2, reopen_longest_wait);
    }
    auto reopened = co_await reopen_once(r, reports);
    if (!reopened) continue;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: radio link back");
    co_await read_initial_state(r, Meeting::Again);
    co_await choose_panadapter(r);
    r.send(event::Reconnected{});
    co_return true;
  }
}

}  // namespace corvat::radio::traditional
