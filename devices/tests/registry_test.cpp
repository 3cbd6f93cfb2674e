#include "corvat/devices/registry.hpp"

#include <gtest/gtest.h>

#include "corvat/devices/device_listing.hpp"

namespace corvat::devices::registry_test {
namespace {

config::TraditionalCfg cat_radio(std::optional<std::string> name, std::string port) {
  config::TraditionalCfg entry;
  entry.id = "cat";
  entry.name = std::move(name);
  entry.model = *config::CatModel::parse("ic7300");
  entry.port = std::move(port);
  return entry;
}

struct RegistryTest : ::testing::Test {
  void TearDown() override {
    registry::set_cat_entries({});
    registry::set_composites({});
    registry::set_rtl_entries({});
    registry::set_flex_entries({});
  }
};

// Rows come in list order (CAT, composite, RTL, FLEX); each row's address and MAC carry
// the kind in the third byte and the index in the last.
TEST_F(RegistryTest, SnapshotListsEveryKindInOrderWithSyntheticAddresses) {
  registry::set_cat_entries({cat_radio("  Shack 7300 ", "/dev/ttyACM0"), cat_radio(std::nullopt, "/dev/ttyUSB1")});
  config::RtlEntry rtl;
  rtl.device_index = 3;
  registry::set_rtl_entries({rtl});
  registry::set_flex_entries({config::FlexEntry{}});

  const auto rows = registry::snapshot();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (DeviceListing{DeviceKind::Cat, 0, "Shack 7300", "0.0.0.0:0", "00:00:00:00:00:00"}));
  EXPECT_EQ(rows[1].display_name, "IC-7300 (CAT) [ttyUSB1]");
  EXPECT_EQ(rows[1].mac, "00:00:00:00:00:01");
  EXPECT_EQ(rows[2], (DeviceListing{DeviceKind::Rtl, 0, "RTL-SDR [#3]", "0.0.2.0:0", "00:00:02:00:00:00"}));
  EXPECT_EQ(rows[3], (DeviceListing{DeviceKind::Flex, 0, "FLEX-1500", "0.0.3.0:0", "00:00:03:00:00:00"}));
}

TEST_F(RegistryTest, ListsAreReplacedWholeAndReadByCopy) {
  registry::set_rtl_entries({config::RtlEntry{}, config::RtlEntry{}});
  auto copy = registry::rtl_entries();
  registry::set_rtl_entries({});
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(registry::rtl_entries().empty());
  EXPECT_TRUE(registry::composites().empty());
}

}  // namespace
}  // namespace corvat::devices::registry_test
