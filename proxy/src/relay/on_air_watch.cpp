#include "relay/on_air_watch.hpp"

#include <utility>

#include "corvat/base/interval.hpp"

namespace corvat::proxy::relay {

OnAirJudge::Verdict OnAirJudge::check(const Seen& seen, base::Clock::time_point now) {
  // The time since the last check counts only when this process ran through it: a check that
  // comes much later than its period found the process stopped, neither asking the client nor
  // reading its answers, which wait in the socket until now. It counts as one period, as if it
  // had come on time: a host so busy that every check comes late still lets a gone client go.
  const bool first = !last_check_;
  const auto since = first ? base::Clock::duration::zero() : now - *last_check_;
  const bool stalled = since > on_air_stall;
  auto ran = stalled ? base::Clock::duration{on_air_check_period} : since;
  last_check_ = now;
  // The thread that reads the client's datagrams starved while this one ran: what the client sent
  // waits unread, and the time is ours, up to what one silence may be excused.
  const bool reader_late = seen.reader_behind > reader_late_after;
  if (first || seen.heard != heard_) {
    heard_ = seen.heard;
    unheard_ = silent_on_air_ = reader_excused_ = {};
  } else {
    if (reader_late && reader_excused_ < reader_excused) {
      reader_excused_ += ran;
      ran = {};
    }
    unheard_ += ran;
    // Counted from the key: a client is not judged for its silence before it went on the air.
    silent_on_air_ = seen.on_air && was_on_air_ ? silent_on_air_ + ran : base::Clock::duration::zero();
  }
  // The way to the client cut while its own datagrams come: it sends again what we
  // acknowledged, or checks its connection, and answers nothing after it.
  if (first || seen.progress != progress_) {
    progress_ = seen.progress;
    asked_again_ = seen.asked_again;
    no_progress_on_air_ = {};
    unanswered_asking_.reset();
  } else {
    no_progress_on_air_ = seen.on_air && was_on_air_ ? no_progress_on_air_ + ran : base::Clock::duration::zero();
    if (unanswered_asking_)
      *unanswered_asking_ += ran;
    else if (seen.asked_again != asked_again_)
      unanswered_asking_ = base::Clock::duration::zero();
  }
  const bool cut_off = unanswered_asking_ && *unanswered_asking_ >= unanswered_after_asking &&
                       no_progress_on_air_ >= on_air_silence_limit;
  was_on_air_ = seen.on_air;
  if (seen.path_losses != path_losses_) last_loss_ = now;
  path_losses_ = seen.path_losses;
  const bool lossy = last_loss_ && now - *last_loss_ < path_lossy_for;
  const bool silent = silent_on_air_ >= on_air_silence_limit;
  std::optional<Gone> gone;
  if (seen.on_air && silent)
    gone = Gone::silent;
  else if (seen.on_air && cut_off)
    gone = Gone::answers_stopped;
  return {.gone = gone,
          .mic = {.late = stalled || reader_late || seen.data_held || unheard_ >= client_late_after,
                  .may_lag = lossy ? mic_may_lag : std::chrono::milliseconds{0}}};
}

boost::asio::awaitable<std::optional<Gone>> watch_on_air(OnAirPeer peer, base::Clock& clock) {
  base::Interval checks(clock, on_air_check_period, base::MissedTick::skip);
  OnAirJudge judge(peer.path_losses());
  bool closely = false;
  std::optional<Gone> gone;
  for (;;) {
    co_await checks.tick();
    const auto heard = peer.heard();
    if (peer.ended() || !heard) break;
    const bool on_air = peer.on_air();
    if (on_air != closely) peer.watch_closely(closely = on_air);
    // The time of the check, not of its schedule: a late check on a busy host counts as late.
    const OnAirJudge::Seen seen{.on_air = on_air,
                                .heard = *heard,
                                .data_held = peer.data_held(),
                                .path_losses = peer.path_losses(),
                                .progress = peer.progress(),
                                .asked_again = peer.asked_again(),
                                .reader_behind = peer.reader_behind()};
    const auto verdict = judge.check(seen, clock.now());
    peer.mic_delay(verdict.mic);
    if (verdict.gone) {
      gone = verdict.gone;
      break;
    }
  }
  if (closely) peer.watch_closely(false);
  peer.mic_delay({});
  co_return gone;
}

boost::asio::awaitable<void> release_while_gone(
    OnAirPeer peer, base::Clock& clock, std::function<boost::asio::awaitable<void>(bool first, Gone why)> release) {
  // The client's progress when it was last released: a client that made none since (silent,
  // or its datagrams still coming with nothing of ours reaching it) is not said gone again.
  std::optional<std::uint64_t> released_at;
  for (;;) {
    OnAirPeer watched = peer;
    auto gone = co_await watch_on_air(std::move(watched), clock);
    if (!gone) co_return;
    const auto progress = peer.progress();
    const bool first = !released_at || progress != released_at;
    released_at = progress;
    co_await release(first, *gone);
  }
}

}  // namespace corvat::proxy::relay
