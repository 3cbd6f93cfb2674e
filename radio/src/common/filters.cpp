/*
 * Turns a mode and a width into passband edges in hertz relative to the carrier, either as a table
 * of twelve presets or for one arbitrary width. Each mode maps to a family of widths, and band()
 * places a width on the correct side of the carrier. Sums are made in 64 bits and then clamped, so
 * extreme widths or offsets saturate instead of overflowing.
 */
#include "corvat/radio/filters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvat::radio {

namespace {

using radio_messages::Mode;

struct Width {
  std::string_view label;
  std::int32_t half;  // half width; for LSB/USB the far edge's distance from the 100 Hz edge
};
using Ladder = std::array<Width, 10>;

// The ten labelled widths of each family; Var1 and Var2 follow with `var`.
struct Family {
  Ladder widths;
  // Stored in the same measure as Width::half, so 2700 in the sideband family is the whole width,
  // while 250 in the CW family gives a 500 Hz band.
  std::int32_t var;
};

// LSB and USB: the band runs from 100 Hz off the carrier to `half` + 100 Hz.
constexpr Family sideband{{{{"5.0k", 5000}, {"4.4k", 4400}, {"3.8k", 3800}, {"3.3k", 3300}, {"2.9k", 2900},
                            {"2.7k", 2700}, {"2.4k", 2400}, {"2.1k", 2100}, {"1.8k", 1800}, {"1.0k", 1000}}},
                          2700};
constexpr Family dsb{{{{"16k", 8000}, {"12k", 6000}, {"10k", 5000}, {"8.0k", 4000}, {"6.6k", 3300},
                       {"5.2k", 2600}, {"4.0k", 2000}, {"3.1k", 1550}, {"2.9k", 1450}, {"2.4k", 1200}}},
                     3300};
// Half widths are whole hertz, so the "25" entry rounds up to 13 and really spans 26 Hz.
constexpr Family cw{{{{"1.0k", 500}, {"800", 400}, {"600", 300}, {"500", 250}, {"400", 200}, {"250", 125},
                      {"150", 75}, {"100", 50}, {"50", 25}, {"25", 13}}},
                    250};
constexpr Family fm{{{{"32k", 16000}, {"24k", 12000}, {"20k", 10000}, {"16k", 8000}, {"12k", 6000},
                      {"10k", 5000}, {"8.0k", 4000}, {"6.0k", 3000}, {"5.0k", 2500}, {"4.0k", 2000}}},
                    8000};
constexpr Family am{{{{"20k", 10000}, {"18k", 9000}, {"16k", 8000}, {"12k", 6000}, {"10k", 5000},
                      {"9.0k", 4500}, {"8.0k", 4000}, {"7.0k", 3500}, {"6.0k", 3000}, {"5.0k", 2500}}},
                    3000};
constexpr Family drm{{{{"20k", 10000}, {"18k", 9000}, {"15k", 7500}, {"12k", 6000}, {"10k", 5000},
                       {"9.0k", 4500}, {"5.0k", 2500}, {"4.5k", 2250}, {"3.0k", 1500}, {"1.5k", 750}}},
                     5000};
constexpr Family spec{{{{"192k", 96000}, {"96k", 48000}, {"48k", 24000}, {"32k", 16000}, {"24k", 12000},
                        {"16k", 8000}, {"12k", 6000}, {"8.0k", 4000}, {"4.0k", 2000}, {"2.0k", 1000}}},
                      24000};
constexpr Family digital{{{{"3.0k", 1500}, {"2.5k", 1250}, {"2.0k", 1000}, {"1.5k", 750}, {"1.0k", 500},
                           {"800", 400}, {"600", 300}, {"300", 150}, {"150", 75}, {"75", 38}}},
                         400};

std::int32_t clamp_hz(std::int64_t hz) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(hz, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The band of one half width for a mode, centred on `c` for the digital modes.
std::pair<std::int32_t, std::int32_t> band(Mode mode, std::int64_t half, std::int64_t c) noexcept {
  // The lower digital mode mirrors the upper one with its edges swapped to keep low before high:
  // centre 1500 and half 500 give 1000 to 2000 for DIGU and -2000 to -1000 for DIGL. Modes in the
  // default case ignore the centre and lie evenly about the carrier.
  switch (mode) {
    case Mode::LSB: return {clamp_hz(-100 - half), -100};
    case Mode::USB: return {100, clamp_hz(100 + half)};
    case Mode::DIGL: return {clamp_hz(-(c + half)), clamp_hz(-(c - half))};
    case Mode::DIGU: return {clamp_hz(c - half), clamp_hz(c + half)};
    default: return {clamp_hz(-half), clamp_hz(half)};
  }
}

const Family* family_of(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB: return &sideband;
    case Mode::DSB: return &dsb;
    case Mode::CWL:
    case Mode::CWU: return &cw;
    case Mode::FM: return &fm;
    case Mode::AM:
    case Mode::SAM:
    case Mode::TUNE: return &am;
    case Mode::DRM: return &drm;
    case Mode::SPEC: return &spec;
    case Mode::DIGL:
    case Mode::DIGU: return &digital;
    // Wide FM has no ladder, so filter_presets_for_mode returns no table for it.
    case Mode::WFM: return nullptr;
  }
  return nullptr;
}

}  // namespace

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined. NaN fails every comparison, so it needs its own test first. Values in range lose
// their fraction towards zero.
std::int32_t saturating_hz(double hz) noexcept {
  if (std::isnan(hz)) return 0;
  if (hz <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (hz >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(hz);
}

std::pair<std::int32_t, std::int32_t> default_filter_edges_hz(Mode mode) noexcept {
  const auto [low, high] = default_filter_edges(mode);
  return {saturating_hz(low), saturating_hz(high)};
}

std::optional<FilterPresetTable> filter_presets_for_mode(Mode mode, std::uint32_t centre_offset_hz) {
  const Family* family = family_of(mode);
  if (!family) return std::nullopt;
  FilterPresetTable table;
  for (std::size_t i = 0; i < family->widths.size(); ++i) {
    const auto [low, high] = band(mode, family->widths[i].half, centre_offset_hz);
    table[i] = {family->widths[i].label, low, high};
  }
  const auto [low, high] = band(mode, family->var, centre_offset_hz);
  // Both variable slots start from the same family default and differ only in label.
  table[10] = {"Var 1", low, high};
  table[11] = {"Var 2", low, high};
  return table;
}

std::pair<std::int32_t, std::int32_t> passband_from_width(Mode mode, std::int32_t width_hz,
                                                          std::int32_t centre_offset_hz) noexcept {
  // A negative width counts as zero, which collapses the band to a single point, such as 100 to
  // 100 for USB.
  const std::int64_t w = std::max(width_hz, 0);
  // Halving drops the odd hertz: a width of 75 in CW gives -37 to 37.
  const std::int64_t h = w / 2;
  const std::int64_t c = centre_offset_hz;
  switch (mode) {
    // The sideband modes use the whole width and so cannot go through band() with the half: a USB
    // width of 2700 must give 100 to 2800, as the preset does, not 100 to 1450.
    case Mode::LSB: return {clamp_hz(-100 - w), -100};
    case Mode::USB: return {100, clamp_hz(100 + w)};
    case Mode::DIGL: return {clamp_hz(-(c + h)), clamp_hz(h - c)};
    default: return band(mode, h, c);
  }
}

}  // namespace corvat::radio
