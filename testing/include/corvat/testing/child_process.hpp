// A helper program a test or benchmark starts (node with a peer script, chromium, turnserver):
// line-based standard input and output, standard error passed through, ended with its owner.
//
//   auto child = testing::ChildProcess::start(executor, {"node", "peer.mjs"}, directory);
//   auto line = co_await (*child)->read_line(10s);   // nullopt at its end or after the limit
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvat::testing {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] searched on PATH) in `directory` (empty: ours).
  static std::expected<std::unique_ptr<ChildProcess>, std::string> start(boost::asio::any_io_executor executor,
                                                                         std::vector<std::string> argv,
                                                                         std::string directory = {});
  ~ChildProcess();  // SIGTERM, then waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its output; nullopt at its end or after `limit`.
  boost::asio::awaitable<std::optional<std::string>> read_line(std::chrono::milliseconds limit);
  void write_line(const std::string& line);

  // Stops it and every process it started (SIGSTOP), as a laptop that sleeps: nothing of it
  // runs, sends or reads until `resume()` (or its end). Done here, at the moment asked, not by a
  // helper of its own that a busy host may start seconds late.
  void pause();
  void resume();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `program` is found on PATH.
bool on_path(const std::string& program);

}  // namespace corvat::testing
