#include "corvat/base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::base {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  int close() noexcept {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

class FilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvat.files"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_regular_file_error() {
  static const FilesCategory category;
  return {1, category};
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read(char* data, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::read(fd_, data + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

std::expected<ReadOnlyFile, std::error_code> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer;
  // O_NOCTTY: a terminal named by mistake does not become ours. Neither changes how a
  // regular file reads.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  return ReadOnlyFile(fd.release());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (data.size() + *n > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    data.append(buffer, *n);
    if (*n < sizeof buffer) break;
  }
  return data;
}

namespace {

// The file name as temporaries carry it.
std::string temporary_leaf(std::string leaf) {
  if (leaf.empty() || !is_valid_utf8(leaf)) leaf = "file";
  return leaf;
}

// The name under which a write of the file named `leaf` keeps its temporary.
std::string temporary_name(const std::string& leaf, pid_t pid) {
  return fmt::format(".{}.{}.tmp", temporary_leaf(leaf), pid);
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& given) {
  // Saves write their temporaries beside the file a link names.
  const std::filesystem::path path = link_target(given).value_or(given);
  const std::string head = fmt::format(".{}.", temporary_leaf(path.filename().native()));
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_of(path), ec)) {
    const std::string name = entry.path().filename().native();
    if (name.size() <= head.size() + 4 || !name.starts_with(head) || !name.ends_with(".tmp")) continue;
    const std::string_view digits = std::string_view(name).substr(head.size(), name.size() - head.size() - 4);
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed != std::errc{} || end != digits.data() + digits.size() || pid <= 0) continue;
    // A process that still exists (or that we may not signal) may still be writing.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (std::filesystem::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
}

