// Stops the process on a broken internal invariant (a programming error, never input).
#pragma once

#include <string_view>

namespace corvat::dsp::detail {

[[noreturn]] void fatal(std::string_view message);

}  // namespace corvat::dsp::detail
