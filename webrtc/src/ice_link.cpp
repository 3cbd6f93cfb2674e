/*
 * Asks libnice which pair carries component 1 and hands back its descriptor, peer address and
 * local priority, or nullopt as soon as one condition for direct use fails.
 */
#include "ice_link.hpp"

namespace corvat::webrtc {

std::optional<SelectedSocket> selected_udp_socket(NiceAgent* agent, guint stream) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) || local == nullptr || remote == nullptr ||
      local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
      nice_address_ip_version(&remote->addr) != 4)
    return std::nullopt;
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
  if (socket == nullptr) return std::nullopt;
  SelectedSocket out;
  out.fd = g_socket_get_fd(socket);
  // Drops only the reference this call was given; the descriptor stays usable through the agent's
  // own.
  g_object_unref(socket);
  if (out.fd < 0) return std::nullopt;
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&out.peer));
  out.local_priority = local->priority;
  return out;
}

}  // namespace corvat::webrtc
