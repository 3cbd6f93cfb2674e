/*
 * Maps a frequency to the row of the band table whose centre is nearest on a logarithmic scale, so
 * nearness goes by ratio rather than by hertz.
 */
#include "corvat/flex1500/bands.hpp"

#include <cmath>

namespace corvat::flex1500::bands {
namespace {
struct Logs {
  std::array<double, table.size()> values;
  Logs() {
    for (std::size_t i = 0; i < table.size(); ++i) values[i] = std::log(static_cast<double>(table[i].centre_hz));
  }
};
}  // namespace

std::size_t band_index(std::uint64_t hz) {
  static const Logs logs;
  // Zero becomes 1 Hz because log(0) is minus infinity.
  const double x = std::log(static_cast<double>(hz == 0 ? 1 : hz));
  std::size_t best = 0;
  for (std::size_t i = 1; i < table.size(); ++i)
    if (std::abs(logs.values[i] - x) < std::abs(logs.values[best] - x)) best = i;
  return best;
}

}  // namespace corvat::flex1500::bands
