// The FLEX-1500's streaming side: connecting (open, configure, calibration, sample endpoints) and
// the receive pump that moves 48 kHz I/Q between the radio and the radio core.
//
// The radio core's link hands in its queues through `PumpPorts`:
//
//   auto connected = flex1500::connect(settings, state);        // or an error text
//   std::string reason = flex1500::run_pump(std::move(*connected), ports);   // on a blocking-pool thread
//
// The pump never waits on the radio core: blocks and status records are offered and dropped
// when the consumer is behind, commands are taken without blocking.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvat/flex1500/calibration.hpp"
#include "corvat/flex1500/flex1500.hpp"
#include "corvat/protocol/link_types.hpp"

namespace corvat::flex1500 {

using protocol::IqBlock;
using protocol::IqSample;
using protocol::LinkStatus;
using protocol::Protocol1Command;

inline constexpr std::uint32_t stream_rate = 48000;

namespace stop_reason {
inline constexpr std::string_view requested = "stop requested";
inline constexpr std::string_view stalled = "receive stream stopped delivering";
inline constexpr std::string_view failing = "receive stream failing every packet (radio unplugged?)";
inline constexpr std::string_view silent = "receiver delivering silence on a healthy stream";
inline constexpr std::string_view consumer_gone = "radio actor dropped the I/Q channel";
}  // namespace stop_reason

// The configured radio (from its configuration entry). The LO offset is signed: a negative
// offset tunes the receiver above the wanted frequency.
struct LinkSettings {
  std::int32_t lo_offset_hz = 0;
  Antenna rx_antenna = Antenna::Pa;
  Antenna tx_antenna = Antenna::Pa;
  bool dc_block = true;
  bool iq_balance = true;
};

// What the radio core's state says at connect time.
struct ConnectState {
  std::uint32_t requested_rate = stream_rate;
  std::int64_t rx_freq = 0;  // receiver 0
  std::int64_t tx_freq = 0;
  std::int32_t freq_offset = 0;
  std::uint8_t drive = 0;  // 0..255
  std::string device_text;  // the discovered radio, for the log
};

// An opened, configured radio ready to stream.
struct Connected {
  Flex1500 radio;
  usb::UsbEndpoint rx;
  usb::UsbEndpoint tx;
  std::uint64_t rx_freq;
  std::uint64_t tx_freq;
  std::optional<ImageCalibration> calibration;
  LinkSettings settings;
  std::uint8_t drive;
};

// Finds the radio (a USB provider first, else enumeration), opens and configures it and opens
// the sample endpoints. Errors are the texts the link reports ("FLEX-1500 open: ...").
std::expected<Connected, std::string> connect(const LinkSettings& settings, const ConnectState& state);

class PumpPorts {
 public:
  enum class Offer : std::uint8_t { Sent, Full, Closed };
  virtual ~PumpPorts() = default;
  virtual Offer offer_block(IqBlock&& block) = 0;
  // A full queue drops the record.
  virtual void offer_status(const LinkStatus& status) = 0;
  // The next queued command, none when the queue is empty or closed.
  virtual std::optional<Protocol1Command> try_command() = 0;
  // Takes up to out.size() samples from the transmit ring; returns how many.
  virtual std::size_t read_tx(std::span<IqSample> out) = 0;
};

// Streams until a stop and returns its reason; the radio is closed when it returns.
std::string run_pump(Connected connected, PumpPorts& ports);

// The receive gain step (0..4: -10, 0, +10, +20, +30 dB) for a gain value 0..60.
std::uint8_t rx_gain_step(std::uint32_t value);

// Receive processing of one block: image correction, DC blocker, LO shift.
class RxChain {
 public:
  RxChain(std::int32_t lo_offset_hz, bool dc_block);
  void set_image(double a, double b) {
    rx_a_ = a;
    rx_b_ = b;
  }
  void reset_dc() {
    x_prev_ = y_prev_ = {};
  }
  double dc_coefficient() const { return r_; }
  void process(std::span<IqSample> block);

 private:
  double rx_a_ = 0, rx_b_ = 0;
  bool dc_block_;
  double r_;
  IqSample x_prev_{}, y_prev_{};
  double increment_;
  double phase_ = 0;
};

// Fills transmit transfer buffers from the transmit ring.
class TxWriter {
 public:
  explicit TxWriter(std::int32_t lo_offset_hz);
  void set_correction(double gain, double phase) {
    gain_ = gain;
    phase_corr_ = phase;
  }
  void set_drive(double drive) { drive_ = drive; }
  // Writes n / 4 sample slots of a zeroed buffer; `take` supplies samples (returns how many).
  template <typename Take>
  void fill(std::span<std::uint8_t> buffer, Take&& take);
  // Forward power from the samples written since the last call; 0 when none.
  std::uint16_t take_power();

 private:
  void write_slot(std::uint8_t* slot, IqSample x);
  double gain_ = 1.0, phase_corr_ = 0.0, drive_ = 0.0;
  double increment_;
  double phase_ = 0;
  double power_sum_ = 0;
  std::uint64_t power_count_ = 0;
  std::array<IqSample, 512> scratch_{};
};

template <typename Take>
void TxWriter::fill(std::span<std::uint8_t> buffer, Take&& take) {
  const std::size_t slots = buffer.size() / 4;
  std::size_t done = 0;
  while (done < slots) {
    const std::size_t want = std::min(slots - done, scratch_.size());
    const std::size_t got = take(std::span<IqSample>(scratch_.data(), want));
    for (std::size_t i = 0; i < got; ++i) write_slot(buffer.data() + 4 * (done + i), scratch_[i]);
    done += got;
    if (got < want) break;  // the ring ran dry: the rest stays zero
  }
}

}  // namespace corvat::flex1500
