// The way a session releases its transmitter without waiting on the task that drives the
// radio's transmit stream: that task may be busy or held, and the stream must not go on keyed
// behind it. The driver offers its stream's command queue for as long as its link is up; a
// release decided elsewhere (a session whose client fell silent, a session ending) unkeys the
// stream through it at once, and the stream refuses the driver's key-downs until the driver's
// own release (`command::Released`) follows, so none queued before the release keys it again.
//
//   auto release = std::make_shared<StreamRelease>();  // shared by the driver and its session
//   release->offer(streams.command);                   // driver: at each connect
//   release->release_now();                            // session: any thread, never waits
//   release->withdraw();                               // driver: when the link goes
#pragma once

#include <mutex>

#include "corvat/base/channel.hpp"
#include "corvat/protocol/link_types.hpp"

namespace corvat::protocol {

class StreamRelease {
 public:
  void offer(base::Sender<Protocol1Command> stream);
  void withdraw();
  // MOX clear now, key-downs held until the driver's `Released`: false when no stream is
  // offered or its queue is full, and the driver's own release is then the only one.
  bool release_now();

 private:
  mutable std::mutex mutex_;
  base::Sender<Protocol1Command> stream_;
};

}  // namespace corvat::protocol
