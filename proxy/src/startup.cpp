/*
 * Turns the command line into a running proxy process and an exit status. The entry point parses
 * the arguments, then hands either the configure dialogue or the server task to a shared helper
 * that builds the runtime and blocks until the task ends. The server task reads the config file,
 * lets command-line values win over it, and fills the process-wide state (session limit, discovery
 * settings, device registry, live config) before it sets up the cloud side and runs the server.
 * That order matters: the later steps run alongside this state, so it has to be complete first.
 */
#include "corvat/proxy/startup.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "args.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/devices/composite.hpp"
#include "corvat/devices/config_file.hpp"
#include "corvat/devices/device_entries.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/discovery_settings.hpp"
#include "corvat/devices/registry.hpp"
#include "corvat/proxy/cloud.hpp"
#include "corvat/proxy/config_api.hpp"
#include "corvat/proxy/configure.hpp"
#include "corvat/proxy/discovery.hpp"
#include "corvat/proxy/live_config.hpp"
#include "corvat/proxy/rx_only_bands.hpp"
#include "corvat/proxy/server.hpp"
#include "corvat/proxy/signaling.hpp"
#include "startup_steps.hpp"

namespace corvat::proxy {
namespace {

namespace asio = boost::asio;
namespace cfg = devices::config;
constexpr std::string_view log_target = "corvat_proxy";
constexpr std::string_view config_target = "corvat_proxy::config";

// Never stops start-up: whatever the outcome, the caller gets a usable config. Only a Loaded
// outcome carries the file's values; a Failed one is reported and then ends, like any other, in
// the default-constructed config at the bottom.
cfg::ProxyConfig load_config(const std::filesystem::path& path) {
  auto outcome = cfg::load(path);
  if (auto* loaded = std::get_if<cfg::Loaded>(&outcome)) {
    CORVAT_INFO(config_target, "loaded config from {}", cfg::display(path));
    return std::move(loaded->config);
  }
  if (auto* failed = std::get_if<cfg::Failed>(&outcome)) {
    CORVAT_WARN(config_target, "config: {} — using defaults", failed->error);
    // Written straight to stderr besides the log line, so it appears whatever the logger is set to
    // let through.
    std::fprintf(stderr,
                 "WARNING: %s could not be parsed (%s); ignoring it and starting with built-in defaults. Configured "
                 "radios and cloud identity will NOT be applied. Run `corvat-proxy configure` to rewrite it.\n",
                 cfg::display(path).c_str(), failed->error.c_str());
  }
  return {};
}

// The hosts list feeds two settings, the addresses and their receive-only marks, so a change to
// its format has to suit both conversions.
void fill_discovery_settings(const cfg::DiscoveryConfig& section) {
  discovery::set_disabled(cfg::disabled_macs(section.disabled));
  discovery::set_names(cfg::discovery_names(section.names));
  discovery::set_rx_only(cfg::rx_only_by_mac(section.rx_only));
  discovery::set_manual_host_rx_only(cfg::manual_host_rx_only(section.hosts));
  discovery::set_hooks(cfg::discovery_hooks(section.hooks));
  discovery::set_manual_hosts(cfg::manual_host_addrs(section.hosts));
}

// Command-line entries replace the config's list of the same kind, they are not added to it: with
// a CAT port given, every traditional entry in the file is left out for this run, and the RTL
// option works the same way.
void fill_registry(const Args& args, const cfg::ProxyConfig& config) {
  auto cats = args.cat_port ? std::vector<devices::TraditionalCfg>{command_line_cat_entry(args)}
                            : devices::persist::cat_entries_from_config(config.traditional);
  dsp::set_rx_only_bands(config.rx_only_bands);
  if (!cats.empty()) {
    std::string listed;
    for (std::size_t i = 0; i < cats.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += fmt::format("#{} {} on {}", i, cats[i].model.label(), cats[i].port.string());
    }
    // The log text is built before this line because the move leaves nothing dependable in the
    // vector to list. The composite and RTL blocks follow the same order.
    devices::registry::set_cat_entries(std::move(cats));
    CORVAT_INFO(log_target, "traditional-radio mode active: {}", listed);
  }

  // Resolved from the file's config alone, even when a command-line CAT port has taken the place
  // of its traditional list.
  auto composites = cfg::resolve_composites(config);
  if (!composites.empty()) {
    std::string listed;
    for (std::size_t i = 0; i < composites.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += fmt::format("#{} {}", i, composites[i].display_name());
    }
    devices::registry::set_composites(std::move(composites));
    CORVAT_INFO(log_target, "composite-radio mode active: {}", listed);
  }

  auto rtls = args.rtl_device
                  ? std::vector<devices::RtlEntry>{devices::persist::rtl_entry_from_config(command_line_rtl(*args.rtl_device))}
                  : devices::persist::rtl_entries_from_config(config.rtl);
  if (!rtls.empty()) {
    std::string listed;
    for (std::size_t i = 0; i < rtls.size(); ++i) {
      if (i > 0) listed += ", ";
      // The first number is the position in the list, the second the device index: an unnamed
      // second entry with device index 0 is logged as "#1 RTL-SDR #0".
      listed += rtls[i].name ? fmt::format("#{} {}", i, *rtls[i].name)
                             : fmt::format("#{} RTL-SDR #{}", i, rtls[i].device_index);
    }
    devices::registry::set_rtl_entries(std::move(rtls));
    CORVAT_INFO(log_target, "RTL-SDR radios active: {}", listed);
  }

  auto flexes = devices::persist::flex_entries_from_config(config.flex1500);
  if (flexes.size() > 1) {
    CORVAT_WARN(log_target,
                "{} [[flex1500]] entries configured, but the driver opens the first FLEX-1500 on the USB bus; "
                "ignoring all but '{}'",
                flexes.size(), flexes.front().id);
    flexes.resize(1);
  }
  if (!flexes.empty()) {
    std::string listed;
    for (const auto& flex : flexes) {
      if (!listed.empty()) listed += ", ";
      listed += flex.name.value_or(flex.id);
    }
    CORVAT_INFO(log_target, "FLEX-1500 radios active: {}", listed);
  }
  // Runs for an empty list too, unlike the three setters above, which are skipped when there is
  // nothing to store.
  devices::registry::set_flex_entries(std::move(flexes));
}

// The start-up task: everything after the logger exists. Returns the exit status.
asio::awaitable<int> serve(Args args) {
  auto path = cfg::resolve_path(args.config);
  cfg::ProxyConfig config = load_config(path);

  // The command line wins, then the file, then 32. With no option and 8 in the file, 8 is stored;
  // with neither, 32, for which max_sessions_per_client gives 8.
  signaling::MAX_SESSIONS.store(args.max_sessions.value_or(config.server.max_sessions.value_or(32)));
  fill_discovery_settings(config.discovery);
  if (args.iq_source) {
    CORVAT_WARN(log_target,
                "--iq-source is ignored: IQ RX is globally disabled (all traditional radios use audio-only RX).");
  }
  fill_registry(args, config);

  ServerSettings settings = server_settings(args, config.server);
  // The registry step took the arguments and the file's config separately and chose between them
  // itself; the live config and the cloud set-up use this combined copy instead.
  cfg::ProxyConfig effective = effective_config(args, config);
  CONFIG.replace(effective);
  // Set even when loading fell back to defaults, so the path is known whether or not the file
  // could be read.
  CONFIG_PATH.set(path);
  // The configuration API must not write these one-off entries into the file.
  config_api::set_command_line_entries(config_api::CommandLineEntries{
      .cat_port = args.cat_port.has_value(),
      .rtl_device = args.rtl_device.has_value(),
      .insecure_open_mode = args.insecure_open_mode,
  });
  cloud::apply(effective.cloud);

  auto router = build_router(settings);
  if (!router) {
    std::fprintf(stderr, "%s\n", router.error().to_string().c_str());
    co_return 1;
  }
  // Suspends here for as long as the server runs; the router is moved in and must not be used
  // afterwards.
  auto served = co_await run_server(settings, std::move(*router));
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().to_string().c_str());
    co_return 1;
  }
  co_return 0;
}

