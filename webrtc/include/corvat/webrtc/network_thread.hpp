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

// How far the network thread is behind: how long ago its poll's time was up and it has not come
// round, or since it came round (busy since); zero while it waits in its poll or keeps up, before
// it has started and after it has ended. A datagram that arrives while the host keeps the thread
// in its poll does not count until the poll's time is up: while a client's datagrams are read
// there, the client's consent timer keeps that time to 50 ms or less, so a thread the host starves
// shows here within it, whatever the threads that ask it do (what its sessions' peers sent
// meanwhile waits unread in our sockets). Safe to ask from any thread, during the process's end too.
std::chrono::steady_clock::duration network_thread_behind();

}  // namespace corvat::webrtc
