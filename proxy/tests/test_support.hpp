// Shared helpers of the proxy tests: temporary directories, a live server on 127.0.0.1,
// raw HTTP/1.1 exchanges, curl runs and the proxy executable as a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvat/proxy/http.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "listener.hpp"

namespace corvat::proxy::test {

using corvat::testing::read_file;
using corvat::testing::TempDir;
using corvat::testing::write_file;

// A router served on 127.0.0.1 at an ephemeral port by a two-thread context.
class LiveServer {
 public:
  explicit LiveServer(http::Router router, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                      http::ListenerOptions options = {});
  ~LiveServer();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  boost::asio::io_context context_;
  std::unique_ptr<http::Listener> listener_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::vector<std::jthread> threads_;
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output
};
// Runs a shell command line; standard error is left alone unless redirected in `command`.
CommandResult run_command(const std::string& command);

// A parsed HTTP/1.1 response.
struct RawResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
// Sends `request` as written (path and all, nothing normalised) and reads until the server closes.
std::optional<RawResponse> raw_http(std::uint16_t port, const std::string& request);

// A free TCP port on 127.0.0.1 right now.
std::uint16_t free_port();

// The corvat-proxy executable next to the test binaries.
std::filesystem::path proxy_executable();

// corvat-proxy as a child process with its standard error in a file.
class ProxyProcess {
 public:
  // `env` entries "NAME=value" replace the environment's; a name alone removes it.
  ProxyProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::filesystem::path& stderr_file);
  ~ProxyProcess();

  // Waits until the standard error holds `text`; false on timeout or exit.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the process to end; none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string log() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_file_;
};

}  // namespace corvat::proxy::test
