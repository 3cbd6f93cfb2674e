// The process's runtime as the proxy runs it.
//
//   auto runtime = build_proxy_runtime();
//   if (runtime) (*runtime)->block_on(serve());
//
// Two runtime threads and two lanes. The lanes carry each session's radio task with its
// transmit stream and the Protocol 1 sender that paces the stream's packets to the radio: they
// ask for real-time priority, as the keyer's thread does, so a busy host does not send the
// radio's packets late. What a lane starts (a blocking job, a sound card's thread) runs at
// normal priority unless it asks itself.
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
// The lanes that DSP sessions are spread over (the least used first): each session's radio
// task, encoders and senders share one, so its blocks move within one thread.
inline constexpr std::size_t proxy_runtime_lanes = 2;

std::expected<std::unique_ptr<base::Runtime>, base::RuntimeError> build_proxy_runtime();

}  // namespace corvat::proxy
