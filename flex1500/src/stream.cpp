// The FLEX-1500's streaming side: connect and the receive pump.
#include "corvat/flex1500/stream.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/flex1500/bands.hpp"
#include "corvat/usb/usb_host.hpp"
#include "silence_watch.hpp"

namespace corvat::flex1500 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view stream_log_target = "corvat_devices::flex";
constexpr std::size_t transfers_in_flight = 8;
constexpr auto rx_wait = 50ms;
constexpr auto status_period = 50ms;
// With rx_wait at 50 ms, 40 empty waits in a row come to about two seconds without a completed
// transfer.
constexpr int stall_limit = 40;
// Counts transfers in a row that brought no good packet; a single good packet starts the count
// again.
constexpr int failure_limit = 125;
constexpr double two_pi = 2.0 * std::numbers::pi;

// The receiver listens `lo` below the wanted frequency (above it for a negative offset).
std::uint64_t tuned(std::uint64_t hz, std::int32_t lo) {
  // The subtraction is signed, so a result below zero can be caught and held at 0 instead of
  // wrapping to a huge frequency. For example, 14100000 with an offset of 9000 gives 14091000.
  const std::int64_t v = static_cast<std::int64_t>(hz) - lo;
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::uint64_t not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Keeps the phase within one turn of zero, so it does not lose precision on a long run. A single
// correction is enough while each step is under a full turn, that is, while the offset stays below
// 48000 Hz in size.
double wrap(double phase) {
  if (phase <= -two_pi) phase += two_pi;
  if (phase >= two_pi) phase -= two_pi;
  return phase;
}

// The radio's device: from the embedding application's USB provider when one is installed, else
// the first FLEX-1500 on the bus. Errors are texts: the provider's own, or a Flex1500Error's.
std::expected<std::shared_ptr<usb::UsbDevice>, std::string> find_device() {
  // An installed provider is the only source: if it fails, its error is returned and the bus is
  // not searched.
  if (usb::usb_host::has_provider()) {
    auto provided = usb::usb_host::open_device({{vendor_id, 0x1502}, {vendor_id, 0x1501}}, std::nullopt);
    if (!provided) return std::unexpected(provided.error());
    auto device = usb::UsbDevice::from_fd(provided->fd);
    if (!device) return std::unexpected(Flex1500Error::open(device.error()).to_string());
    return *device;
  }
  auto devices = usb::list_devices();
  if (!devices) return std::unexpected(Flex1500Error::open(devices.error()).to_string());
  for (const auto& d : *devices) {
    // The first device that matches settles the search, even when opening it fails.
    if (d.vendor_id != vendor_id || (d.product_id != 0x1501 && d.product_id != 0x1502)) continue;
    auto device = d.open();
    if (!device) return std::unexpected(Flex1500Error::open(device.error()).to_string());
    return *device;
  }
  return std::unexpected(Flex1500Error::not_found().to_string());
}

}  // namespace

// Maps 0..60 to a percentage, then to -10..+30 dB, and takes the nearest step. A value of 30 gives
// 50 percent, +10 dB and step 2. The comparison is strict, so a tie keeps the lower step: 23 gives
// 38 percent, 5 dB after rounding and step 1.
std::uint8_t rx_gain_step(std::uint32_t value) {
  const std::uint32_t v = std::min<std::uint32_t>(value, 60);
  const std::uint32_t percent = v * 5 / 3;
  const double gain = std::round(static_cast<double>(percent) / 100.0 * 40.0 - 10.0);
  std::uint8_t best = 0;
  for (std::uint8_t step = 1; step < 5; ++step) {
    const double db = -10.0 + 10.0 * step;
    if (std::abs(db - gain) < std::abs((-10.0 + 10.0 * best) - gain)) best = step;
  }
  return best;
}

