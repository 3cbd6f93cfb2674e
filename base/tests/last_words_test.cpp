// The last words reach the radio however the process crashes: a second fatal signal while the
// first thread is still saying them, a stack that overflows (on the main thread, a runtime
// thread, a lane or a blocking job), a socket whose buffer is full. The process crashes in a
// child; the radio is a UDP socket of the parent's, which records what it got.
#include "corvat/base/last_words.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::base::last_words_test {
namespace {

using namespace std::chrono_literals;

const std::string key_up = "MOX off";
const std::string stop = "Stop";

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The radio's end: a UDP socket on loopback.
struct Radio {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sockaddr_in address{};
  Radio() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address);
    ::socklen_t size = sizeof address;
    (void)::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &size);
  }
  ~Radio() { ::close(fd); }
  std::vector<std::string> received() const {
    std::vector<std::string> got;
    char buffer[2048];
    while (::poll(std::array<::pollfd, 1>{{{fd, POLLIN, 0}}}.data(), 1, 0) > 0) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Deep enough to overflow any thread's stack; the bound only keeps the compiler from calling
// the recursion endless.
volatile int overflow_depth = 1 << 30;
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= overflow_depth) return frame[0];
  return overflow(depth + 1) + frame[0];
}

[[gnu::noinline]] void fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Runs `crash` in a child whose words to the radio are the key-up and the Stop; the child's
// wait status, or none when it was still running 10 s later (then killed).
std::optional<int> crash_keyed(const Radio& radio, const std::function<void()>& crash) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const ::rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto words = LastWords::take();
    words.say_to(fd, reinterpret_cast<const ::sockaddr*>(&radio.address), sizeof radio.address,
                 {bytes(key_up), bytes(stop)});
    install_last_words();
    crash();
    ::_exit(3);
  }
  for (auto waited = 0ms; waited < 10s; waited += 10ms) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// Two threads that crash close together: the first signal's handler is waiting out sends on
// other threads when the second comes. The second waits for the words before the process ends,
// whether it is another fault or an abort (a failed check, a heap `malloc` found corrupt).
void segv_then_abort() {
  std::thread([] { ::raise(SIGSEGV); }).detach();
  std::this_thread::sleep_for(2ms);
  std::abort();
}

void two_faults_on_two_threads() {
  std::atomic<bool> go{false};
  std::thread first([&] {
    while (!go.load()) {}
    fault();
  });
  std::thread second([&] {
    while (!go.load()) {}
    std::this_thread::sleep_for(1ms);
    fault();
  });
  go.store(true);
  first.join();
  second.join();
}

void overflow_on_runtime(bool lane, bool blocking) {
  auto runtime = Runtime::build(1, lane ? 1 : 0);
  if (!runtime) ::_exit(4);
  (void)(*runtime)->block_on([](bool lane, bool blocking) -> boost::asio::awaitable<int> {
    std::optional<LaneLease> lease;
    if (lane) lease = Runtime::lease_lane();
    if (lease) co_await boost::asio::post(lease->executor(), boost::asio::use_awaitable);
    if (blocking) co_return co_await run_blocking([] { return overflow(0); });
    co_return overflow(0);
  }(lane, blocking));
}

TEST(LastWords, ACrashSaysThemHoweverItComes) {
  struct Case {
    const char* what;
    std::function<void()> crash;
  };
  const std::vector<Case> cases{
      {"one fault", [] { fault(); }},
      {"a fault, then an abort on another thread 2 ms later", segv_then_abort},
      {"two faults on two threads", two_faults_on_two_threads},
      {"the main thread's stack overflows", [] { (void)overflow(0); }},
      {"a runtime thread's stack overflows", [] { overflow_on_runtime(false, false); }},
      {"a lane's stack overflows", [] { overflow_on_runtime(true, false); }},
      {"a blocking job's stack overflows", [] { overflow_on_runtime(false, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Radio radio;
    const auto status = crash_keyed(radio, c.crash);
    ASSERT_TRUE(status) << "still running 10 s after the crash";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
    EXPECT_EQ(radio.received(), (std::vector{key_up, stop}));
  }
}

// A port or socket that takes nothing more loses the words, never the process's end: the
// handler never waits on a full buffer (a datagram socket whose peer reads nothing, as a
// passthrough client's connected socket to a radio that stalls).
TEST(LastWords, AFullBufferNeverHoldsTheCrashUp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int flags = ::fcntl(pair[0], F_GETFL);
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(1024, 'x');
  while (::send(pair[0], filler.data(), filler.size(), 0) > 0) {}
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, flags), 0);  // blocking again, as the relay's socket is
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ::rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    auto words = LastWords::take();
    words.write_to(pair[0], {bytes(key_up), bytes(stop)});
    install_last_words();
    fault();
    ::_exit(3);
  }
  int status = 0;
  bool ended = false;
  for (auto waited = 0ms; waited < 10s && !ended; waited += 10ms) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(ended) << "the crash's handler waited on the full socket";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// Every slot taken: a link that gets none has nothing said for it at a crash, and the log says
// so when it asks, not silently.
TEST(LastWords, AFullTableIsLogged) {
  log::Capture capture("warn");
  std::vector<LastWords> held;
  for (;;) {
    auto words = LastWords::take();
    if (!words) break;
    held.push_back(std::move(words));
  }
  EXPECT_FALSE(held.empty());
  EXPECT_TRUE(capture.contains("no slot left for a radio link's last words"));
  held.pop_back();
  EXPECT_TRUE(LastWords::take()) << "a slot let go is taken again";
}

}  // namespace
}  // namespace corvat::base::last_words_test
