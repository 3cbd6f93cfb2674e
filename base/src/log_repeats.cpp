#include "corvat/base/log_repeats.hpp"

#include <boost/asio/awaitable.hpp>

#include "corvat/base/task_set.hpp"

namespace corvat::base::log {

struct Repeats::State {
  explicit State(std::chrono::steady_clock::duration w) : window(w) {}
  const std::chrono::steady_clock::duration window;
  std::mutex mutex;
  std::optional<time_point> written;
  std::size_t skipped = 0;
  // The last line written (without its count), which a tail repeats with the count.
  std::string line;
  Level level = Level::warn;
  std::string target;
  bool tail_pending = false;
};

Repeats::Repeats() : Repeats(std::chrono::seconds(1)) {}
Repeats::Repeats(std::chrono::steady_clock::duration window) : state_(std::make_shared<State>(window)) {}
Repeats::~Repeats() = default;

std::optional<std::size_t> Repeats::note(time_point now) {
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  if (state.written && now >= *state.written && now - *state.written < state.window) {
    ++state.skipped;
    return std::nullopt;
  }
  state.written = now;
  return std::exchange(state.skipped, 0);
}

std::optional<std::size_t> Repeats::tail(time_point now) {
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  if (state.skipped == 0 || !state.written || (now >= *state.written && now - *state.written < state.window))
    return std::nullopt;
  state.written = now;
  return std::exchange(state.skipped, 0);
}

void Repeats::write_now(Level level, std::string_view target, std::string line, std::size_t skipped) {
  log::write(target, level, line + repeats_suffix(skipped));
  std::lock_guard lock(state_->mutex);
  state_->line = std::move(line);
  state_->level = level;
  state_->target = target;
}

namespace {

// Once the window of the last line written has passed with lines left out and no line
// written since, writes the last line again with their count.
boost::asio::awaitable<void> write_tail(std::shared_ptr<Repeats::State> state, Clock& clock) {
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(state->mutex);
      due = *state->written + state->window;
    }
    co_await clock.sleep_until(due);
    std::lock_guard lock(state->mutex);
    if (state->skipped == 0) {  // the next line of the kind carried the count
      state->tail_pending = false;
      co_return;
    }
    const auto now = clock.now();
    if (now < *state->written + state->window) continue;  // written meanwhile: wait out its window
    log::write(state->target, state->level, state->line + repeats_suffix(std::exchange(state->skipped, 0)));
    state->written = now;
    state->tail_pending = false;
    co_return;
  }
}

}  // namespace

void Repeats::write_tail_later(Clock& clock, const boost::asio::any_io_executor& executor) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tail_pending || !state_->written) return;
    state_->tail_pending = true;
  }
  spawn(executor, write_tail(state_, clock));
}

}  // namespace corvat::base::log
