// Hook commands run through `sh -c` and the per-radio use count around them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "hooks/hooks.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::hooks_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_awaitable;

HookLease lease_for(std::string id) {
  HookLease lease;
  lease.id = id;
  lease.env = hooks::radio_env(id, std::nullopt, "hermes");
  return lease;
}

std::expected<void, HookError> run(const HookLease& lease, const std::string& command,
                                   std::string event = "pre_connect") {
  return run_awaitable(hooks::run_hook(lease, event, command));
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunHook, ExitStatusStandardErrorAndSignals) {
  const auto lease = lease_for("10.0.0.5");
  struct Case {
    std::string command;
    std::string error;  // empty: success
  };
  for (const Case& c : {
           Case{"exit 0", ""},
           Case{"echo boom >&2; exit 3", "exited with status 3: boom"},
           Case{"printf '  spaced out \\n\\n' >&2; exit 255", "exited with status 255: spaced out"},
           Case{"exit 7", "exited with status 7"},
           Case{"kill -9 $$", "killed by signal"},
           Case{"printf '\\377x' >&2; exit 1", "exited with status 1: \xEF\xBF\xBDx"},
       }) {
    SCOPED_TRACE(c.command);
    auto result = run(lease, c.command);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST(RunHook, OutputIsLoggedOnlyWhenItSaysSomething) {
  base::log::Capture capture("corvat_proxy::hooks=info");
  const auto lease = lease_for("rig");
  ASSERT_TRUE(run(lease, "echo '   '; echo warmed up >&2", "post_disconnect"));
  EXPECT_TRUE(capture.contains("hooks: running post_disconnect for 'rig': echo '   '; echo warmed up >&2"));
  EXPECT_FALSE(capture.contains("stdout:"));
  EXPECT_TRUE(capture.contains("hooks: post_disconnect 'rig' stderr: warmed up"));
  capture.clear();
  ASSERT_FALSE(run(lease, "echo powered; echo nope >&2; exit 1"));
  EXPECT_TRUE(capture.contains("hooks: pre_connect 'rig' stdout: powered"));
  EXPECT_FALSE(capture.contains("stderr:")) << "a failed hook's stderr travels in its error";
}

TEST(RunHook, EnvironmentNamesTheRadioAndTheEvent) {
  testing::TempDir dir;
  auto lease = lease_for("10.0.0.5");
  const auto out = dir / "env";
  ASSERT_TRUE(run(lease, "echo \"$CORVAT_EVENT|$CORVAT_RADIO_ID|$CORVAT_RADIO_NAME|$CORVAT_RADIO_MODEL\" > " +
                             out.string(), "post_disconnect"));
  EXPECT_EQ(read_all(out), "post_disconnect|10.0.0.5|10.0.0.5|hermes\n") << "no name: the id stands for it";
  lease.env = hooks::radio_env("g90", std::string("Shack G90"), "g90");
  ASSERT_TRUE(run(lease, "echo \"$CORVAT_RADIO_NAME\" > " + out.string()));
  EXPECT_EQ(read_all(out), "Shack G90\n");
  ASSERT_TRUE(run(lease, "test -z \"$(cat)\" && echo stdin-empty > " + out.string()));
  EXPECT_EQ(read_all(out), "stdin-empty\n");
}

TEST(RunHook, ATimeLimitKillsTheShell) {
  auto lease = lease_for("slow");
  lease.hook_timeout_secs = 1;
  const auto started = std::chrono::steady_clock::now();
  auto result = run(lease, "sleep 20");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RunHook, TheDefaultLimitIsThirtySecondsOnTheHookClock) {
  asio::io_context io;
  base::ManualClock clock;  // moved by hand below, while the shell runs in real time
  const auto lease = lease_for("slow");
  testing::Spawned<std::expected<void, HookError>> hook(io, hooks::run_hook(lease, "pre_connect", "sleep 20", clock));
  std::jthread runner([&] { io.run(); });
  std::this_thread::sleep_for(200ms);
  clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(hook.done());
  clock.advance(1s);
  runner.join();
  ASSERT_TRUE(hook.done());
  ASSERT_FALSE(hook.get());
  EXPECT_EQ(hook.get().error().to_string(), "timed out after 30s");
}

TEST(RunHook, ABackgroundProgramDoesNotHoldTheHook) {
  // The hook starts a program that keeps the inherited output pipes open for long after the
  // shell has exited: the hook is done when the shell is.
  auto lease = lease_for("bg");
  lease.hook_timeout_secs = 2;
  base::log::Capture capture("corvat_proxy::hooks=info");
  const auto started = std::chrono::steady_clock::now();
  auto result = run(lease, "sleep 30 & echo started");
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(capture.contains("hooks: pre_connect 'bg' stdout: started"));
}

// The proxy ignores SIGPIPE process-wide and a thread may block signals: a hook's shell,
// and what it leaves running, must not inherit either (a background program would get EPIPE
// on every write once the hook returned, instead of ending as from a terminal).
TEST(RunHook, ChildrenStartWithDefaultSignalsAndNothingBlocked) {
  testing::TempDir dir;
  const auto status = dir / "status";
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // The program the shell execs reads its own masks: the shell's own may be read while it blocks
  // every signal for a moment around a fork of its own, which says nothing of what it inherited.
  auto result =
      run(lease_for("signals"), "exec grep -E '^Sig(Ign|Blk):' /proc/self/status > " + status.string());
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  // The masks the shell handed on, bit n - 1 for signal n; the standard signals (1..31) are the ones
  // a program expects at their defaults (the C library keeps some real-time ones for itself).
  std::istringstream lines(read_all(status));
  std::map<std::string, std::uint64_t> masks;
  for (std::string name, hex; lines >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigIgn:"] & 0x7FFFFFFFu, 0u) << "SIGPIPE is bit " << SIGPIPE - 1;
  EXPECT_EQ(masks["SigBlk:"] & 0x7FFFFFFFu, 0u) << "SIGUSR2 is bit " << SIGUSR2 - 1;
}

TEST(RunHook, AShellThatCannotStart) {
  const auto lease = lease_for("x");
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto result = run(lease, "true");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("could not run command: ")) << result.error().to_string();
}

// ---- the use count ---------------------------------------------------------------------

struct Counted {
  testing::TempDir dir;
  std::filesystem::path log = dir / "runs";
  HookLease lease(std::string id, std::optional<std::string> pre = "pre", std::optional<std::string> post = "post") {
    auto l = lease_for(std::move(id));
    if (pre) l.pre_connect = "sleep 0.3; echo " + *pre + " >> " + log.string();
    if (post) l.post_disconnect = "echo " + *post + " >> " + log.string();
    return l;
  }
  std::string runs() const { return read_all(log); }
};

// Hooks run from tasks on a runtime of several threads, not each on a strand of its own: a
// connect on one radio and a release on another at once. The shell's exit and the end of its
// pipes come together; whichever thread takes them, every run ends with its own result.
TEST(RunHook, RunsOnSeveralThreadsAtOnceEachEndWithTheirResult) {
  const auto lease = lease_for("10.0.0.7");
  asio::thread_pool pool(4);
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<std::future<std::expected<void, HookError>>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(asio::co_spawn(pool, hooks::run_hook(lease, "pre_connect", i % 2 ? "exit 0" : "exit 4"),
                                    asio::use_future));
    for (int i = 0; i < 8; ++i) {
      const auto ran = runs[static_cast<std::size_t>(i)].get();
      if (i % 2) {
        EXPECT_TRUE(ran) << "batch " << batch;
      } else {
        EXPECT_FALSE(ran) << "batch " << batch;
        if (!ran) {
          EXPECT_EQ(ran.error().to_string(), "exited with status 4");
        }
      }
    }
  }
  pool.join();
}

TEST(HookLeases, TwoUsersRunEachHookOnce) {
  Counted counted;
  base::log::Capture capture("corvat_proxy::hooks=debug");
  run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both connect at once: the second waits for the first's pre_connect.
    auto first = base::spawn(ex, hooks::acquire_lease(counted.lease("r1")));
    auto second = base::spawn(ex, hooks::acquire_lease(counted.lease("r1")));
    auto a = co_await first.join();
    auto b = co_await second.join();
    EXPECT_TRUE(a && *a && b && *b);
    EXPECT_EQ(counted.runs(), "pre\n");
    auto awaited = co_await hooks::users_of("r1");
    EXPECT_EQ(awaited, 2u);
    co_await hooks::release(std::move(**a));
    EXPECT_EQ(counted.runs(), "pre\n");
    co_await hooks::release(std::move(**b));
    EXPECT_EQ(counted.runs(), "pre\npost\n");
    auto awaited_2 = co_await hooks::users_of("r1");
    EXPECT_EQ(awaited_2, 0u);
    // Released twice: nothing runs.
    co_await hooks::release(counted.lease("r1"));
    EXPECT_EQ(counted.runs(), "pre\npost\n");
  }(), 2);
  EXPECT_EQ(capture.count("hooks: radio 'r1' already in use, skipping pre_connect"), 1u);
  EXPECT_EQ(capture.count("hooks: radio 'r1' still in use, skipping post_disconnect"), 1u);
  EXPECT_EQ(capture.count("hooks: release for unknown radio 'r1'"), 1u);
}

