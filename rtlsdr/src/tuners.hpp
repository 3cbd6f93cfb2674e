// The tuner drivers behind the RTL2832U's I2C bridge, and what they share.
#pragma once

#include <cstdint>
#include <memory>

#include "corvat/rtlsdr/rtl2832.hpp"

// Returns the error of a failed register access from the enclosing driver operation: every
// operation stops at its first failing transfer.
#define RTL_TRY(expr)                                              \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

namespace corvat::rtlsdr {

std::unique_ptr<Tuner> make_unsupported_tuner();
std::unique_ptr<Tuner> make_r82xx(std::uint8_t i2c_addr, std::uint32_t xtal, TunerKind chip, bool blog_v4);
std::unique_ptr<Tuner> make_e4000(std::uint32_t xtal);
std::unique_ptr<Tuner> make_fc001x(std::uint32_t xtal, bool is_fc0013);
std::unique_ptr<Tuner> make_fc2580(std::uint32_t xtal);

namespace tuner {
// One register write [reg, value].
Result write_reg(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg, std::uint8_t value);
// Read `reg` and write back (value AND mask) OR (old AND NOT mask), even when nothing changes.
Result set_mask(Dongle& dongle, std::uint8_t i2c_addr, std::uint8_t reg, std::uint8_t mask, std::uint8_t value);
// Index of the entry nearest to `value`; the first wins on a tie.
template <typename T, std::size_t N>
std::size_t nearest(const T (&table)[N], std::int64_t value) {
  std::size_t best = 0;
  std::int64_t best_distance = -1;
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t d = std::abs(static_cast<std::int64_t>(table[i]) - value);
    if (best_distance < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}
}  // namespace tuner

}  // namespace corvat::rtlsdr
