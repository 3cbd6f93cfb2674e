#include "corvat/proxy/startup.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "args.hpp"
#include "corvat/base/files.hpp"
#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/protocol/streams_stop.hpp"
#include "corvat/proxy/config_api.hpp"
#include "configure/configure.hpp"
#include "live_config/live_config.hpp"
#include "server.hpp"
#include "signaling/sessions.hpp"
#include "signaling/signaling.hpp"
#include "live_config/apply_config.hpp"
#include "proxy_runtime.hpp"
#include "startup_steps.hpp"

namespace corvat::proxy {
namespace {

namespace asio = boost::asio;
namespace cfg = config;
constexpr std::string_view startup_log_target = "corvat_proxy";
constexpr std::string_view config_target = "corvat_proxy::config";
// The sessions' share of the 5 s a stopping process may take: a radio task gets 3 s to stop.
constexpr auto session_end_limit = std::chrono::seconds(4);
// What the radios' streams get after that to send their last packets (they were told to stop
// before the sessions, and take a few ms: a fade and what the radio's FIFO holds).
constexpr auto stream_end_limit = std::chrono::milliseconds(500);
// end_sessions' select sources, in order.
struct SessionsEnd {
  enum : std::size_t { one_ended, limit };
};

// The file's configuration; built-in defaults only when there is no file. A file that does
// not load stops the server: its [server] section may be what keeps the proxy on loopback
// or behind TLS, and the radios and the hub identity would silently go missing too.
std::expected<config_api::FileAsRead, std::string> load_config(const std::filesystem::path& path, bool named) {
  auto outcome = cfg::load(path);
  if (auto* loaded = std::get_if<cfg::Loaded>(&outcome)) {
    CORVAT_INFO(config_target, "loaded config from {}", base::loggable(cfg::display(path)));
    for (const auto& warning : loaded->warnings) CORVAT_WARN(config_target, "config: {}", base::loggable(warning));
    return config_api::FileAsRead{std::move(loaded->config), loaded->stamp, std::move(loaded->warnings)};
  }
  if (auto* failed = std::get_if<cfg::Failed>(&outcome)) {
    const auto line = cfg::error_line(failed->error);
    return std::unexpected(fmt::format(
        "error: the configuration file could not be loaded, so the proxy does not start:\n{}\n\n{} is left as it "
        "is. Fix {} (or move the file away to start on the built-in defaults), then start the proxy again.",
        failed->error, cfg::display(path), line ? fmt::format("line {} of it", *line) : std::string("it")));
  }
  if (named) {
    CORVAT_WARN(config_target,
                "config: {} (given by --config) does not exist: starting on the built-in defaults (no radios, "
                "listening on every address unless --bind says otherwise); it is created when settings are saved "
                "from the web page or with `corvat-proxy configure --config {}`",
                base::loggable(cfg::display(path)), base::loggable(cfg::display(path)));
  } else {
    CORVAT_INFO(config_target, "no config file at {}: using the built-in defaults", base::loggable(cfg::display(path)));
  }
  return config_api::FileAsRead{};
}

// The command line's radio stands in for the configured list of its kind.
void fill_command_line_radios(const Args& args) {
  if (args.cat_port) {
    std::vector<config::TraditionalCfg> cats{command_line_cat_entry(args)};
    announce(cats);
    devices::registry::set_cat_entries(std::move(cats));
  }
  if (args.rtl_device) {
    std::vector<config::RtlEntry> rtls{config::persist::rtl_entry_from_config(command_line_rtl(*args.rtl_device))};
    announce(rtls);
    devices::registry::set_rtl_entries(std::move(rtls));
  }
}

asio::awaitable<void> close_session(std::shared_ptr<signaling::PeerConnection> peer) {
  // A failed close changes nothing: the process is going away either way.
  try {
    co_await peer->close();
  } catch (const std::exception&) {
  }
}

// Ends every client session at once. Each session's teardown stops its radio task, which
// unkeys the radio before it stops the stream; a session that takes longer than the limit is
// abandoned.
asio::awaitable<void> end_sessions() {
  auto executor = co_await asio::this_coro::executor;
  base::TaskSet<void> closing(executor);
  for (auto& entry : signaling::SESSIONS.take_all())
    if (auto peer = entry.peer.lock()) closing.spawn(close_session(std::move(peer)));
  auto& clock = base::default_clock();
  const auto until = clock.now() + session_end_limit;
  while (!closing.empty()) {
    auto next = co_await base::select(closing.next(), base::Deadline(clock, until));
    if (next.index() == SessionsEnd::one_ended && std::get<SessionsEnd::one_ended>(next)) continue;
    if (next.index() == SessionsEnd::limit)
      CORVAT_WARN(startup_log_target, "{} sessions did not end within {}s; leaving them", closing.size(),
                  session_end_limit.count());
    break;
  }
}

// Whether the process was started with `signal` ignored (nohup ignores SIGHUP): it stays so.
bool inherited_ignored(int signal) {
  struct ::sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The start-up task: everything after the logger exists. Returns the exit status.
asio::awaitable<int> serve(Args args) {
  // Every way an operator or the system ends the process stops the server: no new clients, the
  // sessions end (their radios unkeyed first), and the process exits normally. SIGINT (Ctrl-C),
  // SIGTERM (a service manager), SIGQUIT (Ctrl-\) and SIGHUP: a hung-up terminal (a dropped
  // SSH session) would otherwise end the process at once, leaving its radios keyed; a proxy
  // meant to outlive its terminal runs as a service or under nohup, whose ignored SIGHUP stays
  // ignored.
  base::StopFlag stop;
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM, SIGQUIT);
  if (!inherited_ignored(SIGHUP)) signals.add(SIGHUP);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (ec) return;
    CORVAT_INFO(startup_log_target, "shutting down");
    stop.stop();
  });

