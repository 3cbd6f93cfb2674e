#include "corvat/protocol/stream_release.hpp"

#include <utility>

namespace corvat::protocol {

void StreamRelease::offer(base::Sender<Protocol1Command> stream) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
}

void StreamRelease::withdraw() {
  // Dropped outside the lock: the last sender's end may wake the stream.
  base::Sender<Protocol1Command> gone;
  std::lock_guard lock(mutex_);
  std::swap(gone, stream_);
}

bool StreamRelease::release_now() {
  std::lock_guard lock(mutex_);
  if (!stream_) return false;
  const Protocol1Command release = command::SetPtt{.on = false, .release = true, .hold = true};
  return stream_.try_send(release).has_value();
}

}  // namespace corvat::protocol
