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
  // A save refused because the file is no longer what its writer read (SaveOptions::read_as).
  bool changed = false;
};

// What a writer saw of the file when it read it: whether there was one, and its bytes'
// fingerprint. Two writers (the web page's proxy, the terminal configurator, an editor)
// each save a whole document: comparing stamps is how one notices the other's save.
struct FileStamp {
  bool exists = false;
  std::size_t size = 0;
  std::size_t digest = 0;

  static FileStamp of(std::optional<std::string_view> bytes);
  bool operator==(const FileStamp&) const = default;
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
  // The bytes the configuration came from.
  FileStamp stamp{};
};
struct NotFound {};
struct Failed {
  std::string error;
  // The bytes that did not parse; none when the file could not be read at all.
  std::optional<FileStamp> stamp{};
};
using LoadOutcome = std::variant<Loaded, NotFound, Failed>;

// What a writer that loaded `outcome` saw of the file (none: it could not read it).
std::optional<FileStamp> stamp_of(const LoadOutcome& outcome);

// The user configuration directory: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config (HOME, else the password database), else "." when there is no home.
std::filesystem::path config_home();

// The given path unchanged, else <config home>/corvat/proxy.toml.
std::filesystem::path resolve_path(const std::optional<std::filesystem::path>& given);

// <config home>/corvat/proxy_ed25519.key: the identity seed file used when the
// configuration names none.
std::filesystem::path default_identity_file();

// The null device ("--config /dev/null", the usual way to say "no file") reads as an
// empty file.
LoadOutcome load(const std::filesystem::path& path);
// What load() makes of what one read of `path` gave (its bytes, or why there were none): a
// caller that must parse exactly the bytes it looked at, not the file as it stands by then.
LoadOutcome load_read(const std::filesystem::path& path, const std::expected<std::string, std::error_code>& text);

struct SaveOptions {
  // load()'s bound unless a test says otherwise.
  std::size_t max_size = max_file_size;
  // What the writer read; a file that holds anything else now is left as it is, and the
  // save is refused with `changed`. None: replace whatever is there.
  std::optional<FileStamp> read_as{};
};

// Writes `config` to `path` atomically and returns what the file now holds. A link is
// written through to the file it names; an existing file keeps its owner and group where
// this process may, and its permission bits, narrowed to the owner's when the document
// holds a secret (ProxyConfig::holds_secret). A new file is 0600 with a secret, else 0644
// (both before the umask). Anything but a regular file at the path is refused. A document
// whose text would exceed `max_size` is refused with `too_large` and the file left as it
// was: it could never be loaded again.
std::expected<FileStamp, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                     std::size_t max_size = max_file_size);
std::expected<FileStamp, Error> save(const ProxyConfig& config, const std::filesystem::path& path,
                                     const SaveOptions& options);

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
