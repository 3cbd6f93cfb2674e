/*
 * Feeds configured radios into the device registry and checks the rows, lookups and copies that
 * come back. The registry tests install whole lists through the set_ functions, then read them
 * through snapshot, the lookups by index or the list getters. These lists outlive a single test,
 * so those tests share a fixture that empties them afterwards. Address decoding is tested apart
 * from the lists: it takes four octets and gives back a kind and index, the inverse of the address
 * a row carries.
 */
#include "corvat/devices/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/devices/device_listing.hpp"

namespace corvat::devices::registry_test {
namespace {

config::TraditionalCfg cat_radio(std::optional<std::string> name, std::string port) {
  config::TraditionalCfg entry;
  entry.id = "cat";
  entry.name = std::move(name);
  // The parse result is dereferenced unchecked, so the tag has to stay one that CatModel knows.
  entry.model = *config::CatModel::parse("ic7300");
  entry.port = std::move(port);
  return entry;
}

// device_index says which dongle to open and is independent of the entry's place in the registry
// list: below, an entry with device_index 3 is still row index 0.
config::RtlEntry rtl_dongle(std::optional<std::string> name, std::uint32_t device_index) {
  config::RtlEntry entry;
  entry.id = "rtl";
  entry.name = std::move(name);
  entry.device_index = device_index;
  return entry;
}

// The lists are held by the registry and not by the fixture, so without this clearing the entries
// of one test would show up in the rows counted by the next.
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
  // The first name is padded to show that the listing trims it. The second is missing, so the row
  // falls back to the model's label and the last part of the port path: /dev/ttyUSB1 gives
  // [ttyUSB1].
  registry::set_cat_entries({cat_radio("  Shack 7300 ", "/dev/ttyACM0"), cat_radio(std::nullopt, "/dev/ttyUSB1")});
  registry::set_rtl_entries({rtl_dongle(std::nullopt, 3)});
  registry::set_flex_entries({config::FlexEntry{}});

