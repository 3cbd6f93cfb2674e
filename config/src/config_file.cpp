#include "corvat/config/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvat/base/files.hpp"
#include "corvat/base/text.hpp"

namespace corvat::config {
namespace {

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

}  // namespace

std::string os_error_text(std::error_code error) {
  // Errors of our own making (base's "not a regular file") carry their own text.
  if (error.category() != std::system_category() && error.category() != std::generic_category())
    return error.message();
  return base::os_error_text(error.value());
}

std::optional<std::size_t> error_line(std::string_view error) {
  constexpr std::string_view marker = "TOML parse error at line ";
  const auto at = error.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = 0;
  const auto digits = error.substr(at + marker.size());
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (failed != std::errc{} || end == digits.data()) return std::nullopt;
  return line;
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
  auto text = base::read_file(path, max_file_size);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return NotFound{};
    if (text.error() == std::errc::file_too_large)
      return Failed{fmt::format("read {}: file is larger than {} bytes", display(path), max_file_size)};
    return Failed{fmt::format("read {}: {}", display(path), os_error_text(text.error()))};
  }
  if (!base::is_valid_utf8(*text)) return Failed{fmt::format("read {}: stream did not contain valid UTF-8", display(path))};
  auto document = read_document(*text);
  if (!document) return Failed{fmt::format("parse {}: {}", display(path), document.error().message)};
  Loaded loaded{std::move(document->config)};
  loaded.left_out = document->unknown.size();
  auto all = std::move(document->tolerated);
  all.insert(all.end(), document->unknown.begin(), document->unknown.end());
  std::ranges::stable_sort(all, {}, [](const Unknown& u) { return std::pair(u.line, u.column); });
  for (const auto& unknown : all) {
    loaded.warnings.push_back(
        fmt::format("{}, line {}, column {}: {}", display(path), unknown.line, unknown.column, unknown.text));
  }
  return loaded;
}

std::expected<void, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                std::size_t max_size) {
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
  // Anything that would let another local user into a radio or the hub stays private.
  const mode_t mode = config.holds_secret() ? 0600 : 0644;
  if (auto written = base::write_file_atomically(path, *text, mode); !written)
    return std::unexpected(Error{fmt::format("write {}: {}", display(path), os_error_text(written.error()))});
  return {};
}

}  // namespace corvat::config
