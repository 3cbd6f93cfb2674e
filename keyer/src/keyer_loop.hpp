// The body of the "cw-keyer" thread apart from its waiting: what one wake does with the
// commands that arrived, the paddle state it saw and the time that has passed. Kept apart
// so that tests drive it with made-up instants.
#pragma once

#include <atomic>
#include <memory>

#include "corvat/audio/sidetone.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/keyer/handle.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/keyer/scheduler.hpp"

namespace corvat::keyer {

class KeyerLoop {
 public:
  // Ticks run per wake at most: a wake-up later than this (a second) drops the rest of the time
  // and stretches the CW. Up to it, the ticks missed are run and their events stamped with their
  // own instants, so the owner places every element at its length however late the thread ran.
  static constexpr std::uint32_t max_catch_up = 1'000;
  // A wake-up this late or later, while keying, counts as starved.
  static constexpr std::uint64_t starved_after_ms = 5;
  // A starved thread is told at its first starved wake, then at most once in this long with
  // how often it was starved meanwhile: a busy host starves it for as long as it stays busy.
  static constexpr std::chrono::minutes starved_report_period{1};

  KeyerLoop(KeyerConfig config, std::shared_ptr<audio::Sidetone> sidetone, base::Sender<TimedKeyerEvent> events,
            Instant start);
  // The count of starved wakes not yet told is told.
  ~KeyerLoop();

  // Whether the thread runs at the real-time priority it asked for: a late wake then is the
  // process stopped or held up, not the thread starved by the host's load.
  void set_realtime(bool realtime) noexcept { realtime_ = realtime; }

  void handle(KeyerCommand& command, std::atomic<bool>& running);
  // One wake at `now`: the input returned `paddle`; `active` is what the scheduler was
  // before the wait.
  void advance(Instant now, const PaddleState& paddle, bool active);
  // Opens the key and drops PTT (stop, or a mode change mid-element).
  void release(bool quiet);

  KeyerState& scheduler() noexcept { return scheduler_; }
  Instant last_tick() const noexcept { return last_tick_; }
  std::uint32_t starved_count() const noexcept { return starved_count_; }
  std::uint32_t starved_worst_ms() const noexcept { return starved_worst_ms_; }

 private:
  void emit(KeyerEvent event, Instant at, bool quiet = false);
  void apply(const PaddleState& paddle);
  void run_ticks(std::uint32_t ticks, bool changed, std::uint32_t change_at, const PaddleState& paddle);
  // Counts a starved wake `late_ms` late at `now` and tells it, summarised.
  void starved(Instant now, std::uint64_t late_ms);
  void tell_starved(std::size_t left_out);

  KeyerState scheduler_;
  std::shared_ptr<audio::Sidetone> sidetone_;
  base::Sender<TimedKeyerEvent> events_;
  Instant last_tick_;
  base::log::Repeats starved_lines_{starved_report_period};
  bool prev_dit_ = false;
  bool prev_dash_ = false;
  std::uint32_t edge_ticks_ = 0;
  // Starved wakes since the line that last told of them, and the latest of them.
  std::uint32_t starved_count_ = 0;
  std::uint32_t starved_worst_ms_ = 0;
  bool realtime_ = false;
};

}  // namespace corvat::keyer
