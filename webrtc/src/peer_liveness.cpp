// Whether the peer is still there, for a session that must not outlive it by more than a
// moment (a transmitter keyed for it): its consent asked often, and how often it was heard.
#include "peer_impl.hpp"

namespace corvat::webrtc {

void PeerConnection::watch_peer(bool closely) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->ice) impl_->ice->watch_peer(closely);
}

std::optional<std::uint64_t> PeerConnection::peer_heard() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ice) return std::nullopt;
  return impl_->ice->heard_from_peer();
}

}  // namespace corvat::webrtc
