// The FLEX-1500 command channel.
#include "corvat/flex1500/flex1500.hpp"

#include <cmath>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::flex1500 {
namespace {

using namespace std::chrono_literals;
// Bounds one frame's write, and also the wait for the firmware reply.
constexpr auto send_limit = 400ms;
constexpr std::size_t replies_in_flight = 4;
// Byte 1 of a reply holds its kind; these are the two kinds whose payload take_reply hands on.
constexpr std::uint8_t reply_firmware = 1;
constexpr std::uint8_t reply_memory = 2;
constexpr std::size_t memory_chunk = 38;  // the most one reply carries

// The frames carry opcodes and arguments most significant byte first, whatever the host's byte
// order.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view antenna_name(Antenna a) noexcept {
  switch (a) {
    case Antenna::Pa: return "Pa";
    case Antenna::XvtxCom: return "XvtxCom";
    case Antenna::Xvrx: return "Xvrx";
    case Antenna::Bite: return "Bite";
  }
  return "Pa";
}

// The receive and transmit codes agree where both exist, but Xvrx has a receive code only, which
// is why tx_antenna_code returns an optional.
std::uint8_t rx_antenna_code(Antenna a) noexcept {
  switch (a) {
    case Antenna::Pa: return 0;
    case Antenna::XvtxCom: return 2;
    case Antenna::Xvrx: return 1;
    case Antenna::Bite: return 3;
  }
  return 0;
}

std::optional<std::uint8_t> tx_antenna_code(Antenna a) noexcept {
  switch (a) {
    case Antenna::Pa: return 0;
    case Antenna::XvtxCom: return 2;
    case Antenna::Bite: return 3;
    case Antenna::Xvrx: return std::nullopt;
  }
  return std::nullopt;
}

// Scales hz so that 192 MHz fills 32 bits, dropping the fraction: 10 MHz gives 223696213. The
// range is tested on the double first, because converting an out-of-range double to an integer is
// undefined; NaN fails the w > 0 test and gives 0.
std::uint32_t tuning_word(double hz) noexcept {
  const double w = hz * 2.0 * 4294967295.0 / 384000000.0;
  if (!(w > 0)) return 0;
  if (w >= 4294967295.0) return 0xffffffff;
  return static_cast<std::uint32_t>(w);
}

// Picks the first row whose upper edge, in MHz, lies above the frequency, so the rows must stay in
// ascending order. 14.1 MHz passes 11.4 and stops at 17, giving code 4. An edge belongs to the
// next row: exactly 0.88 MHz gives 10. From 37.6 MHz up the code is 1.
std::uint8_t rx_filter_code(std::uint64_t hz) noexcept {
  static constexpr std::pair<double, std::uint8_t> table[] = {{0.48, 0}, {0.88, 11}, {1.6, 10}, {2.3, 9},
                                                               {3.5, 8},  {5.2, 7},   {7.7, 6},  {11.4, 5},
                                                               {17, 4},   {25.3, 3},  {37.6, 2}};
  const double mhz = static_cast<double>(hz) / 1e6;
  for (const auto& [below, code] : table)
    if (mhz < below) return code;
  return 1;
}

std::uint8_t tx_filter_code(std::uint64_t hz, std::uint8_t tx_antenna) noexcept {
  // Only the PA path has the transmit low-pass filters.
  if (tx_antenna != 0) return 0;
  // Searched like the receive table: 14.1 MHz stops at 17.5 and gives code 4, while 50.1 MHz
  // passes every row and gives 1.
  static constexpr std::pair<double, std::uint8_t> table[] = {{2.5, 7}, {5, 6}, {8.8, 5}, {17.5, 4}, {24, 3}, {35, 2}};
  const double mhz = static_cast<double>(hz) / 1e6;
  for (const auto& [below, code] : table)
    if (mhz < below) return code;
  return 1;
}

// ---- errors ----

