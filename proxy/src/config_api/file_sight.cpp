/*
 * Tells whether a file was caught in the middle of a write. One look brackets a bounded read with
 * two status calls, and a comparison of two such looks decides. The caller does the waiting in
 * between, for a period kept here in a process-wide atomic.
 */
#include "file_sight.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "corvat/base/files.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::proxy::config_api {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A failed stat, whatever its cause, gives the default status with exists false, so a file absent
// both times compares equal.
FileStatus status_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStatus{};
  return FileStatus{.exists = true,
                    .device = static_cast<std::uint64_t>(st.st_dev),
                    .inode = static_cast<std::uint64_t>(st.st_ino),
                    .size = static_cast<std::int64_t>(st.st_size),
                    .modified_ns = nanoseconds(st.st_mtim),
                    .changed_ns = nanoseconds(st.st_ctim)};
}

constexpr std::chrono::milliseconds default_still_for{500};

// A whole number of milliseconds, else the default.
std::chrono::milliseconds still_for_from_environment() {
  const char* setting = std::getenv("CORVAT_FILE_STILL_MS");
  if (setting == nullptr) return default_still_for;
  const std::string_view text(setting);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must parse and lie in range: "250" is taken, while "250ms", "-1" and anything
  // above an hour give the default.
  if (ec != std::errc{} || end != text.data() + text.size() || ms < 0 || ms > 3'600'000) return default_still_for;
  return std::chrono::milliseconds(ms);
}

std::atomic<std::chrono::milliseconds::rep> still_for_ms{still_for_from_environment().count()};

}  // namespace

std::chrono::milliseconds file_still_for() { return std::chrono::milliseconds(still_for_ms.load()); }

void set_file_still_for_tests(std::chrono::milliseconds period) { still_for_ms = period.count(); }

FileSight look_at(const std::filesystem::path& path) {
  const auto before = status_of(path);
  auto read = base::read_file(path, config::max_file_size);
  const auto after = status_of(path);
  return FileSight{.read = std::move(read), .status = after, .steady = before == after};
}

// Two looks that failed alike also count as still, so the caller must check that read holds bytes.
bool held_still(const FileSight& first, const FileSight& second) {
  return first.steady && second.steady && first.status == second.status && first.read == second.read;
}

}  // namespace corvat::proxy::config_api
