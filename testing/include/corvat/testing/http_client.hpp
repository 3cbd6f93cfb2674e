// A router served on loopback, and the clients that talk to it as a browser would: raw
// HTTP/1.1 exchanges, curl runs, a free port.
//
//   testing::LiveServer server(std::move(router));          // 127.0.0.1, ephemeral port
//   auto reply = testing::raw_http(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
//   auto curl = testing::run_command("curl -s " + server.url("/api/devices"));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvat/http/http.hpp"
#include "corvat/http/listener.hpp"
#include "corvat/http/tls.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::testing {

// A router served on 127.0.0.1 at an ephemeral port by a two-thread context. `bind_address`
// "::" serves IPv6 clients too (and IPv4 ones, as mapped addresses), still at 127.0.0.1.
class LiveServer {
 public:
  explicit LiveServer(http::Router router, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                      http::ListenerOptions options = {}, const char* bind_address = "127.0.0.1");
  ~LiveServer();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  const http::Listener& listener() const { return *listener_; }

 private:
  boost::asio::io_context context_;
  std::unique_ptr<http::Listener> listener_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::vector<std::jthread> threads_;
};

// A self-signed certificate pair in a directory of its own, and a server's TLS context made of
// it: `LiveServer server(router, files.context())` serves HTTPS (curl -k).
struct TlsFiles {
  TlsFiles();  // throws when the pair cannot be made
  std::shared_ptr<boost::asio::ssl::context> context() const;
  TempDir dir;
  http::tls::CertPair pair{dir.path() / "cert.pem", dir.path() / "key.pem"};
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output
};
// Runs a shell command line; standard error is left alone unless redirected in `command`.
CommandResult run_command(const std::string& command);

// A TCP connection to 127.0.0.1:`port` whose reads give up after the timeout; -1 when it
// cannot be made. `from` (another loopback address, "127.0.0.2") stands for a second
// client address. The caller closes it.
int connect_loopback(std::uint16_t port, int receive_timeout_seconds, const char* from = nullptr);

// The reads and writes of such a connection, which a signal does not cut short: the kernel
// never restarts a recv() interrupted on a socket with a receive timeout, and a fuzzing
// engine's timer signal would otherwise look like the server closing.
// Sends all of `bytes`; false once the connection takes no more.
bool send_all(int fd, std::string_view bytes);
// One recv(): what came (0 at the server's close, -1 at an error or the timeout).
long recv_some(int fd, char* data, std::size_t size);
// Reads until the server closes (or an error, or the timeout).
std::string read_until_closed(int fd);

// A parsed HTTP/1.1 response.
struct RawResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
// Sends `request` as written (path and all, nothing normalised) and reads until the server closes,
// or sends nothing for `receive_timeout_seconds`.
std::optional<RawResponse> raw_http(std::uint16_t port, const std::string& request, int receive_timeout_seconds = 10);

// A free TCP port on 127.0.0.1 right now.
std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:`port` (a server whose start-up line
// comes before its listener binds); false when `limit_ms` passes first.
bool wait_until_listening(std::uint16_t port, int limit_ms = 5000);

}  // namespace corvat::testing
