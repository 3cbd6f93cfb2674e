// Enumeration from a sysfs tree and opening devices through the fake kernel.
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/usb/usb_host.hpp"
#include "fixtures.hpp"

namespace corvat::usb::enumeration_test {
namespace {

using test::FakeDeviceFixture;

// The base fixture adds device 1-1 before each test; set() then rewrites a single attribute file
// of it, and the next probe_device or list_devices call reads the new text. A value stays until
// set again, so later steps of a test run on top of earlier ones.
struct Enumeration : FakeDeviceFixture {
  std::filesystem::path devices_dir() { return kernel->sysfs_devices_dir(); }
  // canonical() resolves links, so the path matches the resolved one that error messages quote. It
  // throws if the device directory is missing, so a test may remove attributes from the directory
  // but not the directory itself.
  std::filesystem::path device_dir() { return std::filesystem::canonical(devices_dir() / "1-1"); }
  void set(const std::string& attr, const std::string& value) { testing::write_file(device_dir() / attr, value); }
};

TEST_F(Enumeration, KeepsOnlyDeviceNames) {
  // Root hubs and interface directories sit beside the devices.
  for (const char* name : {"usb1", "1-0:1.0", "1-1:1.0"}) {
    std::filesystem::create_directories(kernel->sysfs_root() / "devices/other" / name);
    // Entries of the devices directory are links to directories that live elsewhere in the tree,
    // so these decoys are built the same way.
    std::filesystem::create_directory_symlink(kernel->sysfs_root() / "devices/other" / name, devices_dir() / name);
  }
  testing::FakeUsbDeviceSpec hub_port;
  hub_port.name = "1-1.4";
  hub_port.devnum = 3;
  hub_port.devpath = "1.4";
  hub_port.interfaces = {testing::FakeInterface(0)};
  kernel->add_device(hub_port, model);

  auto devices = list_devices();
  ASSERT_TRUE(devices);
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.path.filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-1.4"}));
  for (const auto& d : *devices) {
    if (d.path.filename() == "1-1.4") {
      EXPECT_EQ(d.port_chain, (std::vector<std::uint8_t>{1, 4}));
    }
  }
}

// Optional and required attributes go through one probe: surrounding whitespace, a plus sign and a
// 0x prefix are accepted, and text that can't be understood in speed or devpath leaves that field
// empty without failing the device.
TEST_F(Enumeration, ParsesAttributes) {
  set("busnum", "+3\n");
  set("idVendor", "0x0bda\n");
  set("version", " 2.00\n");
  set("speed", "20000\n");
  auto info = probe_device(device_dir());
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->busnum, 3);
  // The bus id is the number padded to three digits, so 3 gives "003".
  EXPECT_EQ(info->bus_id, "003");
  EXPECT_EQ(info->vendor_id, 0x0bda);
  EXPECT_EQ(info->product_id, 0x5678);
  // The version is binary-coded decimal: the part before the dot fills the high byte and the two
  // digits after it the low byte. "2.00" gives 0x0200, and "1.10" further down gives 0x0110, not
  // 0x010a.
  EXPECT_EQ(info->usb_version, 0x0200);
  EXPECT_FALSE(info->speed.has_value());
  EXPECT_EQ(info->serial_number, "A1");
  EXPECT_FALSE(info->manufacturer_string.has_value());

  struct Case {
    const char* devpath;
    std::vector<std::uint8_t> chain;
  };
  // A devpath of "0" has no ports above it and gives an empty chain. One bad part drops the whole
  // chain: "1.x" gives {} rather than {1}.
  for (const Case& c : {Case{"0", {}}, Case{"1.x", {}}, Case{"1.4", {1, 4}}, Case{"2", {2}}}) {
    set("devpath", c.devpath);
    EXPECT_EQ(probe_device(device_dir())->port_chain, c.chain) << c.devpath;
  }
  struct Speed {
    const char* text;
    std::optional<UsbSpeed> speed;
  };
  // Speeds are understood both as sysfs numbers in Mbit/s and as names; an unknown word gives no
  // speed.
  for (const Speed& s : {Speed{"1.5", UsbSpeed::Low}, Speed{"full", UsbSpeed::Full}, Speed{"480", UsbSpeed::High},
                         Speed{"super+", UsbSpeed::SuperPlus}, Speed{"fast", std::nullopt}}) {
    set("speed", s.text);
    EXPECT_EQ(probe_device(device_dir())->speed, s.speed) << s.text;
  }
  set("version", "1.10");
  EXPECT_EQ(probe_device(device_dir())->usb_version, 0x0110);
}

// 256 is one more than a byte can hold, and it must be refused rather than wrap to 0. The listing
// still succeeds, only without this device, so one broken entry can't hide the others.
TEST_F(Enumeration, DeviceWithBadRequiredAttributeIsSkippedWithWarning) {
  base::log::Capture capture("trace");
  set("busnum", "256");
  auto devices = list_devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  const std::string expected = "failed to read sysfs attribute " + (device_dir() / "busnum").string() +
                               ": couldn't parse value 256; ignoring device";
  EXPECT_TRUE(capture.contains(expected)) << expected;

  std::filesystem::remove(device_dir() / "busnum");
  // Probing directly returns the error that the listing turns into a warning, so the text lacks
  // the "ignoring device" ending.
  auto error = probe_device(device_dir());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "failed to read sysfs attribute " + (device_dir() / "busnum").string() +
                                           ": No such file or directory (os error 2)");
}

