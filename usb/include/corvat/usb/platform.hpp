// The kernel side of the USB host library: usbfs requests, device nodes and the sysfs tree.
//
// The library never calls the kernel directly; every usbfs request goes through a `Platform`.
// Production uses `linux_platform()` (ioctls on /dev/bus/usb nodes, /sys/bus/usb/devices/);
// tests install a fake kernel whose device descriptors are eventfds:
//
//   auto fake = std::make_shared<testing::FakeUsbKernel>();
//   usb::ScopedPlatform use(fake);       // list_devices and UsbDeviceInfo::open now see the fake
//
// A device opened through a platform keeps it for its whole life, so swapping the platform
// never affects devices already open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvat::usb {

// One isochronous packet descriptor of a URB (struct usbdevfs_iso_packet_desc).
struct IsoPacketDesc {
  std::uint32_t length;
  std::uint32_t actual_length;
  std::uint32_t status;
};

// The kernel's request block (struct usbdevfs_urb), followed in memory by its packet
// descriptors. The library allocates it and hands the kernel its address.
struct Urb {
  std::uint8_t ep_type;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  std::uint8_t endpoint;
  std::int32_t status;
  std::uint32_t flags;
  void* buffer;
  std::int32_t buffer_length;
  std::int32_t actual_length;
  std::int32_t start_frame;
  std::uint32_t number_of_packets_or_stream_id;
  std::int32_t error_count;
  std::uint32_t signr;
  void* usercontext;

  IsoPacketDesc* packets() noexcept { return reinterpret_cast<IsoPacketDesc*>(this + 1); }
};
static_assert(sizeof(void*) != 8 || sizeof(Urb) == 56, "URB header is 56 bytes on 64-bit hosts");

inline constexpr std::uint8_t urb_type_iso = 0;
inline constexpr std::uint8_t urb_type_interrupt = 1;
inline constexpr std::uint8_t urb_type_control = 2;
inline constexpr std::uint8_t urb_type_bulk = 3;

// A synchronous control request (struct usbdevfs_ctrltransfer).
struct ControlRequest {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  std::uint32_t timeout_ms;
  void* data;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The directory that lists attached devices ("/sys/bus/usb/devices/").
  virtual std::filesystem::path sysfs_devices_dir() const = 0;
  // Opens a device node read-write and close-on-exec: the descriptor, or -errno.
  virtual int open_node(const std::string& path) = 0;
  virtual void close_fd(int fd) = 0;
  // Seeks to 0 and reads the node to its end (the device and configuration descriptors).
  virtual std::expected<std::vector<std::uint8_t>, int> read_descriptors(int fd) = 0;

  // Each returns 0 or an errno.
  virtual int submit_urb(int fd, Urb* urb) = 0;
  virtual int reap_urb_ndelay(int fd, Urb** urb) = 0;
  virtual int discard_urb(int fd, Urb* urb) = 0;
  virtual int disconnect_claim(int fd, unsigned interface) = 0;
  virtual int release_interface(int fd, unsigned interface) = 0;
  virtual int reconnect_drivers(int fd, unsigned interface) = 0;
  // The byte count transferred, or -errno.
  virtual int control(int fd, const ControlRequest& request) = 0;

  // Shared memory the kernel can transfer into without copying; nullptr with `err` set on failure.
  virtual void* map(int fd, std::size_t length, int& err) = 0;
  virtual int unmap(void* address, std::size_t length) = 0;

  // The epoll events that tell that completed URBs wait to be reaped (EPOLLOUT for usbfs).
  virtual std::uint32_t completion_events() const = 0;
};

std::shared_ptr<Platform> linux_platform();

// The platform used by enumeration and opening by bus and address.
std::shared_ptr<Platform> current_platform();
void set_platform(std::shared_ptr<Platform> platform);  // nullptr: back to Linux

class ScopedPlatform {
 public:
  explicit ScopedPlatform(std::shared_ptr<Platform> platform) : previous_(current_platform()) {
    set_platform(std::move(platform));
  }
  ~ScopedPlatform() { set_platform(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::shared_ptr<Platform> previous_;
};

}  // namespace corvat::usb