// Runs `task` on the process's runtime until it finishes, and returns its result.
int run_on_runtime(std::function<asio::awaitable<int>()> task) {
  // hardware_concurrency may return 0 when the count is unknown, so the floor gives 2 threads for
  // 0 or 1, while 8 stays 8.
  auto runtime = base::Runtime::build(std::max(2u, std::thread::hardware_concurrency()));
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  // Two kinds of failure meet here: an error means the task delivered no status at all, while a
  // failure the task reported itself arrives as a status of 1 in the value. `task` must outlive
  // this call, since a coroutine lambda reads its captures from the closure stored in it.
  auto ended = (*runtime)->block_on(task());
  if (!ended) {
    std::fprintf(stderr, "server error: %s\n", base::to_string(ended.error()).c_str());
    return 1;
  }
  return *ended;
}

}  // namespace

int run(std::span<const std::string> arguments) {
  // A write to a connection the peer has closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  ParsedArgs parsed = parse_args(arguments);
  if (auto* help = std::get_if<HelpRequested>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* error = std::get_if<CommandLineError>(&parsed)) {
    std::fprintf(stderr, "%s\n\nFor more information, try '--help'.\n", error->message.c_str());
    return 2;
  }
  // std::get throws on any other alternative, so help and command-line errors have to be dealt
  // with before this point.
  Args args = std::get<Args>(std::move(parsed));

  // Returns before the logger is set up and without touching the registry or the live config; its
  // errors go to stderr.
  if (args.configure) {
    auto config = args.configure->config;
    return run_on_runtime([config]() -> asio::awaitable<int> {
      auto result = co_await configure::run(config);
      if (!result) {
        std::fprintf(stderr, "configure: %s\n", result.error().c_str());
        co_return 1;
      }
      co_return 0;
    });
  }

  // Must come before the server task, whose first step already logs how loading the config went.
  base::log::init_from_env();
  // The arguments are moved into the coroutine's own parameter, so the closure can be called
  // usefully only once.
  return run_on_runtime([args = std::move(args)]() mutable { return serve(std::move(args)); });
}

}  // namespace corvat::proxy
