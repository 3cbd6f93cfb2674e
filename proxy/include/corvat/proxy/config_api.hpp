// The configuration API: how the browser's settings pages read and edit the station.
//
//   GET  /api/config             the configuration view (same-origin check)
//   POST /api/config             replace the editable configuration, save it, apply it live
//   POST /api/config/identity    create or remove the embedded cloud identity
//   POST /api/config/autodetect  probe the serial ports for CAT radios
// The POST routes also need the request header "x-corvat-config: 1", which a cross-site
// form or a simple cross-origin request cannot send.
//
// Every accepted change is written to the configuration file first (atomically) and
// only then applied; a change that cannot be saved changes nothing. Writers take
// CONFIG_WRITE_LOCK, so two browsers never overwrite each other with stale copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/async_mutex.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/devices/serial_ports.hpp"
#include "corvat/http/http.hpp"

namespace corvat::base {
class Clock;
}

namespace corvat::proxy::config_api {

// ---------------------------------------------------------------------------------------
// Guards

// A refused request: always 403, the message is the whole plain-text body.
struct Rejection {
  unsigned status = 403;
  std::string message;
};

// The same-origin check. A request without an Origin passes. An Origin passes when it is
// exactly the Host (port included) and that Host names this machine: a local-class name
// or address (localhost, *.local, private, loopback and link-local addresses) or the host
// of one of `allowed_origins`; or when the Origin's own host is of a local class. A page
// on a foreign name that merely resolves to the proxy (DNS rebinding) does not pass. An
// Origin sent twice, or holding anything but visible ASCII, is refused ("duplicate Origin
// header", "malformed Origin header").
std::expected<void, Rejection> check_origin(const http::Headers& headers,
                                            std::span<const std::string> allowed_origins = {});

// The write guard: check_origin, then "x-corvat-config" must come once and be exactly "1".
std::expected<void, Rejection> require_config_header(const http::Headers& headers,
                                                     std::span<const std::string> allowed_origins = {});

// ---------------------------------------------------------------------------------------
// Writers

// A refused or failed write: the status (400 refused, 500 not saved) and the plain-text body.
struct Failure {
  unsigned status = 500;
  std::string message;
  // Refused because another writer changed the file since this process read it: nothing was
  // saved. The caller, still holding CONFIG_WRITE_LOCK, takes the file in once it holds still
  // and answers with what became of it (config_api's take-in).
  bool file_changed = false;
};

// The process's one configuration writer at a time. Guards no data: whoever holds it is
// the only one replacing CONFIG, the registry lists and the configuration file.
using ConfigWriteLock = base::AsyncMutex;
inline ConfigWriteLock CONFIG_WRITE_LOCK;

// Saves `next` to the configuration file and applies it to the running process: device
// registry lists, receive-only bands, discovery tables, CONFIG, and the cloud uplink when
// its settings changed. The caller holds CONFIG_WRITE_LOCK. Fails with 500 "persist
// config: …" when the file cannot be written, and refuses to replace a file that exists
// but cannot be loaded, or one another writer changed since it was read (`file_changed`);
// nothing is applied then.
std::expected<void, Failure> persist_and_apply(config::ProxyConfig next);

// ---------------------------------------------------------------------------------------
// Command-line entries
//
// Options like --cat-port or --broker-url put one-run values into the live configuration
// in place of the file's. They run this process only: a save writes the file's own values
// back, and the API refuses to change a value the command line holds.

struct CommandLineEntries {
  bool cat_port = false;            // `traditional` holds the --cat-port radio
  bool rtl_device = false;          // `rtl` holds the --rtl-device dongle
  bool insecure_open_mode = false;  // cloud.insecure_open_mode forced on by the flag
  bool broker_url = false;          // cloud.broker_url from --broker-url
  bool proxy_name = false;          // cloud.proxy_name from --proxy-name
  bool hub_public_key = false;      // cloud.hub_public_key from --hub-public-key
  bool identity_file = false;       // cloud.identity_file from --identity-file
};

// Start-up records what the command line replaced, before serving.
void set_command_line_entries(CommandLineEntries entries);
CommandLineEntries command_line_entries();

// ---------------------------------------------------------------------------------------
// The file as this process read it
//
// Another writer (`corvat-proxy configure`, an editor) may save the file while the proxy
// runs. A save from here never overwrites such a change: the proxy then takes the file as
// it stands and refuses the save with 409, saying so.

struct FileAsRead {
  config::ProxyConfig document;  // the file's own values
  config::FileStamp stamp;       // its bytes
  // What the loader named in it (config::Loaded::warnings): the page shows them until a
  // save writes the file afresh, which holds none of them.
  std::vector<std::string> warnings{};
};

// Start-up records what it loaded (a missing file as such); each save records what it
// wrote. None (tests that write the file themselves): the first save takes the file as it
// stands then.
void set_file_as_read(std::optional<FileAsRead> file);

// ---------------------------------------------------------------------------------------
// Host devices

// The serial ports are listed by devices/ (udev), the sound devices by the view's sources.
using SerialPortInfo = devices::SerialPortInfo;

// ---------------------------------------------------------------------------------------
// Autodetect

namespace detect {

struct Detected {
  std::string model;  // "x6100", "ic7300", …
  std::uint32_t baud = 0;
};

// Asks the radio on `port` who it is at the usual rates. Yields nothing when nothing
// answers or the port cannot be opened.
boost::asio::awaitable<std::optional<Detected>> probe_port(std::string port);

}  // namespace detect

// What autodetect needs from the host; tests replace each piece.
struct AutodetectEnv {
  std::function<std::expected<std::vector<SerialPortInfo>, std::string>()> enumerate;
  std::function<boost::asio::awaitable<std::optional<detect::Detected>>(std::string)> probe;
  // Whether this process holds the port open already (a running radio); such a port is
  // listed but never probed, so that detection cannot disturb a live CAT link.
  std::function<bool(const std::string&)> in_use;
  base::Clock* clock = nullptr;  // null: the process's steady clock
  std::chrono::steady_clock::duration budget = std::chrono::seconds(20);

  static AutodetectEnv host();
};

// ---------------------------------------------------------------------------------------
// Routes

// What the routes take from their surroundings.
struct Routes {
  std::vector<std::string> allowed_origins;  // the server's CORS origins
  AutodetectEnv autodetect = AutodetectEnv::host();
};

http::Handler get_config(std::shared_ptr<const Routes> routes);
http::Handler post_config(std::shared_ptr<const Routes> routes);
http::Handler identity(std::shared_ptr<const Routes> routes);
http::Handler autodetect(std::shared_ptr<const Routes> routes);

// Adds the four configuration routes to `router`.
void register_routes(http::Router& router, std::vector<std::string> allowed_origins = {});
void register_routes(http::Router& router, Routes routes);

}  // namespace corvat::proxy::config_api