  const auto rows = registry::snapshot();
  // No composite is installed, so the RTL row follows the two CAT rows directly: 2 + 1 + 1 = 4.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (DeviceListing{DeviceKind::Cat, 0, "Shack 7300", "0.0.0.0:0", "00:00:00:00:00:00"}));
  EXPECT_EQ(rows[1], (DeviceListing{DeviceKind::Cat, 1, "IC-7300 (CAT) [ttyUSB1]", "0.0.0.1:0", "00:00:00:00:00:01"}));
  EXPECT_EQ(rows[2], (DeviceListing{DeviceKind::Rtl, 0, "RTL-SDR [#3]", "0.0.2.0:0", "00:00:02:00:00:00"}));
  EXPECT_EQ(rows[3], (DeviceListing{DeviceKind::Flex, 0, "FLEX-1500", "0.0.3.0:0", "00:00:03:00:00:00"}));
  EXPECT_EQ(kind_tag(rows[2].kind), "RTL");
}

TEST_F(RegistryTest, EmptyRegistryListsNothingAndHoldsNoEntries) {
  EXPECT_TRUE(registry::snapshot().empty());
  EXPECT_FALSE(registry::cat_entry(0));
  EXPECT_FALSE(registry::composite_entry(0));
  EXPECT_FALSE(registry::rtl_entry(0));
  EXPECT_FALSE(registry::flex_entry(0));
}

// Upper-case hex in the MAC, decimal in the address; names fall back per kind (the listing
// shows an unnamed dongle as "RTL-SDR [#0]", its opened radio is "RTL-SDR #0").
TEST_F(RegistryTest, ListingNamesAndIdentitiesPerKind) {
  // Eleven entries are needed to reach index 10, the first whose decimal and hex forms differ: the
  // address ends in 10, the MAC in 0A.
  std::vector<config::FlexEntry> flexes(11);
  flexes[10].name = "   ";
  registry::set_flex_entries(flexes);
  registry::set_rtl_entries({rtl_dongle(std::nullopt, 0), rtl_dongle("  Dongle ", 0)});

  const auto rows = registry::snapshot();
  // The two RTL rows come before the eleven FLEX rows, so flexes[10] is row 2 + 10 = 12. Its name
  // is only blanks and counts as no name.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], (DeviceListing{DeviceKind::Rtl, 0, "RTL-SDR [#0]", "0.0.2.0:0", "00:00:02:00:00:00"}));
  EXPECT_EQ(registry::rtl_entry(0)->display_name(), "RTL-SDR #0");
  EXPECT_EQ(rows[1].display_name, "Dongle");
  EXPECT_EQ(rows[12], (DeviceListing{DeviceKind::Flex, 10, "FLEX-1500", "0.0.3.10:0", "00:00:03:00:00:0A"}));
}

TEST_F(RegistryTest, LookupsCopyOneEntryAndRefuseIndicesPastTheEnd) {
  registry::set_cat_entries({cat_radio("first", "/dev/ttyUSB0"), cat_radio("second", "/dev/ttyUSB1")});
  auto entry = registry::cat_entry(1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "second");
  // With two entries the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_FALSE(registry::cat_entry(2));

  registry::set_cat_entries({});
  EXPECT_EQ(entry->port, "/dev/ttyUSB1");  // the copy outlives the list it came from
  EXPECT_FALSE(registry::cat_entry(1));
}

TEST(RegistryAddress, OnlyKindsZeroToThreeUnderZeroZeroAreRegistryDevices) {
  using Octets = std::array<std::uint8_t, 4>;
  struct Case {
    Octets address;
    std::optional<registry::DeviceAddr> decoded;
  } cases[] = {
      {{0, 0, 0, 0}, registry::DeviceAddr{DeviceKind::Cat, 0}},
      {{0, 0, 1, 5}, registry::DeviceAddr{DeviceKind::Composite, 5}},
      {{0, 0, 2, 1}, registry::DeviceAddr{DeviceKind::Rtl, 1}},
      {{0, 0, 3, 255}, registry::DeviceAddr{DeviceKind::Flex, 255}},
      {{0, 0, 4, 1}, std::nullopt},
      {{0, 1, 0, 0}, std::nullopt},
      {{1, 0, 0, 0}, std::nullopt},
      {{192, 168, 1, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.address));
    EXPECT_EQ(registry::decode_device_addr(c.address), c.decoded);
  }
}

// Index 256 would carry index 0's address and MAC: a client choosing it would be handed
// another radio. Such entries are neither listed nor opened, and the operator hears once.
TEST_F(RegistryTest, EntriesPastIndex255AreNeitherListedNorOpened) {
  std::vector<config::RtlEntry> rtls;
  // Two more than fit, each with device_index equal to its position, so the names in the rows show
  // which entries were kept.
  for (std::uint32_t i = 0; i < 258; ++i) rtls.push_back(rtl_dongle(std::nullopt, i));
  // The capture has to exist before the setter runs, because the message is logged while the list
  // is being installed.
  base::log::Capture log;
  registry::set_rtl_entries(rtls);
  // One message for the whole list, though two entries were dropped.
  EXPECT_EQ(log.count("only the first 256 can be listed and opened"), 1u);

  const auto rows = registry::snapshot();
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows.back(), (DeviceListing{DeviceKind::Rtl, 255, "RTL-SDR [#255]", "0.0.2.255:0", "00:00:02:00:00:FF"}));
  for (const auto& row : rows) ASSERT_EQ(row.display_name, fmt::format("RTL-SDR [#{}]", row.index));
  EXPECT_EQ(registry::rtl_entry(255)->device_index, 255u);
  EXPECT_FALSE(registry::rtl_entry(256));
  EXPECT_EQ(registry::rtl_entries().size(), 256u);

  log.clear();
  // Exactly 256 entries use indices 0 to 255 and all fit, so nothing is logged. The log was
  // cleared first so that the earlier message is not counted.
  registry::set_rtl_entries(std::vector<config::RtlEntry>(256));
  EXPECT_EQ(log.count("can be listed and opened"), 0u);
}

TEST_F(RegistryTest, ListsAreReplacedWholeAndReadByCopy) {
  registry::set_rtl_entries({config::RtlEntry{}, config::RtlEntry{}});
  auto copy = registry::rtl_entries();
  // Setting an empty list removes the old entries instead of adding to them, and the copy taken
  // before keeps its two.
  registry::set_rtl_entries({});
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_TRUE(registry::rtl_entries().empty());
  EXPECT_TRUE(registry::composites().empty());
}

}  // namespace
}  // namespace corvat::devices::registry_test
