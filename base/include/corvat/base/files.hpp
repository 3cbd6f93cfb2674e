// Whole-file reads and writes for files that must never be seen half-written: the
// configuration, the identity seed, the TLS certificate and key.
//
//   auto text = base::read_file(path, 16 << 20);           // ENOENT comes back as such
//   auto done = base::write_file_atomically(path, text, 0600);
//   auto made = base::create_file_atomically(path, seed, 0600);  // EEXIST if anything is there
//
// They block on the file system (never on a writer: see open_regular_file); tasks call
// them through run_blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvat::base {

// The error of a path that names something other than a regular file (a FIFO, a device, a
// socket); its message is "not a regular file". A directory is std::errc::is_a_directory.
std::error_code not_regular_file_error();

// A file opened for reading; closed with the object.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) noexcept : fd_(fd) {}
  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ~ReadOnlyFile();
  // Up to `size` bytes, fewer only at the end of the file (0 there), or the error.
  std::expected<std::size_t, std::error_code> read(char* data, std::size_t size);

 private:
  int fd_;
};

// Opens a path the operator named for reading, refusing anything but a regular file. The
// open itself never waits: a FIFO with no writer, or a device, would otherwise hang the
// caller in open(2) or read(2), and with it every lock it holds.
std::expected<ReadOnlyFile, std::error_code> open_regular_file(const std::filesystem::path& path);

// The whole file, or the error: std::errc::file_too_large once it passes `max_bytes`
// (a huge log must not fill memory); only a regular file is read (see open_regular_file).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes`: a temporary ".<name>.<pid>.tmp" in the same directory is
// created exclusively with `mode` (before the umask), written, flushed to the storage
// device and renamed over `path`, and the directory is flushed after the rename. On
// failure the temporary file is removed and `path` is untouched. The parent directory
// must exist. A secret is created private (mode 0600), never made private afterwards.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes, mode_t mode);

// Creates `path` holding `bytes`, written whole like write_file_atomically, but only while
// nothing is there: an existing entry of any kind (a file, a FIFO, a symbolic link, even a
// dangling one) is left alone and std::errc::file_exists comes back.
std::expected<void, std::error_code> create_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode);

// Removes the temporaries that writes of `path` left behind when their process died
// mid-write (".<name>.<pid>.tmp" beside it, of a process id that no longer exists; a kill
// or a power cut between creation and rename leaves one). Those of live processes, this
// one included, stay. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace corvat::base