// The directories are made in the order 2, 1, while the checks by index expect ascending interface
// numbers. Of the four numeric attributes, interface 2 lacks just the class, which is enough to
// leave it out; a missing name merely leaves interface_string empty.
TEST_F(Enumeration, InterfacesNeedTheirNumbersButNotAName) {
  const auto dir = device_dir();
  for (int n : {2, 1}) {
    const auto idir = dir / ("1-1:1." + std::to_string(n));
    std::filesystem::create_directories(idir);
    testing::write_file(idir / "bInterfaceNumber", "0" + std::to_string(n));
    testing::write_file(idir / "bInterfaceSubClass", "00");
    testing::write_file(idir / "bInterfaceProtocol", "00");
  }
  testing::write_file(dir / "1-1:1.1/bInterfaceClass", "ff");
  testing::write_file(dir / "1-1:1.1/interface", "Bulk-In, Interface\n");
  // 1-1:1.2 has no bInterfaceClass and is left out; 1-1:1.0 (from the fixture) has no name.
  auto info = probe_device(dir);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->interfaces.size(), 2u);
  EXPECT_EQ(info->interfaces[0].interface_number, 0);
  EXPECT_FALSE(info->interfaces[0].interface_string.has_value());
  EXPECT_EQ(info->interfaces[1].interface_number, 1);
  EXPECT_EQ(info->interfaces[1].interface_string, "Bulk-In, Interface");
}

TEST_F(Enumeration, MissingSysfsDirectoryFailsTheListing) {
  std::filesystem::remove_all(kernel->sysfs_root() / "bus");
  auto devices = list_devices();
  ASSERT_FALSE(devices);
  // The message names the usual system path even though the tree that was searched is the fake's
  // own.
  EXPECT_EQ(devices.error().to_string(), "/sys/bus/usb/devices/ not found (errno 2)");
}

TEST_F(Enumeration, OpenErrorsByErrno) {
  struct Case {
    int err;
    const char* text;
    UsbErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, "device not found (errno 2)", UsbErrorKind::Disconnected},
                        Case{EACCES, "permission denied (errno 13)", UsbErrorKind::PermissionDenied},
                        Case{EPERM, "permission denied (errno 1)", UsbErrorKind::PermissionDenied},
                        Case{EIO, "failed to open device (errno 5)", UsbErrorKind::Other}}) {
    // The error is set on opening the node, so list_devices still finds the device through sysfs
    // and the failure appears in open().
    kernel->set_open_error(id, c.err);
    auto device = (*list_devices())[0].open();
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), c.text);
    EXPECT_EQ(device.error().kind(), c.kind);
  }
}

TEST_F(Enumeration, DescriptorValidation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* warning;  // nullptr: none expected
  };
  // Each bad descriptor breaks one rule: this one has the right bLength of 18 but type 2, and
  // short_length has the right type 1 but a bLength of 9. That way each case reaches its own
  // warning.
  std::vector<std::uint8_t> wrong_type(18, 0);
  wrong_type[0] = 18;
  wrong_type[1] = 2;
  std::vector<std::uint8_t> short_length(18, 0);
  short_length[0] = 9;
  short_length[1] = 1;
  const Case cases[] = {{{}, nullptr},
                        {std::vector<std::uint8_t>(10, 0), "device descriptor buffer is 10 bytes, need 18"},
                        {short_length, "invalid device descriptor bLength"},
                        {wrong_type, "device bDescriptorType is 2, not a device descriptor"}};
  // Devices of earlier cases stay in the kernel, so each needs its own name and address. Starting
  // at 10 also avoids the fixture's device at address 2, since the lookup below goes by address
  // alone.
  std::uint8_t devnum = 10;
  for (const auto& c : cases) {
    testing::FakeUsbDeviceSpec spec;
    spec.name = "2-" + std::to_string(devnum);
    spec.busnum = 2;
    spec.devnum = devnum++;
    spec.descriptors = c.bytes;
    const std::size_t added = kernel->add_device(spec, model);
    // A fresh capture for each case keeps a warning from an earlier one from satisfying this
    // check.
    base::log::Capture capture("trace");
    auto devices = list_devices();
    auto it = std::find_if(devices->begin(), devices->end(), [&](auto& d) { return d.device_address == spec.devnum; });
    ASSERT_NE(it, devices->end());
    auto device = it->open();
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "invalid device descriptor");
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
    } else {
      EXPECT_FALSE(capture.contains("device descriptor buffer"));
    }
    EXPECT_EQ(kernel->open_count(added), 0u);  // the node was closed again
  }
}

