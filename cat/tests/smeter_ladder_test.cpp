/*
 * Pins the rounding and limits of two lookups: turning a raw meter reading into dB through a table
 * of points, and picking the filter width closest to a requested one.
 */
#include <gtest/gtest.h>

#include "corvat/cat/ladder.hpp"
#include "corvat/cat/smeter.hpp"

namespace corvat::cat::smeter_ladder_test {
namespace {

constexpr smeter::Point g90_table[] = {{0, -54},   {5, -29},   {15, -27},  {43, -22},  {68, -17},
                                       {92, -12},  {120, -6},  {141, 2},   {162, 13},  {182, 25},
                                       {202, 38},  {222, 47},  {241, 57},  {255, 63}};

// Readings between two points are placed in proportion: 130.5 is half way from 120 to 141, so it
// gives half way from -6 to 2, which is -2. Readings beyond either end take the end value.
TEST(Smeter, InterpolatesAndClampsOnTheG90Table) {
  const std::vector<std::pair<float, float>> cases = {
      {0, -54}, {-5, -54}, {5, -29}, {10, -28}, {255, 63}, {300, 63}, {120, -6}, {130.5f, -2.0f}};
  for (auto [raw, db] : cases) EXPECT_FLOAT_EQ(smeter::interpolate(g90_table, raw), db) << raw;
  const smeter::Point single[] = {{10, -73}};
  for (float raw : {0.0f, 10.0f, 500.0f}) EXPECT_EQ(smeter::interpolate(single, raw), -73);
}

TEST(Ladder, NearestRungWithTiesToTheNarrower) {
  constexpr std::uint32_t ssb[] = {2500, 2700, 2900, 3200};
  constexpr std::uint32_t cw[] = {50, 100, 150, 200, 250, 300, 400, 500};
  constexpr std::uint32_t shuffled[] = {3200, 2700, 2500, 2900};
  // The shuffled rows show that the tie rule goes by width, not position: 3050 is 150 from both
  // 3200, listed first, and 2900, which wins.
  const std::vector<std::tuple<std::span<const std::uint32_t>, std::uint32_t, std::uint32_t>> cases = {
      {ssb, 2700, 2700}, {ssb, 2800, 2700}, {ssb, 2801, 2900}, {ssb, 3050, 2900},
      {ssb, 0, 2500},    {ssb, 4294967295u, 3200},
      {cw, 350, 300},    {cw, 451, 500},    {cw, 25, 50},
      {shuffled, 2800, 2700}, {shuffled, 3050, 2900},
  };
  for (auto [ladder, hz, width] : cases) {
    auto rung = nearest_in_ladder(ladder, hz);
    ASSERT_TRUE(rung) << hz;
    EXPECT_EQ(rung->width_hz, width) << hz;
    EXPECT_EQ(ladder[rung->position], width) << hz;
  }
  constexpr std::uint32_t one[] = {2400};
  EXPECT_EQ(nearest_in_ladder(one, 9000), (LadderRung{0, 2400}));
  EXPECT_EQ(nearest_in_ladder({}, 2400), std::nullopt);
}

}  // namespace
}  // namespace corvat::cat::smeter_ladder_test
