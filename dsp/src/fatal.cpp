/*
 * Writes the message to stderr, then aborts without unwinding, so callers never resume.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvat::dsp::detail {

void fatal(std::string_view message) {
  std::fputs(fmt::format("fatal: {}\n", message).c_str(), stderr);
  std::abort();
}

}  // namespace corvat::dsp::detail
