// Transfer records, their state changes and control transfers on endpoint 0.
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "transfer_impl.hpp"

namespace corvat::usb {

// Does not return. The length is passed to printf because a string_view need not end in a null
// byte.
void invariant_failed(std::string_view what) {
  std::fprintf(stderr, "varnel: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Returns at once if a token is waiting, and otherwise on unpark or after d. Callers cannot tell
// which, so they must check their own condition again.
void Parker::park_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [&] { return token_; });
  token_ = false;
}

void Parker::park() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return token_; });
  token_ = false;
}

// The token stays set until a park consumes it, so an unpark that arrives before the park is not
// lost. Several unparks in a row still leave one token.
void Parker::unpark() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  cv_.notify_one();
}

// One parker per thread, shared so that a waiter stored in a Notifier stays valid after its thread
// has ended.
const std::shared_ptr<Parker>& Parker::current() {
  thread_local const std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

// Size of an Urb followed by its packet descriptors, rounded up to a multiple of 8. On a 64-bit
// build one packet needs 56 + 12 = 68 bytes, which becomes 72.
std::size_t urb_layout(std::uint32_t packets) {
  constexpr std::size_t max = (std::numeric_limits<std::size_t>::max() - sizeof(Urb) - 7) / sizeof(IsoPacketDesc);
  if (packets > max) invariant_failed("iso packet count overflows");
  const std::size_t bytes = sizeof(Urb) + std::size_t{packets} * sizeof(IsoPacketDesc);
  if (bytes > std::numeric_limits<std::size_t>::max() - 7) invariant_failed("URB layout overflows");
  return (bytes + 7) & ~std::size_t{7};
}

namespace {
// Zeroed, so fields that are not set later reach the kernel as 0. Must be released with free_urb,
// which names the same alignment.
Urb* allocate_urb(std::uint32_t packets) {
  void* memory = ::operator new(urb_layout(packets), std::align_val_t{8});
  std::memset(memory, 0, urb_layout(packets));
  return static_cast<Urb*>(memory);
}

void free_urb(Urb* urb) noexcept { ::operator delete(urb, std::align_val_t{8}); }

// capacity must be the length that was mapped, because unmap needs it. A null pointer is ignored,
// which is how a record whose buffer was taken gets freed.
void free_buffer(std::uint8_t* data, std::uint32_t capacity, BufferAllocator allocator, Platform* platform) noexcept {
  if (data == nullptr) return;
  if (allocator == BufferAllocator::Mapped) {
    if (platform == nullptr || platform->unmap(data, capacity) != 0) invariant_failed("failed to unmap a USB buffer");
  } else {
    std::free(data);
  }
}
}  // namespace

TransferRecord* new_record(std::uint8_t urb_type, std::uint8_t endpoint, std::uint32_t packets,
                           std::shared_ptr<Notifier> owner) {
  auto* record = new TransferRecord;
  record->urb = allocate_urb(packets);
  record->urb->ep_type = urb_type;
  record->urb->endpoint = endpoint;
  record->iso_packets = packets;
  record->owner = std::move(owner);
  return record;
}

// Copies the header only; the packet descriptors start again at zero. The URB address changes, so
// the transfer must not be pending.
void resize_urb(TransferRecord* record, std::uint32_t packets) {
  Urb* bigger = allocate_urb(packets);
  std::memcpy(bigger, record->urb, sizeof(Urb));
  free_urb(record->urb);
  record->urb = bigger;
  record->iso_packets = packets;
}

void free_record(TransferRecord* record) noexcept {
  if (record == nullptr) return;
  free_buffer(static_cast<std::uint8_t*>(record->urb->buffer), record->capacity, record->allocator, record->platform);
  free_urb(record->urb);
  delete record;
}

namespace {
std::string urb_debug(const Urb& u) {
  return fmt::format(
      "Urb {{ ep_type: {}, endpoint: {}, status: {}, flags: {}, buffer: {}, buffer_length: {}, actual_length: {}, "
      "start_frame: {}, number_of_packets_or_stream_id: {}, error_count: {}, signr: {}, usercontext: {} }}",
      u.ep_type, u.endpoint, u.status, u.flags, fmt::ptr(u.buffer), u.buffer_length, u.actual_length, u.start_frame,
      u.number_of_packets_or_stream_id, u.error_count, u.signr, fmt::ptr(u.usercontext));
}
}  // namespace

// Pending is set before the ioctl, because the event thread may reap the URB before the call even
// returns, and complete_transfer aborts on an Idle record.
void submit_urb(UsbDevice& device, TransferRecord* record) {
  const auto previous = static_cast<TransferState>(record->state.exchange(static_cast<std::uint8_t>(TransferState::Pending)));
  if (previous != TransferState::Idle) invariant_failed("Transfer should be idle when submitted");
  Urb* urb = record->urb;
  urb->usercontext = record;
  const int err = device.platform().submit_urb(device.fd(), urb);
  if (err == 0) {
    CORVAT_DEBUG(device_target, "Submitted URB {}: {} bytes on ep {}", fmt::ptr(urb), urb->buffer_length, urb->endpoint);
    return;
  }
  CORVAT_DEBUG(device_target, "Failed to submit URB {}: {} bytes on ep {}: {} {}", fmt::ptr(urb), urb->buffer_length,
               urb->endpoint, err, urb_debug(*urb));
  // A refused submission is finished here like a completed one, so the owner learns of it through
  // the status instead of a separate error path.
  urb->actual_length = 0;
  urb->status = err;
  complete_transfer(record);
}

void submit_with_deadline(UsbDevice& device, TransferRecord* record, std::chrono::steady_clock::time_point deadline) {
  record->deadline = deadline;
  // Held across the submission: the event thread needs this lock before it can complete a record
  // with a deadline, so it cannot look for the entry before it has been added.
  std::lock_guard lock(device.timeouts_lock());
  submit_urb(device, record);
  // No longer Pending means submission failed and the record is already complete; adding it would
  // leave a timeout for a URB the kernel never had.
  if (record->load_state() == TransferState::Pending) {
    device.timeouts().emplace(deadline, reinterpret_cast<std::uintptr_t>(record->urb));
    arm_timeout_timer(device, std::chrono::steady_clock::now());
  }
}

void complete_transfer(TransferRecord* record) {
  // The owner may take the record back (and reuse or free it) the moment the state reads Idle,
  // so the notifier is held before the swap.
  std::shared_ptr<Notifier> owner = record->owner;
  const auto previous = static_cast<TransferState>(record->state.exchange(static_cast<std::uint8_t>(TransferState::Idle)));
  switch (previous) {
    case TransferState::Pending:
      if (auto waiter = owner->take()) waiter->unpark();
      return;
    // The owner has gone, so this was the last user of the record.
    case TransferState::Abandoned:
      free_record(record);
      return;
    default:
      invariant_failed(fmt::format("Completing transfer in unexpected state {}", static_cast<int>(previous)));
  }
}

// Gives up the owner's claim. The atomic exchange settles the race with complete_transfer:
// whichever of the two comes second frees the record, and the caller must not touch it afterwards.
void abandon_transfer(TransferRecord* record) {
  const auto previous =
      static_cast<TransferState>(record->state.exchange(static_cast<std::uint8_t>(TransferState::Abandoned)));
  switch (previous) {
    case TransferState::Idle:
      free_record(record);
      return;
    case TransferState::Pending:
      return;  // complete_transfer frees it when the kernel hands it back
    default:
      invariant_failed(fmt::format("Dropping transfer in unexpected state {}", static_cast<int>(previous)));
  }
}

bool transfer_completed(const TransferRecord* record) {
  switch (record->load_state()) {
    case TransferState::Idle: return true;
    case TransferState::Pending: return false;
    default:
      invariant_failed(fmt::format("Polling transfer in unexpected state {}", static_cast<int>(record->load_state())));
  }
}

// Call only once the record is Idle. Ownership of the data memory moves into the returned buffer,
// and the record can then be filled again or freed.
UsbCompletion take_completion(TransferRecord* record) {
  Urb* urb = record->urb;
  UsbCompletion completion;
  completion.status = TransferError::from_status(urb->status);
  const auto actual = static_cast<std::uint32_t>(std::max(urb->actual_length, 0));
  const auto requested = static_cast<std::uint32_t>(std::max(urb->buffer_length, 0));
  // Bit 7 of the endpoint address means device to host. Such a buffer holds what arrived, while an
  // OUT buffer keeps the length that was sent.
  const bool in = (urb->endpoint & 0x80) != 0;
  completion.buffer = UsbBuffer(static_cast<std::uint8_t*>(urb->buffer), record->capacity, record->allocator, record->platform);
  completion.buffer.set_lengths(in ? actual : requested, requested);
  completion.actual_len = actual;
  // Cleared so that free_record does not release memory the completion now owns.
  urb->buffer = nullptr;
  urb->buffer_length = 0;
  record->capacity = 0;
  return completion;
}

// Call with the timeouts lock held. Sets the timer to the earliest deadline; with an empty set,
// spec stays zero and disarms it.
void arm_timeout_timer(UsbDevice& device, std::chrono::steady_clock::time_point now) {
  itimerspec spec{};
  auto& set = device.timeouts();
  if (!set.empty()) {
    auto wait = set.begin()->first - now;
    // A zero time would disarm the timer, so a deadline already passed fires after 1 ns instead.
    if (wait <= std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds(1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // Split into seconds and the rest: 2,500,000,000 ns gives 2 s and 500,000,000 ns.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    CORVAT_DEBUG(device_target, "Next timeout in {}", base::format_duration(std::chrono::nanoseconds(ns)));
  }
  if (::timerfd_settime(device.timer_fd(), 0, &spec, nullptr) != 0) {
    CORVAT_ERROR(device_target, "Failed to set timerfd: {}", base::os_error_text(errno));
  }
}

// ---- buffers ----

UsbBuffer& UsbBuffer::operator=(UsbBuffer&& other) noexcept {
  // Moving a buffer onto itself must do nothing, as release would free the data about to be kept.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    requested_len_ = std::exchange(other.requested_len_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    allocator_ = other.allocator_;
    platform_ = other.platform_;
  }
  return *this;
}

void UsbBuffer::release() noexcept {
  free_buffer(data_, capacity_, allocator_, platform_);
  // Makes a second release do nothing.
  data_ = nullptr;
}

void UsbBuffer::set_len(std::uint32_t len) {
  if (len > capacity_) invariant_failed("length exceeds capacity");
  len_ = len;
}

void UsbBuffer::set_requested_len(std::uint32_t len) {
  if (len > capacity_) invariant_failed("length exceeds capacity");
  requested_len_ = len;
}

void UsbBuffer::assign(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > capacity_) invariant_failed("length exceeds capacity");
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  len_ = static_cast<std::uint32_t>(bytes.size());
}

// ---- control transfers ----

namespace {
// Puts the 8-byte setup packet and the data stage in one heap block, as usbfs expects, and submits
// it with a deadline. For IN, length is the room for the reply; for OUT, the size comes from the
// data.
ControlTransfer start_control(UsbInterface& iface, const ControlSetup& setup, bool in, std::uint16_t length, Bytes out,
                              std::chrono::milliseconds timeout) {
  // The setup packet has 16 bits for the length, so a longer OUT would be cut short by the cast
  // below.
  if (!in && out.size() > 0xffff) invariant_failed("length must fit in u16");
  const std::uint16_t w_length = in ? length : static_cast<std::uint16_t>(out.size());
  auto owner = std::make_shared<ControlOwner>(iface.shared_from_this());
  UsbDevice& device = *iface.device();
  TransferRecord* record = new_record(urb_type_control, in ? 0x80 : 0x00, 0, owner);
  const std::uint32_t total = 8u + w_length;
  auto* data = static_cast<std::uint8_t*>(std::malloc(total));
  if (data == nullptr) throw std::bad_alloc();
  // Direction in bit 7, type from bit 5, recipient in the low bits: IN with type 2 and recipient 1
  // gives 0x80 | 0x40 | 0x01 = 0xc1. The 16-bit fields that follow are little-endian, so 0x0102 is
  // stored as 02 01.
  data[0] = static_cast<std::uint8_t>((in ? 0x80 : 0x00) | (static_cast<std::uint8_t>(setup.control_type) << 5) |
                                      static_cast<std::uint8_t>(setup.recipient));
  data[1] = setup.request;
  data[2] = static_cast<std::uint8_t>(setup.value & 0xff);
  data[3] = static_cast<std::uint8_t>(setup.value >> 8);
  data[4] = static_cast<std::uint8_t>(setup.index & 0xff);
  data[5] = static_cast<std::uint8_t>(setup.index >> 8);
  data[6] = static_cast<std::uint8_t>(w_length & 0xff);
  data[7] = static_cast<std::uint8_t>(w_length >> 8);
  if (in) {
    // malloc leaves its memory unset, so the reply area is cleared before use.
    std::memset(data + 8, 0, w_length);
  } else if (!out.empty()) {
    std::memcpy(data + 8, out.data(), out.size());
  }
  record->urb->buffer = data;
  record->urb->buffer_length = static_cast<std::int32_t>(total);
  record->capacity = total;
  record->allocator = BufferAllocator::Heap;
  submit_with_deadline(device, record, std::chrono::steady_clock::now() + timeout);
  return ControlTransfer(record, std::move(owner), in);
}
}  // namespace

ControlTransfer UsbInterface::control_in(const ControlSetup& setup, std::uint16_t length, std::chrono::milliseconds timeout) {
  return start_control(*this, setup, true, length, {}, timeout);
}

ControlTransfer UsbInterface::control_out(const ControlSetup& setup, Bytes data, std::chrono::milliseconds timeout) {
  return start_control(*this, setup, false, 0, data, timeout);
}

ControlTransfer::~ControlTransfer() {
  // A transfer dropped before wait may still be pending, so its memory is handed to
  // abandon_transfer instead of being freed here.
  if (record_ != nullptr) abandon_transfer(record_);
}

// Works once per transfer: it gives up record_, so a second call has nothing to read.
ControlTransfer::Result ControlTransfer::wait() {
  const auto& parker = Parker::current();
  for (;;) {
    {
      std::lock_guard lock(owner_->mutex);
      // Stored before the state is read. complete_transfer sets Idle before it takes the waiter,
      // so either this check sees Idle or the completion finds the parker.
      owner_->waiter = parker;
      if (transfer_completed(record_)) break;
    }
    // May return on an older token, which is why the loop checks the state again.
    parker->park();
  }
  UsbCompletion done = take_completion(record_);
  free_record(std::exchange(record_, nullptr));
  Result result;
  result.status = done.status;
  const std::uint32_t actual = done.actual_len;
  if (in_) {
    // Limits the copy to the room after the setup packet: a request for 18 bytes has a capacity of
    // 26, so at most 26 - 8 = 18 are copied.
    const std::uint32_t n = std::min<std::uint32_t>(actual, done.buffer.capacity() > 8 ? done.buffer.capacity() - 8 : 0);
    result.data.assign(done.buffer.data() + 8, done.buffer.data() + 8 + n);
  }
  result.actual_len = actual;
  return result;
}

}  // namespace corvat::usb
