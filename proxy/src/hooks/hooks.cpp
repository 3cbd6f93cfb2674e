// Hook commands and the process-wide count of the sessions that use each radio.
#include "hooks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvat/base/async_mutex.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"

extern char** environ;

namespace corvat::proxy {

namespace asio = boost::asio;

std::string HookError::to_string() const {
  switch (kind) {
    case Kind::Spawn: return fmt::format("could not run command: {}", detail);
    case Kind::TimedOut: return fmt::format("timed out after {}s", limit_secs);
    case Kind::Exit: {
      std::string text = code ? fmt::format("exited with status {}", *code) : std::string("killed by signal");
      if (!detail.empty()) text += ": " + detail;
      return text;
    }
    case Kind::AheadFailed: return "another session's pre_connect for this radio failed";
  }
  return {};
}

namespace hooks {
namespace {

constexpr std::string_view hooks_log_target = "corvat_proxy::hooks";
constexpr std::uint64_t default_limit_secs = 30;

// A started shell: killed and reaped if nobody waited for its exit.
class HookProcess {
 public:
  HookProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  HookProcess(const HookProcess&) = delete;
  HookProcess& operator=(const HookProcess&) = delete;
  ~HookProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  int pidfd() const { return pidfd_; }
  // The exit status once the process has exited (it must have).
  int reap() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  pid_t pid_;
  int pidfd_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// The proxy's environment, then the lease's pairs in order, then CORVAT_EVENT; a later name
// replaces an earlier one.
std::vector<std::string> hook_environment(const HookEnv& extra, std::string_view event) {
  std::vector<std::pair<std::string, std::string>> all;
  auto put = [&](std::string name, std::string value) {
    for (auto& [n, v] : all)
      if (n == name) {
        v = std::move(value);
        return;
      }
    all.emplace_back(std::move(name), std::move(value));
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    all.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : extra) put(name, value);
  put("CORVAT_EVENT", std::string(event));
  std::vector<std::string> lines;
  lines.reserve(all.size());
  for (auto& [n, v] : all) lines.push_back(n + "=" + v);
  return lines;
}

// Appends everything the descriptor gives until its end (or until cancelled).
asio::awaitable<void> collect(asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    into.append(buffer.data(), n);
    if (ec) co_return;
  }
}

// Whatever is already in the pipe, without waiting for more.
void collect_ready(int fd, std::string& into) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::array<char, 4096> buffer;
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    into.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(base::trim(base::utf8_lossy(bytes)));
}

// ---- the registry ----------------------------------------------------------------------

struct HookEntry {
  std::shared_ptr<base::AsyncMutex> gate = std::make_shared<base::AsyncMutex>();
  std::uint64_t users = 0;
  bool failed = false;
  // The lease of the latest acquire: the radio as it is named now.
  std::optional<HookLease> latest;
};

struct HookRegistry {
  base::AsyncMutex lock;
  std::unordered_map<std::string, HookEntry> entries;
};

HookRegistry& registry() {
  static HookRegistry the_registry;
  return the_registry;
}

// A hook run's race, in the order of its operands: the shell's exit, the time limit, and the
// pipes read to their end before the exit.
struct RunEnd {
  enum : std::size_t { exited, timed_out, drained };
};

// What a run waits on, each on the run's own strand.
struct RunWatch {
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exit;
  asio::posix::stream_descriptor exit_after_output;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The shell's exit, the time limit or the pipes' end, whichever comes first (RunEnd). A
// background program the shell started may hold the pipes open for as long as it runs, so
// reaching their end is not waited for, but they are read meanwhile, so that a hook writing
// more than a pipe holds is not stopped by it.
asio::awaitable<std::size_t> race_to_exit(RunWatch& watch, base::Clock& clock, base::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (exited(watch.exit) || clock.sleep_until(deadline) ||
                           (collect(watch.out, watch.stdout_bytes) && collect(watch.err, watch.stderr_bytes) &&
                            exited(watch.exit_after_output)));
  co_return outcome.index();
}

}  // namespace

asio::awaitable<std::expected<void, HookError>> run_hook(HookLease lease, std::string event, std::string command,
                                                         base::Clock& clock) {
  const std::uint64_t limit = lease.hook_timeout_secs.value_or(default_limit_secs);
  CORVAT_INFO(hooks_log_target, "hooks: running {} for '{}': {}", event, base::loggable(lease.id),
              base::loggable(command));

  Pipe out;
  Pipe err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(HookError::spawn(base::os_error_text(errno)));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(HookError::spawn(base::os_error_text(errno)));
  err.read = fds[0];
  err.write = fds[1];

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  auto environment = hook_environment(lease.env, event);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "sh";
  std::string dash_c = "-c";
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  // The proxy ignores SIGPIPE and its threads may block signals; a hook's programs, those
  // it leaves running included, start as from a shell: default dispositions, nothing blocked.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t every, none;
  ::sigfillset(&every);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &every);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, &attributes, argv, envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return std::unexpected(HookError::spawn(base::os_error_text(spawned)));
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  HookProcess process(pid, pidfd);
  if (pidfd < 0) co_return std::unexpected(HookError::spawn(base::os_error_text(errno)));

