// A fake Linux USB kernel for the USB host library: a sysfs tree in a private directory, device
// nodes whose descriptors are eventfds (readable while completed URBs wait to be reaped), and
// register-level device models that answer control and data transfers.
//
//   auto kernel = std::make_shared<FakeUsbKernel>();
//   auto id = kernel->add_device(spec, std::make_shared<MyModel>());
//   InstalledFakeUsb use{kernel};  // list_devices and UsbDeviceInfo::open see it till use ends
//   auto dev = (*usb::list_devices())[0].open();
//   kernel->unplug(id);            // in-flight URBs end with ESHUTDOWN, later requests with ENODEV
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvat/testing/temp_dir.hpp"
#include "corvat/usb/platform.hpp"

namespace corvat::testing {

struct SetupPacket {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  bool in() const { return (request_type & 0x80) != 0; }
};

// How a simulated device answers.
class FakeUsbModel {
 public:
  virtual ~FakeUsbModel() = default;
  // A control transfer: the bytes read (IN) or an empty list (OUT) on success, an errno
  // (EPIPE: a stall) on failure, nothing when the device never answers.
  using ControlReply = std::optional<std::expected<std::vector<std::uint8_t>, int>>;
  virtual ControlReply control(const SetupPacket& setup, std::span<const std::uint8_t> data) = 0;
  // A transfer on a data endpoint; true when it completed at once (status, actual_length and
  // packet descriptors set), false to leave it in flight for `FakeUsbKernel::complete`.
  virtual bool transfer(usb::Urb& urb) {
    (void)urb;
    return false;
  }
};

struct FakeEndpoint {
  std::uint8_t address;
  std::uint8_t attributes;  // 1 isochronous, 2 bulk, 3 interrupt
  std::uint16_t max_packet;
};

struct FakeInterface {
  FakeInterface(std::uint8_t n, std::vector<FakeEndpoint> eps = {}, std::uint8_t cls = 0xff,
                std::optional<std::string> interface_name = std::nullopt)
      : number(n), endpoints(std::move(eps)), class_code(cls), name(std::move(interface_name)) {}
  std::uint8_t number;
  std::vector<FakeEndpoint> endpoints;
  std::uint8_t class_code = 0xff;
  std::optional<std::string> name;
};

// A device descriptor and one configuration (value 1) holding the interfaces.
std::vector<std::uint8_t> build_descriptors(std::uint16_t vendor, std::uint16_t product,
                                            const std::vector<FakeInterface>& interfaces);

struct FakeUsbDeviceSpec {
  std::string name = "1-1";
  std::uint8_t busnum = 1;
  std::uint8_t devnum = 2;
  std::string devpath = "1";
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::string configuration_value = "1";
  std::vector<FakeInterface> interfaces;
  std::optional<std::vector<std::uint8_t>> descriptors;  // built from the interfaces when absent
};

class FakeUsbKernel;
// Drops the caller's hold on a fake kernel (no longer the selected platform) and waits until
// the USB library lets go of it too, so that its directory is gone before the caller goes on
// or the process ends. Transfers cancelled by closing an endpoint keep their device, and the
// device its platform, until the library's event thread reaps them. False when something
// still holds the kernel after `limit`.
bool release_when_unused(std::shared_ptr<FakeUsbKernel> kernel,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

class FakeUsbKernel : public usb::Platform {
 public:
  FakeUsbKernel();
  ~FakeUsbKernel() override;

  std::size_t add_device(FakeUsbDeviceSpec spec, std::shared_ptr<FakeUsbModel> model);
  // The device vanishes: in-flight URBs complete with ESHUTDOWN, the sysfs entry goes, and every
  // later request fails with ENODEV.
  void unplug(std::size_t device);
  void set_open_error(std::size_t device, int err);
  // Another process holds this interface through usbfs.
  void set_claimed_elsewhere(std::size_t device, unsigned interface);
  void refuse_mapping(bool refuse) { refuse_mapping_ = refuse; }
  // A slow host controller: discarded URBs stay in flight (a discard is still recorded and
  // accepted) until `complete` gives them back.
  void hold_discards(bool hold) { hold_discards_ = hold; }
  std::size_t map_attempts() const { return map_attempts_.load(); }

  // Completes up to `max` in-flight URBs of an endpoint, oldest first, after `fill` set their
  // data, status and actual length; `fill` returning false leaves that URB in flight and goes on
  // with the next. Returns how many completed.
  std::size_t complete(std::size_t device, std::uint8_t endpoint, std::size_t max,
                       const std::function<bool(usb::Urb&)>& fill);
  std::size_t in_flight(std::size_t device, std::uint8_t endpoint) const;
  // URB addresses discarded, in request order.
  std::vector<const usb::Urb*> discarded(std::size_t device) const;
  std::vector<unsigned> claimed(std::size_t device) const;
  std::size_t open_count(std::size_t device) const;

  const std::filesystem::path& sysfs_root() const { return root_.path(); }

  // usb::Platform
  std::filesystem::path sysfs_devices_dir() const override;
  int open_node(const std::string& path) override;
  void close_fd(int fd) override;
  std::expected<std::vector<std::uint8_t>, int> read_descriptors(int fd) override;
  int submit_urb(int fd, usb::Urb* urb) override;
  int reap_urb_ndelay(int fd, usb::Urb** urb) override;
  int discard_urb(int fd, usb::Urb* urb) override;
  int disconnect_claim(int fd, unsigned interface) override;
  int release_interface(int fd, unsigned interface) override;
  int reconnect_drivers(int fd, unsigned interface) override;
  int control(int fd, const usb::ControlRequest& request) override;
  void* map(int fd, std::size_t length, int& err) override;
  int unmap(void* address, std::size_t length) override;
  std::uint32_t completion_events() const override;

 private:
  struct Device;
  struct Open;
  Open* find_open(int fd);
  void push_reaped(Open& open, usb::Urb* urb);
  void answer_control(usb::Urb& urb, const FakeUsbModel::ControlReply& reply);

  // Raised when the kernel is gone, its directory last (declared first, destroyed last).
  struct GoneFlag {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~GoneFlag() { gone->store(true); }
  };
  friend bool release_when_unused(std::shared_ptr<FakeUsbKernel> kernel, std::chrono::milliseconds limit);

  GoneFlag gone_;
  TempDir root_{"corvat-fake-usb"};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<int, std::unique_ptr<Open>> opens_;
  std::atomic<bool> refuse_mapping_{false};
  std::atomic<bool> hold_discards_{false};
  std::atomic<std::size_t> map_attempts_{0};
};

// The fake kernel as the USB platform for the owner's lifetime. On the way out it restores the
// previous platform and gives the kernel up through release_when_unused (the owner's pointer is
// empty afterwards), so the fake's directory is gone when the owner is. Declare it after the
// kernel and before everything that holds a device.
//
//   std::shared_ptr<FakeUsbKernel> kernel = std::make_shared<FakeUsbKernel>();
//   InstalledFakeUsb use{kernel};
class InstalledFakeUsb {
 public:
  explicit InstalledFakeUsb(std::shared_ptr<FakeUsbKernel>& kernel);
  ~InstalledFakeUsb();
  InstalledFakeUsb(const InstalledFakeUsb&) = delete;
  InstalledFakeUsb& operator=(const InstalledFakeUsb&) = delete;

 private:
  std::shared_ptr<FakeUsbKernel>& kernel_;
  std::optional<usb::ScopedPlatform> platform_;
};

// A device that streams on one bulk IN endpoint. Every transfer starts with a 32-bit sequence
// number (little-endian); the rest holds a byte counter that runs on across transfers.
// Immediate: each submitted URB completes at once (as fast as the host can take it).
// Paced: a thread delivers `bytes_per_second`; bytes due while no URB waits overflow a FIFO of
// `fifo_bytes` and are counted as lost, as the dongle's own FIFO would drop them. A pacing gap of
// more than 20 ms (the host held this thread off) is skipped, not counted.
class FakeBulkSource : public FakeUsbModel {
 public:
  explicit FakeBulkSource(std::uint8_t endpoint) : endpoint_(endpoint) {}
  ~FakeBulkSource() override { stop(); }

  ControlReply control(const SetupPacket& setup, std::span<const std::uint8_t>) override {
    return std::expected<std::vector<std::uint8_t>, int>(std::vector<std::uint8_t>(setup.in() ? setup.length : 0, 0));
  }
  bool transfer(usb::Urb& urb) override;

  void start_paced(FakeUsbKernel& kernel, std::size_t device, double bytes_per_second, std::size_t fifo_bytes);
  void stop();
  bool fill_pattern = true;

  std::uint64_t delivered_bytes() const { return delivered_.load(); }
  std::uint64_t lost_bytes() const { return lost_.load(); }

 private:
  void fill(usb::Urb& urb);
  std::uint8_t endpoint_;
  std::uint32_t sequence_ = 0;
  std::uint8_t counter_ = 0;
  bool paced_ = false;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvat::testing
