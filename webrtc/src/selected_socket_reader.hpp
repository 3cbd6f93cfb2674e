// Reading the selected pair's socket ourselves. libnice reads a socket one datagram at a time:
// one poll, one recvmsg and one address object per datagram, on the one thread that serves
// every connection. Once the component is ready (the pair nominated and checked) and the pair
// is a UDP socket of ours, the GLib thread reads that socket here instead, a batch per
// recvmmsg, right after each poll (glib_loop.cpp), and hides its readiness from
// libnice's source so that the two never read the same socket. Datagrams are told apart by
// their first byte (RFC 7983): DTLS goes up as before; STUN from the peer (its consent checks
// and keepalives) is answered here, and our own consent requests go out from here, since
// libnice no longer sees their answers (its consent freshness is off whenever this can
// happen: without a TURN server). STUN from any other address means the peer is checking
// another path (a host with two addresses keeps doing so every few seconds), which libnice
// must see, while the peer's answers to our consent requests must reach us whoever would read
// them: each read first peeks at the datagram at the socket's head, and one from another
// address is left for libnice's source to read in that iteration. One found inside a batch
// was taken from libnice (the peer sends its check again): for a while after, the socket is
// read one datagram at a time, so that the next ones are found at the head.
#pragma once

#include <glib.h>

#include "ice_link.hpp"

namespace corvat::webrtc {

// GLib thread, whenever the component's state or selected pair changes: reads the selected
// pair's socket here when it can, else leaves it to libnice.
void update_reading(const LinkPtr& link);

// GLib thread: libnice reads the socket again.
void stop_reading(IceLink& link);

// GLib thread, after each poll: reads the sockets we read ourselves and hides their readiness
// from libnice's sources.
void read_own_sockets(GPollFD* fds, int count);

}  // namespace corvat::webrtc
