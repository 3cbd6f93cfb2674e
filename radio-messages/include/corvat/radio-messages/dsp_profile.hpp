// Which implementation of the server-side signal processing a radio runs. Read from
// the client's `SetDspProfile` only; the system never writes it as JSON.
//
//   "Full", {"Full": null}, "LiteUsdx"
//   {"LiteF32": {"filter_taps": 63}}, {"LiteQ15": [31]}
//
// Log text: Full, LiteQ15 { filter_taps: 31 }.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/log_text.hpp"

namespace corvat::radio_messages {

namespace dsp_profile {
// The full chains, stage chains in 64-bit floating point.
struct Full {
  friend bool operator==(const Full&, const Full&) = default;
};
// The lite chains in 32-bit floating point.
struct LiteF32 {
  std::uint64_t filter_taps = 0;
  friend bool operator==(const LiteF32&, const LiteF32&) = default;
};
// The lite chains in 16-bit fixed point (Q15).
struct LiteQ15 {
  std::uint64_t filter_taps = 0;
  friend bool operator==(const LiteQ15&, const LiteQ15&) = default;
};
// The lite 32-bit chains with filter lengths the backend chooses.
struct LiteUsdx {
  friend bool operator==(const LiteUsdx&, const LiteUsdx&) = default;
};

// The lite chains allocate one coefficient per tap and run every tap per sample: a
// client must not be able to size them at will. Reading refuses counts outside this.
inline constexpr std::uint64_t min_filter_taps = 1;
inline constexpr std::uint64_t max_filter_taps = 4096;
}  // namespace dsp_profile

// Variant index 0 to 3: Full, LiteF32, LiteQ15, LiteUsdx.
struct DspProfile
    : std::variant<dsp_profile::Full, dsp_profile::LiteF32, dsp_profile::LiteQ15,
                   dsp_profile::LiteUsdx> {
  using variant::variant;

  // Reads a profile from a whole JSON text.
  static std::expected<DspProfile, Error> from_json(std::string_view json);
  // "Full", "LiteF32", "LiteQ15", "LiteUsdx".
  std::string_view name() const noexcept;
  // The tap count of LiteF32 and LiteQ15; 0 for the others.
  std::uint64_t filter_taps() const noexcept;

  friend bool operator==(const DspProfile& a, const DspProfile& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

void append_log_text(std::string& out, const DspProfile& value);

}  // namespace corvat::radio_messages
