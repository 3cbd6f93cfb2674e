// A simulated HermesLite for the radio's tests: the simulator bound to a test's own loopback
// address, and the device record discovery would have given for it.
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "corvat/protocol/device.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace corvat::radio::test {

struct SimDevice {
  std::unique_ptr<testing::RadioSim> sim;
  protocol::DiscoveredDevice device;
};

// None (the test failed with the reason) when the simulator cannot bind `ip`.
inline std::optional<SimDevice> start_sim_device(const char* ip, testing::RadioSimConfig config = {}) {
  config.bind = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(ip), 1024);
  auto started = testing::RadioSim::start(config);
  if (!started) {
    ADD_FAILURE() << started.error();
    return std::nullopt;
  }
  SimDevice out{std::move(*started), {}};
  out.device.addr = out.sim->endpoint();
  out.device.hw_type = protocol::HwType::HermesLite;
  out.device.mac.bytes = config.mac;
  out.device.num_receivers = 1;
  return out;
}

}  // namespace corvat::radio::test
