// The simulated RTL2832U and its tuners, written from the register interface alone.
#include "corvat/testing/rtl_sim.hpp"

#include <cerrno>

namespace corvat::testing {

namespace {
// Mirrors the bit order, so 0x96 (1001 0110) becomes 0x69 (0110 1001). Applying it twice gives the
// byte back.
std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<std::uint8_t>(0x80 >> i);
  return r;
}
using Reply = FakeUsbModel::ControlReply;
Reply ok(std::vector<std::uint8_t> bytes = {}) { return std::expected<std::vector<std::uint8_t>, int>(std::move(bytes)); }
// EPIPE is the error Linux reports for a stalled control endpoint.
Reply stall() { return std::unexpected(EPIPE); }
}  // namespace

// The first byte sets the register pointer and the rest fill consecutive registers: {0x05, 0xA0,
// 0xB1} stores 0xA0 in 0x05 and 0xB1 in 0x06. A one-byte message only moves the pointer for a
// later read. An empty one is logged and changes nothing.
void TunerSim::write(std::span<const std::uint8_t> message) {
  messages_.emplace_back(message.begin(), message.end());
  if (message.empty()) return;
  pointer_ = message[0];
  for (std::size_t i = 1; i < message.size(); ++i) {
    // The cast wraps the register number, so the byte after register 0xFF lands in 0x00.
    const auto r = static_cast<std::uint8_t>(message[0] + i - 1);
    regs_[r] = message[i];
    writes_.emplace_back(r, message[i]);
  }
}

// Reading leaves pointer_ where it was, so a repeated read starts at the same register again.
std::vector<std::uint8_t> TunerSim::read(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(regs_[static_cast<std::uint8_t>(pointer_ + i)]);
  return out;
}

std::vector<std::uint8_t> TunerSim::writes_to(std::uint8_t r) const {
  std::vector<std::uint8_t> out;
  for (const auto& [reg, value] : writes_)
    if (reg == r) out.push_back(value);
  return out;
}

// Ignores pointer_: a read starts at register 0 whatever was written before. Registers without a
// special value are reversed twice and so come back as stored.
std::vector<std::uint8_t> R82xxSim::read(std::size_t n) {
  // The status registers as the chip means them; the wire carries them least significant bit first.
  std::vector<std::uint8_t> logical(n, 0);
  for (std::size_t i = 0; i < n; ++i) logical[i] = reverse_bits(regs_[i]);
  if (n > 0) logical[0] = 0x96;  // chip id, 0x69 on the wire
  if (n > 2) logical[2] = locked ? 0x40 : 0x00;
  // filter_cal_code is not masked and has to stay within 0 to 15, or it would spill into vco_fine.
  // With vco_fine 2 and code 5 the byte is 0x25, which is 0xA4 on the wire.
  if (n > 4) logical[4] = static_cast<std::uint8_t>((vco_fine << 4) | filter_cal_code);
  std::vector<std::uint8_t> wire;
  for (auto b : logical) wire.push_back(reverse_bits(b));
  return wire;
}

std::vector<std::uint8_t> E4000Sim::read(std::size_t n) {
  auto out = TunerSim::read(n);
  // Only a read that starts at 0x07 gets the live lock bit; one that starts lower and runs across
  // 0x07 returns the stored value.
  if (pointer_ == 0x07 && !out.empty()) out[0] = static_cast<std::uint8_t>((out[0] & 0xfe) | (locked ? 1 : 0));
  return out;
}

std::vector<std::uint8_t> Fc001xSim::read(std::size_t n) {
  auto out = TunerSim::read(n);
  if (pointer_ == 0x0e && !out.empty()) out[0] = vco_voltage;
  return out;
}

FakeUsbDeviceSpec Rtl2832Sim::device_spec(std::optional<std::string> manufacturer, std::optional<std::string> product) {
  FakeUsbDeviceSpec spec;
  spec.name = "1-3";
  spec.devnum = 7;
  spec.vendor_id = 0x0bda;
  spec.product_id = 0x2838;
  spec.manufacturer = std::move(manufacturer);
  spec.product = std::move(product);
  spec.serial = "00000001";
  spec.interfaces = {FakeInterface(0, {{0x81, 2, 512}})};
  return spec;
}

// Lets the next `after` transfers through and fails each later one with err. With after = 2, two
// pass and the third fails; the count then stays at zero, so the failure lasts until this is
// called again.
void Rtl2832Sim::fail_after(std::size_t after, int err) {
  std::lock_guard lock(mutex_);
  fail_countdown_ = after;
  fail_errno_ = err;
}

