#include "corvat/base/log_repeats.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/task_set.hpp"

namespace corvat::base::log {

namespace {
// Addresses whose lines are counted one by one within a window; a flood from more (any
// IPv6 /64 has billions) is counted as lines from addresses not kept, in bounded memory.
constexpr std::size_t kept_addresses = 256;
// Addresses named in a line; the rest are summed.
constexpr std::size_t named_addresses = 3;
}  // namespace

std::string repeats_suffix(std::size_t skipped, const std::map<std::string, std::size_t, std::less<>>& by_who,
                           std::size_t unnamed) {
  if (by_who.empty() && unnamed == 0) return repeats_suffix(skipped);
  std::vector<std::pair<std::string_view, std::size_t>> most(by_who.begin(), by_who.end());
  std::ranges::stable_sort(most, std::greater<>{}, [](const auto& entry) { return entry.second; });
  std::string text = fmt::format(" (and {} more like it since the last such line", skipped);
  text += most.size() > named_addresses || unnamed > 0 ? fmt::format(", from {}{} addresses: ", unnamed > 0 ? "over " : "",
                                                                     most.size())
                                                       : std::string(": ");
  std::size_t named_lines = 0;
  for (std::size_t i = 0; i < most.size() && i < named_addresses; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("{} from {}", most[i].second, most[i].first);
    named_lines += most[i].second;
  }
  if (most.size() > named_addresses || unnamed > 0) {
    const std::size_t others = most.size() - std::min(most.size(), named_addresses);
    text += fmt::format(", {} from {}{} other address{}", skipped - std::min(skipped, named_lines),
                        unnamed > 0 ? "more than " : "", others, others == 1 && unnamed == 0 ? "" : "es");
  }
  return text + ")";
}

struct Repeats::State {
  explicit State(std::chrono::steady_clock::duration w) : window(w) {}
  const std::chrono::steady_clock::duration window;
  std::mutex mutex;
  std::optional<time_point> written;
  std::size_t skipped = 0;
  // Of those, the lines per address that caused them, and those of addresses not kept.
  std::map<std::string, std::size_t, std::less<>> by_who;
  std::size_t unnamed = 0;
  std::string take_suffix() {
    auto suffix = repeats_suffix(std::exchange(skipped, 0), by_who, std::exchange(unnamed, 0));
    by_who.clear();
    return suffix;
  }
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
  state.by_who.clear();
  state.unnamed = 0;
  return std::exchange(state.skipped, 0);
}

std::optional<std::size_t> Repeats::tail(time_point now) {
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  if (state.skipped == 0 || !state.written || (now >= *state.written && now - *state.written < state.window))
    return std::nullopt;
  state.written = now;
  state.by_who.clear();
  state.unnamed = 0;
  return std::exchange(state.skipped, 0);
}

std::optional<std::string> Repeats::note_from(time_point now, std::string_view who) {
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  if (state.written && now >= *state.written && now - *state.written < state.window) {
    ++state.skipped;
    if (!who.empty()) {
      if (auto found = state.by_who.find(who); found != state.by_who.end()) {
        ++found->second;
      } else if (state.by_who.size() < kept_addresses) {
        state.by_who.emplace(who, 1);
      } else {
        ++state.unnamed;
      }
    }
    return std::nullopt;
  }
  state.written = now;
  return state.take_suffix();
}

void Repeats::write_now(Level level, std::string_view target, std::string line, std::string suffix) {
  log::write(target, level, line + suffix);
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
    log::write(state->target, state->level, state->line + state->take_suffix());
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
