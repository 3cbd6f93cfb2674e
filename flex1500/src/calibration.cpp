/*
 * Loads the four image-correction tables from the radio's memory as little-endian floats and
 * checks them against a limit per table. All four are read before the first is judged, and one bad
 * entry rejects the whole set, so the caller gets a complete calibration or an error.
 */
#include "corvat/flex1500/calibration.hpp"

#include <cmath>
#include <cstring>

#include "corvat/flex1500/bands.hpp"

namespace corvat::flex1500 {
namespace {
struct TableSpec {
  const char* name;
  std::uint16_t address;
  float limit;
  ImageCalibration::Table ImageCalibration::*table;
};
constexpr TableSpec tables[] = {{"RX image gain", 0x3050, 1.0f, &ImageCalibration::rx_gain},
                                {"RX image phase", 0x3080, 1.0f, &ImageCalibration::rx_phase},
                                {"TX image gain", 0x30b0, 1000.0f, &ImageCalibration::tx_gain},
                                {"TX image phase", 0x30e0, 1000.0f, &ImageCalibration::tx_phase}};
}  // namespace

std::expected<ImageCalibration, Flex1500Error> ImageCalibration::read(Flex1500& radio) {
  ImageCalibration cal;
  for (const auto& t : tables) {
    // 44 bytes hold 11 floats of four bytes, one per band index.
    auto bytes = radio.read_memory(t.address, 44);
    if (!bytes) return std::unexpected(bytes.error());
    for (std::size_t i = 0; i < 11; ++i) {
      const std::uint32_t bits = std::uint32_t{(*bytes)[4 * i]} | (std::uint32_t{(*bytes)[4 * i + 1]} << 8) |
                                 (std::uint32_t{(*bytes)[4 * i + 2]} << 16) | (std::uint32_t{(*bytes)[4 * i + 3]} << 24);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      (cal.*t.table)[i] = value;
    }
  }
  for (const auto& t : tables) {
    for (std::size_t i = 0; i < 11; ++i) {
      const float v = (cal.*t.table)[i];
      // The finite test is needed because NaN compares false against the limit and would otherwise
      // pass.
      if (!std::isfinite(v) || std::abs(v) > t.limit)
        return std::unexpected(Flex1500Error::calibration_unusable(t.name, bands::table[i].name, v));
    }
  }
  return cal;
}

}  // namespace corvat::flex1500
