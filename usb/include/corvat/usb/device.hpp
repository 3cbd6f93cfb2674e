// USB devices: enumeration from sysfs, opening usbfs nodes, claiming interfaces.
//
//   auto devices = usb::list_devices();                      // every attached device
//   for (auto& d : *devices) if (d.vendor_id == 0x0bda) {
//     auto dev = d.open();                                   // shared handle, closed with the last one
//     auto iface = (*dev)->detach_and_claim_interface(0);    // released with the last handle
//   }
//
// Every operation blocks its calling thread; completions arrive through the library's one
// event thread "varnel-events".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvat/usb/descriptors.hpp"
#include "corvat/usb/errors.hpp"
#include "corvat/usb/platform.hpp"

namespace corvat::usb {

enum class UsbSpeed : std::uint8_t { Low, Full, High, Super, SuperPlus };

struct UsbInterfaceInfo {
  std::uint8_t interface_number = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<std::string> interface_string;
};

class UsbDevice;

struct DeviceLocation {
  std::filesystem::path path;
  std::uint8_t busnum;
  std::uint8_t device_address;
};

struct UsbDeviceInfo {
  std::filesystem::path path;
  std::string bus_id;
  std::uint8_t busnum = 0;
  std::uint8_t device_address = 0;
  std::vector<std::uint8_t> port_chain;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_version = 0;
  std::uint16_t usb_version = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<UsbSpeed> speed;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::optional<std::string> serial_number;
  std::vector<UsbInterfaceInfo> interfaces;

  DeviceLocation location() const { return {path, busnum, device_address}; }
  // Opens /dev/bus/usb/BBB/DDD.
  std::expected<std::shared_ptr<UsbDevice>, UsbError> open() const;
};

// Every attached device in directory order; fails only when the sysfs directory cannot be opened.
std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices();
std::expected<UsbDeviceInfo, SysfsError> probe_device(const std::filesystem::path& dir);

std::expected<std::uint8_t, SysfsError> read_sysfs_u8(const std::filesystem::path& dir, std::string_view attr);
std::expected<std::uint8_t, SysfsError> read_sysfs_hex_u8(const std::filesystem::path& dir, std::string_view attr);
std::expected<std::uint16_t, SysfsError> read_sysfs_hex_u16(const std::filesystem::path& dir, std::string_view attr);
std::expected<std::string, SysfsError> read_sysfs_string(const std::filesystem::path& dir, std::string_view attr);

class UsbInterface;

// An open device. Shared by its caller, its interfaces and the transfers in flight.
class UsbDevice : public std::enable_shared_from_this<UsbDevice> {
 public:
  // Takes ownership of an open usbfs descriptor handed in by a USB provider.
  static std::expected<std::shared_ptr<UsbDevice>, UsbError> from_fd(int fd);

  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  std::expected<std::shared_ptr<UsbInterface>, UsbError> detach_and_claim_interface(std::uint8_t interface);

  Bytes descriptors() const noexcept { return descriptors_; }
  const std::optional<std::filesystem::path>& sysfs_path() const noexcept { return sysfs_path_; }
  std::size_t device_id() const noexcept { return device_id_; }
  std::uint8_t active_config() const noexcept { return active_config_.load(); }

  // Library internals (transfers and the event thread).
  using Deadline = std::pair<std::chrono::steady_clock::time_point, std::uintptr_t>;
  Platform& platform() const noexcept { return *platform_; }
  int fd() const noexcept { return fd_; }
  int timer_fd() const noexcept { return timer_fd_; }
  std::mutex& timeouts_lock() noexcept { return timeouts_mutex_; }
  std::set<Deadline>& timeouts() noexcept { return timeouts_; }
  std::atomic<bool>& zero_copy_failed() noexcept { return zero_copy_failed_; }
  void set_active_config(std::uint8_t value) noexcept { active_config_.store(value); }

  struct Private;

 private:
  friend struct Private;
  friend std::expected<std::shared_ptr<UsbDevice>, UsbError> open_device(int, std::optional<std::filesystem::path>,
                                                                        std::shared_ptr<Platform>);
  UsbDevice() = default;

  std::shared_ptr<Platform> platform_;
  std::vector<std::uint8_t> descriptors_;
  std::optional<std::filesystem::path> sysfs_path_;
  int fd_ = -1;
  int timer_fd_ = -1;
  std::size_t device_id_ = 0;
  std::mutex timeouts_mutex_;
  std::set<Deadline> timeouts_;
  std::atomic<std::uint8_t> active_config_{0};
  std::atomic<bool> zero_copy_failed_{false};
};

// Opens a device from an owned usbfs descriptor (closed on failure).
std::expected<std::shared_ptr<UsbDevice>, UsbError> open_device(int fd, std::optional<std::filesystem::path> sysfs_path,
                                                                 std::shared_ptr<Platform> platform = current_platform());

class UsbEndpoint;
class ControlTransfer;

enum class ControlType : std::uint8_t { Standard = 0, Class = 1, Vendor = 2 };
enum class Recipient : std::uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

struct ControlSetup {
  ControlType control_type;
  Recipient recipient;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
};

enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// A claimed interface; released (and its kernel drivers reattached) with the last handle.
class UsbInterface : public std::enable_shared_from_this<UsbInterface> {
 public:
  UsbInterface(std::shared_ptr<UsbDevice> device, std::uint8_t number) : device_(std::move(device)), number_(number) {}
  ~UsbInterface();
  UsbInterface(const UsbInterface&) = delete;
  UsbInterface& operator=(const UsbInterface&) = delete;

  std::uint8_t interface_number() const noexcept { return number_; }
  const std::shared_ptr<UsbDevice>& device() const noexcept { return device_; }

  // The interface descriptor of the current alternate setting and the descriptors after it.
  std::optional<Bytes> alt_setting_descriptor() const;

  // Opens one endpoint of this interface for streaming.
  std::expected<UsbEndpoint, UsbError> endpoint(std::uint8_t address, TransferType type);

  // Control transfers on endpoint 0, cancelled when `timeout` passes.
  ControlTransfer control_in(const ControlSetup& setup, std::uint16_t length, std::chrono::milliseconds timeout);
  ControlTransfer control_out(const ControlSetup& setup, Bytes data, std::chrono::milliseconds timeout);

  // Internals: the claimed-endpoint mask and alternate setting.
  std::mutex& lock() const noexcept { return mutex_; }
  std::uint32_t& claimed_endpoints() noexcept { return claimed_endpoints_; }

 private:
  std::shared_ptr<UsbDevice> device_;
  std::uint8_t number_;
  bool reattach_ = true;
  mutable std::mutex mutex_;
  std::uint8_t alt_setting_ = 0;
  std::uint32_t claimed_endpoints_ = 0;
};

}  // namespace corvat::usb
