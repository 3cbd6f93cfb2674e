// Shared helpers of the proxy tests: the proxy executable as a child process, and the
// loopback server, HTTP clients and temporary directories of testing/ under short names.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvat/testing/http_client.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::test {

using corvat::testing::CommandResult;
using corvat::testing::free_port;
using corvat::testing::LiveServer;
using corvat::testing::raw_http;
using corvat::testing::RawResponse;
using corvat::testing::read_file;
using corvat::testing::run_command;
using corvat::testing::TempDir;
using corvat::testing::write_file;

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
