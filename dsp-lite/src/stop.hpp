// Stops the process on a broken invariant (a filter built without taps).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvat::dsp_lite {

[[noreturn]] inline void stop(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvat::dsp_lite
