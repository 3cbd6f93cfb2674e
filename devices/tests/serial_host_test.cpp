#include "corvat/devices/serial_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvat::devices::serial_host_test {
namespace {

struct OpenCall {
  std::string path;
  std::uint32_t baud, a, b;
  bool operator==(const OpenCall&) const = default;
};

// A host's provider: refuses every open with its own error and records what it was asked.
// Its teardown looks at the slot, as a host's may when it tidies up.
struct HostProvider final : serial_host::SerialProvider {
  std::vector<OpenCall> calls;
  bool* slot_seen_empty_at_teardown = nullptr;

  ~HostProvider() override {
    if (slot_seen_empty_at_teardown) *slot_seen_empty_at_teardown = serial_host::provider() == nullptr;
  }
  std::vector<std::pair<std::string, std::string>> list_ports() override { return {{"/dev/ttyUSB0", "FT-991A"}}; }
  std::expected<std::shared_ptr<cat::SerialPort>, cat::SerialError> open_port(const std::string& path, std::uint32_t baud,
                                                                             std::uint32_t a, std::uint32_t b) override {
    calls.push_back({path, baud, a, b});
    return std::unexpected(cat::SerialError{cat::SerialError::Kind::NoDevice, "the host has no such port"});
  }
};

struct SerialHost : ::testing::Test {
  void TearDown() override { serial_host::install_provider(nullptr); }
};

TEST_F(SerialHost, EmptyUntilAHostInstallsAProviderWhoseAnswersPassUnchanged) {
  EXPECT_EQ(serial_host::provider(), nullptr);
  auto host = std::make_shared<HostProvider>();
  serial_host::install_provider(host);

  const auto provider = serial_host::provider();
  ASSERT_EQ(provider, host);
  EXPECT_EQ(provider->list_ports(), (std::vector<std::pair<std::string, std::string>>{{"/dev/ttyUSB0", "FT-991A"}}));
  auto port = provider->open_port("/dev/ttyUSB0", 38400, 0, 0);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().description, "the host has no such port");
  EXPECT_EQ(host->calls, (std::vector<OpenCall>{{"/dev/ttyUSB0", 38400, 0, 0}}));
}

// A provider replaced while an opener still holds it keeps working for that opener; its
// teardown, which reads the slot, runs once the slot holds the new content, with no lock held.
TEST_F(SerialHost, AReplacedProviderIsLetGoOutsideTheSlotLock) {
  bool seen_empty = false;
  auto host = std::make_shared<HostProvider>();
  host->slot_seen_empty_at_teardown = &seen_empty;
  serial_host::install_provider(std::move(host));

  auto held = serial_host::provider();
  serial_host::install_provider(nullptr);
  EXPECT_FALSE(held->open_port("/dev/ttyUSB1", 9600, 0, 0));
  EXPECT_EQ(serial_host::provider(), nullptr);

  held.reset();  // the last handle: the provider's teardown reads the slot
  EXPECT_TRUE(seen_empty);

  host = std::make_shared<HostProvider>();
  host->slot_seen_empty_at_teardown = &seen_empty;
  serial_host::install_provider(std::move(host));
  serial_host::install_provider(nullptr);  // released by the replace itself
  EXPECT_TRUE(seen_empty);
  EXPECT_EQ(serial_host::provider(), nullptr);
}

}  // namespace
}  // namespace corvat::devices::serial_host_test
