// usrsctp's timers (retransmission, delayed acknowledgement, heartbeat), advanced on the GLib
// thread instead of by a thread of usrsctp's own that woke every 10 ms for the life of the
// process, with sessions or without.
//
//   usrsctp_init_nothreads(0, &output, nullptr);
//   sctp_timers_hold();     // an association is made
//   sctp_timers_release();  // it is closed
#pragma once

namespace corvat::webrtc {

// While at least one hold is taken (and for a while after the last is released: usrsctp frees
// a closed association by its timers), the timers advance whenever the GLib thread wakes
// anyway (the peers' datagrams) once a step is due, and at the latest every two steps.
void sctp_timers_hold();
void sctp_timers_release();

// usrsctp's own thread stepped its timers by 10 ms.
inline constexpr int sctp_timer_step_ms = 10;

}  // namespace corvat::webrtc
