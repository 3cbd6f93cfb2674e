// Opening usbfs devices, claiming and releasing interfaces.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/usb/device.hpp"
#include "transfer_impl.hpp"

namespace corvat::usb {
namespace {
constexpr std::string_view dev_target = "varnel::platform::linux_usbfs::device";
constexpr std::string_view desc_target = "varnel::descriptors";

bool valid_device_descriptor(Bytes d) {
  if (d.size() < 18) {
    if (!d.empty()) CORVAT_WARN(desc_target, "device descriptor buffer is {} bytes, need {}", d.size(), 18);
    return false;
  }
  if (d[0] < 18) {
    CORVAT_WARN(desc_target, "invalid device descriptor bLength");
    return false;
  }
  if (d[1] != descriptor_device) {
    CORVAT_WARN(desc_target, "device bDescriptorType is {}, not a device descriptor", d[1]);
    return false;
  }
  return true;
}

// Byte 5 is bConfigurationValue; ConfigIter yields only configurations of at least 9 bytes, so the
// index is in range.
std::uint8_t first_config_value(Bytes descriptors, int fd) {
  ConfigIter configs(descriptors);
  if (auto c = configs.next()) return (*c)[5];
  CORVAT_ERROR(dev_target, "no configurations for device fd {}", fd);
  return 0;
}
}  // namespace

struct UsbDevice::Private {
  static std::shared_ptr<UsbDevice> make() { return std::shared_ptr<UsbDevice>(new UsbDevice); }
};

// Takes ownership of `fd` whatever the outcome: early errors close it through `fail`, later ones
// through the device's destructor. The active configuration comes from sysfs when a path is given,
// otherwise from the device itself, and as a last resort from the first configuration descriptor.
std::expected<std::shared_ptr<UsbDevice>, UsbError> open_device(int fd, std::optional<std::filesystem::path> sysfs_path,
                                                                 std::shared_ptr<Platform> platform) {
  // Uses `platform`, so it may only be called before that pointer is moved into the device below.
  auto fail = [&](UsbError e, int timer = -1) -> std::expected<std::shared_ptr<UsbDevice>, UsbError> {
    if (timer >= 0) ::close(timer);
    platform->close_fd(fd);
    return std::unexpected(e);
  };
  auto descriptors = platform->read_descriptors(fd);
  if (!descriptors)
    return fail(UsbError("failed to read descriptors", UsbErrorKind::Other, descriptors.error()).log_error());
  if (!valid_device_descriptor(*descriptors)) return fail(UsbError("invalid device descriptor", UsbErrorKind::Other));

  std::uint8_t active = 0;
  if (sysfs_path) {
    auto value = read_sysfs_u8(*sysfs_path, "bConfigurationValue");
    // An error that is not an I/O error leaves `active` at 0, the USB value for an unconfigured
    // device, and opening goes on.
    if (value) {
      active = *value;
    } else if (value.error().is_io()) {
      CORVAT_WARN(dev_target, "failed to read sysfs bConfigurationValue: {}", value.error().to_string());
      return fail(UsbError("failed to read sysfs bConfigurationValue", UsbErrorKind::Other));
    }
  } else {
    std::uint8_t byte = 0;
    // A standard device-to-host GET_CONFIGURATION that reads one byte, with a 50 ms timeout so
    // that a silent device cannot hold up opening for long.
    const ControlRequest request{0x80, 0x08, 0, 0, 1, 50, &byte};
    const int n = platform->control(fd, request);
    if (n == 1) {
      CORVAT_DEBUG(dev_target, "Obtained active configuration for fd {} from GET_CONFIGURATION request: {}", fd, byte);
      active = byte;
    } else {
      if (n >= 0) {
        CORVAT_WARN(dev_target, "GET_CONFIGURATION request returned unexpected length: {}, expected 1", n);
      } else {
        CORVAT_WARN(dev_target, "GET_CONFIGURATION request failed: {}", TransferError::from_status(n)->debug());
      }
      active = first_config_value(*descriptors, fd);
    }
  }

  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) return fail(UsbError("failed to create timerfd", UsbErrorKind::Other, errno).log_error());

  auto device = UsbDevice::Private::make();
  device->platform_ = std::move(platform);
  device->descriptors_ = std::move(*descriptors);
  device->sysfs_path_ = std::move(sysfs_path);
  device->fd_ = fd;
  device->timer_fd_ = timer;
  device->active_config_.store(active);
  // The id is needed before registration, since both event sources carry it. The other fields are
  // already filled in, so a lookup by id does not meet a half-built device.
  device->device_id_ = device_table_insert(device);
  CORVAT_DEBUG(dev_target, "Opened device fd={} with id {}", fd, device->device_id_);

  // From here the destructor closes both descriptors and frees the table slot.
  if (auto e = register_event_source(fd, EventTag::Device, device->device_id_, device->platform_->completion_events()))
    return std::unexpected(*e);
  // The timer shares the device's id; the tag is what tells its events from URB completions.
  if (auto e = register_event_source(timer, EventTag::Timer, device->device_id_, EPOLLIN))
    return std::unexpected(*e);
  return device;
}

