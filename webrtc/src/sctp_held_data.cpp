// Whether the association holds the peer's data back behind a lost chunk: what a reader of an
// ordered channel sees as silence while the chunk is sent again.
#include <mutex>
#include <shared_mutex>

#include <usrsctp.h>

#include "sctp_association.hpp"

namespace corvat::webrtc {

bool SctpAssociation::holds_data_behind_a_gap() const {
  std::shared_lock lock(socket_mutex_);
  if (socket_ == nullptr || closed_) return false;
  sctp_status status{};
  socklen_t length = sizeof status;
  // The chunks waiting in the stream queues for their turn and in the reassembly queue for
  // their other parts: neither can be read before a lost chunk comes again.
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return false;
  return status.sstat_penddata != 0;
}

}  // namespace corvat::webrtc
