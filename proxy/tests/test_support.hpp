// Shared helpers of the proxy tests: the proxy executable as a child process, and the
// loopback server, HTTP clients and temporary directories of testing/ under short names.
#pragma once

#include <atomic>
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

// testing/'s corvat-no-hard-links beside it: runs a command as on a file system without hard
// links (FAT, exFAT, many FUSE mounts).
std::filesystem::path no_hard_links_executable();

// corvat-proxy as a child process with its standard error in a file.
class ProxyProcess {
 public:
  // Where it runs: with no terminal, on a pseudo-terminal that is its controlling terminal (it
  // leads a session of its own, as a shell's login session does) for its standard input and
  // output, or with its standard error (its log) there too, as when an operator starts it in a
  // terminal; what the terminal shows is then copied into the standard error file.
  enum class Terminal { none, own, own_with_log };

  // `env` entries "NAME=value" replace the environment's; a name alone removes it.
  ProxyProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::filesystem::path& stderr_file,
               Terminal terminal = Terminal::none);
  ~ProxyProcess();

  // Closes the terminal's far end, as a dropped SSH session does: the kernel hangs the terminal
  // up and sends its controlling process SIGHUP.
  void hang_up();
  // Types Ctrl-S at the terminal: its output stops, and whatever writes to it waits.
  void hold_output();

  // Waits until the standard error holds `text`; false on timeout or exit.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the process to end; none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string log() const;
  int pid() const { return pid_; }

 private:
  void copy_terminal();

  int pid_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's far end
  std::atomic<bool> copying_{false};
  std::thread copier_;  // copies what the terminal shows into the standard error file
  std::optional<int> status_;
  std::filesystem::path stderr_file_;
};

// One run of the executable on 127.0.0.1 at a free port, its home and configuration in a
// directory of its own.
struct ProxyRun {
  TempDir dir;
  std::uint16_t port = free_port();
  std::vector<std::string> env() const {
    return {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "CORVAT_LOG"};
  }
  std::unique_ptr<ProxyProcess> start(std::vector<std::string> args, const std::filesystem::path& exe = proxy_executable(),
                                      std::vector<std::string> extra_env = {}, std::string log = "stderr.log") {
    std::vector<std::string> all{"--bind", "127.0.0.1", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    auto environment = env();
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<ProxyProcess>(exe, all, environment, dir.path() / log);
  }
};

// Open file descriptors, threads and resident memory of a process, from /proc.
struct ProcessUse {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
};
ProcessUse process_use(int pid);
// The use once descriptors and threads have stayed the same for 300 ms (at most `limit`).
ProcessUse steady_use(int pid, std::chrono::milliseconds limit);
// Polls until the process holds no more descriptors and threads than `baseline`, at most
// `limit`: a closed connection's sockets and threads go a little after its last log line.
ProcessUse settled_use(int pid, const ProcessUse& baseline, std::chrono::milliseconds limit);
// What the descriptors point at and the names of the threads, for a failure's message.
std::string describe_use(int pid);

}  // namespace corvat::proxy::test
