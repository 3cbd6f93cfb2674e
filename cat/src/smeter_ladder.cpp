/*
 * Turns a raw meter reading into decibels along the straight lines joining a table's points, and
 * picks the ladder entry nearest a requested width.
 */
#include "corvat/cat/ladder.hpp"
#include "corvat/cat/smeter.hpp"

namespace corvat::cat {

namespace smeter {

float interpolate(std::span<const Point> table, float raw) {
  if (raw <= table.front().raw) return table.front().db;
  if (raw >= table.back().raw) return table.back().db;
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const Point& a = table[i];
    const Point& b = table[i + 1];
    // Needs raw values in ascending order: with points (0, -54) and (120, 0), raw 60 gives -27.
    if (b.raw >= raw) return a.db + (b.db - a.db) * (raw - a.raw) / (b.raw - a.raw);
  }
  return table.back().db;
}

}  // namespace smeter

std::optional<LadderRung> nearest_in_ladder(std::span<const std::uint32_t> ladder, std::uint32_t hz) {
  std::optional<LadderRung> best;
  std::uint32_t best_distance = 0;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const std::uint32_t w = ladder[i];
    const std::uint32_t distance = hz < w ? w - hz : hz - w;
    // Equal distances go to the narrower width: 300 between 250 and 350 gives 250.
    if (!best || distance < best_distance || (distance == best_distance && w < best->width_hz)) {
      best = LadderRung{i, w};
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace corvat::cat