Flex1500Error Flex1500Error::not_found() { return {Flex1500ErrorKind::NotFound, "no FLEX-1500 found on USB"}; }
Flex1500Error Flex1500Error::open(const usb::UsbError& e) {
  return {Flex1500ErrorKind::Open, fmt::format("USB open failed: {}", e.to_string())};
}
Flex1500Error Flex1500Error::claim(std::uint8_t interface, const usb::UsbError& e) {
  return {Flex1500ErrorKind::Claim, fmt::format("failed to claim interface {}: {}", interface, e.to_string())};
}
Flex1500Error Flex1500Error::endpoint_missing(std::uint8_t address, const usb::UsbError& e) {
  return {Flex1500ErrorKind::EndpointMissing, fmt::format("endpoint {:#04x} missing: {}", address, e.to_string())};
}
// `seq` is the index byte of the frame that went unanswered; send() passes opcode 0 because it
// sees only raw bytes.
Flex1500Error Flex1500Error::no_response(std::uint32_t op, std::uint8_t seq, std::chrono::nanoseconds within) {
  return {Flex1500ErrorKind::NoResponse,
          fmt::format("no response to opcode {} (index {}) within {}", op, seq, base::format_duration(within))};
}
Flex1500Error Flex1500Error::transfer(const usb::TransferError& e) {
  return {Flex1500ErrorKind::Transfer, fmt::format("command transfer failed: {}", e.to_string())};
}
Flex1500Error Flex1500Error::short_response(std::size_t length, std::size_t minimum) {
  return {Flex1500ErrorKind::ShortResponse, fmt::format("short response: {} bytes, need at least {}", length, minimum)};
}
Flex1500Error Flex1500Error::invalid_tx_antenna(Antenna a) {
  return {Flex1500ErrorKind::InvalidTxAntenna, fmt::format("{} is not a valid TX antenna", antenna_name(a))};
}
Flex1500Error Flex1500Error::tx_not_configured() {
  return {Flex1500ErrorKind::TxNotConfigured, "TX not configured: set the TX frequency and antenna before keying"};
}
Flex1500Error Flex1500Error::calibration_unusable(std::string_view table, std::string_view band, float value) {
  return {Flex1500ErrorKind::CalibrationUnusable,
          fmt::format("{} calibration unusable on {}: {}", table, band, base::format_float_plain(value))};
}

// ---- the command channel ----

Flex1500::Flex1500(std::shared_ptr<usb::UsbInterface> iface, usb::UsbEndpoint reply, usb::UsbEndpoint command)
    : interface_(std::move(iface)), reply_(std::move(reply)), command_(std::move(command)) {}

// Claims the command interface and takes both interrupt endpoints from it before the interface
// pointer is moved into the object. Reply buffers are queued before returning, so the first
// command's answer already has somewhere to land.
std::expected<Flex1500, Flex1500Error> Flex1500::open(const std::shared_ptr<usb::UsbDevice>& device) {
  auto iface = device->detach_and_claim_interface(command_interface);
  if (!iface) return std::unexpected(Flex1500Error::claim(command_interface, iface.error()));
  auto reply = (*iface)->endpoint(ep_reply, usb::TransferType::Interrupt);
  if (!reply) return std::unexpected(Flex1500Error::endpoint_missing(ep_reply, reply.error()));
  auto command = (*iface)->endpoint(ep_command, usb::TransferType::Interrupt);
  if (!command) return std::unexpected(Flex1500Error::endpoint_missing(ep_command, command.error()));
  Flex1500 radio(std::move(*iface), std::move(*reply), std::move(*command));
  radio.top_up_replies();
  return radio;
}

// Runs 1 to 255 and then back to 1. Zero is never issued, so a frame's index always differs from
// the 0 that drain_replies passes.
std::uint8_t Flex1500::next_seq() noexcept {
  seq_ = (seq_ == 0 || seq_ == 255) ? 1 : static_cast<std::uint8_t>(seq_ + 1);
  return seq_;
}

// Keeps four reads queued, each one packet long. It is cheap to call again, since it does nothing
// while the queue is full.
void Flex1500::top_up_replies() {
  while (reply_.pending() < replies_in_flight) reply_.submit(reply_.allocate(reply_.max_packet_size()));
}

