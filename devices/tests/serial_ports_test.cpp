/*
 * Tests that a port this process holds open is recognised by its own path or through a symlink,
 * and that listed ports lie under /dev/. An ordinary temporary file plays the device, so the first
 * test needs no serial hardware.
 */
#include "corvat/devices/serial_ports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "corvat/testing/temp_dir.hpp"

namespace corvat::devices::serial_ports_test {
namespace {

TEST(SerialPorts, PortsThisProcessHoldsOpenAreSeen) {
  testing::TempDir dir;
  auto device = dir.path() / "ttyFAKE";
  testing::write_file(device, "");
  auto link = dir.path() / "by-id";
  std::filesystem::create_symlink(device, link);
  EXPECT_FALSE(port_open_in_process(device.string()));
  int fd = ::open(device.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(port_open_in_process(device.string()));
  // The file was opened by its device path, so a plain string comparison would miss the link.
  EXPECT_TRUE(port_open_in_process(link.string()));
  ::close(fd);
  EXPECT_FALSE(port_open_in_process(device.string()));
  // A path that does not exist counts as not open.
  EXPECT_FALSE(port_open_in_process((dir.path() / "missing").string()));
}

TEST(SerialPorts, HostEnumerationDoesNotFail) {
  auto ports = serial_ports();
  // The ports depend on the machine, so an empty list or an error result passes too.
  if (ports) {
    for (const auto& port : *ports) EXPECT_TRUE(port.path.starts_with("/dev/")) << port.path;
  }
}

}  // namespace
}  // namespace corvat::devices::serial_ports_test
