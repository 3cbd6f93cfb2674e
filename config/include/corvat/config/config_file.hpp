// Where the configuration file lives, how it is read and how it is rewritten.
//
// Saving never edits the file in place: the whole document is rebuilt from the
// records, written to a temporary file beside the target, flushed to disk and
// renamed over it, so the target holds either the old or the new document.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "corvat/config/config.hpp"

namespace corvat::config {

// A failure of this module; `message` is the text shown to the operator.
struct Error {
  std::string message;
  // A save refused because the file would be larger than load() reads.
  bool too_large = false;
};

// A configuration file is a few kilobytes. The bound keeps a wrong path (a device, a huge
// log) from filling memory before the parser refuses it, and save() never writes past it.
inline constexpr std::size_t max_file_size = 16 * 1024 * 1024;

struct Loaded {
  ProxyConfig config;
  // What the file holds that nothing reads (a misspelt key or section), and the radios it
  // holds that a writer would refuse now (config::tolerate), one line each with the file,
  // the line and the column, in the file's order: it loads, but the operator should hear.
  std::vector<std::string> warnings{};
  // How many of the warnings name something a save leaves out.
  std::size_t left_out = 0;
};
struct NotFound {};
struct Failed {
  std::string error;
};
using LoadOutcome = std::variant<Loaded, NotFound, Failed>;

// The user configuration directory: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config (HOME, else the password database), else "." when there is no home.
std::filesystem::path config_home();

// The given path unchanged, else <config home>/corvat/proxy.toml.
std::filesystem::path resolve_path(const std::optional<std::filesystem::path>& given);

// <config home>/corvat/proxy_ed25519.key: the identity seed file used when the
// configuration names none.
std::filesystem::path default_identity_file();

LoadOutcome load(const std::filesystem::path& path);

// Writes `config` to `path` atomically. The file is readable by its owner only when
// it holds a secret (ProxyConfig::holds_secret), else 0644 (both before the umask).
// A document whose text would exceed `max_size` (load()'s bound unless a test says
// otherwise) is refused with `too_large` and the file left as it was: it could never be
// loaded again.
std::expected<void, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                std::size_t max_size = max_file_size);

// Reads a document's text. Errors carry the line, the column, the quoted source line
// (with secret values masked) and the reason.
std::expected<ProxyConfig, Error> deserialize(std::string_view toml_text);

// A key or section of the document that no record knows, and where it is.
struct Unknown {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text;
};
struct Document {
  ProxyConfig config;
  std::vector<Unknown> unknown{};
  // What config_check.hpp refuses to write but a stored file may hold, with what the
  // configuration runs as instead (tolerate()).
  std::vector<Unknown> tolerated{};
};
// deserialize, then what a file may not hold although it reads (config_check.hpp), tolerated
// and named with its position; then the keys nobody reads.
std::expected<Document, Error> read_document(std::string_view toml_text);

// The document's text; an all-default configuration gives the empty text.
std::expected<std::string, Error> serialize(const ProxyConfig& config);

// The line a load failure points at ("TOML parse error at line 13, …"); none for a failure
// of the file itself (missing rights, a directory).
std::optional<std::size_t> error_line(std::string_view error);

// "File exists (os error 17)".
std::string os_error_text(std::error_code error);

// The path as text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace corvat::config
