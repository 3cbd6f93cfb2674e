// S-meter calibration: a radio's raw reading to decibels, piecewise linear over the
// model's table of (raw, dB) points sorted by raw reading.
//
//   constexpr smeter::Point g90[] = {{0, -54}, {5, -29}, {15, -27}, …, {255, 63}};
//   float dbm = smeter::interpolate(g90, float(raw)) - 73.0f;   // tables relative to S9
#pragma once

#include <span>

namespace corvat::cat::smeter {

struct Point {
  float raw;
  float db;
};

// Clamps below the first and above the last point. The table must not be empty.
float interpolate(std::span<const Point> table, float raw);

}  // namespace corvat::cat::smeter
