// One fuzz target: a function that takes any bytes and must neither crash, hang, nor allocate
// without bound, and that checks what can be checked of its parser's result.
//
//   namespace corvat::fuzz::sdp_fuzz { void run(Input input) { … } }
//   CORVAT_FUZZ_TARGET(sdp, corvat::fuzz::sdp_fuzz::run)
//
// Built for a fuzzing engine (CORVAT_FUZZ_ENGINE), the macro defines the engine's entry point,
// one executable per target. In the ordinary build every target is registered by name in one
// replay program, which runs each target's corpus as a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "corvat/base/log.hpp"

namespace corvat::fuzz {

using Input = std::span<const std::uint8_t>;
using Target = void (*)(Input);

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// A broken invariant: the engine records the input that caused it.
[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::abort();
}

#define CORVAT_FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::corvat::fuzz::invariant_failed(#condition, __FILE__, __LINE__))

// Cuts the input into pieces as a reader would receive them: each piece is preceded by one
// length byte (0 means the rest). Lets one input describe a stream arriving in parts.
template <class F>
void for_each_piece(Input input, F&& f) {
  while (!input.empty()) {
    std::size_t length = input[0];
    input = input.subspan(1);
    if (length == 0 || length > input.size()) length = input.size();
    f(input.first(length));
    input = input.subspan(length);
  }
}

bool register_target(const char* name, Target target);

}  // namespace corvat::fuzz

#ifdef CORVAT_FUZZ_ENGINE
// The log filter comes from CORVAT_LOG, as in the proxy (scripts/fuzz turns logging off: the
// lines of refused inputs would only slow the engine down).
#define CORVAT_FUZZ_TARGET(name, function)                                                    \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                        \
    ::corvat::base::log::init_from_env();                                                     \
    return 0;                                                                                 \
  }                                                                                           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {        \
    function(::corvat::fuzz::Input(data, size));                                              \
    return 0;                                                                                 \
  }
#else
#define CORVAT_FUZZ_TARGET(name, function) \
  [[maybe_unused]] static const bool corvat_fuzz_registered_##name = ::corvat::fuzz::register_target(#name, function);
#endif
