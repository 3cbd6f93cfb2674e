// Streaming endpoints: a queue of transfers in flight per endpoint, records reused.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "transfer_impl.hpp"

namespace corvat::usb {
namespace {
constexpr std::string_view varnel_device_target = "varnel::device";
constexpr std::uint32_t iso_packets_per_transfer = 8;

// Maps an endpoint address to one of 32 bits: the number times two, plus one for IN. So 0x81 gives
// bit 3 and 0x01 gives bit 2, and the two directions of one number can be claimed separately.
std::uint32_t endpoint_bit(std::uint8_t address) {
  return std::uint32_t{1} << ((((address << 1) & 0x1f) | (address >> 7)) & 31);
}

// Descriptor transfer types and usbfs URB types are numbered differently: bulk is 2 in a
// descriptor but 3 in a URB.
std::uint8_t urb_type_for(std::uint8_t transfer_type) {
  switch (transfer_type) {
    case 1: return urb_type_iso;
    case 2: return urb_type_bulk;
    case 3: return urb_type_interrupt;
    default: return urb_type_control;
  }
}
}  // namespace

void RecordQueue::push_back(TransferRecord* r) {
  if (size_ == slots_.size()) {
    std::vector<TransferRecord*> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    // Copies in queue order while `at` still sees the old ring. With the head at slot 5 of 8, slot
    // 5 lands in slot 0, which is why the head restarts at 0.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = r;
  ++size_;
}

// The queue must not be empty: a ring that never held anything has no slots, and the modulo would
// divide by zero.
TransferRecord* RecordQueue::pop_front() noexcept {
  TransferRecord* r = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return r;
}

// The endpoint becomes claimable again only when the last reference to this state goes, which may
// be later than the end of the UsbEndpoint.
EndpointState::~EndpointState() {
  std::lock_guard lock(interface->lock());
  interface->claimed_endpoints() &= ~endpoint_bit(address);
}

std::expected<UsbEndpoint, UsbError> UsbInterface::endpoint(std::uint8_t address, TransferType type) {
  const UsbError missing("specified endpoint does not exist on this interface", UsbErrorKind::NotFound);
  auto group = alt_setting_descriptor();
  if (!group) return std::unexpected(missing);
  Bytes rest = group->subspan((*group)[0]);
  std::optional<Bytes> found;
  while (auto ep = find_descriptor_group(rest, descriptor_endpoint, 7)) {
    if ((*ep)[2] == address) {
      found = ep;
      break;
    }
  }
  if (!found) return std::unexpected(missing);
  if (((*found)[3] & 3) != static_cast<std::uint8_t>(type))
    return std::unexpected(UsbError("incorrect endpoint type", UsbErrorKind::Other));
  // The low 11 bits are the packet size; high-speed endpoints keep extra transactions per
  // microframe above them. So 0x1400 yields 1024.
  const std::uint16_t max_packet = read_u16_le(*found, 4) & 0x7ff;
  // A zero packet size would make every IN length check divide by zero; such a descriptor is
  // broken, so the endpoint is refused rather than opened.
  if (max_packet == 0)
    return std::unexpected(UsbError("endpoint has a maximum packet size of 0", UsbErrorKind::Other));
  {
    // Test and set happen under one lock, so two callers cannot both get the endpoint. It is the
    // last check, so no earlier error leaves the bit set; ~EndpointState clears it.
    std::lock_guard lock(mutex_);
    if (claimed_endpoints_ & endpoint_bit(address))
      return std::unexpected(UsbError("endpoint already in use", UsbErrorKind::Busy));
    claimed_endpoints_ |= endpoint_bit(address);
  }
  auto state = std::make_shared<EndpointState>(shared_from_this(), address, static_cast<std::uint8_t>(type));
  return UsbEndpoint(std::move(state), max_packet);
}

UsbEndpoint::UsbEndpoint(std::shared_ptr<EndpointState> state, std::uint16_t max_packet_size) noexcept
    : state_(std::move(state)), max_packet_size_(max_packet_size) {}

UsbEndpoint::UsbEndpoint(UsbEndpoint&& other) noexcept
    : state_(std::move(other.state_)),
      pending_(std::move(other.pending_)),
      max_packet_size_(other.max_packet_size_),
      idle_(std::exchange(other.idle_, nullptr)),
      iso_packet_size_(other.iso_packet_size_) {}

// cancel_all reads `state_`, so it must run before the reset. Pending records are abandoned
// instead of freed here, because the kernel may still use their memory after a cancellation
// request.
UsbEndpoint::~UsbEndpoint() {
  if (!state_) return;  // moved from
  if (!pending_.empty()) {
    CORVAT_DEBUG(device_target, "Dropping endpoint {:02x} with {} pending transfers", state_->address, pending_.size());
    cancel_all();
  }
  state_.reset();
  while (!pending_.empty()) abandon_transfer(pending_.pop_front());
  free_record(idle_);
}

std::uint8_t UsbEndpoint::address() const noexcept { return state_->address; }

// The first failed mapping marks the whole device, so later allocations for any of its endpoints
// go straight to the heap. The atomic exchange lets only one thread log the warning.
UsbBuffer UsbEndpoint::allocate(std::uint32_t length) {
  UsbDevice& device = *state_->interface->device();
  Platform* platform = &device.platform();
  if (!device.zero_copy_failed().load()) {
    int err = 0;
    if (void* p = platform->map(device.fd(), length, err)) {
      return UsbBuffer(static_cast<std::uint8_t*>(p), length, BufferAllocator::Mapped, platform);
    }
    if (!device.zero_copy_failed().exchange(true)) {
      CORVAT_WARN(device_target,
                  "Failed to allocate zero-copy buffer of length {} for endpoint {}: {}. Falling back to copied "
                  "buffers for this device.",
                  length, state_->address, base::os_error_text(err));
    }
  }
  // malloc(0) may return null, which would look like running out of memory, so one byte is
  // requested; the capacity stays 0.
  auto* data = static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (data == nullptr) throw std::bad_alloc();
  return UsbBuffer(data, length, BufferAllocator::Heap, platform);
}

// Moves the buffer's memory into a record and leaves `buffer` empty, so that destroying it cannot
// free memory the kernel is using. Capacity, allocator and platform go along because they are
// needed to hand the memory back later.
TransferRecord* UsbEndpoint::prepare(UsbBuffer& buffer) {
  TransferRecord* record = std::exchange(idle_, nullptr);
  if (record == nullptr) record = new_record(urb_type_for(state_->transfer_type), state_->address, 0, state_);
  Urb* urb = record->urb;
  const bool in = (state_->address & 0x80) != 0;
  urb->buffer = buffer.data();
  // A fresh 16384-byte buffer has a valid length of 0 and a requested length of 16384, so IN asks
  // for 16384 bytes while OUT would send none until data is set.
  urb->buffer_length = static_cast<std::int32_t>(in ? buffer.requested_len() : buffer.len());
  urb->actual_length = 0;
  urb->status = 0;
  urb->number_of_packets_or_stream_id = 0;
  record->capacity = buffer.capacity();
  record->allocator = buffer.allocator();
  record->platform = buffer.platform();
  buffer.detach();
  return record;
}

void UsbEndpoint::submit(UsbBuffer buffer) {
  const bool in = (state_->address & 0x80) != 0;
  // IN lengths must be whole packets, or a full last packet could overrun the request. With
  // 512-byte packets 16384 passes and 1000 is refused; the refused buffer is still queued, so the
  // caller sees the failure in order.
  if (in && (buffer.requested_len() == 0 || buffer.requested_len() % max_packet_size_ != 0)) {
    CORVAT_WARN(varnel_device_target,
                "Submitting transfer with length {} which is not a multiple of max packet size {} on IN endpoint {:02x}",
                buffer.requested_len(), max_packet_size_, state_->address);
    submit_error(std::move(buffer));
    return;
  }
  TransferRecord* record = prepare(buffer);
  submit_urb(*state_->interface->device(), record);
  pending_.push_back(record);
}

void UsbEndpoint::submit_error(UsbBuffer buffer) {
  TransferRecord* record = prepare(buffer);
  record->urb->status = EINVAL;
  pending_.push_back(record);
}

void UsbEndpoint::submit_iso(UsbBuffer buffer) {
  const std::uint32_t packet = max_packet_size_;
  // With 1024-byte packets this is 8192 bytes. The check uses the capacity, as the transfer sets
  // its own length below.
  const std::uint64_t needed = std::uint64_t{iso_packets_per_transfer} * packet;
  if (needed > buffer.capacity()) {
    CORVAT_WARN(varnel_device_target, "Isochronous transfer of {} x {} needs a {} byte buffer, got {} {} on endpoint {:02x}",
                iso_packets_per_transfer, packet, needed, "capacity", buffer.capacity(), state_->address);
    submit_error(std::move(buffer));
    return;
  }
  TransferRecord* record = prepare(buffer);
  if (record->iso_packets != iso_packets_per_transfer) resize_urb(record, iso_packets_per_transfer);
  // Read after the resize: the packet descriptors share one memory block with the header, so
  // growing it may replace the block.
  Urb* urb = record->urb;
  urb->number_of_packets_or_stream_id = iso_packets_per_transfer;
  urb->buffer_length = static_cast<std::int32_t>(needed);
  for (std::uint32_t i = 0; i < iso_packets_per_transfer; ++i) urb->packets()[i] = {packet, 0, 0};
  iso_packet_size_ = static_cast<std::uint16_t>(packet);
  submit_urb(*state_->interface->device(), record);
  pending_.push_back(record);
}

// Needs at least one pending transfer. Completion is tested before the clock, so a timeout of 0
// polls once, and each wake-up tests again, so an early one does no harm.
std::optional<UsbCompletion> UsbEndpoint::wait_oldest(std::chrono::nanoseconds timeout) {
  if (pending_.empty()) invariant_failed("no transfer pending");
  const auto start = std::chrono::steady_clock::now();
  const auto& parker = Parker::current();
  for (;;) {
    bool done;
    {
      std::lock_guard lock(state_->mutex);
      // The waiter is set before the check and under the same lock, so that a completion arriving
      // just afterwards finds a thread to wake.
      state_->waiter = parker;
      done = transfer_completed(pending_.front());
    }
    if (done) {
      TransferRecord* record = pending_.pop_front();
      UsbCompletion completion = take_completion(record);
      // Keeps the finished record for the next submit and frees the previous spare, so at most one
      // is held.
      free_record(std::exchange(idle_, record));
      return completion;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return std::nullopt;
    // Parks only for what is left: woken after 30 ms of a 100 ms timeout, it waits up to 70 ms
    // more.
    parker->park_for(timeout - elapsed);
  }
}

std::optional<UsbCompletion> UsbEndpoint::wait_next_complete(std::chrono::nanoseconds timeout) {
  return wait_oldest(timeout);
}

std::optional<UsbCompletion> UsbEndpoint::wait_next_complete_iso(std::chrono::nanoseconds timeout,
                                                                 std::vector<IsoPacketResult>& packets) {
  if (pending_.empty()) invariant_failed("no transfer pending");
  // Taken before the wait, which pops the record from the queue. The pointer stays valid
  // afterwards because the record is kept as `idle_`.
  TransferRecord* oldest = pending_.front();
  auto completion = wait_oldest(timeout);
  if (!completion) return completion;
  // The record is now the idle one; its packet descriptors are still as the kernel left them.
  packets.clear();
  Urb* urb = oldest->urb;
  const std::uint32_t count = urb->number_of_packets_or_stream_id;
  // Offsets step by the full packet size however little each packet received: with 1024-byte
  // packets, packet 3 starts at 3072. A transfer queued by submit_error has a count of 0 and
  // yields no packets.
  for (std::uint32_t i = 0; i < count && i < oldest->iso_packets; ++i) {
    const auto& d = urb->packets()[i];
    packets.push_back({TransferError::from_status(static_cast<std::int32_t>(d.status)), i * iso_packet_size_,
                       d.actual_length});
  }
  // The valid length spans all packet slots, gaps included, so that every offset lies inside it;
  // it is not the sum of the bytes received.
  const std::uint64_t len = std::uint64_t{count} * iso_packet_size_;
  completion->buffer.set_lengths(static_cast<std::uint32_t>(std::min<std::uint64_t>(completion->buffer.capacity(), len)),
                                 completion->buffer.requested_len());
  return completion;
}

void UsbEndpoint::cancel_all() {
  UsbDevice& device = *state_->interface->device();
  // Runs from newest to oldest, so that stopping one transfer does not let a later one start in
  // its place. The records stay queued, and their completions still have to be collected or
  // abandoned.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    Urb* urb = pending_.at(i)->urb;
    const int err = device.platform().discard_urb(device.fd(), urb);
    if (err == 0) {
      CORVAT_DEBUG(device_target, "Requested cancellation of URB {}", fmt::ptr(urb));
    } else {
      CORVAT_DEBUG(device_target, "Failed to cancel URB {}: {}", fmt::ptr(urb), base::os_error_text(err));
    }
  }
}

}  // namespace corvat::usb
