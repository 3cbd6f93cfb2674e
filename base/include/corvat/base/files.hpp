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
#include <functional>
#include <optional>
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

// How replace_file treats the file it replaces.
struct ReplaceOptions {
  // A new file's permission bits (before the umask).
  mode_t mode = 0644;
  // An existing file keeps its own permission bits, as far as this mask allows: a file the
  // operator narrowed stays narrow, and a secret never becomes readable by others.
  mode_t keep = 0777;
  // Called with what the file holds now (none when there is no file), while this process
  // holds an exclusive lock on it (flock(2), which every writer through here takes): an
  // error refuses the write and comes back. Reads at most `max_read` bytes.
  std::function<std::error_code(const std::optional<std::string>& current)> check;
  std::size_t max_read = 16 * 1024 * 1024;
  // How the file is locked: flock(2) when empty; a file system that cannot lock, in tests.
  std::function<int(int fd, int operation)> lock = {};
};

// Replaces a file the operator keeps, as write_file_atomically does, and keeps its place
// and rights: a symbolic link is followed to the file it names, which is replaced (the
// temporary lies in that file's folder; the link stays a link); an existing file keeps its
// owner and group where this process may set them, and its permission bits within
// options.keep. Anything but a regular file at the target is refused
// (not_regular_file_error), never replaced: "/dev/null" stays the null device. On a file
// system that cannot lock (NFS without its lock service, FUSE without flock) the file is
// replaced without the lock, and the log says once that a concurrent editor cannot be detected.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  const ReplaceOptions& options);

// The file a path names once symbolic links in its last component are followed (the path
// itself when it is no link; a dangling link gives the path it points to).
std::expected<std::filesystem::path, std::error_code> link_target(const std::filesystem::path& path);

// Creates `path` holding `bytes`, written whole like write_file_atomically, but only while
// nothing is there: an existing entry of any kind (a file, a FIFO, a symbolic link, even a
// dangling one) is left alone and std::errc::file_exists comes back. The temporary is linked
// to the name; on a file system without hard links (FAT, exFAT, many FUSE mounts) it is
// renamed there by a rename that refuses to replace, and where that is missing too, over an
// empty file first created exclusively at the name (so a reader may briefly see it empty,
// never half written). replace_file creates a missing file the same way.
std::expected<void, std::error_code> create_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode);

// Removes the temporaries that writes of `path` left behind when their process died
// mid-write (".<name>.<pid>.tmp" beside it, of a process id that no longer exists; a kill
// or a power cut between creation and rename leaves one). Those of live processes, this
// one included, stay. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace corvat::base
