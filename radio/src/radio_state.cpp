/*
 * Fits a frequency and its offset into 32 bits, and words a radio error as text.
 */
#include "corvat/radio/radio_state.hpp"

#include <algorithm>
#include <limits>

namespace corvat::radio {

std::uint32_t hardware_frequency(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept {
  constexpr auto max = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
  // Capping hz before the signed cast keeps the sum from overflowing; 100 Hz with an offset of
  // -500 gives -400, which clamps to 0.
  const std::int64_t wide = static_cast<std::int64_t>(std::min<std::uint64_t>(hz, max)) + qrg_offset_hz;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(wide, 0, max));
}

std::string RadioError::to_string() const {
  if (const auto* p = protocol_error()) return "protocol: " + p->to_string();
  return std::get<std::string>(error_);
}

}  // namespace corvat::radio
