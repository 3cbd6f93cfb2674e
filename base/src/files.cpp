#include "corvat/base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::base {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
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

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    data.append(buffer, static_cast<std::size_t>(n));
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

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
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

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           mode_t mode) {
  const std::filesystem::path dir = directory_of(path);
  const std::filesystem::path temp = dir / temporary_name(path.filename().native(), ::getpid());

  // Exclusive creation: a leftover of this process id, or a concurrent save of the same
  // target, makes this attempt fail rather than write through someone else's file.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  std::error_code error;
  if (fd.get() < 0) {
    error = last_error();
  } else if (!(error = write_all(fd.get(), bytes)) && !(error = sync(fd.get()))) {
    if (::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  }
  if (!error) {
    fd.close();
    // Make the rename itself durable: after a power cut the directory could otherwise
    // still show the old entry, or none for a file that did not exist before (a seed
    // file then silently becomes a new identity). Best effort: the file is in place.
    if (Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent.get() >= 0)
      (void)::fsync(parent.get());
    return {};
  }
  fd.close();
  ::unlink(temp.c_str());
  return std::unexpected(error);
}

}  // namespace corvat::base