// Brings the radio up in stages and returns at the first one that fails, with the stage named in
// the error text. Two problems are only logged: an unsupported sample rate and unusable image
// calibration.
std::expected<Connected, std::string> connect(const LinkSettings& settings, const ConnectState& state) {
  if (state.requested_rate != stream_rate)
    CORVAT_WARN(stream_log_target, "FLEX-1500 runs at {} Hz only; ignoring requested {} Hz", stream_rate, state.requested_rate);
  auto device = find_device();
  if (!device) return std::unexpected(fmt::format("FLEX-1500 open: {}", device.error()));
  auto opened = Flex1500::open(*device);
  if (!opened) return std::unexpected(fmt::format("FLEX-1500 open: {}", opened.error().to_string()));
  Flex1500& radio = *opened;
  // The first command with a reply, so a radio that does not answer is caught here, before any
  // setup is sent.
  auto firmware = radio.query_firmware();
  if (!firmware) return std::unexpected(fmt::format("FLEX-1500 firmware query: {}", firmware.error().to_string()));
  CORVAT_INFO(stream_log_target, "FLEX-1500 connected ({}), firmware {:#010x}", state.device_text, *firmware);

  const std::uint64_t rx_freq = not_negative(state.rx_freq + state.freq_offset);
  const std::uint64_t tx_freq = not_negative(state.tx_freq + state.freq_offset);
  LinkSettings used = settings;
  // Must come before tx_antenna_code is dereferenced below, since that returns nothing for Xvrx.
  // The change goes into a copy, and the copy is what the pump receives.
  if (used.tx_antenna == Antenna::Xvrx) {
    CORVAT_WARN(stream_log_target, "FLEX-1500 tx_antenna {} cannot transmit; using {}", antenna_name(Antenna::Xvrx),
                antenna_name(Antenna::Pa));
    used.tx_antenna = Antenna::Pa;
  }
  const std::uint8_t tx_code = *tx_antenna_code(used.tx_antenna);
  // Receiver settings come first, then the transmitter. The antenna code is handed over before the
  // filter steps because the filter choice depends on it: a path other than code 0 always gets
  // filter 0.
  auto setup = [&]() -> Result {
    if (auto r = radio.command(opcode::rx_antenna, rx_antenna_code(used.rx_antenna), 0); !r) return std::unexpected(r.error());
    if (auto r = radio.command(opcode::rx_gain, 1, 0); !r) return std::unexpected(r.error());
    if (auto r = radio.set_rx_frequency(tuned(rx_freq, used.lo_offset_hz)); !r) return r;
    if (auto r = radio.command(opcode::tx_antenna, tx_code, 0); !r) return std::unexpected(r.error());
    radio.set_tx_antenna_code(tx_code);
    if (auto r = radio.set_tx_filter(); !r) return r;
    return radio.set_tx_frequency(tx_freq);
  };
  if (auto r = setup(); !r) return std::unexpected(fmt::format("FLEX-1500 setup: {}", r.error().to_string()));

  std::optional<ImageCalibration> calibration;
  // Without calibration the optional stays empty, and the pump then leaves its correction factors
  // at their neutral defaults.
  if (!used.iq_balance) {
    CORVAT_INFO(stream_log_target, "FLEX-1500 image rejection disabled by config");
  } else if (auto cal = ImageCalibration::read(radio)) {
    calibration = *cal;
  } else {
    CORVAT_WARN(stream_log_target, "FLEX-1500 image calibration unusable, running uncorrected: {}", cal.error().to_string());
  }

  auto rx = radio.interface()->endpoint(ep_rx_samples, usb::TransferType::Isochronous);
  if (!rx)
    return std::unexpected(
        fmt::format("FLEX-1500 RX endpoint: {}", Flex1500Error::endpoint_missing(ep_rx_samples, rx.error()).to_string()));
  auto tx = radio.interface()->endpoint(ep_tx_samples, usb::TransferType::Isochronous);
  if (!tx)
    return std::unexpected(
        fmt::format("FLEX-1500 TX endpoint: {}", Flex1500Error::endpoint_missing(ep_tx_samples, tx.error()).to_string()));
  // The radio is moved only here, after both sample endpoints have been taken from its interface.
  return Connected{std::move(radio), std::move(*rx), std::move(*tx), rx_freq, tx_freq, calibration, used, state.drive};
}

// ---- receive chain and transmit writer ----

RxChain::RxChain(std::int32_t lo_offset_hz, bool dc_block)
    : dc_block_(dc_block),
      r_(lo_offset_hz != 0 ? 0.99 : 0.9995),
      increment_(-two_pi * static_cast<double>(lo_offset_hz) / stream_rate) {}

