// Transfer records, their owners and the event thread's entry points (library internals).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "corvat/usb/device.hpp"
#include "corvat/usb/transfer.hpp"

namespace corvat::usb {

inline constexpr std::string_view device_target = "varnel::platform::linux_usbfs::device";

// Stops the process: a broken internal invariant of the library.
[[noreturn]] void invariant_failed(std::string_view what);

// Parks one thread until it is unparked or a time passes; an unpark before the park is kept.
class Parker {
 public:
  void park_for(std::chrono::nanoseconds d);
  void park();
  void unpark();
  static const std::shared_ptr<Parker>& current();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
};

// Whom the event thread wakes when one of an owner's transfers completes.
struct Notifier {
  std::mutex mutex;
  std::shared_ptr<Parker> waiter;

  virtual ~Notifier() = default;
  std::shared_ptr<Parker> take() {
    std::lock_guard lock(mutex);
    return std::move(waiter);
  }
};

// An endpoint's shared state: every record it submitted holds it, so its claim bit stays set
// until the last of them is freed.
struct EndpointState : Notifier {
  EndpointState(std::shared_ptr<UsbInterface> iface, std::uint8_t address, std::uint8_t type)
      : interface(std::move(iface)), address(address), transfer_type(type) {}
  ~EndpointState() override;
  std::shared_ptr<UsbInterface> interface;
  std::uint8_t address;
  std::uint8_t transfer_type;  // 1 isochronous, 2 bulk, 3 interrupt
};

// A control transfer's one-shot owner; it keeps the device open while the URB is in the kernel.
struct ControlOwner : Notifier {
  explicit ControlOwner(std::shared_ptr<UsbInterface> iface) : interface(std::move(iface)) {}
  std::shared_ptr<UsbInterface> interface;
};

enum class TransferState : std::uint8_t { Idle = 0, Pending = 1, Abandoned = 2 };

struct TransferRecord {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Urb* urb = nullptr;
  std::uint32_t iso_packets = 0;
  std::uint32_t capacity = 0;
  BufferAllocator allocator = BufferAllocator::Heap;
  Platform* platform = nullptr;  // unmaps a mapped buffer
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(TransferState::Idle)};
  std::shared_ptr<Notifier> owner;

  TransferState load_state() const noexcept { return static_cast<TransferState>(state.load()); }
};

// Bytes of a URB with n packet descriptors, rounded up to 8.
std::size_t urb_layout(std::uint32_t packets);
TransferRecord* new_record(std::uint8_t urb_type, std::uint8_t endpoint, std::uint32_t packets,
                           std::shared_ptr<Notifier> owner);
// Frees the record, its URB and any buffer still attached.
void free_record(TransferRecord* record) noexcept;
// Replaces the record's URB by one with room for `packets` descriptors.
void resize_urb(TransferRecord* record, std::uint32_t packets);

void submit_urb(UsbDevice& device, TransferRecord* record);
void submit_with_deadline(UsbDevice& device, TransferRecord* record, std::chrono::steady_clock::time_point deadline);
void complete_transfer(TransferRecord* record);
void abandon_transfer(TransferRecord* record);
bool transfer_completed(const TransferRecord* record);
// Detaches the buffer of an Idle record as a completion.
UsbCompletion take_completion(TransferRecord* record);
void arm_timeout_timer(UsbDevice& device, std::chrono::steady_clock::time_point now);

enum class EventTag : std::uint8_t { Device = 1, Timer = 2 };
std::optional<UsbError> register_event_source(int fd, EventTag tag, std::size_t device_id, std::uint32_t events);
void unregister_event_source(int fd);

// The process-wide table of open devices, indexed by device id.
std::size_t device_table_insert(std::weak_ptr<UsbDevice> device);
void device_table_free(std::size_t id);
std::shared_ptr<UsbDevice> device_table_get(std::size_t id);

}  // namespace corvat::usb
