// A register-level RTL2832U dongle for the fake USB kernel, with a tuner on its I2C bridge.
//
// It decodes the dongle's vendor control transfers (demodulator pages, USB and SYS blocks, the
// I2C bridge), records every write in order and keeps the register values, so tests can check
// the exact bytes a driver sent:
//
//   auto tuner = std::make_shared<R82xxSim>(0x34);
//   auto dongle = std::make_shared<Rtl2832Sim>(tuner);
//   kernel->add_device(Rtl2832Sim::device_spec(), dongle);
//   ... RtlSdr::open ...
//   dongle->demod(1, 0x9f)           // the last value written to page 1 register 0x9f
//   tuner->writes()                   // (register, value) in write order
//
// I2C traffic while the repeater (page 1 register 0x01 = 0x18) is off, or to an address with no
// tuner, stalls as the real bridge does on a NAK.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "corvat/testing/fake_usb.hpp"

namespace corvat::testing {

// A tuner chip on the I2C bridge: a register file addressed by a write pointer.
class TunerSim {
 public:
  explicit TunerSim(std::uint8_t address) : address_(address) {}
  virtual ~TunerSim() = default;

  std::uint8_t address() const { return address_; }
  // Whether the chip answers on the bus (an FC0012 answers only after a reset pulse).
  virtual bool present() const { return true; }
  virtual void reset_pulse() {}
  // A message [reg, data...].
  virtual void write(std::span<const std::uint8_t> message);
  virtual std::vector<std::uint8_t> read(std::size_t n);

  std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }
  void set_reg(std::uint8_t r, std::uint8_t v) { regs_[r] = v; }
  // Every register written, in order, one entry per byte.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>>& writes() const { return writes_; }
  // Every message as sent (register first).
  const std::vector<std::vector<std::uint8_t>>& messages() const { return messages_; }
  void clear_log() {
    writes_.clear();
    messages_.clear();
  }
  // Writes to `r` in order.
  std::vector<std::uint8_t> writes_to(std::uint8_t r) const;

 protected:
  std::uint8_t address_;
  std::array<std::uint8_t, 256> regs_{};
  std::uint8_t pointer_ = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> writes_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

// R820T (0x34) or R828D (0x74): reads start at register 0 and come bit-reversed.
class R82xxSim : public TunerSim {
 public:
  explicit R82xxSim(std::uint8_t address) : TunerSim(address) {}
  std::vector<std::uint8_t> read(std::size_t n) override;
  bool locked = true;
  std::uint8_t filter_cal_code = 7;
  std::uint8_t vco_fine = 2;  // status register 4 bits 4..5
};

class E4000Sim : public TunerSim {
 public:
  E4000Sim() : TunerSim(0xc8) { regs_[0x02] = 0x40; }
  std::vector<std::uint8_t> read(std::size_t n) override;
  bool locked = true;
};

class Fc001xSim : public TunerSim {
 public:
  explicit Fc001xSim(bool fc0013) : TunerSim(0xc6), fc0013_(fc0013) { regs_[0] = fc0013 ? 0xa3 : 0xa1; }
  bool present() const override { return fc0013_ || reset_seen_; }
  void reset_pulse() override { reset_seen_ = true; }
  std::vector<std::uint8_t> read(std::size_t n) override;
  std::uint8_t vco_voltage = 30;

 private:
  bool fc0013_;
  bool reset_seen_ = false;
};

class Fc2580Sim : public TunerSim {
 public:
  Fc2580Sim() : TunerSim(0xac) {
    regs_[0x01] = 0x56;
    regs_[0x2f] = 0xff;
  }
};

struct RtlWrite {
  enum Kind : std::uint8_t { Demod, Usb, Sys, I2c } kind;
  std::uint8_t page;  // demodulator page; I2C address for I2c
  std::uint16_t addr;
  std::vector<std::uint8_t> data;
  bool operator==(const RtlWrite&) const = default;
};

class Rtl2832Sim : public FakeUsbModel {
 public:
  explicit Rtl2832Sim(std::shared_ptr<TunerSim> tuner = nullptr) : tuner_(std::move(tuner)) {}

  // 0x0bda:0x2838 with interface 0 holding bulk IN 0x81 (512 bytes).
  static FakeUsbDeviceSpec device_spec(std::optional<std::string> manufacturer = "Realtek",
                                       std::optional<std::string> product = "RTL2838UHIDIR");

  ControlReply control(const SetupPacket& setup, std::span<const std::uint8_t> data) override;

  // Every write, in order (demodulator read-backs are not recorded).
  std::vector<RtlWrite> writes() const;
  void clear_log();
  // The last value written to a demodulator register (two-byte writes as big-endian).
  std::optional<std::uint16_t> demod(std::uint8_t page, std::uint8_t reg) const;
  std::vector<RtlWrite> demod_writes() const;
  std::uint8_t sys(std::uint16_t addr) const;
  bool repeater_on() const;
  // From now on every control transfer goes unanswered (or answers again).
  void set_silent(bool silent) { silent_ = silent; }
  // Every further transfer fails with `err` after `after` more successful ones.
  void fail_after(std::size_t after, int err);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TunerSim> tuner_;
  std::vector<RtlWrite> writes_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint16_t> demod_;
  std::map<std::uint16_t, std::uint8_t> sys_;
  std::atomic<bool> silent_{false};
  std::optional<std::size_t> fail_countdown_;
  int fail_errno_ = 0;
};

}  // namespace corvat::testing