// Writes one frame and waits until its own transfer completes, which proves only that the frame
// went out, not that the radio answered. A caller that needs an answer goes on to wait_response
// with the frame's index.
Result Flex1500::send(std::span<const std::uint8_t> frame) {
  // Writes of earlier frames that were cancelled but not yet given back complete first (the
  // endpoint hands completions over oldest first): they are theirs, not this frame's.
  std::size_t earlier = command_.pending();
  // `earlier` was counted before this submit, so it covers old frames only. With one old write
  // pending, the first completion is discarded and the second decides the result.
  auto buffer = command_.allocate(static_cast<std::uint32_t>(frame.size()));
  buffer.assign(frame);
  command_.submit(std::move(buffer));
  // One deadline covers the whole loop, so skipping old completions does not extend the time
  // allowed.
  const auto deadline = std::chrono::steady_clock::now() + send_limit;
  for (;;) {
    const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 0ns);
    auto done = command_.wait_next_complete(left);
    if (!done) {
      // Take the stuck write back; one the kernel has not returned yet is skipped by the next send.
      command_.cancel_all();
      // Collects what the cancel gives back, and stops as soon as one wait of 100 ms brings
      // nothing, so a write that never returns cannot hold the caller here.
      while (command_.pending() > 0 && command_.wait_next_complete(100ms)) {
      }
      return std::unexpected(Flex1500Error::no_response(0, frame.empty() ? 0 : frame[0], send_limit));
    }
    if (earlier > 0) {
      --earlier;
      continue;
    }
    if (done->status) return std::unexpected(Flex1500Error::transfer(*done->status));
    return {};
  }
}

// Builds the 20-byte frame: index in byte 0, then opcode and two arguments as big-endian words
// from bytes 4, 8 and 12, with the rest zero. The index is returned so that the caller can match a
// reply to it; callers that expect none just ignore it.
std::expected<std::uint8_t, Flex1500Error> Flex1500::command(std::uint32_t op, std::uint32_t first,
                                                             std::uint32_t second) {
  std::uint8_t frame[20] = {};
  frame[0] = next_seq();
  put_be32(frame + 4, op);
  put_be32(frame + 8, first);
  put_be32(frame + 12, second);
  if (auto r = send(frame); !r) return std::unexpected(r.error());
  return frame[0];
}

// Handles one completed read: records the status byte, copies out the payload if the reply is the
// awaited one, and puts the buffer back in the queue. The copy must come before the resubmit,
// which gives the buffer away.
std::optional<std::vector<std::uint8_t>> Flex1500::take_reply(usb::UsbCompletion& done, std::uint8_t seq,
                                                              std::uint8_t kind) {
  std::optional<std::vector<std::uint8_t>> payload;
  const auto bytes = done.buffer.bytes();
  if (!done.status && bytes.size() > 3) {
    // Byte 0 is kept from every good reply longer than three bytes, including ones nobody waits
    // for; Pump::status depends on that.
    last_status_ = bytes[0];
    // Index and kind must both match, so a late answer to an earlier command is not taken for this
    // one. The payload starts at byte 4, and a four-byte reply gives an empty payload rather than
    // none.
    if (bytes[2] == seq && bytes[1] == kind && (kind == reply_firmware || kind == reply_memory))
      payload.emplace(bytes.begin() + 4, bytes.end());
  }
  done.buffer.set_requested_len(done.buffer.capacity());
  reply_.submit(std::move(done.buffer));
  return payload;
}

// Reads replies until one matches the index and kind or the limit passes. Replies that do not
// match are used up on the way, leaving only their status byte. A failed read does not end the
// wait either; its buffer is resubmitted and the deadline decides.
std::expected<std::vector<std::uint8_t>, Flex1500Error> Flex1500::wait_response(std::uint32_t op, std::uint8_t seq,
                                                                                 std::uint8_t kind,
                                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    top_up_replies();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(Flex1500Error::no_response(op, seq, limit));
    // Waits in slices of at most 50 ms, so the reply queue is topped up and the deadline checked
    // again between slices.
    auto done = reply_.wait_next_complete(std::min<std::chrono::nanoseconds>(deadline - now, 50ms));
    if (!done) continue;
    if (auto payload = take_reply(*done, seq, kind)) return std::move(*payload);
  }
}

// Takes in replies that have already arrived, without waiting, to bring last_status_ up to date.
// Kind 0 matches nothing in take_reply, so no payload is copied.
void Flex1500::drain_replies() {
  top_up_replies();
  // At most one pass over what is in flight: on a vanished radio every resubmission fails at
  // once, and an open-ended loop would never see the queue empty.
  for (std::size_t n = reply_.pending(); n > 0; --n) {
    auto done = reply_.wait_next_complete(std::chrono::nanoseconds(0));
    if (!done) break;
    (void)take_reply(*done, 0, 0);
  }
}