  auto path = cfg::resolve_path(args.config);
  if (auto removed = base::remove_stale_temporaries(path); removed > 0) {
    CORVAT_INFO(config_target, "removed {} temporary file(s) that an interrupted save left beside {}", removed,
                cfg::display(path));
  }
  auto loaded = load_config(path, args.config.has_value());
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    co_return 1;
  }
  const cfg::ProxyConfig config = loaded->document;

  signaling::MAX_SESSIONS.store(args.max_sessions.value_or(config.server.max_sessions.value_or(default_max_sessions)));
  if (args.iq_source) {
    CORVAT_WARN(startup_log_target,
                "--iq-source is ignored: IQ RX is globally disabled (all traditional radios use audio-only RX).");
  }

  ServerSettings settings = server_settings(args, config.server, path);
  cfg::ProxyConfig effective = effective_config(args, config);
  CONFIG_PATH.set(path);
  // The configuration API must not write these one-off entries into the file.
  const config_api::CommandLineEntries command_line{
      .cat_port = args.cat_port.has_value(),
      .rtl_device = args.rtl_device.has_value(),
      .insecure_open_mode = args.insecure_open_mode,
      .broker_url = args.broker_url.has_value(),
      .proxy_name = args.proxy_name.has_value(),
      .hub_public_key = args.hub_public_key.has_value(),
      .identity_file = args.identity_file.has_value(),
  };
  config_api::set_command_line_entries(command_line);
  config_api::set_file_as_read(std::move(*loaded));
  fill_command_line_radios(args);
  apply_config(effective, config, command_line, /*cloud_changed=*/true);

  auto router = build_router(settings);
  if (!router) {
    std::fprintf(stderr, "%s\n", router.error().to_string().c_str());
    co_return 1;
  }
  auto served = co_await run_server(settings, std::move(*router), stop);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().to_string().c_str());
    co_return 1;
  }
  if (stop.is_stopped()) {
    // Every radio's stream unkeys and stops first, whatever its session is doing: one still
    // playing out a key-up after its session has gone must not be left keyed by the exit.
    protocol::stop_every_stream();
    co_await end_sessions();
    auto& clock = base::default_clock();
    auto all_stopped = co_await protocol::every_stream_stopped(clock, clock.now() + stream_end_limit);
    if (!all_stopped)
      CORVAT_WARN(startup_log_target, "a radio stream did not stop within {} ms; exiting anyway", stream_end_limit.count());
  }
  co_return 0;
}

// Runs `task` on the process's runtime until it finishes, and returns its result.
int run_on_runtime(std::function<asio::awaitable<int>()> task) {
  auto runtime = build_proxy_runtime();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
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
  // A crash unkeys and stops the radios whose links are running before the process goes.
  base::install_last_words();

  ParsedArgs parsed = parse_args(arguments);
  if (auto* help = std::get_if<HelpRequested>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* error = std::get_if<CommandLineError>(&parsed)) {
    std::fprintf(stderr, "%s\n\nFor more information, try '--help'.\n", error->message.c_str());
    return 2;
  }
  Args args = std::get<Args>(std::move(parsed));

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

  base::log::init_from_env();
  return run_on_runtime([args = std::move(args)]() mutable { return serve(std::move(args)); });
}

}  // namespace corvat::proxy
