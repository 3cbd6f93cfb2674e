// Whether the peer is still there, for a session that must not outlive it by more than a
// moment (a transmitter keyed for it): its consent asked often, how often it was heard, and
// whether what it sent is only late or may be.
#include "peer_impl.hpp"

namespace corvat::webrtc {

void PeerConnection::watch_peer(bool closely) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->ice) impl_->ice->watch_peer(closely);
}

std::optional<std::uint64_t> PeerConnection::peer_heard() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ice) return std::nullopt;
  // Two counts that only grow: their sum grows whenever either does.
  const std::uint64_t records = impl_->dtls ? impl_->dtls->records_opened() : 0;
  return impl_->ice->heard_from_peer() + records;
}

std::optional<std::uint64_t> PeerConnection::peer_progress() const {
  std::uint64_t answers = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->ice) return std::nullopt;
    answers = impl_->ice->answers_from_peer();
  }
  // Counts that only grow: their sum grows whenever any does.
  const auto sctp = impl_->association();
  return answers + (sctp ? sctp->acknowledged() + sctp->fresh_data() : 0);
}

std::uint64_t PeerConnection::peer_asked_again() const {
  std::uint64_t checks = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ice) checks = impl_->ice->checks_from_peer();
  }
  const auto sctp = impl_->association();
  return checks + (sctp ? sctp->repeated_data() : 0);
}

bool PeerConnection::peer_data_held() const {
  const auto sctp = impl_->association();
  return sctp && sctp->holds_data_behind_a_gap();
}

std::uint64_t PeerConnection::peer_path_losses() const {
  const auto sctp = impl_->association();
  return sctp ? sctp->loss_signs() : 0;
}

}  // namespace corvat::webrtc