std::expected<std::uint32_t, Flex1500Error> Flex1500::query_firmware() {
  auto seq = command(opcode::firmware, 0, 0);
  if (!seq) return std::unexpected(seq.error());
  auto payload = wait_response(opcode::firmware, *seq, reply_firmware, send_limit);
  if (!payload) return std::unexpected(payload.error());
  // Shorter payloads are refused before the four bytes are indexed as one big-endian word.
  if (payload->size() < 4) return std::unexpected(Flex1500Error::short_response(payload->size(), 4));
  const auto& p = *payload;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads in chunks, because one reply carries at most 38 bytes. The 44 bytes at 0x3050 take two
// requests: 38 bytes at 0x3050, then 6 at 0x3076. Any failed chunk fails the whole read, so a
// partial result is never returned.
std::expected<std::vector<std::uint8_t>, Flex1500Error> Flex1500::read_memory(std::uint16_t address,
                                                                              std::size_t length) {
  std::vector<std::uint8_t> out;
  std::uint32_t at = address;
  while (out.size() < length) {
    const std::size_t n = std::min(length - out.size(), memory_chunk);
    // This frame has a layout of its own: index, address high byte, address low byte and count,
    // then the opcode. Each chunk gets a fresh index, so a late reply to one chunk cannot be
    // stored as the next.
    std::uint8_t frame[8] = {next_seq(), static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at & 0xff),
                             static_cast<std::uint8_t>(n)};
    put_be32(frame + 4, opcode::read_memory);
    if (auto r = send(frame); !r) return std::unexpected(r.error());
    auto payload = wait_response(opcode::read_memory, frame[0], reply_memory, 750ms);
    if (!payload) return std::unexpected(payload.error());
    // A reply shorter than asked would leave a gap in the table: refuse it rather than read on.
    if (payload->size() < n) return std::unexpected(Flex1500Error::short_response(payload->size(), n));
    out.insert(out.end(), payload->begin(), payload->begin() + static_cast<std::ptrdiff_t>(n));
    at += static_cast<std::uint32_t>(n);
  }
  return out;
}

// Tunes the receiver, sending the filter command only when the filter changes. The cached code is
// updated after the command succeeds, so a failed switch is tried again on the next call instead
// of being taken as done.
Result Flex1500::set_rx_frequency(std::uint64_t hz) {
  const std::uint8_t code = rx_filter_code(hz);
  if (!rx_band_valid_ || code != rx_band_) {
    if (auto r = command(opcode::rx_filter, code, 0); !r) return std::unexpected(r.error());
    rx_band_valid_ = true;
    rx_band_ = code;
  }
  if (auto r = command(opcode::rx_tune, tuning_word(static_cast<double>(hz)), 0); !r) return std::unexpected(r.error());
  return {};
}

// Chooses the filter from the stored transmit frequency and antenna, and sends it if it is new or
// none was set before. The first success sets tx_configured_, without which set_ptt refuses to
// key.
Result Flex1500::set_tx_filter() {
  const std::uint8_t code = tx_filter_code(tx_freq_, tx_antenna_);
  if (!tx_configured_ || code != tx_filter_) {
    if (auto r = command(opcode::tx_filter, code, 0); !r) return std::unexpected(r.error());
    tx_configured_ = true;
    tx_filter_ = code;
  }
  return {};
}

Result Flex1500::set_tx_frequency(std::uint64_t hz) {
  // Stored first because set_tx_filter reads tx_freq_ rather than taking an argument.
  tx_freq_ = hz;
  if (auto r = set_tx_filter(); !r) return r;
  if (auto r = command(opcode::tx_tune, tuning_word(static_cast<double>(hz)), 0); !r) return std::unexpected(r.error());
  return {};
}

// Keying needs a configured transmitter, but unkeying is let through at any time. The path command
// goes out before the key command in both directions.
Result Flex1500::set_ptt(bool on) {
  if (on && !tx_configured_) return std::unexpected(Flex1500Error::tx_not_configured());
  if (auto r = command(opcode::tx_path, 48, on ? 0x25c0 : 0x2500); !r) return std::unexpected(r.error());
  if (auto r = command(opcode::key, on ? 1 : 0, 0); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvat::flex1500
