// The weight blobs compiled into the library from dsp/weights (see its README).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvat::dsp::detail {

// The blob "nr2", "nr3" or "nr6"; empty when the build had no such file.
std::span<const std::uint8_t> embedded_weights(std::string_view name);

}  // namespace corvat::dsp::detail