FakeUsbModel::ControlReply Rtl2832Sim::control(const SetupPacket& s, std::span<const std::uint8_t> data) {
  // Checked ahead of the countdown, so transfers made while silent do not use it up.
  if (silent_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (fail_countdown_) {
    if (*fail_countdown_ == 0) return std::unexpected(fail_errno_);
    --*fail_countdown_;
  }
  // Bits 5 and 6 of the request type must say "vendor" (0x40), and the request number must be 0.
  if ((s.request_type & 0x60) != 0x40 || s.request != 0) return stall();
  const bool write = !s.in();
  if (s.index & 0x10 && (s.value & 0xff) == 0x20 && (s.index >> 8) == 0) {
    // Demodulator register write: value = (addr << 8) | 0x20, index = 0x10 | page.
    if (!write) return stall();
    const auto page = static_cast<std::uint8_t>(s.index & 0x0f);
    const auto reg = static_cast<std::uint8_t>(s.value >> 8);
    // Two bytes arrive high byte first: {0x12, 0x34} is kept as 0x1234.
    std::uint16_t value = data.size() == 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : data[0];
    demod_[{page, reg}] = value;
    writes_.push_back({RtlWrite::Demod, page, reg, {data.begin(), data.end()}});
    return ok();
  }
  // Has to come before the block checks, since the low index byte 0x0a would make the read stall
  // there.
  if (!write && s.index == 0x000a && s.value == 0x0120) return ok({0x00});  // demodulator read-back
  // The high index byte selects the block and the low byte must agree with the direction: 0x0210
  // writes block 2, 0x0200 reads it.
  const auto block = static_cast<std::uint8_t>(s.index >> 8);
  if (write && (s.index & 0xff) != 0x10) return stall();
  if (!write && (s.index & 0xff) != 0x00) return stall();
  switch (block) {
    case 1:
      if (!write) return ok(std::vector<std::uint8_t>(s.length, 0));
      writes_.push_back({RtlWrite::Usb, 0, s.value, {data.begin(), data.end()}});
      return ok();
    case 2:
      if (!write) return ok({sys_[s.value]});
      writes_.push_back({RtlWrite::Sys, 0, s.value, {data.begin(), data.end()}});
      if (!data.empty()) {
        // The old value is taken before the store because the reset depends on both levels of bit
        // 4. Only the first data byte is stored, though the log keeps them all.
        const std::uint8_t old = sys_[s.value];
        sys_[s.value] = data[0];
        // A high-then-low edge on GPIO 4 resets the tuner.
        if (s.value == 0x3001 && (old & 0x10) && !(data[0] & 0x10) && tuner_) tuner_->reset_pulse();
      }
      return ok();
    case 6: {
      const auto address = static_cast<std::uint8_t>(s.value);
      // The tuner is reachable only while demodulator page 1, register 0x01 holds 0x18. Asking
      // count() first keeps the lookup from creating an entry, which would make demod() report a
      // register that was never written.
      const bool repeater = demod_.count({1, 0x01}) && demod_[{1, 0x01}] == 0x18;
      if (!repeater || !tuner_ || tuner_->address() != address || !tuner_->present()) return stall();
      if (write) {
        writes_.push_back({RtlWrite::I2c, address, 0, {data.begin(), data.end()}});
        tuner_->write(data);
        return ok();
      }
      return ok(tuner_->read(s.length));
    }
    default:
      return stall();
  }
}

std::vector<RtlWrite> Rtl2832Sim::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Forgets the logged writes here and in the tuner, but keeps the register contents.
void Rtl2832Sim::clear_log() {
  std::lock_guard lock(mutex_);
  writes_.clear();
  if (tuner_) tuner_->clear_log();
}

// Returns nullopt for a register never written, which sets it apart from one written with zero.
std::optional<std::uint16_t> Rtl2832Sim::demod(std::uint8_t page, std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  auto it = demod_.find({page, reg});
  if (it == demod_.end()) return std::nullopt;
  return it->second;
}

std::vector<RtlWrite> Rtl2832Sim::demod_writes() const {
  std::lock_guard lock(mutex_);
  std::vector<RtlWrite> out;
  for (const auto& w : writes_)
    if (w.kind == RtlWrite::Demod) out.push_back(w);
  return out;
}

std::uint8_t Rtl2832Sim::sys(std::uint16_t addr) const {
  std::lock_guard lock(mutex_);
  auto it = sys_.find(addr);
  return it == sys_.end() ? 0 : it->second;
}

// The same condition control() uses to let I2C traffic through.
bool Rtl2832Sim::repeater_on() const {
  std::lock_guard lock(mutex_);
  auto it = demod_.find({1, 0x01});
  return it != demod_.end() && it->second == 0x18;
}

}  // namespace corvat::testing
