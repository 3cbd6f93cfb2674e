// The proxy's one HTTP(S) server: the router of the API routes with its cross-origin rules
// and static files, and the serving loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/stop_flag.hpp"
#include "corvat/http/http.hpp"

namespace corvat::proxy {

// The effective server settings, computed once at start-up from the command line and the
// configuration's [server] section.
struct ServerSettings {
  std::vector<std::string> origins;  // empty: any origin
  std::optional<std::filesystem::path> static_dir;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 8080;
  // Where each came from, for a failure to bind: "--bind", "server.bind in <file>", "the default".
  std::string bind_source = "the default";
  std::string port_source = "the default";
  bool tls = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::vector<std::string> tls_sans;
};

// A start-up failure that ends the process: the step ("invalid bind address") and the
// underlying error, shown together as "invalid bind address: …".
struct FatalError {
  std::string message;
  std::string detail;
  std::string to_string() const { return detail.empty() ? message : message + ": " + detail; }
};

// The router: GET /api/devices, POST /api/offer, the configuration routes, the cross-origin
// layer, and the static files (or an empty 404) for everything else.
std::expected<http::Router, FatalError> build_router(const ServerSettings& settings);

// Binds "{bind}:{port}" and serves plain HTTP or HTTPS until the server ends, or until `stop`
// is set: then it stops accepting, drops its connections and returns without error. Only a
// literal address is accepted as `bind` (no name resolution).
boost::asio::awaitable<std::expected<void, FatalError>> run_server(const ServerSettings& settings,
                                                                    http::Router router, base::StopFlag stop = {});

}  // namespace corvat::proxy
