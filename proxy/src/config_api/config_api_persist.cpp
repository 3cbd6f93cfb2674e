// Saving a new configuration and putting it into force.
//
// The file is written first: a configuration that cannot be saved is not applied, so the
// running proxy never drifts from what a restart would load.

#include <atomic>
#include <mutex>
#include <variant>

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

bool any(const CommandLineEntries& c) { return c.cat_port || c.rtl_device || c.insecure_open_mode; }

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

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

}  // namespace

void set_command_line_entries(CommandLineEntries entries) {
  std::lock_guard lock(command_line_mutex);
  command_line_state = entries;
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
  auto configured = current_file(path);
  if (!configured) return std::unexpected(std::move(configured.error()));

  const auto document = file_document(next, command_line, *configured);
  if (auto saved = cfg::save(document, path, file_size_limit.load()); !saved) {
    // A document too large to load again is the request's fault, not the proxy's.
    const unsigned status = saved.error().too_large ? 413 : 500;
    return std::unexpected(Failure{status, fmt::format("persist config: {}", saved.error().message)});
  }

  bool cloud_changed = CONFIG.read([&](const cfg::ProxyConfig& live) { return !(live.cloud == next.cloud); });
  apply_config(next, document, command_line, cloud_changed);
  return {};
}

std::expected<void, Failure> validate_update(ConfigUpdate update) {
  const auto live = CONFIG.copy();
  const auto command_line = command_line_entries();
  cfg::ProxyConfig configured;
  if (any(command_line)) {
    // The file's own entries stand behind the command line's; composites resolve against them.
    auto file = current_file(config_file_path());
    if (!file) return std::unexpected(std::move(file.error()));
    configured = std::move(*file);
  }
  auto next = build_update(std::move(update), live, command_line, configured);
  if (!next) return std::unexpected(std::move(next.error()));
  return persist_and_apply(std::move(*next));
}

boost::asio::awaitable<std::size_t> force_disconnect_configured_sessions() {
  const std::size_t closed = co_await signaling::force_disconnect_sessions();
  if (closed > 0)
    CORVAT_INFO(log_target, "config change: force-disconnected {} active session(s) to reload radios", closed);
  co_return closed;
}

}  // namespace corvat::proxy::config_api
