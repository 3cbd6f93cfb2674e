#include "corvat/devices/config_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::devices::config {
namespace {

// A configuration file is a few kilobytes. The bound keeps a wrong path (a device,
// a huge log) from filling memory before the parser refuses it.
constexpr std::size_t max_file_size = 16 * 1024 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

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

// The whole file; ENOENT is reported as such so that the caller can tell "missing".
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path, bool& too_large) {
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
    if (data.size() + static_cast<std::size_t>(n) > max_file_size) {
      too_large = true;
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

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

std::string os_error_text(std::error_code error) {
  return base::os_error_text(error.value());
}

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::filesystem::path config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / ".config";
  return ".";
}

std::filesystem::path resolve_path(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  return config_home() / "corvat" / "proxy.toml";
}

std::filesystem::path default_identity_file() { return config_home() / "corvat" / "proxy_ed25519.key"; }

LoadOutcome load(const std::filesystem::path& path) {
  bool too_large = false;
  auto text = read_all(path, too_large);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return NotFound{};
    if (too_large)
      return Failed{fmt::format("read {}: file is larger than {} bytes", display(path), max_file_size)};
    return Failed{fmt::format("read {}: {}", display(path), os_error_text(text.error()))};
  }
  if (!base::is_valid_utf8(*text)) return Failed{fmt::format("read {}: stream did not contain valid UTF-8", display(path))};
  auto config = deserialize(*text);
  if (!config) return Failed{fmt::format("parse {}: {}", display(path), config.error().message)};
  return Loaded{std::move(*config)};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           mode_t mode) {
  std::string leaf = path.filename().native();
  if (leaf.empty() || !base::is_valid_utf8(leaf)) leaf = "config.toml";
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path temp = dir / fmt::format(".{}.{}.tmp", leaf, ::getpid());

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

std::expected<void, Error> save(const ProxyConfig& config, const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(Error{fmt::format("create {}: {}", display(parent), os_error_text(error))});
  }
  auto text = serialize(config);
  if (!text) return std::unexpected(Error{fmt::format("serialize: {}", text.error().message)});
  // Anything that would let another local user into a radio or the hub stays private.
  const mode_t mode = config.holds_secret() ? 0600 : 0644;
  if (auto written = write_file_atomically(path, *text, mode); !written)
    return std::unexpected(Error{fmt::format("write {}: {}", display(path), os_error_text(written.error()))});
  return {};
}

}  // namespace corvat::devices::config
