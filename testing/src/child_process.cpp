/*
 * Runs a program with its standard input and output on pipes, exchanges lines with it, and stops
 * or continues its whole process tree. start forks and hands the parent's pipe ends to Impl, whose
 * descriptors own them from then on. pause records what it stopped, and resume works from that
 * record; the destructor resumes first, then terminates and reaps the child.
 */
#include "corvat/testing/child_process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvat::testing {

namespace asio = boost::asio;

struct ChildProcess::Impl {
  pid_t pid = -1;
  // What `pause` stopped, in the order stopped.
  std::vector<pid_t> paused;
  // Named from the child's side: out is read here, in is written here.
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor in;
  // Outlives a single read_line, because one read may bring in bytes of the lines that follow.
  asio::streambuf buffer;
  Impl(asio::any_io_executor ex) : out(ex), in(ex) {}
};

bool on_path(const std::string& program) {
  const std::string command = "command -v '" + program + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(asio::any_io_executor executor,
                                                                              std::vector<std::string> argv,
                                                                              std::string directory) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the extra pipe ends out of the new program, which would otherwise hold its
  // own input open and never see its end; the dup2 copies on 0 and 1 do not inherit the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    // _exit skips the exit handlers and stream buffers copied from the parent. start has already
    // succeeded there, so a failure here or in exec shows up as end of file in read_line.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto impl = std::make_unique<Impl>(executor);
  impl->pid = pid;
  impl->out.assign(from_child[0]);
  impl->in.assign(to_child[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// Every process by its parent, as /proc shows them now.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid …": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 7" the last parenthesis leaves " S 7", so the parent is 7.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace

void ChildProcess::pause() {
  if (impl_->pid <= 0) return;
  // Stopped from the top down, and looked at again until no new process shows up: one started
  // while the tree was being stopped is stopped too.
  for (bool more = true; more;) {
    more = false;
    const auto children = children_by_parent();
    std::vector<pid_t> tree{impl_->pid};
    // The list grows while it is walked, hence the index: with 10 the parent of 11 and 12, and 11
    // of 13, it becomes 10, 11, 12, 13.
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const auto [from, to] = children.equal_range(tree[i]);
      for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    for (const pid_t pid : tree) {
      // Processes already stopped do not count as new, so a pass that stops nothing ends the outer
      // loop.
      if (std::find(impl_->paused.begin(), impl_->paused.end(), pid) != impl_->paused.end()) continue;
      if (::kill(pid, SIGSTOP) == 0) {
        impl_->paused.push_back(pid);
        more = true;
      }
    }
  }
}

void ChildProcess::resume() {
  // Last stopped goes first, so descendants run again before the processes above them.
  for (auto it = impl_->paused.rbegin(); it != impl_->paused.rend(); ++it) ::kill(*it, SIGCONT);
  impl_->paused.clear();
}

ChildProcess::~ChildProcess() {
  // A stopped process would hold its end until it ran again.
  resume();
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGTERM);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
  }
}

// read_line's race, in the order of its operands.
struct LineOrTimeout {
  enum : std::size_t { line, timed_out };
};

asio::awaitable<std::optional<std::string>> ChildProcess::read_line(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The first to finish cancels the other. as_tuple turns errors into values, so end of file ends
  // the race at once; as an exception it would leave the operator waiting for the timer.
  auto result = co_await (asio::async_read_until(impl_->out, impl_->buffer, '\n', asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == LineOrTimeout::timed_out) co_return std::nullopt;
  const auto [ec, n] = std::get<LineOrTimeout::line>(result);
  if (ec) co_return std::nullopt;
  // n includes the newline: for "ok\n" it is 3, two characters are returned and three consumed.
  std::string line(asio::buffers_begin(impl_->buffer.data()), asio::buffers_begin(impl_->buffer.data()) + n - 1);
  impl_->buffer.consume(n);
  co_return line;
}

// Unlike read_line, this blocks the calling thread until the pipe has taken the whole line.
void ChildProcess::write_line(const std::string& line) {
  const std::string framed = line + "\n";
  boost::system::error_code ec;
  asio::write(impl_->in, asio::buffer(framed), ec);
}

}  // namespace corvat::testing
