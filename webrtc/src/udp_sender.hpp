// What an ICE transport sends. When the selected pair is a plain UDP socket of ours
// (ice_link.hpp) datagrams go straight to it: from other threads one sendto each, without the
// agent's lock and GIO's layers; from the GLib thread (acknowledgements, and the data they
// let go) a batch per main-loop iteration with one sendmmsg, runs of equal datagrams as one
// segmented send (UDP GSO); from a thread inside a SendBatch, a batch when it ends. Otherwise
// (through TURN) they go through libnice.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace corvat::webrtc {

struct IceLink;  // ice_link.hpp

// Returns false when the datagram could not be handed to a socket. Any thread.
bool send_on_link(const std::shared_ptr<IceLink>& link, std::span<const std::uint8_t> datagram);

// The selected pair or the component's state changed: the next send asks libnice again.
void forget_route(IceLink& link);

// Whether batches of equal datagrams leave as one send the kernel cuts up (on unless a send
// with it failed); tests turn it off to take the other path.
void use_udp_segmentation(bool on);

}  // namespace corvat::webrtc
