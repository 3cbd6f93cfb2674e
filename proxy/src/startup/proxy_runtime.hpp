// The process's runtime as the proxy runs it.
//
//   auto runtime = build_proxy_runtime();
//   if (runtime) (*runtime)->block_on(serve());
//
// Two runtime threads and two lanes per core. The lanes carry each session's radio task with its
// transmit stream and the Protocol 1 sender that paces the stream's packets to the radio. Every
// thread asks for its rank: the keyer's threads first, then a lane while a radio on it
// transmits, then the network thread (all real-time), then the lanes' receive work, which is
// what a full host has too much of, and last the runtime's threads (HTTP, TLS, signalling),
// whose work any client can cause (see base/thread_rank.hpp). A thread a lane or a runtime thread
// starts (a blocking job, a sound card's thread, the passthrough relay) asks for its own rank as
// it starts. Past what the cores can run, new sessions are refused (signaling/admission.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "corvat/base/runtime.hpp"

namespace corvat::proxy {

// A session's work is a chain of small hand-overs (radio block, encoder, sender, data channel),
// and each one posted to an idle thread wakes it: with a thread per core, one DSP session kept
// eight threads waking each other and cost more than twice the CPU that two threads need;
// eight sessions still run in real time on two.
inline constexpr std::size_t proxy_runtime_threads = 2;
// The lanes that DSP sessions are spread over (the least loaded first): each session's radio
// task, encoders and senders share one, so its blocks move within one thread. A keyed radio
// still takes turns with its lane's other sessions, so the lanes are kept short: two per core
// the process may use (about eight full sessions each at the knee; with one per core a keyed
// radio on two cores waited up to 90 ms behind its lane-mates, measured), at least two.
inline constexpr std::size_t proxy_lanes_per_core = 2;
inline constexpr std::size_t proxy_min_lanes = 2;
std::size_t proxy_runtime_lanes();

// The scheduling of the runtime's threads and lanes, and of a lane whose radio transmits.
base::ThreadSetup proxy_thread_setup();

// Whether new sessions are refused once the lanes would fall behind: yes unless the
// environment's CORVAT_ADMIT_BY_LOAD is "off" or "0" (the fixed max_sessions still holds).
bool admits_by_load();

std::expected<std::unique_ptr<base::Runtime>, base::RuntimeError> build_proxy_runtime();

}  // namespace corvat::proxy
