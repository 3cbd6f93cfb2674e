// The eleven FLEX-1500 calibration bands, 160 m to 6 m.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvat::flex1500::bands {

struct Band {
  std::string_view name;
  std::uint32_t centre_hz;
};

inline constexpr std::array<Band, 11> table = {{{"160m", 1900000},
                                                {"80m", 3750000},
                                                {"60m", 5360000},
                                                {"40m", 7100000},
                                                {"30m", 10125000},
                                                {"20m", 14175000},
                                                {"17m", 18118000},
                                                {"15m", 21225000},
                                                {"12m", 24940000},
                                                {"10m", 28850000},
                                                {"6m", 51000000}}};

// The band whose centre is nearest on a logarithmic scale (0 Hz counts as 1 Hz); the lower
// band wins a tie.
std::size_t band_index(std::uint64_t hz);

}  // namespace corvat::flex1500::bands