namespace {

enum class Placement { replace, create };

// What a replaced file keeps: its owner, group and permission bits.
struct Kept {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Gives the temporary what the replaced file had. The owner goes first: chown may clear bits
// that chmod then sets. Owner and group are kept where this process may set them (root
// may; anyone may keep a group they belong to); the bits always.
std::error_code keep_rights(int fd, const Kept& kept) {
  if (::fchown(fd, kept.uid, kept.gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), kept.gid);
  if (::fchmod(fd, kept.mode) != 0) return last_error();
  return {};
}

// Whether link(2)'s error says that the file system has no hard links at all (FAT and exFAT
// answer EPERM, FUSE mounts without a link operation ENOSYS or EOPNOTSUPP).
bool no_hard_links_here(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Whether renameat2's error says that the file system cannot rename without replacing.
bool no_noreplace_here(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The last way to put `temp` at a free name: the name is claimed by an exclusive create of an
// empty file, held locked (a writer through replace_file waits, then finds the name moved on
// and looks again), and the whole temporary is renamed over it. A reader sees no file, an empty
// one or the whole one, never a part; a crash in between leaves the empty file, which a seed
// file's reader refuses rather than take for a new identity.
int claim_and_rename(const char* temp, const char* path, mode_t mode) {
  Fd claim(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (claim.get() < 0) return -1;
  while (::flock(claim.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  if (::rename(temp, path) == 0) return 0;
  // The claim holds nothing: the name is left free again.
  const int error = errno;
  ::unlink(path);
  errno = error;
  return -1;
}

// Puts the written temporary at a name that must not exist yet, the temporary's own name gone
// with it (`linked`: it is a second name still to remove). link(2) never replaces anything;
// where the file system has no hard links, a rename that refuses to replace does the same in
// one step, and where that too is missing, claim_and_rename.
int place_at_free_name(const char* temp, const char* path, mode_t mode, bool& linked) {
  linked = false;
  if (::link(temp, path) == 0) {
    linked = true;
    return 0;
  }
  if (!no_hard_links_here(errno)) return -1;
  if (::renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
  if (!no_noreplace_here(errno)) return -1;
  return claim_and_rename(temp, path, mode);
}

// Writes a temporary beside `path` and puts it in place: renamed over whatever is there, or
// put at a name that must not exist yet (place_at_free_name).
std::expected<void, std::error_code> write_and_place(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode, Placement placement,
                                                     const std::optional<Kept>& kept = std::nullopt) {
  const std::filesystem::path dir = directory_of(path);
  const std::filesystem::path temp = dir / temporary_name(path.filename().native(), ::getpid());

  // Exclusive creation: a leftover of this process id, or a concurrent save of the same
  // target, makes this attempt fail rather than write through someone else's file. A file
  // that keeps another's rights is created private and given them before it has content.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kept ? 0600 : mode));
  std::error_code error;
  bool temp_gone = false;
  if (fd.get() < 0) {
    error = last_error();
  } else if ((!kept || !(error = keep_rights(fd.get(), *kept))) && !(error = write_all(fd.get(), bytes)) &&
             !(error = sync(fd.get()))) {
    bool linked = false;
    const int placed = placement == Placement::replace ? ::rename(temp.c_str(), path.c_str())
                                                       : place_at_free_name(temp.c_str(), path.c_str(), mode, linked);
    if (placed != 0) error = last_error();
    // After a rename the temporary's name is gone already; after a link it is a second name.
    temp_gone = placed == 0 && !linked;
  }
  fd.close();
  if (!temp_gone) ::unlink(temp.c_str());
  if (error) return std::unexpected(error);
  // Make the new entry itself durable: after a power cut the directory could otherwise
  // still show the old entry, or none for a file that did not exist before (a seed file
  // then silently becomes a new identity). Best effort: the file is in place.
  if (Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent.get() >= 0)
    (void)::fsync(parent.get());
  return {};
}

// The file being replaced, locked, or none when there is no file.
struct Locked {
  std::optional<Fd> fd;
  struct stat st {};
};

constexpr std::string_view files_log_target = "corvat_base::files";

// Whether flock's error says that the file's system cannot lock at all, not that this lock
// failed: NFS without its lock service answers ENOLCK; FUSE and other file systems without
// flock EOPNOTSUPP, ENOSYS or EINVAL (our one operation is always a valid one).
bool cannot_lock_here(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Refusing every save there would leave the operator no way to save at all; saving unlocked
// only loses the guard against another writer, which the operator is told of, once.
void say_saving_unlocked(const std::filesystem::path& target, int error) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  CORVAT_WARN(files_log_target,
              "{}: its file system cannot lock files ({}); it is saved without the lock, so an editor saving it "
              "at the same time cannot be detected",
              loggable(target.native()), os_error_text(error));
}

// Takes the exclusive lock on `fd`; a file system that cannot lock leaves the file unlocked.
std::error_code lock_exclusive(int fd, const std::filesystem::path& target, const ReplaceOptions& options) {
  for (;;) {
    const int locked = options.lock ? options.lock(fd, LOCK_EX) : ::flock(fd, LOCK_EX);
    if (locked == 0) return {};
    const int error = errno;
    if (error == EINTR) continue;
    if (!cannot_lock_here(error)) return {error, std::system_category()};
    say_saving_unlocked(target, error);
    return {};
  }
}

// Opens and locks the regular file at `target` (no link: link_target resolved it). Another
// writer may have renamed a new file over it while this one waited for the lock: the lock
// is then on a file nobody sees any more, and the caller tries again.
std::expected<Locked, std::error_code> lock_target(const std::filesystem::path& target, const ReplaceOptions& options,
                                                   bool& moved) {
  moved = false;
  Locked locked;
  Fd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return locked;
    // A link put there since it was resolved.
    if (errno == ELOOP) {
      moved = true;
      return locked;
    }
    return std::unexpected(last_error());
  }
  if (::fstat(fd.get(), &locked.st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(locked.st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(locked.st.st_mode)) return std::unexpected(not_regular_file_error());
  if (auto refused = lock_exclusive(fd.get(), target, options)) return std::unexpected(refused);
  struct stat now {};
  if (::lstat(target.c_str(), &now) != 0 || now.st_ino != locked.st.st_ino || now.st_dev != locked.st.st_dev) {
    moved = true;
    return locked;
  }
  locked.fd.emplace(fd.release());
  return locked;
}

std::expected<std::string, std::error_code> read_open(int fd, std::size_t max_bytes) {
  ReadOnlyFile file(::dup(fd));
  std::string data;
  char buffer[65536];
  for (;;) {
    auto n = file.read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (data.size() + *n > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    data.append(buffer, *n);
  }
  return data;
}

// One attempt; `retry` when the file changed hands under it.
std::expected<void, std::error_code> replace_once(const std::filesystem::path& path, std::string_view bytes,
                                                  const ReplaceOptions& options, bool& retry) {
  auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  auto locked = lock_target(*target, options, retry);
  if (!locked) return std::unexpected(locked.error());
  if (retry) return {};
  std::optional<std::string> current;
  if (locked->fd) {
    auto read = read_open(locked->fd->get(), options.max_read);
    if (!read) return std::unexpected(read.error());
    current = std::move(*read);
  }
  if (options.check) {
    if (auto refused = options.check(current)) return std::unexpected(refused);
  }
  if (!locked->fd) {
    // Nothing there: created only while the name stays free, so a file another writer
    // puts there meanwhile is judged (by a second attempt), never overwritten.
    auto made = write_and_place(*target, bytes, options.mode, Placement::create);
    if (!made && made.error() == std::errc::file_exists) {
      retry = true;
      return {};
    }
    return made;
  }
  const Kept kept{locked->st.st_uid, locked->st.st_gid, static_cast<mode_t>(locked->st.st_mode & options.keep & 0777)};
  return write_and_place(*target, bytes, options.mode, Placement::replace, kept);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return std::unexpected(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::error_code error;
    auto next = std::filesystem::read_symlink(at, error);
    if (error) return std::unexpected(error);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  const ReplaceOptions& options) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool retry = false;
    auto done = replace_once(path, bytes, options, retry);
    if (!done || !retry) return done;
  }
  // Some writer keeps replacing the file: leave it to them rather than spin.
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           mode_t mode) {
  return write_and_place(path, bytes, mode, Placement::replace);
}

std::expected<void, std::error_code> create_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode) {
  return write_and_place(path, bytes, mode, Placement::create);
}

}  // namespace corvat::base
