// A simulated FLEX-1500 for the fake USB kernel: interface 3 with the interrupt command (0x04)
// and reply (0x83) endpoints and the isochronous sample endpoints (0x82 in, 0x01 out).
//
// It answers the firmware query (reply kind 1) and memory reads (kind 2) from its own memory,
// records every command frame, and can be told to stop answering or to stop accepting frames.
//
//   auto radio = std::make_shared<Flex1500Sim>();
//   auto id = kernel->add_device(Flex1500Sim::device_spec(), radio);
//   radio->attach(*kernel, id);
#pragma once

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "corvat/testing/fake_usb.hpp"

namespace corvat::testing {

class Flex1500Sim : public FakeUsbModel {
 public:
  struct Command {
    std::uint8_t seq;
    std::uint32_t opcode;
    std::uint32_t first;
    std::uint32_t second;
    bool operator==(const Command&) const = default;
  };

  Flex1500Sim() { memory_.fill(0); }
  static FakeUsbDeviceSpec device_spec(std::uint16_t product = 0x1502);
  void attach(FakeUsbKernel& kernel, std::size_t device) {
    kernel_ = &kernel;
    device_ = device;
  }

  // Standard requests only: GET_CONFIGURATION answers configuration 1.
  ControlReply control(const SetupPacket& setup, std::span<const std::uint8_t>) override {
    if (setup.request_type == 0x80 && setup.request == 0x08) return std::vector<std::uint8_t>{1};
    return std::unexpected(EPIPE);
  }
  bool transfer(usb::Urb& urb) override;

  // 20-byte command frames in order; memory reads appear with opcode 1382 and (address, count).
  std::vector<Command> commands() const;
  std::vector<std::uint32_t> opcodes() const;
  void clear_log();

  // Writes an 11-value table of little-endian floats into memory.
  void set_table(std::uint16_t address, const std::array<float, 11>& values);
  // Queues a reply as the radio would send it (delivered to the next reply transfer).
  void inject_reply(std::vector<std::uint8_t> bytes);

  // The receive sample endpoint: every packet full of one sample, all zeros, every packet failing,
  // or no completion at all.
  enum class RxMode : std::uint8_t { Samples, Zeros, Failing, Silent };
  std::atomic<RxMode> rx_mode{RxMode::Samples};
  std::int16_t rx_i = 1000;
  std::int16_t rx_q = -2000;
  std::uint64_t rx_transfers() const { return rx_transfers_.load(); }
  // The transmit samples of the last transfer that carried any (I, Q as written).
  std::vector<std::pair<std::int16_t, std::int16_t>> last_tx() const;

  std::uint32_t firmware = 0x00010203;
  std::uint8_t status = 0x09;
  bool answer = true;            // send replies to queries
  bool accept_frames = true;     // complete command writes
  std::size_t memory_reply_limit = 64;  // payload bytes per memory reply, at most

 private:
  void deliver();
  // Moves the oldest queued reply into a reply transfer; false when none is queued.
  bool take_reply(usb::Urb& urb);
  mutable std::mutex mutex_;
  FakeUsbKernel* kernel_ = nullptr;
  std::size_t device_ = 0;
  std::vector<Command> commands_;
  std::deque<std::vector<std::uint8_t>> replies_;
  std::array<std::uint8_t, 0x10000> memory_;
  std::atomic<std::uint64_t> rx_transfers_{0};
  std::vector<std::pair<std::int16_t, std::int16_t>> last_tx_;
};

}  // namespace corvat::testing
