/*
 * Locates, reads and writes the proxy's TOML configuration file. `load` reads the bytes and hands
 * them to `load_read`, which checks that they are UTF-8, parses them and returns Loaded, NotFound
 * or Failed. A FileStamp taken from the bytes travels with the outcome; a caller can give it back
 * to `save` as `read_as`, and `save` then refuses to replace contents that changed in between.
 * Failures come back as message text, and `error_line` digs a line number back out of it, so the
 * wording of those messages matters.
 */
#include "corvat/config/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "corvat/base/files.hpp"
#include "corvat/base/text.hpp"

namespace corvat::config {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, and 16384 bytes are used then. The strings
  // in `entry` point into this buffer, so the directory is copied into a path before returning.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

// Whether `path` names the null device, however it is spelt (a link to it included).
bool is_null_device(const std::filesystem::path& path) {
  struct stat named {};
  struct stat null {};
  return ::stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode) && ::stat("/dev/null", &null) == 0 &&
         named.st_rdev == null.st_rdev;
}

// "line 3, column 9" of the byte at `offset` (columns count bytes, as an editor's "go to"
// does for the ASCII around a stray byte).
std::string position_of(std::string_view text, std::size_t offset) {
  const auto before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto line_start = before.rfind('\n');
  const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

// No bytes means no file, which differs from an empty file: that one has `exists` set and size 0.
// std::hash promises equal results only within one run of a program, so a digest must not be
// stored for a later run to compare.
FileStamp FileStamp::of(std::optional<std::string_view> bytes) {
  if (!bytes) return FileStamp{};
  return FileStamp{.exists = true, .size = bytes->size(), .digest = std::hash<std::string_view>{}(*bytes)};
}

// A missing file gets the stamp of no bytes, so a save given that stamp notices a file that has
// appeared since.
std::optional<FileStamp> stamp_of(const LoadOutcome& outcome) {
  if (const auto* loaded = std::get_if<Loaded>(&outcome)) return loaded->stamp;
  if (std::holds_alternative<NotFound>(outcome)) return FileStamp{};
  return std::get<Failed>(outcome).stamp;
}

std::string os_error_text(std::error_code error) {
  // Errors of our own making (base's "not a regular file") carry their own text.
  if (error.category() != std::system_category() && error.category() != std::generic_category())
    return error.message();
  return base::os_error_text(error.value());
}

std::optional<std::size_t> error_line(std::string_view error) {
  // A parse error, or a byte that is not UTF-8 ("… valid UTF-8 at line 3, …").
  std::string_view marker = "TOML parse error at line ";
  auto at = error.find(marker);
  if (at == std::string_view::npos) {
    marker = "valid UTF-8 at line ";
    at = error.find(marker);
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = 0;
  const auto digits = error.substr(at + marker.size());
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (failed != std::errc{} || end == digits.data()) return std::nullopt;
  return line;
}

std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::filesystem::path config_home() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. With no home directory either,
  // the current directory is used.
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
  // The null device counts as an existing, empty file that holds the default configuration; it is
  // caught here, before `read_file` is tried.
  if (is_null_device(path)) return Loaded{.config = {}, .stamp = FileStamp::of(std::string_view())};
  return load_read(path, base::read_file(path, max_file_size));
}

LoadOutcome load_read(const std::filesystem::path& path, const std::expected<std::string, std::error_code>& text) {
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return NotFound{};
    if (text.error() == std::errc::file_too_large)
      return Failed{fmt::format("read {}: file is larger than {} bytes", display(path), max_file_size)};
    return Failed{fmt::format("read {}: {}", display(path), os_error_text(text.error()))};
  }
  // Taken before the checks below, so a file that was read but turns out invalid still has a stamp
  // to compare with later.
  const auto stamp = FileStamp::of(*text);
  if (auto bad = base::first_invalid_utf8(*text)) {
    return Failed{fmt::format("read {}: stream did not contain valid UTF-8 at {}", display(path), position_of(*text, *bad)),
                  stamp};
  }
  auto document = read_document(*text);
  if (!document) return Failed{fmt::format("parse {}: {}", display(path), document.error().message), stamp};
  Loaded loaded{.config = std::move(document->config), .stamp = stamp};
  loaded.left_out = document->unknown.size();
  // Tolerated entries are reported along with the unknown ones, but `left_out` counts the unknown
  // ones alone. The stable sort puts warnings in file order, tolerated first where two share a
  // position.
  auto all = std::move(document->tolerated);
  all.insert(all.end(), document->unknown.begin(), document->unknown.end());
  std::ranges::stable_sort(all, {}, [](const Unknown& u) { return std::pair(u.line, u.column); });
  for (const auto& unknown : all) {
    loaded.warnings.push_back(
        fmt::format("{}, line {}, column {}: {}", display(path), unknown.line, unknown.column, unknown.text));
  }
  return loaded;
}

std::expected<FileStamp, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                     std::size_t max_size) {
  return save(config, path, SaveOptions{.max_size = max_size});
}

std::expected<FileStamp, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                     const SaveOptions& options) {
  const std::size_t max_size = options.max_size;
  // Serializing and the size check come before anything on disk is touched, so a configuration
  // that fails either leaves the old file as it was.
  auto text = serialize(config);
  if (!text) return std::unexpected(Error{fmt::format("serialize: {}", text.error().message)});
  if (text->size() > max_size) {
    return std::unexpected(Error{
        fmt::format("the configuration would take {} bytes, more than the {} bytes a configuration file may hold",
                    text->size(), max_size),
        true});
  }
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(Error{fmt::format("create {}: {}", display(parent), os_error_text(error))});
  }
  // Anything that would let another local user into a radio or the hub stays private; a
  // file the operator narrowed (a hook holding a token) stays as narrow as it was.
  const bool secret = config.holds_secret();
  base::ReplaceOptions replace{.mode = static_cast<mode_t>(secret ? 0600 : 0644),
                               .keep = static_cast<mode_t>(secret ? 0600 : 0777),
                               .check = {},
                               .max_read = max_file_size};
  bool changed = false;
  if (options.read_as) {
    // Compares the file's present contents with what the caller had read. `changed` records that
    // the refusal came from here, so that it gets its own message below instead of a plain write
    // error.
    replace.check = [&](const std::optional<std::string>& current) -> std::error_code {
      // A file that has gone since is no one's work to lose.
      if (!current || FileStamp::of(*current) == *options.read_as) return {};
      changed = true;
      return std::make_error_code(std::errc::operation_canceled);
    };
  }
  if (auto written = base::replace_file(path, *text, replace); !written) {
    if (changed) {
      return std::unexpected(Error{.message = fmt::format("{} changed since it was read: someone else saved it "
                                                          "meanwhile (the web page, `corvat-proxy configure` or an "
                                                          "editor), and nothing was written over it",
                                                          display(path)),
                                   .changed = true});
    }
    return std::unexpected(Error{fmt::format("write {}: {}", display(path), os_error_text(written.error()))});
  }
  // The stamp of the bytes just written can serve as `read_as` for the next save without reading
  // the file again.
  return FileStamp::of(*text);
}

}  // namespace corvat::config
