// One look at the configuration file while another writer may be changing it. An editor that
// writes in place (truncate, then write, as nano and `cat > file` do) leaves the file empty or
// half written for a moment: a file is taken as the writer meant it only once two looks some
// time apart saw it hold still (the same bytes, and the same file with the same times, which an
// in-place rewrite changes even when it ends with the bytes it began with).
//
//   const auto first = look_at(path);
//   co_await clock.sleep_for(file_still_for());
//   const auto second = look_at(path);
//   if (held_still(first, second)) take(second.read);    // parse exactly these bytes
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvat::proxy::config_api {

// How long a changed file must hold still before it is put in force: 500 ms, or the
// environment's CORVAT_FILE_STILL_MS (read once), for a run whose writer may be held up longer
// than that between an editor's truncate and its write (a test on a loaded host).
std::chrono::milliseconds file_still_for();
// In place of the above, for the tests that run the API in their own process.
void set_file_still_for_tests(std::chrono::milliseconds period);

struct FileStatus {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStatus&) const = default;
};

struct FileSight {
  // The bytes read (at most the loader's bound), or why there were none.
  std::expected<std::string, std::error_code> read;
  FileStatus status;
  // The file's status was the same just before and just after the read: nobody wrote it meanwhile.
  bool steady = false;
};

// Reads `path` once, with its status around the read. Blocks on the file system.
FileSight look_at(const std::filesystem::path& path);

// Whether two looks saw the file hold still: neither read during a write, the same outcome,
// the same bytes and the same status.
bool held_still(const FileSight& first, const FileSight& second);

}  // namespace corvat::proxy::config_api