TEST(HookLeases, AFailedPreConnectFailsTheQueueAndLeavesNoCount) {
  Counted counted;
  base::log::Capture capture("corvat_proxy::hooks=debug");
  run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto failing = counted.lease("r2");
    failing.pre_connect = "sleep 0.3; echo no power >&2; exit 2";
    auto first = base::spawn(ex, hooks::acquire_lease(failing));
    auto second = base::spawn(ex, hooks::acquire_lease(failing));
    auto a = co_await first.join();
    auto b = co_await second.join();
    EXPECT_TRUE(a && !*a && b && !*b);
    if (a && !*a) {
      EXPECT_EQ(a->error().to_string(), "exited with status 2: no power");
    }
    if (b && !*b) {
      EXPECT_EQ(b->error().to_string(), "another session's pre_connect for this radio failed");
    }
    auto awaited = co_await hooks::users_of("r2");
    EXPECT_EQ(awaited, 0u);
    // The next connect runs pre_connect again.
    auto again = co_await hooks::acquire_lease(counted.lease("r2"));
    EXPECT_TRUE(again);
    EXPECT_EQ(counted.runs(), "pre\n");
    if (again) co_await hooks::release(std::move(*again));
  }(), 2);
  EXPECT_TRUE(capture.contains(
      "hooks: radio 'r2' pre_connect failed for the session ahead of us — aborting this connect too"));
}