// Without a sysfs path the active configuration cannot be read again later, so
// alt_setting_descriptor works from the cached value.
std::expected<std::shared_ptr<UsbDevice>, UsbError> UsbDevice::from_fd(int fd) {
  CORVAT_DEBUG(dev_target, "Wrapping fd {} as usbfs device", fd);
  return open_device(fd, std::nullopt);
}

// Bus 1, address 5 gives /dev/bus/usb/001/005. The platform is fetched once and passed on, so the
// descriptor is used and closed by the same platform that opened it, even if another is installed
// meanwhile.
std::expected<std::shared_ptr<UsbDevice>, UsbError> UsbDeviceInfo::open() const {
  auto platform = current_platform();
  const std::string node = fmt::format("/dev/bus/usb/{:03}/{:03}", busnum, device_address);
  const int fd = platform->open_node(node);
  if (fd < 0) {
    const int e = -fd;
    if (e == ENOENT) return std::unexpected(UsbError("device not found", UsbErrorKind::Disconnected, e).log_debug());
    if (e == EACCES || e == EPERM)
      return std::unexpected(UsbError("permission denied", UsbErrorKind::PermissionDenied, e).log_debug());
    return std::unexpected(UsbError("failed to open device", UsbErrorKind::Other, e).log_debug());
  }
  return open_device(fd, path, std::move(platform));
}

// Both descriptors leave the event loop before they are closed, because the system may reuse a
// closed number at once for something unrelated. The timer is closed directly, as it was created
// with timerfd_create and not through the platform.
UsbDevice::~UsbDevice() {
  CORVAT_DEBUG(dev_target, "Closing device {}", device_id_);
  unregister_event_source(fd_);
  unregister_event_source(timer_fd_);
  device_table_free(device_id_);
  platform_->close_fd(fd_);
  ::close(timer_fd_);
}

// Detaching the kernel driver and claiming go through one platform request, which leaves no gap
// between the two steps here. The returned interface holds a shared reference to the device, so
// the descriptor stays open for as long as the interface exists.
std::expected<std::shared_ptr<UsbInterface>, UsbError> UsbDevice::detach_and_claim_interface(std::uint8_t interface) {
  const int err = platform_->disconnect_claim(fd_, interface);
  if (err != 0) {
    switch (err) {
      case EINVAL:
      case ENOENT:
        return std::unexpected(UsbError("interface not found", UsbErrorKind::NotFound, err).log_error());
      case ENODEV:
        return std::unexpected(UsbError("device disconnected", UsbErrorKind::Disconnected, err).log_error());
      case EBUSY:
        return std::unexpected(UsbError("interface is busy", UsbErrorKind::Busy, err).log_error());
      default:
        return std::unexpected(UsbError("failed to claim interface", UsbErrorKind::Other, err).log_error());
    }
  }
  CORVAT_DEBUG(dev_target, "Claimed interface {} on device id {}", interface, device_id_);
  return std::make_shared<UsbInterface>(shared_from_this(), interface);
}

// Release comes first because a kernel driver cannot bind while usbfs still holds the interface;
// if it fails, reattaching is not tried. Errors are only logged, as a destructor has no way to
// return them.
UsbInterface::~UsbInterface() {
  Platform& platform = device_->platform();
  const int err = platform.release_interface(device_->fd(), number_);
  CORVAT_DEBUG(dev_target, "Released interface {} on device {}: {}", number_, device_->device_id(),
               err == 0 ? std::string("Ok") : base::os_error_text(err));
  if (err == 0 && reattach_) {
    const int r = platform.reconnect_drivers(device_->fd(), number_);
    CORVAT_DEBUG(dev_target, "Reattached kernel drivers for interface {} on device {}: {}", number_,
                 device_->device_id(), r == 0 ? std::string("Ok") : base::os_error_text(r));
  }
}

// Finds the interface descriptor, with the endpoints that follow it, for this interface number and
// its current alternate setting. The configuration is looked up anew on each call because it can
// change while the device is open.
std::optional<Bytes> UsbInterface::alt_setting_descriptor() const {
  std::uint8_t config_value = device_->active_config();
  if (const auto& sysfs = device_->sysfs_path()) {
    auto value = read_sysfs_u8(*sysfs, "bConfigurationValue");
    if (value) {
      config_value = *value;
      // Cached so that a later call whose sysfs read fails with an I/O error still has the latest
      // known value.
      device_->set_active_config(config_value);
    } else if (!value.error().is_io()) {
      config_value = 0;
      device_->set_active_config(0);
    } else {
      CORVAT_ERROR(dev_target, "Failed to read sysfs bConfigurationValue: {}, using cached value",
                   value.error().to_string());
    }
  }
  std::uint8_t alt;
  {
    // Only the copy needs the lock; the descriptor walk below runs without it.
    std::lock_guard lock(mutex_);
    alt = alt_setting_;
  }
  ConfigIter configs(device_->descriptors());
  while (auto config = configs.next()) {
    if ((*config)[5] != config_value) continue;
    // Skips the configuration descriptor by its own bLength, which may be more than 9.
    Bytes rest = config->subspan((*config)[0]);
    while (auto group = find_descriptor_group(rest, descriptor_interface, 9)) {
      // Bytes 2 and 3 are bInterfaceNumber and bAlternateSetting. Both must match, since each
      // alternate setting of an interface has its own descriptor and endpoints.
      if ((*group)[2] == number_ && (*group)[3] == alt) return group;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace corvat::usb
