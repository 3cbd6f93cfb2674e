#include "corvat/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "corvat/base/last_words.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/thread_rank.hpp"

namespace corvat::base::log {

struct CaptureState {
  mutable std::mutex mutex;
  std::vector<Record> records;
  std::optional<Filter> previous;
};
struct Capture::State : CaptureState {};

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
}

// "corvat_proxy" matches "corvat_proxy" and "corvat_proxy::relay", not "corvat_proxy2".
bool matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Prints our level names ("WARN", not spdlog's "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Only the writer's thread writes with it.
using Target = spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
std::shared_ptr<Target> make_sink(ColorStyle style);

// Lines waiting for standard error, at most; about 400 bytes each, allocated up front. A writer that cannot keep
// up (standard error not being read) loses the oldest of them, never the caller's time.
constexpr std::size_t queued_lines = 4096;
// How long the end of the process waits for the lines still queued.
constexpr std::chrono::milliseconds exit_flush_limit{500};

// Writes the queued lines to standard error on a thread of its own, and counts them. A
// terminal whose output is held (Ctrl-S, an SSH session whose network went away) or a pipe
// whose reader stopped reading blocks this thread only: a stop, a key-up or a radio's stream
// never waits on the log. Lines lost meanwhile are counted in a line of their own once
// writing goes on.
class StderrWriter final : public spdlog::sinks::sink {
 public:
  explicit StderrWriter(std::weak_ptr<spdlog::details::thread_pool> pool) : pool_(std::move(pool)) {}

  void set_target(std::shared_ptr<Target> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }

  void log(const spdlog::details::log_msg& msg) override {
    auto target = current();
    if (auto pool = pool_.lock()) {
      const std::size_t lost = pool->overrun_counter();
      if (lost > lost_told_) {
        const auto text = fmt::format("corvat_base::log: {} log line(s) lost: standard error could not be written",
                                      lost - lost_told_);
        lost_told_ = lost;
        target->log(spdlog::details::log_msg(spdlog::string_view_t{}, spdlog::level::warn,
                                             spdlog::string_view_t(text.data(), text.size())));
      }
    }
    target->log(msg);
    written_.fetch_add(1, std::memory_order_release);
  }
  void flush() override { current()->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<Target> current() {
    std::lock_guard lock(mutex_);
    if (!target_) target_ = make_sink(ColorStyle::automatic);
    return target_;
  }

  std::weak_ptr<spdlog::details::thread_pool> pool_;
  std::mutex mutex_;
  std::shared_ptr<Target> target_;
  std::atomic<std::uint64_t> written_{0};
  std::size_t lost_told_ = 0;  // the writer's thread only
};

// The writer's thread, first: started by whichever thread logs first (a runtime thread, a
// lane), it takes its own name, ordinary priority and a stack for the crash handler.
void begin_writer() {
  pthread_setname_np(pthread_self(), "corvat-log");
  install_signal_stack();
  thread_rank::raise_current(thread_rank::Rank::ordinary);
}

struct Logger {
  Logger()
      : pool(std::make_shared<spdlog::details::thread_pool>(queued_lines, 1, &begin_writer)),
        writer(std::make_shared<StderrWriter>(pool)),
        out(std::make_shared<spdlog::async_logger>("", writer, pool, spdlog::async_overflow_policy::overrun_oldest)) {
    out->set_level(spdlog::level::trace);
    out->flush_on(spdlog::level::off);
  }
  std::shared_mutex filter_mutex;
  Filter filter = Filter::parse(default_filter);
  std::mutex sink_mutex;  // guards the capture list
  std::vector<CaptureState*> captures;
  // The pool's thread is never joined: it may be blocked writing when the process ends.
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<StderrWriter> writer;
  std::shared_ptr<spdlog::async_logger> out;
  std::atomic<std::uint64_t> queued{0};
};

Logger& make_logger() {
  auto* made = new Logger;
  // A process that ends normally writes out what it logged, unless standard error is held.
  std::atexit([] { flush(exit_flush_limit); });
  return *made;
}

Logger& logger() {
  static Logger& instance = make_logger();  // never destroyed: threads may log during exit
  return instance;
}

// Standard error as a stream of the writer's own, unbuffered: blocked in a write, the writer
// holds no lock of `stderr`'s (which the end of the process flushes, and other code writes to)
// and leaves nothing behind for the end of the process to write.
FILE* stderr_copy() {
  static FILE* const copy = [] {
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
      if (fd >= 0) ::close(fd);
      return stderr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
  }();
  return copy;
}

std::shared_ptr<Target> make_sink(ColorStyle style) {
  auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
              : style == ColorStyle::never ? spdlog::color_mode::never
                                           : spdlog::color_mode::automatic;
  auto sink = std::make_shared<Target>(stderr_copy(), mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::trace);
  return sink;
}

}  // namespace

Filter Filter::parse(std::string_view text, std::vector<std::string>* rejected) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = base::trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level_ = *level;
        continue;
      }
      if (std::ranges::all_of(item, is_target_char)) {
        filter.directives_.push_back({std::string(item), Level::trace});
        continue;
      }
    } else {
      std::string_view target = base::trim(item.substr(0, eq));
      auto level = parse_level(base::trim(item.substr(eq + 1)));
      if (level && !target.empty() && std::ranges::all_of(target, is_target_char)) {
        filter.directives_.push_back({std::string(target), *level});
        continue;
      }
    }
    if (rejected) rejected->emplace_back(item);
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const noexcept {
  Level level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    // Later directives for the same target replace earlier ones.
    if (matches(d.target, target) && (!found || d.target.size() >= best)) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

void set_filter(const Filter& filter) {
  {
    std::unique_lock lock(logger().filter_mutex);
    logger().filter = filter;
  }
  Site::generation_.fetch_add(1, std::memory_order_relaxed);
}

void set_filter(std::string_view directives) {
  std::vector<std::string> rejected;
  set_filter(Filter::parse(directives, &rejected));
  for (const auto& r : rejected) std::fprintf(stderr, "warning: invalid logging spec '%s', ignoring it\n", r.c_str());
}

void set_color_style(ColorStyle style) { logger().writer->set_target(make_sink(style)); }

void init_from_env() {
  ColorStyle style = ColorStyle::automatic;
  if (const char* s = std::getenv("CORVAT_LOG_STYLE")) {
    std::string_view v(s);
    if (v == "always") style = ColorStyle::always;
    else if (v == "never") style = ColorStyle::never;
  }
  set_color_style(style);
  const char* directives = std::getenv("CORVAT_LOG");
  set_filter(directives ? std::string_view(directives) : default_filter);
}

bool enabled(std::string_view target, Level level) noexcept {
  if (level == Level::off) return false;
  std::shared_lock lock(logger().filter_mutex);
  return level <= logger().filter.level_for(target);
}

std::uint32_t Site::refresh() noexcept {
  std::uint32_t gen = generation_.load(std::memory_order_relaxed);
  Level level;
  {
    std::shared_lock lock(logger().filter_mutex);
    level = logger().filter.level_for(target_);
  }
  std::uint32_t state = (gen << 3) | static_cast<std::uint32_t>(level);
  state_.store(state, std::memory_order_relaxed);
  return state;
}

void write(std::string_view target, Level level, std::string_view message) {
  if (level == Level::off) return;
  auto& l = logger();
  {
    std::lock_guard lock(l.sink_mutex);
    for (auto* capture : l.captures) {
      std::lock_guard cl(capture->mutex);
      capture->records.push_back({level, std::string(target), std::string(message)});
    }
  }
  std::string text = fmt::format("{}: {}", target, message);
  // Counted before it is queued: a flush never finds a line written that it did not count.
  l.queued.fetch_add(1, std::memory_order_acq_rel);
  l.out->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

bool flush(std::chrono::milliseconds limit) {
  auto& l = logger();
  const auto until = std::chrono::steady_clock::now() + limit;
  // Every line queued is either written or lost to a full queue.
  while (l.writer->written() + l.pool->overrun_counter() < l.queued.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Capture::Capture(std::optional<std::string_view> filter) : state_(new State) {
  auto& l = logger();
  if (filter) {
    {
      std::shared_lock lock(l.filter_mutex);
      state_->previous = l.filter;
    }
    set_filter(Filter::parse(*filter));
  }
  std::lock_guard lock(l.sink_mutex);
  l.captures.push_back(state_);
}

Capture::~Capture() {
  auto& l = logger();
  {
    std::lock_guard lock(l.sink_mutex);
    std::erase(l.captures, static_cast<CaptureState*>(state_));
  }
  if (state_->previous) set_filter(*state_->previous);
  delete state_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t Capture::count(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      state_->records, [&](const Record& r) { return r.message.find(text) != std::string::npos; }));
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace corvat::base::log