TEST(HookLeases, PostDisconnectOnlyStillCountsAndAPostDisconnectFailureIsLogged) {
  Counted counted;
  base::log::Capture capture("corvat_proxy::hooks=info");
  run_awaitable([&]() -> asio::awaitable<void> {
    auto a = co_await hooks::acquire_lease(counted.lease("r3", std::nullopt));
    auto b = co_await hooks::acquire_lease(counted.lease("r3", std::nullopt));
    EXPECT_TRUE(a && b);
    EXPECT_EQ(counted.runs(), "");
    co_await hooks::release(std::move(*a));
    co_await hooks::release(std::move(*b));
    EXPECT_EQ(counted.runs(), "post\n");
    auto failing = counted.lease("r4", std::nullopt);
    failing.post_disconnect = "exit 9";
    auto c = co_await hooks::acquire_lease(failing);
    EXPECT_TRUE(c);
    if (c) co_await hooks::release(std::move(*c));
    auto awaited = co_await hooks::users_of("r4");
    EXPECT_EQ(awaited, 0u);
  }());
  EXPECT_TRUE(capture.contains("hooks: post_disconnect for 'r4' failed: exited with status 9"));
}

TEST(HookLeases, ANewFirstUserWaitsForTheLastUsersPostDisconnect) {
  Counted counted;
  run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto slow = counted.lease("r5");
    slow.post_disconnect = "sleep 0.4; echo post >> " + counted.log.string();
    auto a = co_await hooks::acquire_lease(slow);
    EXPECT_TRUE(a);
    auto releasing = base::spawn(ex, hooks::release(std::move(*a)));
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto b = co_await hooks::acquire_lease(counted.lease("r5"));
    co_await releasing.join();
    EXPECT_TRUE(b);
    EXPECT_EQ(counted.runs(), "pre\npost\npre\n") << "pre_connect never overlaps the previous post_disconnect";
    auto awaited = co_await hooks::users_of("r5");
    EXPECT_EQ(awaited, 1u);
    if (b) co_await hooks::release(std::move(*b));
  }());
}

}  // namespace
}  // namespace corvat::proxy::hooks_test
