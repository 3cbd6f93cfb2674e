/*
 * Starts the proxy as a child process for tests, optionally on a pseudo-terminal, and samples a
 * process's resources from /proc. The constructor prepares environment and arguments, forks and
 * executes; when the log goes to the terminal, a thread copies terminal output into the file that
 * `log` and `wait_for_log` read. The waiting methods and the destructor share `status_`: once it
 * is set the child has been reaped, and its pid must not be waited for or signalled again. The
 * sampling functions take any pid and poll until the counts settle or time runs out.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

extern char** environ;

namespace corvat::proxy::test {

namespace fs = std::filesystem;

// The link names the running test binary, so the lookup does not depend on the working directory.
fs::path proxy_executable() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvat-proxy"; }

fs::path no_hard_links_executable() { return proxy_executable().parent_path() / "corvat-no-hard-links"; }

ProxyProcess::ProxyProcess(const fs::path& executable, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path& stderr_file, Terminal terminal)
    : stderr_file_(stderr_file) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // A test judges the proxy, not the host: on a loaded host the admission by load would refuse
  // the sessions a test makes. A test of the admission passes its own setting.
  std::vector<std::string> settings{"CORVAT_ADMIT_BY_LOAD=off"};
  // The caller's entries come after the default, so one for the same name erases the default in
  // the loop below.
  settings.insert(settings.end(), env.begin(), env.end());
  for (const auto& entry : settings) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // The appended "=" makes the whole name match: "CORVAT_LOG" removes "CORVAT_LOG=debug" but
    // keeps "CORVAT_LOGS=1". Having no "=" itself, that entry is then not added back.
    std::erase_if(environment, [&](const std::string& existing) { return existing.starts_with(name + "="); });
    if (eq != std::string::npos) environment.push_back(entry);
  }
  std::vector<std::string> argv_strings{executable.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  int near = -1;
  // If no pseudo-terminal can be opened, both ends stay -1 and the child runs as with
  // `Terminal::none`, its log going straight to the file.
  if (terminal != Terminal::none && ::openpty(&terminal_, &near, nullptr, nullptr, nullptr) != 0)
    terminal_ = near = -1;
  const bool log_on_terminal = terminal == Terminal::own_with_log && near >= 0;
  // Only this process holds the far end: a child started later (a peer) must not keep the
  // terminal up after `hang_up`.
  if (terminal_ >= 0) ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only a session leader can take a controlling terminal, so `setsid` must precede TIOCSCTTY.
    if (near >= 0) {
      ::setsid();
      ::ioctl(near, TIOCSCTTY, 0);
      ::dup2(near, STDIN_FILENO);
      ::dup2(near, STDOUT_FILENO);
      if (log_on_terminal) ::dup2(near, STDERR_FILENO);
      ::close(near);
      ::close(terminal_);
    }
    if (!log_on_terminal) {
      FILE* err = std::freopen(stderr_file.c_str(), "w", stderr);
      (void)err;
    }
    // These pointers refer into the strings built before the fork, which must stay unchanged until
    // `execve`.
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when `execve` fails. `_Exit` keeps the child from running the test binary's
    // exit handlers; 127 is the shell's code for a command not found.
    std::_Exit(127);
  }
  if (near >= 0) ::close(near);
  if (log_on_terminal) {
    // Set before the thread starts, or its loop could see false and end at once.
    copying_ = true;
    copier_ = std::thread([this] { copy_terminal(); });
  }
}

void ProxyProcess::copy_terminal() {
  std::ofstream out(stderr_file_, std::ios::binary);
  char buffer[4096];
  while (copying_) {
    ::pollfd ready{.fd = terminal_, .events = POLLIN, .revents = 0};
    // The 50 ms timeout lets the loop look at `copying_` again, which bounds the join in `hang_up`
    // on a silent terminal.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const auto got = ::read(terminal_, buffer, sizeof buffer);
    if (got <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // hung up: nothing more comes
      continue;
    }
    out.write(buffer, got);
    out.flush();
  }
}

void ProxyProcess::hang_up() {
  // The copier is joined before the descriptor closes, so it never polls a closed or reused
  // number. The exchange to -1 makes a second call, such as the destructor's, harmless.
  copying_ = false;
  if (copier_.joinable()) copier_.join();
  if (terminal_ >= 0) ::close(std::exchange(terminal_, -1));
}

void ProxyProcess::hold_output() {
  const char stop = '\x13';  // Ctrl-S
  if (terminal_ >= 0) (void)::write(terminal_, &stop, 1);
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  hang_up();
}

std::string ProxyProcess::log() const { return read_file(stderr_file_); }

bool ProxyProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    int status;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A signal death is reported as the shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return log().find(text) != std::string::npos;
    }
    if (status_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ProxyProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

ProcessUse process_use(int pid) {
  ProcessUse use;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  // If the process is gone, `ec` ends the loop, the status file yields no lines and the counts
  // stay 0.
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++use.fds;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // `stoul` skips leading blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with("Threads:")) use.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) use.rss_kib = std::stoul(line.substr(6));
  }
  return use;
}

std::string describe_use(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string out = "descriptors:";
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code: a descriptor closed during the listing gets an empty target instead
    // of ending the loop.
    std::error_code link_ec;
    out += " " + it->path().filename().string() + "->" + fs::read_symlink(it->path(), link_ec).string();
  }
  out += "\nthreads:";
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += " " + name;
  }
  return out;
}

ProcessUse steady_use(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto use = process_use(pid);
  for (int same = 0; same < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = process_use(pid);
    // Descriptor counts 10, 12, 12, 12, 12 with steady threads take `same` through 0, 1, 2, 3.
    // Memory is not compared.
    same = now.fds == use.fds && now.threads == use.threads ? same + 1 : 0;
    use = now;
  }
  return use;
}

ProcessUse settled_use(int pid, const ProcessUse& baseline, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto use = process_use(pid);
  // Running out of time is not reported; the caller sees it from counts still above `baseline`.
  while ((use.fds > baseline.fds || use.threads > baseline.threads) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    use = process_use(pid);
  }
  return use;
}

}  // namespace corvat::proxy::test
