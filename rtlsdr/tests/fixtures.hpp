// A simulated dongle on the fake USB kernel, opened through the real driver.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "corvat/rtlsdr/rtl2832.hpp"
#include "corvat/testing/rtl_sim.hpp"
#include "corvat/usb/device.hpp"

namespace corvat::rtlsdr::test {

// Puts a simulated RTL2832U with the given tuner simulation on a fake USB kernel, then finds and
// opens it through the driver's own device listing. The fake has to be installed and the device
// added before that listing runs. Tests read the effects back through the simulations.
struct Dongle {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::shared_ptr<testing::TunerSim> tuner;
  std::shared_ptr<testing::Rtl2832Sim> sim;
  std::shared_ptr<usb::UsbDevice> device;

  explicit Dongle(std::shared_ptr<testing::TunerSim> t, testing::FakeUsbDeviceSpec spec = testing::Rtl2832Sim::device_spec())
      : tuner(std::move(t)), sim(std::make_shared<testing::Rtl2832Sim>(tuner)) {
    kernel->add_device(spec, sim);
    auto dongles = rtl2832::list_usb_devices();
    EXPECT_TRUE(dongles && dongles->size() == 1);
    device = *dongles->at(0).open();
  }

  RtlSdr open(bool blog_v4 = false) {
    auto sdr = RtlSdr::open(device, blog_v4);
    EXPECT_TRUE(sdr) << sdr.error().to_string();
    // Drops the writes made while opening, so a test's log starts at its own first call.
    sim->clear_log();
    return std::move(*sdr);
  }
};

}  // namespace corvat::rtlsdr::test
