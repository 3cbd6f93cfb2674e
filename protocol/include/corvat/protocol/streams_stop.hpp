// The process is stopping: every Protocol 1 stream still running unkeys its radio and sends it
// a Stop, whatever its session is doing (keyed, playing a key-up out, left behind by a radio task
// that gave up waiting for it), and no stream starts again. A radio keys from the MOX bit of the
// last packet it got, so a process that exits with a stream whose last packet set MOX leaves
// the transmitter on the air.
//
//   protocol::stop_every_stream();                               // on SIGTERM
//   co_await protocol::every_stream_stopped(clock, deadline);    // before the process exits
//
//   const RunningStream running;                                 // inside a stream's task
//   co_await base::select(streams_stopping().select_branch(), ...);
#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/stop_flag.hpp"

namespace corvat::protocol {

// Set once the process stops its streams; never cleared.
const base::StopFlag& streams_stopping();
void stop_every_stream();

// Waits until every stream running when it is called has ended, or until `until`; false when
// one was still running then.
boost::asio::awaitable<bool> every_stream_stopped(base::Clock& clock, base::Clock::time_point until);

// Held by a stream's task while it runs, so that the process waits for its end.
class RunningStream {
 public:
  RunningStream();
  ~RunningStream();
  RunningStream(const RunningStream&) = delete;
  RunningStream& operator=(const RunningStream&) = delete;
  // Set once the task has ended.
  const base::StopFlag& ended() const noexcept { return ended_; }

 private:
  base::StopFlag ended_;
};

}  // namespace corvat::protocol