// A blank value means unconfigured, read as 0. Claiming still works, but with no active
// configuration there is no alternate setting, so even an endpoint the fixture defines is not
// found.
TEST_F(Enumeration, EmptyConfigurationValueOpensUnconfigured) {
  set("bConfigurationValue", "\n");
  auto device = open();
  EXPECT_EQ(device->active_config(), 0);
  auto iface = device->detach_and_claim_interface(0);
  ASSERT_TRUE(iface);
  EXPECT_FALSE((*iface)->alt_setting_descriptor().has_value());
  auto ep = (*iface)->endpoint(0x81, TransferType::Bulk);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().to_string(), "specified endpoint does not exist on this interface");
}

// A device opened from a bare descriptor has no sysfs path to read its configuration from, so it
// sends GET_CONFIGURATION, a one-byte IN request. A stall or an empty reply doesn't fail the open;
// the active configuration is then taken as 1.
TEST_F(Enumeration, ProviderDescriptorAsksTheDeviceForItsConfiguration) {
  struct Case {
    std::optional<std::expected<std::vector<std::uint8_t>, int>> reply;
    std::uint8_t expected;
    const char* log;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>{7}, 7, "from GET_CONFIGURATION request: 7"},
      {std::unexpected(EPIPE), 1, "GET_CONFIGURATION request failed: Stall"},
      {std::vector<std::uint8_t>{}, 1, "GET_CONFIGURATION request returned unexpected length: 0, expected 1"},
  };
  for (const auto& c : cases) {
    // The handler holds c by reference, so it is replaced on each turn, before from_fd sends the
    // request.
    model->on_control = [&](const testing::SetupPacket& s, std::span<const std::uint8_t>) {
      EXPECT_EQ(s.request_type, 0x80);
      EXPECT_EQ(s.request, 0x08);
      EXPECT_EQ(s.length, 1);
      return c.reply;
    };
    base::log::Capture capture("trace");
    const int fd = kernel->open_node("/dev/bus/usb/001/002");
    ASSERT_GE(fd, 0);
    auto device = UsbDevice::from_fd(fd);
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)->active_config(), c.expected);
    EXPECT_FALSE((*device)->sysfs_path().has_value());
    EXPECT_TRUE(capture.contains(c.log)) << c.log;
  }
}

// The second device stays open so that its id remains taken; the id given up by the first is then
// the one handed to the next device opened. The id is read before the reset because the handle is
// gone afterwards.
TEST_F(Enumeration, ClosedDeviceIdsAreReused) {
  auto first = open();
  auto second = open();
  const std::size_t freed = first->device_id();
  EXPECT_NE(freed, second->device_id());
  first.reset();
  EXPECT_EQ(open()->device_id(), freed);
}

TEST_F(Enumeration, ClaimErrors) {
  auto device = open();
  kernel->set_claimed_elsewhere(id, 0);
  auto busy = device->detach_and_claim_interface(0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "interface is busy (errno 16)");
  EXPECT_EQ(busy.error().kind(), UsbErrorKind::Busy);
  auto missing = device->detach_and_claim_interface(5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "interface not found (errno 22)");
  // Unplugging comes last because it changes the answer for the whole device: interface 0, still
  // marked as claimed elsewhere, now reports errno 19 instead of 16.
  kernel->unplug(id);
  auto gone = device->detach_and_claim_interface(0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "device disconnected (errno 19)");
}

TEST_F(Enumeration, InterfaceIsReleasedWithItsLastHandle) {
  auto iface = claim();
  EXPECT_EQ(kernel->claimed(id), (std::vector<unsigned>{0}));
  // claim() kept no device handle of its own, so the interface alone holds the device open. Taking
  // a handle here lets the release of the interface be seen before the node closes; without it
  // both would happen in iface.reset().
  auto device = iface->device();
  iface.reset();
  EXPECT_TRUE(kernel->claimed(id).empty());
  device.reset();
  EXPECT_EQ(kernel->open_count(id), 0u);
}

// The provider slot is shared by the whole process, so this holds as long as no earlier test in
// the same run has installed one. With the slot empty, open_device returns its fixed message
// without looking at the ids.
TEST(UsbHost, NoProviderIsInstalled) {
  EXPECT_FALSE(usb_host::has_provider());
  auto opened = usb_host::open_device({{0x2192, 0x1502}}, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "this app has no USB provider installed, so USB radios can't be opened here");
}

}  // namespace
}  // namespace corvat::usb::enumeration_test
