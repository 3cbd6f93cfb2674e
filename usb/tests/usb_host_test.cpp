#include "corvat/usb/usb_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvat::usb::usb_host_test {
namespace {

// A host's USB access: answers with a fixed descriptor or its own error, and records what it
// was asked. Its teardown looks at the slot, as a host's may when it tidies up.
struct HostUsb final : usb_host::UsbProvider {
  std::optional<std::string> error;
  usb_host::UsbIds asked_ids;
  std::optional<std::string> asked_serial;
  bool* slot_held_at_teardown = nullptr;

  ~HostUsb() override {
    if (slot_held_at_teardown) *slot_held_at_teardown = usb_host::has_provider();
  }
  std::expected<usb_host::ProvidedDevice, std::string> open_device(const usb_host::UsbIds& ids,
                                                                   const std::optional<std::string>& serial) override {
    asked_ids = ids;
    asked_serial = serial;
    if (error) return std::unexpected(*error);
    return usb_host::ProvidedDevice{.fd = -1, .manufacturer = {}, .product = {}, .serial = serial};
  }
};

struct UsbHostSlot : ::testing::Test {
  void TearDown() override { usb_host::install_provider(nullptr); }
};

TEST_F(UsbHostSlot, AnInstalledProviderGetsTheIdsAndSerialAndItsErrorsPassUnchanged) {
  auto host = std::make_shared<HostUsb>();
  usb_host::install_provider(host);
  ASSERT_TRUE(usb_host::has_provider());

  const usb_host::UsbIds rtl_ids{{0x0BDA, 0x2832}, {0x0BDA, 0x2838}};
  auto opened = usb_host::open_device(rtl_ids, "00000001");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->serial, "00000001");
  EXPECT_EQ(host->asked_ids, rtl_ids);

  host->error = "the user declined USB access";
  auto refused = usb_host::open_device({{0x2192, 0x1502}, {0x2192, 0x1501}}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the user declined USB access");
  EXPECT_EQ(host->asked_serial, std::nullopt);
}

// Replacing the provider lets the old one go once the slot holds the new content and no lock
// is held: its teardown may read the slot without stopping the process, and sees it empty.
TEST_F(UsbHostSlot, AReplacedProviderIsLetGoOutsideTheSlotLock) {
  bool held_at_teardown = true;
  auto host = std::make_shared<HostUsb>();
  host->slot_held_at_teardown = &held_at_teardown;
  usb_host::install_provider(std::move(host));
  usb_host::install_provider(nullptr);
  EXPECT_FALSE(held_at_teardown);
  EXPECT_FALSE(usb_host::has_provider());
  EXPECT_FALSE(usb_host::open_device({{0x2192, 0x1502}}, std::nullopt));
}

}  // namespace
}  // namespace corvat::usb::usb_host_test
