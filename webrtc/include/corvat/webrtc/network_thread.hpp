// The process's network thread ("webrtc-glib"), which reads, decrypts and hands on every
// session's datagrams and sends what the sessions queue: what it does first.
//
//   webrtc::set_network_thread_setup([] { raise_priority(); });
//
// The thread is started here if it has not been (a session would start it anyway), and runs
// the setup first; a thread already running runs it soon after.
#pragma once

#include <chrono>
#include <functional>

namespace corvat::webrtc {

void set_network_thread_setup(std::function<void()> setup);

// How far the network thread is behind: how long ago it was due to come round (its poll's time
// up, or a datagram ready) and has not, or has been busy since; zero while it waits in its poll
// or keeps up, and before it has started. A thread the host starves shows here, whatever the
// threads that ask it do: what its sessions' peers sent meanwhile waits unread in our sockets.
std::chrono::steady_clock::duration network_thread_behind();

}  // namespace corvat::webrtc
