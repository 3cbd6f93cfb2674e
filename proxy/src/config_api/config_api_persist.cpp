// Saving a new configuration and putting it into force.
//
// The file is written first: a configuration that cannot be saved is not applied, so the
// running proxy never drifts from what a restart would load.

#include <atomic>
#include <mutex>
#include <variant>

#include "corvat/base/files.hpp"
#include "corvat/base/log.hpp"
#include "corvat/config/config_file.hpp"
#include "live_config/live_config.hpp"
#include "signaling/sessions.hpp"
#include "live_config/apply_config.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

namespace {

std::mutex command_line_mutex;
CommandLineEntries command_line_state;
std::atomic<std::size_t> file_size_limit{max_saved_bytes};
std::mutex file_mutex;
std::optional<FileAsRead> file_as_read;

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::optional<FileAsRead> recorded_file() {
  std::lock_guard lock(file_mutex);
  return file_as_read;
}

// The file as it stands. An unreadable or unparsable file is never overwritten: the
// operator may have hand-edited it, and a save from the browser would silently drop all
// of it.
std::expected<cfg::ProxyConfig, Failure> current_file(const std::filesystem::path& path) {
  auto loaded = cfg::load(path);
  if (auto* ok = std::get_if<cfg::Loaded>(&loaded)) return std::move(ok->config);
  if (std::holds_alternative<cfg::NotFound>(loaded)) return cfg::ProxyConfig{};
  // Nothing there to lose (a missing directory, say): the save reports what stops it.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return cfg::ProxyConfig{};
  return std::unexpected(Failure{
      500, fmt::format("persist config: refusing to replace {}, which could not be loaded ({}); fix or remove the "
                       "file first",
                       cfg::display(path), first_line(std::get<cfg::Failed>(loaded).error))});
}

// What a save builds on: the file as this process read or wrote it, else as it stands.
std::expected<FileAsRead, Failure> file_base(const std::filesystem::path& path) {
  if (auto recorded = recorded_file()) return std::move(*recorded);
  auto file = current_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return FileAsRead{std::move(*file), {}};
}

// Another writer saved the file since this process read it. Its change is the operator's
// latest word: the proxy runs on it from now on (the values the command line holds stay), as
// `read` gave it. Why it cannot (the file does not load now, or is gone), or none once it runs
// on it.
std::optional<std::string> run_on_changed_file(const std::filesystem::path& path,
                                               const CommandLineEntries& command_line,
                                               const std::expected<std::string, std::error_code>& read) {
  auto loaded = cfg::load_read(path, read);
  auto* ok = std::get_if<cfg::Loaded>(&loaded);
  if (!ok) {
    return std::holds_alternative<cfg::Failed>(loaded) ? first_line(std::get<cfg::Failed>(loaded).error)
                                                      : std::string("it is gone");
  }
  CORVAT_WARN(log_target, "config: {} changed since the proxy read it (saved by another editor); running on it now",
              base::loggable(cfg::display(path)));
  for (const auto& warning : ok->warnings) CORVAT_WARN(log_target, "config: {}", base::loggable(warning));
  const auto live = CONFIG.copy();
  auto next = live_from_file(ok->config, live, command_line);
  const bool cloud_changed = !(live.cloud == next.cloud);
  apply_config(next, ok->config, command_line, cloud_changed);
  set_file_as_read(FileAsRead{std::move(ok->config), ok->stamp, std::move(ok->warnings)});
  return std::nullopt;
}

}  // namespace

void set_command_line_entries(CommandLineEntries entries) {
  std::lock_guard lock(command_line_mutex);
  command_line_state = entries;
}

void set_file_as_read(std::optional<FileAsRead> file) {
  std::lock_guard lock(file_mutex);
  file_as_read = std::move(file);
}

std::vector<std::string> file_warnings() {
  std::lock_guard lock(file_mutex);
  return file_as_read ? file_as_read->warnings : std::vector<std::string>{};
}

void set_file_size_limit_for_tests(std::size_t bytes) { file_size_limit = bytes; }

CommandLineEntries command_line_entries() {
  std::lock_guard lock(command_line_mutex);
  return command_line_state;
}

std::filesystem::path config_file_path() { return cfg::resolve_path(CONFIG_PATH.get()); }

std::expected<void, Failure> persist_and_apply(cfg::ProxyConfig next) {
  const auto path = config_file_path();
  const auto command_line = command_line_entries();
  auto base = file_base(path);
  if (!base) return std::unexpected(std::move(base.error()));

  const auto document = file_document(next, command_line, base->document);
  cfg::SaveOptions options{.max_size = file_size_limit.load()};
  if (recorded_file()) options.read_as = base->stamp;
  auto saved = cfg::save(document, path, options);
  if (!saved) {
    // Taken in by the caller once the file holds still (refused_for_changed_file says what came of it).
    if (saved.error().changed)
      return std::unexpected(Failure{.status = 409, .message = "the file changed on disk", .file_changed = true});
    // A document too large to load again is the request's fault, not the proxy's.
    const unsigned status = saved.error().too_large ? 413 : 500;
    return std::unexpected(Failure{status, fmt::format("persist config: {}", saved.error().message)});
  }
  bool cloud_changed = CONFIG.read([&](const cfg::ProxyConfig& live) { return !(live.cloud == next.cloud); });
  apply_config(next, document, command_line, cloud_changed);
  // Recorded once in force: a view that reads the new stamp then reads the new settings too
  // (view_stamp()).
  set_file_as_read(FileAsRead{document, *saved, {}});
  return {};
}

