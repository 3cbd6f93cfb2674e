// Real-time scheduling for the proxy's threads, ranked by what waits on them: the one table of
// ranks, which every long-lived thread asks for as it starts (a thread would otherwise take
// whatever its starter had: the relay started by a runtime thread ran at nice 0).
//
//   std::jthread t([] { thread_rank::raise_current(); … });          // a keying thread
//   thread_rank::raise_current(thread_rank::Rank::receive);    // a lane's first act
//   thread_rank::set_current_rank(thread_rank::Rank::transmit);  // its radio keys
//
// A late wake of the keyer thread stretches elements, so every thread that times keying
// asks for SCHED_RR first, above everything else. Below it, in this order: a lane whose radio
// transmits (its radio task and the Protocol 1 sender that paces the stream), the threads that
// carry the sessions' network traffic (the data channels' thread and the passthrough relay, whose
// radio datagrams a client hears), and, not real-time, the lanes' receive work, which is
// what a full host has too much of: real-time receive lanes on a full core take the kernel's
// real-time budget (95 % of each second) and its throttling then stalls every real-time thread,
// the keyer's too. Receive work gets a nice of -10 instead, ahead of the host's ordinary work.
// Last, at normal priority, the threads that serve HTTP and TLS: any client can make work for
// them before it is anyone, and a flood of it must not take the sessions' CPU; and ordinary work
// that no session waits on as it happens (the log's writer, blocking jobs).
// Best effort: without the privilege the thread runs on at normal priority and a warning says
// what to grant; under an rtprio limit below the top rank every thread takes the highest
// priority it may, so the ranks fold together rather than fail. Threads that a raised thread
// starts do not inherit the priority.
#pragma once

namespace corvat::base::thread_rank {

// Lowest first: request work at plain SCHED_OTHER, receive work at SCHED_OTHER with
// `receive_nice`, the others at these SCHED_RR priorities. The top one is the real-time limit to
// grant, and -`receive_nice` the nice limit.
enum class Rank : int {
  request = -1,  // the runtime's threads (HTTP, TLS, signalling): SCHED_OTHER, nice 0
  // The same scheduling, for work no session waits on as it happens: the log's writer
  // ("corvat-log") and blocking jobs ("corvat-blocking").
  ordinary = request,
  receive = 0,  // the lanes: every session's radio task and stream senders
  service = 1,  // the network thread (the sessions' data channels) and the passthrough relay
  transmit = 2,  // a lane while a radio on it transmits
  keying = 3,    // the keyer's tick and paddle threads
};
inline constexpr int top_priority = static_cast<int>(Rank::keying);
inline constexpr int receive_nice = -10;

// The keyer's own threads: `Rank::keying`.
void raise_current();
// Asks for `rank` (or the highest priority the limit allows); logs the result.
void raise_current(Rank rank);
// Moves the calling thread to `rank` quietly (a lane keying and unkeying); refused, it stays
// where it is.
void set_current_rank(Rank rank);

}  // namespace corvat::base::thread_rank
