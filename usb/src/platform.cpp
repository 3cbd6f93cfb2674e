// The Linux usbfs platform and the process-wide platform choice.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "corvat/usb/platform.hpp"

namespace corvat::usb {

// An Urb is handed to the kernel as a usbdevfs_urb by pointer, with no conversion. A field at a
// different offset would make the kernel read or write the wrong one, so a mismatch stops the
// build.
static_assert(offsetof(Urb, status) == offsetof(usbdevfs_urb, status));
static_assert(offsetof(Urb, buffer) == offsetof(usbdevfs_urb, buffer));
static_assert(offsetof(Urb, buffer_length) == offsetof(usbdevfs_urb, buffer_length));
static_assert(offsetof(Urb, actual_length) == offsetof(usbdevfs_urb, actual_length));
static_assert(offsetof(Urb, number_of_packets_or_stream_id) == offsetof(usbdevfs_urb, number_of_packets));
static_assert(offsetof(Urb, error_count) == offsetof(usbdevfs_urb, error_count));
static_assert(offsetof(Urb, usercontext) == offsetof(usbdevfs_urb, usercontext));
static_assert(sizeof(Urb) == sizeof(usbdevfs_urb));
static_assert(sizeof(IsoPacketDesc) == sizeof(usbdevfs_iso_packet_desc));

namespace {

// Repeats the call while a signal interrupts it, so callers see only real results, with errno
// still set on failure.
int retry_ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

class LinuxPlatform final : public Platform {
 public:
  std::filesystem::path sysfs_devices_dir() const override { return "/sys/bus/usb/devices/"; }

  // Returns a descriptor, or the errno negated, so a single int carries both.
  int open_node(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }

  void close_fd(int fd) override { ::close(fd); }

  std::expected<std::vector<std::uint8_t>, int> read_descriptors(int fd) override {
    // The file offset stays with the descriptor between calls, so without the rewind a second call
    // would start where the first ended.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno);
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) return out;
      out.insert(out.end(), chunk, chunk + n);
    }
  }

  int submit_urb(int fd, Urb* urb) override { return retry_ioctl(fd, USBDEVFS_SUBMITURB, urb) < 0 ? errno : 0; }

  // Does not wait: with nothing finished it returns EAGAIN. On success the kernel gives back the
  // same address that was passed to submit_urb, so usercontext still leads to the record; on
  // failure *urb is untouched.
  int reap_urb_ndelay(int fd, Urb** urb) override {
    void* out = nullptr;
    if (retry_ioctl(fd, USBDEVFS_REAPURBNDELAY, &out) < 0) return errno;
    *urb = static_cast<Urb*>(out);
    return 0;
  }

  int discard_urb(int fd, Urb* urb) override { return retry_ioctl(fd, USBDEVFS_DISCARDURB, urb) < 0 ? errno : 0; }

  // Detaches the kernel driver and claims the interface in one step, leaving no gap for another
  // claimant.
  int disconnect_claim(int fd, unsigned interface) override {
    usbdevfs_disconnect_claim claim{};
    claim.interface = interface;
    // With "usbfs" as the exception, an interface already claimed through usbfs is refused instead
    // of being taken from its holder.
    claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
    // The struct starts zeroed and the last byte is not written, so the name is always terminated.
    std::strncpy(claim.driver, "usbfs", sizeof claim.driver - 1);
    return retry_ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim) < 0 ? errno : 0;
  }

  int release_interface(int fd, unsigned interface) override {
    return retry_ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface) < 0 ? errno : 0;
  }

  // USBDEVFS_CONNECT acts on one interface, so it travels inside USBDEVFS_IOCTL, which carries the
  // interface number.
  int reconnect_drivers(int fd, unsigned interface) override {
    usbdevfs_ioctl command{};
    command.ifno = static_cast<int>(interface);
    command.ioctl_code = USBDEVFS_CONNECT;
    command.data = nullptr;
    return retry_ioctl(fd, USBDEVFS_IOCTL, &command) < 0 ? errno : 0;
  }

  // Blocks until the transfer ends. Returns the number of data bytes moved, which may be 0, or the
  // errno negated.
  int control(int fd, const ControlRequest& request) override {
    usbdevfs_ctrltransfer c{};
    c.bRequestType = request.request_type;
    c.bRequest = request.request;
    c.wValue = request.value;
    c.wIndex = request.index;
    c.wLength = request.length;
    c.timeout = request.timeout_ms;
    c.data = request.data;
    const int n = retry_ioctl(fd, USBDEVFS_CONTROL, &c);
    return n < 0 ? -errno : n;
  }

  // err is written only on failure, so callers must look at the returned pointer first.
  void* map(int fd, std::size_t length, int& err) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
      return nullptr;
    }
    return p;
  }

  int unmap(void* address, std::size_t length) override { return ::munmap(address, length) == 0 ? 0 : errno; }

  // usbfs marks its descriptor writable while finished URBs wait to be reaped.
  std::uint32_t completion_events() const override { return EPOLLOUT; }
};

std::mutex platform_mutex;
// Must be called with platform_mutex held, since the returned reference is not guarded.
std::shared_ptr<Platform>& selected() {
  static std::shared_ptr<Platform> p;
  return p;
}

}  // namespace

std::shared_ptr<Platform> linux_platform() {
  static const std::shared_ptr<Platform> p = std::make_shared<LinuxPlatform>();
  return p;
}

std::shared_ptr<Platform> current_platform() {
  std::lock_guard lock(platform_mutex);
  // Returns a shared pointer by value, so a caller keeps its platform even if set_platform swaps
  // it later.
  return selected() ? selected() : linux_platform();
}

// Passing null goes back to the Linux platform.
void set_platform(std::shared_ptr<Platform> platform) {
  std::lock_guard lock(platform_mutex);
  selected() = std::move(platform);
}

}  // namespace corvat::usb
