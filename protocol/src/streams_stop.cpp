#include "corvat/protocol/streams_stop.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "corvat/base/select.hpp"

namespace corvat::protocol {
namespace {

struct RunningStreams {
  base::StopFlag stopping;
  // The lock is held for one change or one copy; a process runs a few streams at most.
  std::mutex mutex;
  std::vector<const RunningStream*> running;
};

RunningStreams& running_streams() {
  // Never destroyed: a stream's task may end after main has returned.
  static auto* table = new RunningStreams;
  return *table;
}

}  // namespace

const base::StopFlag& streams_stopping() { return running_streams().stopping; }

void stop_every_stream() { running_streams().stopping.stop(); }

boost::asio::awaitable<bool> every_stream_stopped(base::Clock& clock, base::Clock::time_point until) {
  std::vector<base::StopFlag> running;
  {
    std::lock_guard lock(running_streams().mutex);
    for (const auto* stream : running_streams().running) running.push_back(stream->ended());
  }
  for (const auto& ended : running) {
    auto next = co_await base::select(ended.select_branch(), base::Deadline(clock, until));
    if (next.index() != 0) co_return false;
  }
  co_return true;
}

RunningStream::RunningStream() {
  std::lock_guard lock(running_streams().mutex);
  running_streams().running.push_back(this);
}

RunningStream::~RunningStream() {
  {
    std::lock_guard lock(running_streams().mutex);
    std::erase(running_streams().running, this);
  }
  ended_.stop();
}

}  // namespace corvat::protocol
