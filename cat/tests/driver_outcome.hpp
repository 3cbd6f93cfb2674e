// Shared by the driver tests: an operation's result as one comparable text, and the
// CI-V frames a simulated radio received, in hex.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvat/cat/transceiver.hpp"

namespace corvat::cat::test {

// "ok", the value ("14074000", "A", floats with `decimals` places, modes as
// "kind/raw/data"), or the error's text.
template <class T>
std::string outcome(const CatResult<T>& r, int decimals = 4) {
  if (!r) return r.error().text();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, float>) {
    return fmt::format("{:.{}f}", *r, decimals);
  } else if constexpr (std::is_same_v<T, Vfo>) {
    return *r == Vfo::A ? "A" : "B";
  } else if constexpr (std::is_same_v<T, std::pair<CatMode, bool>>) {
    return fmt::format("{}/{}/{}", static_cast<int>(r->first.kind), r->first.raw, r->second);
  } else {
    return fmt::format("{}", *r);
  }
}

inline std::vector<std::string> hex_frames(const std::vector<std::vector<std::uint8_t>>& received) {
  std::vector<std::string> out;
  for (const auto& f : received) out.push_back(fmt::format("{:02X}", fmt::join(f, " ")));
  return out;
}

}  // namespace corvat::cat::test
