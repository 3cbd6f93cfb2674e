#include "corvat/base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "corvat/base/text.hpp"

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

struct Logger {
  std::shared_mutex filter_mutex;
  Filter filter = Filter::parse(default_filter);
  std::mutex sink_mutex;  // guards `sink` replacement and the capture list
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  std::vector<CaptureState*> captures;
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log during exit
  return *instance;
}

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> make_sink(ColorStyle style) {
  auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
              : style == ColorStyle::never ? spdlog::color_mode::never
                                           : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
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

void set_color_style(ColorStyle style) {
  auto& l = logger();
  std::lock_guard lock(l.sink_mutex);
  l.sink = make_sink(style);
}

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
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  {
    std::lock_guard lock(l.sink_mutex);
    for (auto* capture : l.captures) {
      std::lock_guard cl(capture->mutex);
      capture->records.push_back({level, std::string(target), std::string(message)});
    }
    if (!l.sink) l.sink = make_sink(ColorStyle::automatic);
    sink = l.sink;
  }
  std::string text = fmt::format("{}: {}", target, message);
  spdlog::details::log_msg msg(spdlog::string_view_t{}, to_spdlog(level),
                               spdlog::string_view_t(text.data(), text.size()));
  sink->log(msg);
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
