// Transfers: buffers, control transfers on endpoint 0 and streaming endpoints.
//
//   auto ep = iface->endpoint(0x81, TransferType::Bulk);
//   for (int i = 0; i < 8; ++i) ep->submit(ep->allocate(16384));
//   while (running) {
//     if (auto done = ep->wait_next_complete(100ms)) { use(done->buffer); ep->submit(std::move(done->buffer)); }
//   }
//
//   auto reply = iface->control_in({ControlType::Vendor, Recipient::Device, 0, 0x3000, 0x200}, 1, 300ms).wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvat/usb/device.hpp"
#include "corvat/usb/errors.hpp"

namespace corvat::usb {

struct TransferRecord;
struct EndpointState;
struct ControlOwner;

enum class BufferAllocator : std::uint8_t { Heap, Mapped };

// The memory of one transfer. `len` is the valid data: what was written for OUT, what the device
// sent for IN after completion.
class UsbBuffer {
 public:
  UsbBuffer() = default;
  UsbBuffer(std::uint8_t* data, std::uint32_t capacity, BufferAllocator allocator, Platform* platform) noexcept
      : data_(data), requested_len_(capacity), capacity_(capacity), allocator_(allocator), platform_(platform) {}
  ~UsbBuffer() { release(); }
  UsbBuffer(UsbBuffer&& other) noexcept { *this = std::move(other); }
  UsbBuffer& operator=(UsbBuffer&& other) noexcept;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint32_t len() const noexcept { return len_; }
  std::uint32_t requested_len() const noexcept { return requested_len_; }
  std::uint32_t capacity() const noexcept { return capacity_; }
  BufferAllocator allocator() const noexcept { return allocator_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, len_}; }

  // Sets the valid length (OUT data written); past the capacity is a programming error.
  void set_len(std::uint32_t len);
  void set_requested_len(std::uint32_t len);
  // Replaces the contents with `bytes`.
  void assign(std::span<const std::uint8_t> bytes);

  // Library internals: hand the memory over to a transfer and take it back.
  void detach() noexcept { data_ = nullptr; len_ = requested_len_ = capacity_ = 0; }
  Platform* platform() const noexcept { return platform_; }
  void set_lengths(std::uint32_t len, std::uint32_t requested) noexcept { len_ = len; requested_len_ = requested; }

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::uint32_t len_ = 0;
  std::uint32_t requested_len_ = 0;
  std::uint32_t capacity_ = 0;
  BufferAllocator allocator_ = BufferAllocator::Heap;
  Platform* platform_ = nullptr;
};

struct UsbCompletion {
  std::optional<TransferError> status;  // none: success
  UsbBuffer buffer;
  std::uint32_t actual_len = 0;
};

struct IsoPacketResult {
  std::optional<TransferError> status;
  std::uint32_t offset = 0;
  std::uint32_t actual_len = 0;
};

// A submitted control transfer; `wait` blocks until it completes (its deadline cancels it).
// Dropping it while pending abandons it; the event thread frees it later.
class ControlTransfer {
 public:
  ControlTransfer(TransferRecord* record, std::shared_ptr<ControlOwner> owner, bool in) noexcept
      : record_(record), owner_(std::move(owner)), in_(in) {}
  ~ControlTransfer();
  ControlTransfer(ControlTransfer&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)), owner_(std::move(other.owner_)), in_(other.in_) {}
  ControlTransfer& operator=(ControlTransfer&&) = delete;

  // IN: the bytes read. OUT: the data count written.
  struct Result {
    std::optional<TransferError> status;
    std::vector<std::uint8_t> data;
    std::uint32_t actual_len = 0;
  };
  Result wait();

 private:
  TransferRecord* record_;
  std::shared_ptr<ControlOwner> owner_;
  bool in_;
};

// A ring of transfer records that grows only when more are queued than ever before.
class RecordQueue {
 public:
  RecordQueue() = default;
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue(RecordQueue&&) noexcept = default;
  RecordQueue& operator=(RecordQueue&&) noexcept = default;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  TransferRecord* front() const noexcept { return slots_[head_]; }
  TransferRecord* at(std::size_t i) const noexcept { return slots_[(head_ + i) % slots_.size()]; }
  void push_back(TransferRecord* r);
  TransferRecord* pop_front() noexcept;

 private:
  std::vector<TransferRecord*> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// An open endpoint, owned by one caller: a queue of transfers in flight, oldest first.
class UsbEndpoint {
 public:
  UsbEndpoint(std::shared_ptr<EndpointState> state, std::uint16_t max_packet_size) noexcept;
  ~UsbEndpoint();
  UsbEndpoint(UsbEndpoint&& other) noexcept;
  UsbEndpoint& operator=(UsbEndpoint&&) = delete;

  std::uint8_t address() const noexcept;
  std::uint16_t max_packet_size() const noexcept { return max_packet_size_; }
  std::size_t pending() const noexcept { return pending_.size(); }

  // An empty buffer of `length` bytes, mapped from the device when the kernel allows it.
  UsbBuffer allocate(std::uint32_t length);
  void submit(UsbBuffer buffer);
  // Queues `buffer` as a transfer that already failed with InvalidArgument.
  void submit_error(UsbBuffer buffer);
  // Eight packets of the endpoint's maximum packet size.
  void submit_iso(UsbBuffer buffer);

  // The oldest transfer once it completed, or none when `timeout` passed first (it stays queued).
  std::optional<UsbCompletion> wait_next_complete(std::chrono::nanoseconds timeout);
  // The same for isochronous transfers; `packets` receives one result per packet.
  std::optional<UsbCompletion> wait_next_complete_iso(std::chrono::nanoseconds timeout,
                                                      std::vector<IsoPacketResult>& packets);
  void cancel_all();

 private:
  TransferRecord* prepare(UsbBuffer& buffer);
  std::optional<UsbCompletion> wait_oldest(std::chrono::nanoseconds timeout);
  std::shared_ptr<EndpointState> state_;
  RecordQueue pending_;
  std::uint16_t max_packet_size_;
  TransferRecord* idle_ = nullptr;
  std::uint16_t iso_packet_size_ = 0;
};

}  // namespace corvat::usb
