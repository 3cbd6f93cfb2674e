// The simulated FLEX-1500, written from its command frames alone.
#include "corvat/testing/flex1500_sim.hpp"

#include <cerrno>
#include <cstring>

namespace corvat::testing {

namespace {
// Reads the most significant byte first: 00 00 04 B0 gives 1200.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

FakeUsbDeviceSpec Flex1500Sim::device_spec(std::uint16_t product) {
  FakeUsbDeviceSpec spec;
  spec.name = "1-4";
  spec.devnum = 9;
  spec.vendor_id = 0x2192;
  spec.product_id = product;
  spec.manufacturer = "FlexRadio Systems";
  spec.product = "FLEX-1500";
  spec.interfaces = {FakeInterface(0), FakeInterface(1), FakeInterface(2),
                     FakeInterface(3, {{0x04, 3, 64}, {0x83, 3, 64}, {0x82, 1, 256}, {0x01, 1, 256}})};
  return spec;
}

// Returning true means the transfer is finished, with its result in urb.status; false leaves it in
// flight for a later complete().
bool Flex1500Sim::transfer(usb::Urb& urb) {
  const auto* data = static_cast<const std::uint8_t*>(urb.buffer);
  if (urb.endpoint == 0x04) {
    const auto n = static_cast<std::size_t>(urb.buffer_length);
    {
      std::lock_guard lock(mutex_);
      if (!accept_frames) return false;
      // A 20-byte frame holds a sequence byte, then the opcode and two arguments as big-endian
      // words from offset 4. Every such frame is logged, but only opcode 1200 gets a reply, which
      // echoes the sequence byte and ends with the firmware word, high byte first.
      if (n == 20) {
        const Command c{data[0], be32(data + 4), be32(data + 8), be32(data + 12)};
        commands_.push_back(c);
        if (c.opcode == 1200 && answer) {
          std::vector<std::uint8_t> reply = {status, 1, c.seq, 0};
          for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(firmware >> shift));
          replies_.push_back(std::move(reply));
        }
      } else if (n == 8 && be32(data + 4) == 1382) {
        // A memory read packs the address into bytes 1 and 2 and the count into byte 3. The reply
        // is a 4-byte header plus the data, cut short at memory_reply_limit.
        const std::uint16_t address = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
        const std::size_t count = data[3];
        commands_.push_back({data[0], 1382, address, static_cast<std::uint32_t>(count)});
        if (answer) {
          std::vector<std::uint8_t> reply = {status, 2, data[0], 0};
          for (std::size_t i = 0; i < std::min(count, memory_reply_limit); ++i)
            reply.push_back(memory_[static_cast<std::uint16_t>(address + i)]);
          replies_.push_back(std::move(reply));
        }
      }
    }
    urb.status = 0;
    urb.actual_length = urb.buffer_length;
    // Must run after the block above has released mutex_, since take_reply locks it again.
    deliver();
    return true;
  }
  if (urb.endpoint == 0x83) return take_reply(urb);
  if (urb.endpoint == 0x82) {
    const RxMode mode = rx_mode.load();
    if (mode == RxMode::Silent) return false;
    auto* bytes = static_cast<std::uint8_t*>(urb.buffer);
    std::uint32_t offset = 0;
    for (std::uint32_t p = 0; p < urb.number_of_packets_or_stream_id; ++p) {
      auto& packet = urb.packets()[p];
      if (mode == RxMode::Failing) {
        // The failure is set on each packet while the transfer as a whole still succeeds, so a
        // reader has to check the packets to notice it.
        packet.status = static_cast<std::uint32_t>(-EPROTO);
        packet.actual_length = 0;
      } else {
        for (std::uint32_t i = 0; i + 4 <= packet.length; i += 4) {
          const std::int16_t iv = mode == RxMode::Samples ? rx_i : 0;
          const std::int16_t qv = mode == RxMode::Samples ? rx_q : 0;
          std::memcpy(bytes + offset + i, &iv, 2);
          std::memcpy(bytes + offset + i + 2, &qv, 2);
        }
        packet.status = 0;
        packet.actual_length = packet.length;
      }
      // Packets sit at fixed distances set by their requested length, so a failed one still takes
      // up its space.
      offset += packet.length;
    }
    ++rx_transfers_;
    urb.status = 0;
    urb.actual_length = static_cast<std::int32_t>(offset);
    return true;
  }
  if (urb.endpoint == 0x01) {
    std::vector<std::pair<std::int16_t, std::int16_t>> samples;
    bool any = false;
    for (std::int32_t i = 0; i + 4 <= urb.buffer_length; i += 4) {
      std::int16_t iv, qv;
      std::memcpy(&iv, data + i, 2);
      std::memcpy(&qv, data + i + 2, 2);
      any = any || iv != 0 || qv != 0;
      samples.emplace_back(iv, qv);
    }
    // Silence doesn't replace the stored block, so last_tx() still shows the last transfer that
    // carried a signal.
    if (any) {
      std::lock_guard lock(mutex_);
      last_tx_ = std::move(samples);
    }
    for (std::uint32_t p = 0; p < urb.number_of_packets_or_stream_id; ++p)
      urb.packets()[p].actual_length = urb.packets()[p].length;
    urb.status = 0;
    urb.actual_length = urb.buffer_length;
    return true;
  }
  urb.status = -EPIPE;
  return true;
}

std::vector<std::pair<std::int16_t, std::int16_t>> Flex1500Sim::last_tx() const {
  std::lock_guard lock(mutex_);
  return last_tx_;
}

// Hands queued replies to reads already waiting on 0x83. With no kernel attached, or no read
// waiting, they stay queued until the next read is submitted. The kernel's lock is taken before
// this object's, so mutex_ must not be held here.
void Flex1500Sim::deliver() {
  if (kernel_ == nullptr) return;
  kernel_->complete(device_, 0x83, 64, [this](usb::Urb& urb) { return take_reply(urb); });
}

bool Flex1500Sim::take_reply(usb::Urb& urb) {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return false;
  const auto& reply = replies_.front();
  // Each read takes one reply; whatever doesn't fit in its buffer is discarded with it.
  const std::size_t n = std::min<std::size_t>(reply.size(), static_cast<std::size_t>(urb.buffer_length));
  std::memcpy(urb.buffer, reply.data(), n);
  urb.actual_length = static_cast<std::int32_t>(n);
  urb.status = 0;
  replies_.pop_front();
  return true;
}

std::vector<Flex1500Sim::Command> Flex1500Sim::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::uint32_t> Flex1500Sim::opcodes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& c : commands_) out.push_back(c.opcode);
  return out;
}

void Flex1500Sim::clear_log() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

// Stores each float as four bytes, lowest first, whatever the host's byte order: 1.0 is 0x3F800000
// and is stored as 00 00 80 3F. The eleven values fill 44 bytes, and addresses wrap at 16 bits.
void Flex1500Sim::set_table(std::uint16_t address, const std::array<float, 11>& values) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b)
      memory_[static_cast<std::uint16_t>(address + 4 * i + b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
}

// Queues raw bytes as a reply that no command asked for, behind those already waiting.
void Flex1500Sim::inject_reply(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(bytes));
  }
  deliver();
}

}  // namespace corvat::testing
