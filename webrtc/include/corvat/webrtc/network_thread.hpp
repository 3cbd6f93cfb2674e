// The process's network thread ("webrtc-glib"), which reads, decrypts and hands on every
// session's datagrams and sends what the sessions queue: what it does first.
//
//   webrtc::set_network_thread_setup([] { raise_priority(); });
//
// The thread is started here if it has not been (a session would start it anyway), and runs
// the setup first; a thread already running runs it soon after.
#pragma once

#include <functional>

namespace corvat::webrtc {

void set_network_thread_setup(std::function<void()> setup);

}  // namespace corvat::webrtc
