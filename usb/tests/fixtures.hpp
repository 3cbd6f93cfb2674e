// Shared fixtures of the USB library's tests: a fake kernel installed for the test's lifetime
// and a device model scripted by functions.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "corvat/testing/fake_usb.hpp"
#include "corvat/usb/device.hpp"
#include "corvat/usb/transfer.hpp"

namespace corvat::usb::test {

class ScriptedModel : public testing::FakeUsbModel {
 public:
  std::function<ControlReply(const testing::SetupPacket&, std::span<const std::uint8_t>)> on_control;
  std::function<bool(Urb&)> on_transfer;

  ControlReply control(const testing::SetupPacket& s, std::span<const std::uint8_t> d) override {
    if (on_control) return on_control(s, d);
    return std::expected<std::vector<std::uint8_t>, int>(std::vector<std::uint8_t>(s.in() ? s.length : 0, 0));
  }
  bool transfer(Urb& urb) override { return on_transfer ? on_transfer(urb) : false; }
};

// One device 0x1234:0x5678 on bus 1 address 2 with interface 0: bulk IN 0x81 (512), bulk OUT
// 0x02 (512), interrupt IN 0x83 (64), isochronous IN 0x84 (1024), and an endpoint 0x85 whose
// descriptor says packets of 0 bytes.
struct FakeDeviceFixture : ::testing::Test {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  testing::InstalledFakeUsb use{kernel};
  std::size_t id = 0;

  void SetUp() override {
    testing::FakeUsbDeviceSpec spec;
    spec.vendor_id = 0x1234;
    spec.product_id = 0x5678;
    spec.serial = "A1";
    spec.interfaces = {{0, {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 64}, {0x84, 1, 1024}, {0x85, 2, 0}}}};
    id = kernel->add_device(spec, model);
  }

  std::shared_ptr<UsbDevice> open() {
    auto devices = list_devices();
    EXPECT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), 1u);
    auto device = devices->at(0).open();
    EXPECT_TRUE(device.has_value()) << device.error().to_string();
    return *device;
  }

  std::shared_ptr<UsbInterface> claim() {
    auto iface = open()->detach_and_claim_interface(0);
    EXPECT_TRUE(iface.has_value());
    return *iface;
  }
};

}  // namespace corvat::usb::test
