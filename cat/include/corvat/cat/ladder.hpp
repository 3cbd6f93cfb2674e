// Filter-width ladders: the fixed receive-filter widths (Hz, ascending) a radio offers in
// one mode, and the rule that snaps a requested width to one of them.
//
//   constexpr std::uint32_t ssb[] = {2500, 2700, 2900, 3200};
//   auto rung = nearest_in_ladder(ssb, 2800);   // {1, 2700}: a tie goes to the narrower
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvat::cat {

struct LadderRung {
  std::size_t position;
  std::uint32_t width_hz;
  bool operator==(const LadderRung&) const = default;
};

// The rung nearest to `hz`; on equal distance the narrower width (whatever the order of
// the rungs). None for an empty ladder.
std::optional<LadderRung> nearest_in_ladder(std::span<const std::uint32_t> ladder, std::uint32_t hz);

}  // namespace corvat::cat