  // The race's operands complete from the reactor, and Asio's operators keep their books
  // unguarded: where the caller's executor runs on several threads, the shell's exit and its
  // pipes' end, taken together on two of them, freed the race under the other. The race runs
  // on a strand of its own wherever it is called from.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  RunWatch watch{.out = asio::posix::stream_descriptor(strand, ::dup(out.read)),
                 .err = asio::posix::stream_descriptor(strand, ::dup(err.read)),
                 .exit = asio::posix::stream_descriptor(strand, ::dup(pidfd)),
                 .exit_after_output = asio::posix::stream_descriptor(strand, ::dup(pidfd)),
                 .stdout_bytes = {},
                 .stderr_bytes = {}};
  const auto deadline = clock.now() + std::chrono::seconds(limit);
  const auto ended = co_await asio::co_spawn(strand, race_to_exit(watch, clock, deadline), asio::use_awaitable);
  if (ended == RunEnd::timed_out) {
    // HookProcess kills the shell; processes it started are not followed.
    co_return std::unexpected(HookError::timed_out(limit));
  }
  // What is already in the pipes is read after the exit.
  auto& stdout_bytes = watch.stdout_bytes;
  auto& stderr_bytes = watch.stderr_bytes;
  collect_ready(out.read, stdout_bytes);
  collect_ready(err.read, stderr_bytes);
  const int status = process.reap();

  const auto out_text = trimmed_text(stdout_bytes);
  const auto err_text = trimmed_text(stderr_bytes);
  if (!out_text.empty()) CORVAT_INFO(hooks_log_target, "hooks: {} '{}' stdout: {}", event, base::loggable(lease.id),
                                     base::loggable(out_text));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (!err_text.empty()) CORVAT_INFO(hooks_log_target, "hooks: {} '{}' stderr: {}", event, base::loggable(lease.id),
                                       base::loggable(err_text));
    co_return std::expected<void, HookError>{};
  }
  const auto code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  co_return std::unexpected(HookError::exit(code, err_text));
}

asio::awaitable<std::expected<HookLease, HookError>> acquire_lease(HookLease lease, base::Clock& clock) {
  auto& reg = registry();
  std::shared_ptr<base::AsyncMutex> gate;
  bool first = false;
  {
    auto held = co_await reg.lock.lock();
    auto& entry = reg.entries[lease.counted_as()];
    first = ++entry.users == 1;
    gate = entry.gate;
    entry.latest = lease;
  }
  std::optional<base::AsyncMutex::Guard> gate_held;
  auto guard = co_await gate->lock();
  gate_held.emplace(std::move(guard));
  if (first) {
    if (lease.pre_connect) {
      auto ran = co_await run_hook(lease, "pre_connect", *lease.pre_connect, clock);
      if (!ran) {
        {
          auto held = co_await reg.lock.lock();
          if (auto found = reg.entries.find(lease.counted_as()); found != reg.entries.end()) found->second.failed = true;
        }
        gate_held.reset();
        co_await abandon(lease.counted_as());
        co_return std::unexpected(std::move(ran.error()));
      }
    }
  } else {
    bool failed = false;
    {
      auto held = co_await reg.lock.lock();
      if (auto found = reg.entries.find(lease.counted_as()); found != reg.entries.end()) failed = found->second.failed;
    }
    if (failed) {
      CORVAT_WARN(hooks_log_target,
                  "hooks: radio '{}' pre_connect failed for the session ahead of us — aborting this connect too",
                  lease.id);
      gate_held.reset();
      co_await abandon(lease.counted_as());
      co_return std::unexpected(HookError::ahead_failed());
    }
    CORVAT_DEBUG(hooks_log_target, "hooks: radio '{}' already in use, skipping pre_connect", lease.id);
  }
  co_return std::move(lease);
}

asio::awaitable<void> release(HookLease lease, base::Clock& clock) {
  auto& reg = registry();
  const std::string counted = lease.counted_as();
  std::shared_ptr<base::AsyncMutex> gate;
  {
    auto held = co_await reg.lock.lock();
    auto found = reg.entries.find(counted);
    if (found == reg.entries.end()) {
      CORVAT_WARN(hooks_log_target, "hooks: release for unknown radio '{}'", lease.id);
      co_return;
    }
    gate = found->second.gate;
  }
  auto gate_held = co_await gate->lock();
  std::uint64_t before = 0;
  {
    auto held = co_await reg.lock.lock();
    auto found = reg.entries.find(counted);
    if (found == reg.entries.end()) {
      CORVAT_WARN(hooks_log_target, "hooks: release for unknown radio '{}'", lease.id);
      co_return;
    }
    before = found->second.users;
    if (found->second.users > 0) --found->second.users;
    // The last user may have connected before a rename: the radio's hook runs as it is named now.
    if (before < 2 && found->second.latest) lease = *found->second.latest;
  }
  if (before >= 2) {
    CORVAT_DEBUG(hooks_log_target, "hooks: radio '{}' still in use, skipping post_disconnect", lease.id);
    co_return;
  }
  if (lease.post_disconnect) {
    auto ran = co_await run_hook(lease, "post_disconnect", *lease.post_disconnect, clock);
    if (!ran) CORVAT_WARN(hooks_log_target, "hooks: post_disconnect for '{}' failed: {}", lease.id, ran.error().to_string());
  }
  auto held = co_await reg.lock.lock();
  // A session that acquired the radio meanwhile keeps the entry (and waits on the gate).
  if (auto found = reg.entries.find(counted); found != reg.entries.end() && found->second.users == 0)
    reg.entries.erase(found);
}

asio::awaitable<void> abandon(std::string radio_id) {
  auto& reg = registry();
  auto held = co_await reg.lock.lock();
  auto found = reg.entries.find(radio_id);
  if (found == reg.entries.end()) co_return;
  const auto before = found->second.users;
  if (found->second.users > 0) --found->second.users;
  if (before < 2) reg.entries.erase(found);
}

asio::awaitable<std::uint64_t> users_of(std::string radio_id) {
  auto& reg = registry();
  auto held = co_await reg.lock.lock();
  auto found = reg.entries.find(radio_id);
  co_return found == reg.entries.end() ? 0 : found->second.users;
}

}  // namespace hooks
}  // namespace corvat::proxy
