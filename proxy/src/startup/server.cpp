#include "server.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>

#include "corvat/base/task_set.hpp"
#include "corvat/http/address.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/proxy/config_api.hpp"
#include "discovery/discovery.hpp"
#include "signaling/signaling.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/http/static_files.hpp"
#include "corvat/http/tls.hpp"

namespace corvat::proxy {
namespace {

constexpr std::string_view server_log_target = "corvat_proxy";

// A header value may hold any byte but the control characters (tab excepted) and DEL.
bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

std::string io_debug(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

boost::asio::awaitable<void> close_on_stop(base::StopFlag stop, std::weak_ptr<http::Listener> listener) {
  co_await stop.wait();
  if (auto open = listener.lock()) open->close();
}

// Whether a --tls-san entry is among the certificate's names (an address in any spelling).
bool holds_name(const std::vector<std::string>& names, const std::string& wanted) {
  const auto address = http::parse_ip_address(wanted);
  return std::ranges::any_of(names, [&](const std::string& name) {
    if (!address) return base::ascii_lower(name) == base::ascii_lower(wanted);
    const auto held = http::parse_ip_address(name);
    return held && *held == *address;
  });
}

// A browser that reaches the proxy by a name the certificate does not hold shows a name
// mismatch it cannot explain; the log says which names it holds and how to add one. An
// existing certificate is never made again, so a --tls-san it lacks is named.
void log_certificate_names(const http::tls::CertPair& pair, bool operators_own, const std::vector<std::string>& sans) {
  auto names = http::tls::certificate_names(pair.cert);
  if (!names) {
    CORVAT_WARN(server_log_target, "could not read the names of the TLS certificate {}: {}",
                base::loggable(pair.cert.string()), names.error());
    return;
  }
  for (const auto& san : sans) {
    if (holds_name(*names, san)) continue;
    CORVAT_WARN(server_log_target,
                "the TLS certificate {} does not hold {} (asked for with --tls-san or server.tls_sans): an existing "
                "certificate is kept as it is; remove {} and {} so that they are made again with it",
                base::loggable(pair.cert.string()), base::loggable(san), base::loggable(pair.cert.string()),
                base::loggable(pair.key.string()));
  }
  const std::string listed = names->empty() ? std::string("(none)") : fmt::format("{}", fmt::join(*names, ", "));
  if (operators_own) {
    CORVAT_INFO(server_log_target, "the TLS certificate {} holds the names: {}", base::loggable(pair.cert.string()),
                base::loggable(listed));
    return;
  }
  CORVAT_INFO(server_log_target,
              "the TLS certificate {} holds the names: {}. A browser that reaches the proxy by another name or "
              "address warns of a name mismatch: add it with --tls-san NAME (or server.tls_sans in the "
              "configuration), then remove {} and {} so that they are made again with it",
              base::loggable(pair.cert.string()), base::loggable(listed), base::loggable(pair.cert.string()),
              base::loggable(pair.key.string()));
}

}  // namespace

std::expected<http::Router, FatalError> build_router(const ServerSettings& settings) {
  http::init_tls_library();

  http::Router router;
  router.route("GET", "/api/devices", discovery::devices_handler());
  router.route("POST", "/api/offer", signaling::offer_handler);
  config_api::register_routes(router, settings.origins);

  http::CorsRules cors;
  for (const auto& origin : settings.origins) {
    if (!is_header_value(origin)) return std::unexpected(FatalError{"invalid origin", fmt::format("{:?}", origin)});
    // "*" in a list would read as "any origin" to some and as a literal origin to others;
    // an empty list already means any origin.
    if (origin == "*") {
      return std::unexpected(FatalError{"invalid origin", "\"*\" is not an origin; leave the list empty to allow any"});
    }
    cors.origins.push_back(origin);
  }
  router.set_cors(std::move(cors));

  if (settings.static_dir) {
    CORVAT_INFO(server_log_target, "serving static files from {}", base::loggable(settings.static_dir->string()));
    router.set_fallback(http::static_files(*settings.static_dir));
  }
  return router;
}

boost::asio::awaitable<std::expected<void, FatalError>> run_server(const ServerSettings& settings,
                                                                    http::Router router, base::StopFlag stop) {
  // An IPv6 address with or without its brackets ("::" or "[::]").
  auto bind_address = http::parse_ip_address(settings.bind);
  if (!bind_address) co_return std::unexpected(FatalError{"invalid bind address", bind_address.error()});
  const boost::asio::ip::tcp::endpoint endpoint(*bind_address, settings.port);
  auto shared_router = std::make_shared<const http::Router>(std::move(router));
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string address = http::endpoint_text(endpoint);

  std::shared_ptr<boost::asio::ssl::context> tls;
  if (settings.tls) {
    auto pair = http::tls::ensure_cert_pair(settings.tls_cert, settings.tls_key, settings.tls_sans);
    if (!pair) co_return std::unexpected(FatalError{"TLS setup failed", pair.error()});
    auto context = http::make_tls_context(pair->cert, pair->key);
    if (!context) co_return std::unexpected(FatalError{"failed to load TLS cert/key", context.error()});
    tls = std::move(*context);
    log_certificate_names(*pair, settings.tls_cert.has_value(), settings.tls_sans);
  }

  // "Listening" is said once the port is really held: a port in use must not read as served.
  auto listener = http::Listener::bind(executor, endpoint, shared_router, tls);
  if (!listener) {
    co_return std::unexpected(FatalError{
        "failed to bind TCP listener",
        fmt::format("{} (the address from {}, the port from {}): {}", address, settings.bind_source,
                    settings.port_source, io_debug(listener.error()))});
  }
  std::shared_ptr<http::Listener> listening = std::move(*listener);
  // Port 0 asks the system for a free port: say the one it gave.
  CORVAT_INFO(server_log_target, "corvat-proxy listening on {}://{}", settings.tls ? "https" : "http",
              http::endpoint_text(listening->local_endpoint()));
  auto closer = base::spawn(executor, close_on_stop(stop, listening));
  const auto ec = co_await listening->run();
  closer.abort();
  if (ec) co_return std::unexpected(FatalError{"server error", io_debug(ec)});
  co_return std::expected<void, FatalError>{};
}

}  // namespace corvat::proxy
