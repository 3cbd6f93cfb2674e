// The process's one leveled logger.
//
// Every line has a target, the module path with its component prefix
// ("corvat_proxy::relay"). A filter of directives ("warn,corvat_proxy=info")
// picks the most verbose level shown per target: a directive names a target
// prefix that matches on `::` boundaries, and the longest matching one wins.
//
//   constexpr std::string_view log_target = "corvat_proxy::relay";
//   CORVAT_INFO(log_target, "relay started for {}", addr);
//
// A disabled line costs one relaxed atomic load: its arguments are not formatted.
// Targets must be constants: each call site caches its decision.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvat::base::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr std::string_view default_filter =
    "warn,corvat_proxy=info,corvat_radio=info,corvat_audio=info,corvat_cat=info";

// A parsed filter: a default level and per-target directives.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };

  // Parses "warn,corvat_proxy=info,corvat_cat::civ=trace". A bare target means trace;
  // a bare level sets the default. Unparseable directives are reported in `rejected`.
  static Filter parse(std::string_view directives, std::vector<std::string>* rejected = nullptr);

  // The most verbose level enabled for `target`.
  Level level_for(std::string_view target) const noexcept;

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  Level default_level_ = Level::error;
  std::vector<Directive> directives_;
};

enum class ColorStyle { always, never, automatic };

// Sets the logger up from CORVAT_LOG (replaces the default filter) and
// CORVAT_LOG_STYLE (always | never | auto). Lines go to standard error.
void init_from_env();

// Replaces the active filter.
void set_filter(const Filter& filter);
void set_filter(std::string_view directives);
void set_color_style(ColorStyle style);

// The level name as lines show it: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

void write(std::string_view target, Level level, std::string_view message);
// Waits until every line written so far has reached standard error, at most `limit`; false
// when standard error is not taking them (a held terminal, a pipe no one reads). Lines are
// written by a thread of their own, so `write` never waits; the end of the process and a
// fatal error flush.
bool flush(std::chrono::milliseconds limit);

// A call site's cached filter decision; refreshed whenever the filter changes.
class Site {
 public:
  explicit constexpr Site(std::string_view target) noexcept : target_(target) {}
  bool enabled(Level level) noexcept {
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    if ((state >> 3) != generation_.load(std::memory_order_relaxed)) state = refresh();
    return static_cast<std::uint32_t>(level) <= (state & 7u);
  }
  std::string_view target() const noexcept { return target_; }

 private:
  friend void set_filter(const Filter&);
  std::uint32_t refresh() noexcept;
  static inline std::atomic<std::uint32_t> generation_{1};
  std::string_view target_;
  std::atomic<std::uint32_t> state_{0};
};

// Whether a line at `level` for `target` would be written (uncached).
bool enabled(std::string_view target, Level level) noexcept;

// Records every written line while alive (tests). Captures see lines whatever the
// stderr filter says when constructed with a filter of their own.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  // `filter`, when given, replaces the active filter for the capture's lifetime.
  explicit Capture(std::optional<std::string_view> filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  // Whether any captured message contains `text`.
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  void clear();

 private:
  struct State;
  State* state_;
};

}  // namespace corvat::base::log

#define CORVAT_LOG_AT(level_, target_, ...)                                        \
  do {                                                                             \
    static ::corvat::base::log::Site corvat_log_site_{target_};                          \
    if (corvat_log_site_.enabled(level_))                                          \
      ::corvat::base::log::write(corvat_log_site_.target(), level_, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define CORVAT_ERROR(target, ...) CORVAT_LOG_AT(::corvat::base::log::Level::error, target, __VA_ARGS__)
#define CORVAT_WARN(target, ...) CORVAT_LOG_AT(::corvat::base::log::Level::warn, target, __VA_ARGS__)
#define CORVAT_INFO(target, ...) CORVAT_LOG_AT(::corvat::base::log::Level::info, target, __VA_ARGS__)
#define CORVAT_DEBUG(target, ...) CORVAT_LOG_AT(::corvat::base::log::Level::debug, target, __VA_ARGS__)
#define CORVAT_TRACE(target, ...) CORVAT_LOG_AT(::corvat::base::log::Level::trace, target, __VA_ARGS__)