// Applies three steps whose order matters. The image correction and the DC blocker both work
// relative to the receiver's own centre, so they must run before the shift moves that centre away
// from zero. Filter state and phase carry over between blocks, so blocks have to arrive in order.
void RxChain::process(std::span<IqSample> block) {
  if (rx_a_ != 0 || rx_b_ != 0) {
    for (auto& x : block) {
      const double re = x.real(), im = x.imag();
      // Adds (a + jb) times the conjugate of x, which cancels the mirrored signal. With a = 0.01
      // and b = 0, the sample (1, 1) becomes (1.01, 0.99).
      x = {re + rx_a_ * re + rx_b_ * im, im + rx_b_ * re - rx_a_ * im};
    }
  }
  if (dc_block_) {
    for (auto& x : block) {
      // A constant input of 1 comes out as 1, r, r squared and so on, fading to nothing. The
      // larger r used without an LO offset gives a narrower notch, which matters there because the
      // wanted signal sits at the centre.
      const IqSample y = x - x_prev_ + r_ * y_prev_;
      x_prev_ = x;
      y_prev_ = y;
      x = y;
    }
  }
  if (increment_ != 0) {
    for (auto& x : block) {
      // The receiver is tuned `lo` below the wanted frequency, so the signal arrives that far
      // above centre and the step is negative. An offset of 9000 Hz turns each sample by a further
      // -1.18 radians.
      x *= IqSample(std::cos(phase_), std::sin(phase_));
      phase_ = wrap(phase_ + increment_);
    }
  }
}

TxWriter::TxWriter(std::int32_t lo_offset_hz) : increment_(two_pi * static_cast<double>(lo_offset_hz) / stream_rate) {}

void TxWriter::write_slot(std::uint8_t* slot, IqSample x) {
  const double c = std::cos(phase_), s = std::sin(phase_);
  phase_ = wrap(phase_ + increment_);
  const double i1 = x.real() * c - x.imag() * s;
  const double q1 = x.imag() * c + x.real() * s;
  const double i = std::clamp(gain_ * i1 * drive_, -1.0, 1.0);
  // Q is written with its sign reversed, matching the reversal in Pump::receive.
  const double q = std::clamp((phase_corr_ * i1 - q1) * drive_, -1.0, 1.0);
  // Measured after drive and clamping, so the reading reflects what is actually sent.
  power_sum_ += i * i + q * q;
  ++power_count_;
  const auto to_i16 = [](double v) {
    // Full scale 1.0 becomes 32767 and -1.0 becomes -32767; fractions are cut toward zero.
    return static_cast<std::int16_t>(std::clamp(v * 32767.0, -32768.0, 32767.0));
  };
  const auto iv = static_cast<std::uint16_t>(to_i16(i));
  const auto qv = static_cast<std::uint16_t>(to_i16(q));
  slot[0] = static_cast<std::uint8_t>(iv & 0xff);
  slot[1] = static_cast<std::uint8_t>(iv >> 8);
  slot[2] = static_cast<std::uint8_t>(qv & 0xff);
  slot[3] = static_cast<std::uint8_t>(qv >> 8);
}