namespace {

// Whether the file as `sight` saw it is not what this process read or wrote: other bytes, or gone.
bool saved_since(const FileSight& sight) {
  const auto recorded = recorded_file();
  if (!recorded) return false;
  if (!sight.read) {
    // Gone since, or unreadable (the null device among them): a save or the take-in says so.
    if (sight.read.error() != std::errc::no_such_file_or_directory) return false;
    return recorded->stamp.exists;
  }
  return cfg::FileStamp::of(*sight.read) != recorded->stamp;
}

// A file that is there and holds nothing but white space: no setting at all.
bool blank(const std::expected<std::string, std::error_code>& read) {
  return read && read->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::optional<FileChange> file_saved_meanwhile() {
  const auto recorded = recorded_file();
  if (!recorded) return std::nullopt;
  // The bytes alone, parsed only when they changed: every view asks.
  auto sight = look_at(config_file_path());
  if (!saved_since(sight)) return std::nullopt;
  return FileChange{std::move(sight), recorded->stamp};
}

FileTaken take_file_seen(const FileChange& first, const FileSight& second) {
  // Recorded since the first look: a save from here, or a newer file taken in. What these looks
  // saw is older than what is in force.
  const auto recorded = recorded_file();
  if (!recorded || recorded->stamp != first.recorded) return {};
  if (!saved_since(second)) return {};
  // An editor waiting at a prompt, `cat > file` typed by hand or a slow mount holds its truncate
  // for longer than any hold: an empty file put in force would take the station's bands out of
  // every session and end the session of every radio. An empty file is never anyone's settings
  // while the proxy runs on some; an administrator who empties it on purpose restarts the proxy.
  if (blank(second.read) && recorded->document != cfg::ProxyConfig{}) {
    CORVAT_WARN(log_target, "config: {} is empty on disk; the settings in force stay in force",
                base::loggable(cfg::display(config_file_path())));
    return FileTaken{.empty = true};
  }
  const auto path = config_file_path();
  if (auto why = run_on_changed_file(path, command_line_entries(), second.read)) {
    return FileTaken{.unloadable = std::move(*why)};
  }
  return FileTaken{.taken = true};
}

std::optional<std::string> view_note(const FileTaken& taken) {
  const auto shown = cfg::display(config_file_path());
  if (taken.unloadable) {
    return fmt::format("{} changed since the proxy read it, and it does not load now ({}): the proxy keeps running "
                       "as it was until the file is fixed",
                       shown, *taken.unloadable);
  }
  if (taken.changing) {
    return fmt::format("{} is changing on disk (an editor may be writing it): the settings shown are those in force; "
                       "view them again once it is saved",
                       shown);
  }
  if (taken.empty) {
    return fmt::format("{} is empty on disk (an editor may be writing it): the settings shown are those in force, "
                       "and they stay in force; view them again once it is saved. To run with an empty file, restart "
                       "the proxy",
                       shown);
  }
  return std::nullopt;
}

Failure refused_for_changed_file(const FileTaken& taken) {
  const auto shown = cfg::display(config_file_path());
  if (taken.taken) {
    return Failure{409, fmt::format("{} changed since the proxy read it: someone else saved it meanwhile (`corvat-proxy "
                                    "configure` or an editor), and this change was not saved over it. The proxy now "
                                    "runs on the file as it stands: reload this page to see it, then make the change "
                                    "again.",
                                    shown)};
  }
  if (taken.unloadable) {
    return Failure{409, fmt::format("{} changed since the proxy read it, and it does not load now ({}). Nothing was "
                                    "saved over it, and the proxy keeps running as it was: fix the file, then reload "
                                    "this page and make the change again.",
                                    shown, *taken.unloadable)};
  }
  // Written while the save looked (an editor's truncate, then its write), or back as it was.
  return Failure{409, fmt::format("{} is changing on disk (an editor may be writing it): nothing was saved, and the "
                                  "proxy keeps running as it was. Reload this page once the file is saved, then make "
                                  "the change again.",
                                  shown)};
}

std::optional<std::string> view_stamp() {
  const auto recorded = recorded_file();
  if (!recorded) return std::nullopt;
  const auto& stamp = recorded->stamp;
  return fmt::format("{}-{:x}-{:x}", stamp.exists ? 1 : 0, stamp.size, stamp.digest);
}

std::expected<void, Failure> validate_update(ConfigUpdate update, const std::optional<std::string>& stamp) {
  const auto live = CONFIG.copy();
  const auto command_line = command_line_entries();
  // The file's own entries stand behind the command line's; composites resolve against them.
  auto file = file_base(config_file_path());
  if (!file) return std::unexpected(std::move(file.error()));
  auto next = build_update(std::move(update), live, command_line, file->document);
  if (!next) return std::unexpected(std::move(next.error()));
  // A save made on an older view would put back what it showed of everything since saved
  // (another page's rename, a hand edit already in force). An update refused for itself is
  // told so first: reloading would not mend it.
  if (stamp && view_stamp() && stamp != view_stamp()) {
    return std::unexpected(Failure{
        409, "The settings changed since this page read them: they were saved meanwhile (another page, `corvat-proxy "
             "configure` or an editor), and this change was not saved over them. Reload this page to see them, then "
             "make the change again."});
  }
  return persist_and_apply(std::move(*next));
}

boost::asio::awaitable<std::size_t> force_disconnect_configured_sessions() {
  // The lists as the change left them: a session whose radio is there as it was (renamed at
  // most) goes on with the bands now in force; the others are told why they end.
  signaling::EndsSession ends = [now = dsp::RegistryLists::current()](dsp::HeldRadio& radio) {
    return dsp::judge_change(radio, now);
  };
  const std::size_t closed = co_await signaling::force_disconnect_sessions(std::move(ends));
  if (closed > 0)
    CORVAT_INFO(log_target, "config change: force-disconnected {} active session(s) to reload radios", closed);
  co_return closed;
}

}  // namespace corvat::proxy::config_api
