// Real-time scheduling for the threads that time CW keying.
//
//   std::jthread t([] { thread_priority::raise_current(); … });
//
// A late wake of the keyer thread stretches elements, so every thread that times keying
// asks for SCHED_RR at its lowest priority first. Best effort: without the privilege the
// thread runs on at normal priority and a warning says what to grant. Threads that a raised
// thread starts do not inherit the priority.
#pragma once

namespace corvat::keyer::thread_priority {

void raise_current();

}  // namespace corvat::keyer::thread_priority