// Returns the RMS level times 3800 and starts a new measuring period. Samples with a constant
// magnitude of 0.5 give 1900. The count is tested first to avoid dividing by zero.
std::uint16_t TxWriter::take_power() {
  double v = 0;
  if (power_count_ > 0) v = std::round(std::sqrt(power_sum_ / static_cast<double>(power_count_)) * 3800.0);
  power_sum_ = 0;
  power_count_ = 0;
  return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

// ---- the pump ----

namespace {

// Owns the radio and both sample endpoints for the life of the stream. Commands, transmit, receive
// and status all run in turn on the thread that calls run(), so the state they share needs no
// lock.
class Pump {
 public:
  Pump(Connected c, PumpPorts& ports)
      : radio_(std::move(c.radio)),
        rx_(std::move(c.rx)),
        tx_(std::move(c.tx)),
        ports_(ports),
        settings_(c.settings),
        calibration_(c.calibration),
        rx_freq_(c.rx_freq),
        tx_freq_(c.tx_freq),
        chain_(c.settings.lo_offset_hz, c.settings.dc_block),
        writer_(c.settings.lo_offset_hz) {
    // Turns 0..255 into a factor from 0 to 1, the same scaling as for SetDrive.
    writer_.set_drive(c.drive / 255.0);
  }

  std::string run();

 private:
  std::uint64_t listen(std::uint64_t hz) const { return tuned(hz, settings_.lo_offset_hz); }
  void apply_calibration();
  std::optional<std::string_view> handle(const Protocol1Command& command);
  void report(const Flex1500Error& e) { CORVAT_WARN(stream_log_target, "FLEX-1500 command failed: {}", e.to_string()); }
  Result key();
  Result unkey();
  void feed_tx();
  std::optional<std::string_view> receive();
  void status();
  std::string stop(std::string_view reason);
  usb::UsbBuffer zeroed(usb::UsbEndpoint& ep, usb::UsbBuffer buffer);

  // Members are destroyed in reverse order, so the endpoints below go before the radio they came
  // from.
  Flex1500 radio_;
  usb::UsbEndpoint rx_;
  usb::UsbEndpoint tx_;
  PumpPorts& ports_;
  LinkSettings settings_;
  std::optional<ImageCalibration> calibration_;
  std::uint64_t rx_freq_;
  std::uint64_t tx_freq_;
  RxChain chain_;
  TxWriter writer_;
  // True from just before the key command until unkey(). It decides where the receiver is tuned,
  // whether the transmit ring is read and whether zero blocks count as silence.
  bool transmitting_ = false;
  SilenceWatch silence_;
  int empty_waits_ = 0;
  int failed_transfers_ = 0;
  Clock::time_point last_status_ = Clock::now();
  // Shared by both directions: each isochronous wait is given this vector, so receive() must
  // finish with it before the next wait.
  std::vector<usb::IsoPacketResult> packets_;
};

// Correction depends on the band, so this has to run again after every change of rx_freq_ or
// tx_freq_.
void Pump::apply_calibration() {
  if (!calibration_) return;
  const auto rx_band = bands::band_index(listen(rx_freq_));
  chain_.set_image(calibration_->rx_gain[rx_band], -calibration_->rx_phase[rx_band]);
  const auto tx_band = bands::band_index(listen(tx_freq_));
  // The transmit tables are in thousandths: a gain entry of 20 becomes a factor of 1.02.
  writer_.set_correction(1.0 + calibration_->tx_gain[tx_band] * 0.001, calibration_->tx_phase[tx_band] * 0.001);
}

// Sets both frequencies before keying, and moves the receiver to the transmit frequency. If a
// frequency command fails, nothing is keyed.
Result Pump::key() {
  if (auto r = radio_.set_tx_frequency(tx_freq_); !r) return r;
  if (auto r = radio_.set_rx_frequency(listen(tx_freq_)); !r) return r;
  // Set before set_ptt, so that if keying fails halfway a later PTT-off still reaches unkey().
  transmitting_ = true;
  return radio_.set_ptt(true);
}

// Runs every step even when the unkey command fails, so the receiver is still retuned and the
// local state still returns to receive. If both commands fail, the PTT error is the one returned.
Result Pump::unkey() {
  auto unkeyed = radio_.set_ptt(false);
  transmitting_ = false;
  // Starts the 500 ms during which zero blocks are not held against the receiver.
  silence_.unkeyed(Clock::now());
  chain_.reset_dc();
  auto retuned = radio_.set_rx_frequency(listen(rx_freq_));
  if (!unkeyed) return unkeyed;
  return retuned;
}

// Carries out one command and returns a reason only for Stop. A radio command that fails is
// logged, and the stream goes on.
std::optional<std::string_view> Pump::handle(const Protocol1Command& command) {
  using namespace protocol::command;
  Result result;
  if (const auto* c = std::get_if<SetRxFrequency>(&command)) {
    if (c->ddc != 0) return std::nullopt;
    rx_freq_ = c->hz;
    apply_calibration();
    // While transmitting, the receiver stays on the transmit frequency; the new value is kept in
    // rx_freq_ and unkey() tunes to it.
    if (!transmitting_) result = radio_.set_rx_frequency(listen(rx_freq_));
  } else if (const auto* c = std::get_if<SetTxFrequency>(&command)) {
    tx_freq_ = c->hz;
    apply_calibration();
    result = radio_.set_tx_frequency(tx_freq_);
    if (result && transmitting_) result = radio_.set_rx_frequency(listen(tx_freq_));
  } else if (const auto* c = std::get_if<SetSampleRate>(&command)) {
    if (c->hz != stream_rate) CORVAT_WARN(stream_log_target, "FLEX-1500 is {} Hz only; ignoring {} Hz", stream_rate, c->hz);
  } else if (const auto* c = std::get_if<SetDrive>(&command)) {
    writer_.set_drive(c->level / 255.0);
  } else if (const auto* c = std::get_if<SetPtt>(&command)) {
    // Acting only on a change means a repeated PTT-on or PTT-off sends nothing to the radio.
    if (c->on && !transmitting_) {
      result = key();
    } else if (!c->on && transmitting_) {
      result = unkey();
    }
  } else if (const auto* c = std::get_if<SetLnaGain>(&command)) {
    if (auto r = radio_.command(opcode::rx_gain, rx_gain_step(c->gain), 0); !r) result = std::unexpected(r.error());
  } else if (std::holds_alternative<Stop>(command)) {
    return stop_reason::requested;
  }
  if (!result) report(result.error());
  return std::nullopt;
}

// Prepares a transfer of eight packets, reusing the buffer if it is large enough and allocating
// otherwise. Clearing it matters for transmit, where fill() leaves the slots after a dry ring
// untouched and old samples would be sent again.
usb::UsbBuffer Pump::zeroed(usb::UsbEndpoint& ep, usb::UsbBuffer buffer) {
  const std::uint32_t size = 8u * ep.max_packet_size();
  if (buffer.capacity() < size) buffer = ep.allocate(size);
  std::fill_n(buffer.data(), buffer.capacity(), std::uint8_t{0});
  buffer.set_requested_len(size);
  buffer.set_len(size);
  return buffer;
}

// Keeps eight transmit transfers queued at all times. While receiving they carry zeros and the
// ring is not read, so the stream keeps running and can take samples as soon as the radio is
// keyed.
void Pump::feed_tx() {
  auto submit = [&](usb::UsbBuffer buffer) {
    buffer = zeroed(tx_, std::move(buffer));
    if (transmitting_)
      writer_.fill({buffer.data(), buffer.len()}, [&](std::span<IqSample> out) { return ports_.read_tx(out); });
    tx_.submit_iso(std::move(buffer));
  };
  while (tx_.pending() < transfers_in_flight) submit(usb::UsbBuffer());
  // One pass over what is in flight: a vanished radio fails every resubmission at once.
  for (std::size_t n = tx_.pending(); n > 0; --n) {
    // A zero timeout collects only finished transfers. Their packet results are ignored; lost
    // connections are noticed on the receive side.
    auto done = tx_.wait_next_complete_iso(std::chrono::nanoseconds(0), packets_);
    if (!done) break;
    submit(std::move(done->buffer));
  }
}

// Takes one finished transfer, turns it into a block and offers it to the consumer. It returns a
// reason when the stream must stop, otherwise nothing. This is the loop's only regular wait, and
// it paces everything else.
std::optional<std::string_view> Pump::receive() {
  while (rx_.pending() < transfers_in_flight) rx_.submit_iso(zeroed(rx_, usb::UsbBuffer()));
  auto done = rx_.wait_next_complete_iso(rx_wait, packets_);
  if (!done) {
    const int previous = empty_waits_++;
    // Warns on the first empty wait and again on the 21st, rather than on each one.
    if (previous % 20 == 0) CORVAT_WARN(stream_log_target, "FLEX-1500 RX stream stalled ({} consecutive)", empty_waits_);
    if (empty_waits_ >= stall_limit) return stop_reason::stalled;
    return std::nullopt;
  }
  empty_waits_ = 0;
  IqBlock block;
  bool any_good = false;
  if (!done->status) {
    for (const auto& p : packets_) {
      // Failed packets are left out, so the block comes out shorter and no filler samples take
      // their place.
      if (p.status) continue;
      any_good = true;
      const std::uint8_t* bytes = done->buffer.data() + p.offset;
      // The packet length is held to what the buffer has left, and the division drops an
      // incomplete sample: 193 bytes give 48 samples.
      const std::uint32_t n = std::min<std::uint32_t>(p.actual_len, done->buffer.capacity() - p.offset) / 4;
      for (std::uint32_t i = 0; i < n; ++i) {
        // The cast restores the sign: bytes 0x00, 0x80 form 0x8000, which becomes -32768 and then
        // -1.0.
        const auto iv = static_cast<std::int16_t>(bytes[4 * i] | (bytes[4 * i + 1] << 8));
        const auto qv = static_cast<std::int16_t>(bytes[4 * i + 2] | (bytes[4 * i + 3] << 8));
        block.emplace_back(iv / 32768.0, -qv / 32768.0);
      }
    }
  }
  // A packet that arrives without error but empty still counts as good, so this tracks transfer
  // failures and not missing samples.
  if (!any_good) {
    if (++failed_transfers_ >= failure_limit) return stop_reason::failing;
  } else {
    failed_transfers_ = 0;
  }
  // The samples are already copied into the block, so the buffer can go back at once, keeping the
  // queue full while the block is processed.
  rx_.submit_iso(zeroed(rx_, std::move(done->buffer)));

  if (!block.empty()) {
    // Tested on the raw samples, since the DC blocker's fading tail would make a silent block look
    // non-zero.
    const bool all_zero = std::all_of(block.begin(), block.end(), [](const IqSample& x) { return x == IqSample{}; });
    if (silence_.silent_after(all_zero, transmitting_, Clock::now())) return stop_reason::silent;
    chain_.process(block);
    switch (ports_.offer_block(std::move(block))) {
      case PumpPorts::Offer::Sent: break;
      case PumpPorts::Offer::Full: CORVAT_TRACE(stream_log_target, "FLEX-1500 RX block dropped (consumer behind)"); break;
      case PumpPorts::Offer::Closed: return stop_reason::consumer_gone;
    }
  }
  return std::nullopt;
}

// Sends a status record at most every 50 ms. Draining the replies comes first, so that the status
// byte read below is the newest one.
void Pump::status() {
  const auto now = Clock::now();
  if (now - last_status_ < status_period) return;
  last_status_ = now;
  radio_.drain_replies();
  LinkStatus s;
  // Read even while receiving, because the call also clears the sums; only the reported value
  // depends on transmitting.
  const std::uint16_t power = writer_.take_power();
  s.fwd_power = transmitting_ ? power : 0;
  const std::uint8_t last = radio_.last_status();
  // The two input bits count as active when clear: 0x09 means neither is active, while 0x08 or
  // 0x01 reports PTT.
  s.ptt_in = transmitting_ || !(last & 0x01) || !(last & 0x08);
  ports_.offer_status(s);
}

// Every way out of the loop passes through here. Unkeying comes first and is done even when not
// transmitting, so whatever ended the stream, an unkey command is attempted.
std::string Pump::stop(std::string_view reason) {
  if (auto r = unkey(); !r) report(r.error());
  if (reason == stop_reason::silent) {
    CORVAT_WARN(stream_log_target, "FLEX-1500 receiver was silent; re-initialising before handing it back");
    // Each step runs only if the one before it succeeded. The gain is sent again after the pause,
    // and a failure here changes neither the reason nor the rest of the shutdown.
    if (radio_.command(opcode::rx_reinit, 0, 0)) {
      std::this_thread::sleep_for(500ms);
      if (radio_.command(opcode::rx_gain, 1, 0)) radio_.forget_filters();
    }
  }
  rx_.cancel_all();
  tx_.cancel_all();
  CORVAT_INFO(stream_log_target, "FLEX-1500 transport stopped: {}", reason);
  return std::string(reason);
}

// Sets the correction and fills both queues before the loop starts. Each round empties the command
// queue first, so a PTT change takes effect before the next transmit buffers are filled, and
// feed_tx comes ahead of receive because receive may wait up to 50 ms.
std::string Pump::run() {
  apply_calibration();
  for (std::size_t i = 0; i < transfers_in_flight; ++i) {
    rx_.submit_iso(zeroed(rx_, usb::UsbBuffer()));
    tx_.submit_iso(zeroed(tx_, usb::UsbBuffer()));
  }
  for (;;) {
    while (auto command = ports_.try_command()) {
      if (auto reason = handle(*command)) return stop(*reason);
    }
    feed_tx();
    if (auto reason = receive()) return stop(*reason);
    status();
  }
}

}  // namespace

std::string run_pump(Connected connected, PumpPorts& ports) {
  // The pump is a local that takes over the connection, so leaving this function releases the
  // endpoints and the radio.
  Pump pump(std::move(connected), ports);
  return pump.run();
}

}  // namespace corvat::flex1500
