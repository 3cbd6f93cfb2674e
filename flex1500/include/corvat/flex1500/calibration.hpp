// The factory image-rejection calibration stored in the FLEX-1500's memory: receive and transmit
// gain and phase, one value per calibration band.
#pragma once

#include <array>
#include <expected>

#include "corvat/flex1500/flex1500.hpp"

namespace corvat::flex1500 {

struct ImageCalibration {
  using Table = std::array<float, 11>;
  Table rx_gain{};
  Table rx_phase{};
  Table tx_gain{};
  Table tx_phase{};

  // Reads the four tables and refuses the whole calibration at its first unusable value.
  static std::expected<ImageCalibration, Flex1500Error> read(Flex1500& radio);
};

}  // namespace corvat::flex1500
