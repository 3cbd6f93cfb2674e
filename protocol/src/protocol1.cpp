/*
 * Builds and parses the UDP packets exchanged with a radio, with SessionState holding all that
 * lasts between calls. On transmit, samples go from the consumer ring through TxStaging into the
 * two subframes of a data packet, each of which also carries one control register from a rotation.
 * On receive, gather_subframe splits a subframe into status records and one sample block per DDC,
 * and hand_over passes finished ones to their channels without waiting. Nothing here takes a lock,
 * so work on one session must not overlap.
 */
#include "corvat/protocol/protocol1.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/log.hpp"
#include "fade.hpp"
#include "reply_address.hpp"

namespace corvat::protocol::protocol1 {

namespace {

constexpr std::string_view protocol1_log_target = "corvat_protocol::protocol1";

constexpr std::uint8_t sync_byte = 0x7F;
constexpr std::size_t sample_area_offset = 8;
constexpr std::size_t sample_area_size = 504;
// Register 2 + d carries the frequency of DDC d; register 9 is drive and filters, so only
// seven DDC frequencies have a register of their own in this block.
constexpr std::uint8_t ddc_frequency_registers = 7;

void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_be16(std::uint8_t* p, std::int16_t v) noexcept {
  // The unsigned copy keeps the two's complement bits, so the shifts below never see a negative
  // value.
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 8);
  p[1] = static_cast<std::uint8_t>(u);
}

std::uint16_t get_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Three big-endian bytes in the top of a signed 32-bit word, scaled so full scale is ±1.
double get_s24(const std::uint8_t* p) noexcept {
  // Placing the first byte at the top lets its high bit become the sign of the word. The bytes 40
  // 00 00 give 0x40000000, which scales to 0.5, and 80 00 00 gives -1.0.
  const auto word = static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                              std::uint32_t{p[2]} << 8);
  return static_cast<double>(word) * 0x1p-31;
}

// Symmetric 16-bit range: -1.0 gives -32767, never -32768; NaN goes out as silence.
std::int16_t to16(double v) noexcept {
  // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it has to
  // be caught first.
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0);
}

// Values kept back for a hand-over fill half of their channel's room: handed over later, a
// burst (a radio's backlog after a stall is read in one go) could find no room for the rest.
template <class T>
bool held_half_of(const std::vector<T>& held, const base::Sender<T>& sender) {
  // With a capacity of 64, 31 held values are not yet enough and 32 are.
  return !held.empty() && held.size() * 2 >= sender.capacity();
}

CcRegister frequency_register(std::uint8_t c0, std::uint32_t hz) {
  return {c0, static_cast<std::uint8_t>(hz >> 24), static_cast<std::uint8_t>(hz >> 16),
          static_cast<std::uint8_t>(hz >> 8), static_cast<std::uint8_t>(hz)};
}

std::uint8_t register0_c4(const SessionState& state) noexcept {
  const std::uint8_t n = effective_ddc_count(state.ddc_count);
  // The count goes out as n - 1 in bits 3 to 5: four DDCs give 3 << 3 = 0x18, and with the fixed
  // 0x04 the byte is 0x1C.
  return static_cast<std::uint8_t>(((n - 1) << 3 & 0x38) | 0x04);
}

// Fills only the eight bytes of sync and C0 to C4; the sample area behind them is left as the
// caller prepared it.
void write_register(std::uint8_t* subframe, const CcRegister& reg) noexcept {
  subframe[0] = subframe[1] = subframe[2] = sync_byte;
  subframe[3] = reg.c0;
  subframe[4] = reg.c1;
  subframe[5] = reg.c2;
  subframe[6] = reg.c3;
  subframe[7] = reg.c4;
}

void write_data_header(std::uint8_t* packet, std::uint32_t sequence) noexcept {
  packet[0] = 0xEF;
  packet[1] = 0xFE;
  packet[2] = 0x01;
  packet[3] = 0x02;
  put_be32(packet + 4, sequence);
}

}  // namespace

// ---- discovery -----------------------------------------------------------------------------

std::vector<std::uint8_t> discovery_request() {
  std::vector<std::uint8_t> request(discovery_request_size, 0);
  request[0] = 0xEF;
  request[1] = 0xFE;
  request[2] = 0x02;
  return request;
}

std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> d,
                                                      const boost::asio::ip::udp::endpoint& sender) {
  // Twenty bytes cover every fixed field read below. The receiver count at index 20 is optional,
  // and a reply that ends before it counts as one receiver.
  if (d.size() < 20) return std::nullopt;
  if (d[0] != 0xEF || d[1] != 0xFE) return std::nullopt;
  if (d[2] != 2 && d[2] != 3) return std::nullopt;
  DiscoveredDevice device;
  std::copy_n(d.begin() + 3, 6, device.mac.bytes.begin());
  device.firmware_version = d[9];
  const std::uint8_t board = d[10];
  const std::uint8_t marker = d[11];
  device.num_receivers = d.size() > 20 ? d[20] : 1;
  // The board number has a separate table for each protocol, so the marker must choose the table
  // before the number means anything.
  if (marker != 0) {
    device.hw_type = HwType::from_p2_board_id(board);
    device.protocol = ProtocolVersion::P2;
  } else {
    device.hw_type = HwType::from_p1_board_id(board);
    device.protocol = ProtocolVersion::P1;
  }
  device.addr = detail::reply_address(sender);
  device.status = d[2];
  return device;
}

// ---- packets ---------------------------------------------------------------------------------

ControlPacket start_packet() {
  ControlPacket p{};
  p[0] = 0xEF;
  p[1] = 0xFE;
  p[2] = 0x04;
  p[3] = 0x01;
  return p;
}

ControlPacket stop_packet() {
  ControlPacket p{};
  p[0] = 0xEF;
  p[1] = 0xFE;
  p[2] = 0x04;
  p[3] = 0x00;
  return p;
}

HostPacket classify_host_packet(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 4 || d[0] != 0xEF || d[1] != 0xFE) return HostPacket::other;
  // Only the lowest bit of the fourth byte decides, so 0x03 is a start as well and 0x02 is a stop.
  if (d[2] == 0x04) return (d[3] & 0x01) != 0 ? HostPacket::start : HostPacket::stop;
  const auto in_sync = [&](std::size_t at) { return d[at] == 0x7F && d[at + 1] == 0x7F && d[at + 2] == 0x7F; };
  // The size is compared first, because in_sync reads at both subframe offsets, far beyond the
  // four bytes checked so far.
  if (d.size() == data_packet_size && d[2] == 0x01 && d[3] == 0x02 && in_sync(subframe1_offset) &&
      in_sync(subframe2_offset))
    return HostPacket::data;
  return HostPacket::other;
}

bool keys_radio(std::span<const std::uint8_t, data_packet_size> packet) noexcept {
  // Bit 0 of C0 is the transmit bit, and one subframe that has it set is enough.
  return ((packet[subframe1_offset + 3] | packet[subframe2_offset + 3]) & 0x01) != 0;
}

DataPacket unkeyed_copy(std::span<const std::uint8_t, data_packet_size> last) noexcept {
  DataPacket p{};
  std::copy_n(last.begin(), 4, p.begin());
  const auto* at = last.data() + 4;
  // The copy follows the last packet, so it takes the next sequence number. The unsigned sum wraps
  // from 0xFFFFFFFF to 0.
  const std::uint32_t sequence =
      (std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3]) + 1;
  for (std::size_t i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  for (const std::size_t sub : {subframe1_offset, subframe2_offset}) {
    // Sync and C0..C4; the sample area after them stays zero (silence).
    std::copy_n(last.begin() + static_cast<std::ptrdiff_t>(sub), 8, p.begin() + static_cast<std::ptrdiff_t>(sub));
    // Only the transmit bit is cleared. The register address in the other bits stays, so C1 to C4
    // still belong to the register they were written for.
    p[sub + 3] &= 0xFE;
  }
  return p;
}

// ---- tables ----------------------------------------------------------------------------------

std::uint8_t sample_rate_code(std::uint32_t sample_rate) noexcept {
  switch (sample_rate) {
    case 96'000: return 1;
    case 192'000: return 2;
    case 384'000: return 3;
    // 48000 ends up here, and so does any rate that is not listed.
    default: return 0;
  }
}

// The limits are inclusive and tested in rising order, so the first match is the lowest band that
// holds the frequency: 7074000 passes the first two tests and gives 0x88.
std::uint8_t hermes_lite_band_bits(std::uint32_t hz) noexcept {
  if (hz <= 2'000'000) return 0x02;
  if (hz <= 4'000'000) return 0x84;
  if (hz <= 8'000'000) return 0x88;
  if (hz <= 15'000'000) return 0x90;
  if (hz <= 22'000'000) return 0xA0;
  if (hz <= 30'000'000) return 0xC0;
  return 0x80;
}

// Here the limits are exclusive, unlike in the other two tables: 6500000 itself already gives
// 0x08, as does 7074000.
std::uint8_t high_pass_bits(std::uint32_t hz) noexcept {
  if (hz < 1'500'000) return 0x20;
  if (hz < 6'500'000) return 0x10;
  if (hz < 9'500'000) return 0x08;
  if (hz < 13'000'000) return 0x04;
  if (hz < 20'000'000) return 0x01;
  if (hz < 50'000'000) return 0x02;
  return 0x42;
}

// Limits are inclusive: 8000000 still gives 0x02 and 8000001 gives 0x01.
std::uint8_t low_pass_bits(std::uint32_t hz) noexcept {
  if (hz <= 2'500'000) return 0x08;
  if (hz <= 5'000'000) return 0x04;
  if (hz <= 8'000'000) return 0x02;
  if (hz <= 16'500'000) return 0x01;
  if (hz <= 24'000'000) return 0x40;
  if (hz <= 35'600'000) return 0x20;
  return 0x10;
}

std::uint8_t effective_ddc_count(std::uint8_t ddc_count) noexcept {
  // Zero counts as one DDC, which keeps n - 1 and the slot size calculations valid for any stored
  // value.
  return std::clamp<std::uint8_t>(ddc_count, 1, max_ddc_count);
}

std::size_t rx_slots_per_subframe(std::uint8_t ddc_count) noexcept {
  return sample_area_size / (6u * effective_ddc_count(ddc_count) + 2u);
}

// ---- transmit staging ------------------------------------------------------------------------

void TxStaging::consume(std::size_t n) noexcept {
  // Moving head_ instead of erasing makes taking a subframe free of copies. The used samples stay
  // in front until compact or clear removes them.
  head_ += std::min(n, size());
  if (head_ == samples_.size()) clear();
}

void TxStaging::clear() noexcept {
  samples_.clear();
  head_ = 0;
}

void TxStaging::compact() {
  if (head_ == 0) return;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void TxStaging::refill_from(TxIqConsumer& ring) {
  // The used front is removed before new samples arrive, or the vector would grow by everything
  // already sent.
  compact();
  ring.drain_into(samples_);
}

void TxStaging::cut(std::size_t keep, std::size_t ramp) noexcept {
  if (keep >= size()) return;
  // keep counts from the first unsent sample, hence the added head_. The size only shrinks here,
  // so nothing is allocated.
  samples_.resize(head_ + keep);
  // A ramp longer than what is kept is shortened to fit. With keep 100 and ramp 30, samples 70 to
  // 99 fade and sample 99 is zero; with keep 0 the loop does not run.
  const std::size_t r = std::min(ramp, keep);
  // Down to silence at the last sample kept.
  for (std::size_t i = 0; i < r; ++i) samples_[samples_.size() - r + i] *= falling_gain(i, r);
}

void TxStaging::trim_quiet_end(double level) noexcept {
  // Either part reaching the level makes a sample loud, and one exactly at the level is kept. NaN
  // compares false and so counts as quiet.
  const auto loud = [level](const IqSample& x) { return std::abs(x.real()) >= level || std::abs(x.imag()) >= level; };
  std::size_t end = samples_.size();
  while (end > head_ && !loud(samples_[end - 1])) --end;
  samples_.resize(end);
}

void TxStaging::append(std::span<const IqSample> samples) {
  // This shifts the stored samples, so the span passed in must not point into this staging's own
  // storage.
  compact();
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

// ---- session state ---------------------------------------------------------------------------

SessionState::SessionState(DiscoveredDevice radio) : device(std::move(radio)) {
  ddc_frequencies.fill(7'074'000);
}

// Maps a rotation step to its register from the current state, without changing that state, so the
// same step can be sent again at any time. C0 holds the register address shifted left by one,
// which leaves bit 0 for the transmit bit added at the end.
CcRegister rotation_register(const SessionState& s, std::size_t step) {
  const std::uint8_t n = effective_ddc_count(s.ddc_count);
  const bool hl = s.is_hermes_lite();
  CcRegister r;
  switch (step) {
    case 0: {
      // The band bits follow the transmit frequency while keyed and the first DDC otherwise.
      const std::uint32_t band_hz = s.mox ? s.tx_frequency : s.ddc_frequencies[0];
      r = {0x00, sample_rate_code(s.sample_rate), hl ? hermes_lite_band_bits(band_hz) : std::uint8_t{0}, 0,
           register0_c4(s)};
      break;
    }
    case tx_frequency_step: r = frequency_register(0x02, s.tx_frequency); break;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: {
      const auto address = static_cast<std::uint8_t>(step);
      const std::size_t ddc = address - 2u;
      // Step 4 is address 4, so C0 is 0x08 and the frequency is that of DDC 2. A DDC beyond the
      // active count is sent as 0 Hz.
      r = frequency_register(static_cast<std::uint8_t>(address << 1), ddc < n ? s.ddc_frequencies[ddc] : 0);
      break;
    }
    case 9:
      // Without a Hermes Lite the two filters follow different frequencies: high pass the first
      // DDC, low pass the transmitter.
      r = {0x12, s.drive, hl ? std::uint8_t{0x08} : std::uint8_t{0}, hl ? std::uint8_t{0} : high_pass_bits(s.ddc_frequencies[0]),
           hl ? std::uint8_t{0} : low_pass_bits(s.tx_frequency)};
      break;
    case 10: {
      std::uint8_t c4 = 0;
      if (hl)
        c4 = static_cast<std::uint8_t>((s.lna_gain & 0x3F) | 0x40);
      else if (s.rx_attenuation_db >= 20)
        c4 = 0x20;
      r = {0x14, 0, 0, 0, c4};
      break;
    }
    case 11: r = {0x16, 0, 0, 0, 0}; break;
    default: r = {0x1C, 0, 0, 0, 0}; break;  // address 14: registers 12 and 13 are never sent
  }
  if (s.mox) r.c0 |= 0x01;
  return r;
}

// Writes one control register and, while keyed, up to tx_slots_per_subframe samples at the given
// offset. Unkeyed, it leaves the sample area alone and relies on the caller's zero fill for
// silence. It changes the session: rotation index, staging and statistics all move on, so a
// subframe cannot be packed twice with the same result.
void pack_subframe(SessionState& s, std::span<std::uint8_t, data_packet_size> packet, std::size_t offset) {
  std::uint8_t* sf = packet.data() + offset;
  if (s.tx_frequency_due) {
    // Out of turn: the rotation goes on where it stood in the next subframe.
    s.tx_frequency_due = false;
    write_register(sf, rotation_register(s, tx_frequency_step));
  } else {
    const std::uint8_t step = s.cc_index;
    s.cc_index = static_cast<std::uint8_t>((step + 1) % rotation_steps);
    write_register(sf, rotation_register(s, step));
  }
  if (!s.mox) return;

  // The ring is asked only when staging cannot fill a whole subframe, and the samples left over
  // are sent before the newly drained ones.
  if (s.tx_staging.size() < tx_slots_per_subframe && s.tx_iq_consumer) s.tx_staging.refill_from(*s.tx_iq_consumer);
  const std::size_t m = std::min(tx_slots_per_subframe, s.tx_staging.size());
  double peak = 0.0;
  std::uint8_t* slot = sf + sample_area_offset;
  // When fewer samples than slots are on hand, the remaining slots go out as silence.
  std::memset(slot, 0, sample_area_size);
  if (m == 0) {
    ++s.subframes_empty;
  } else {
    // Counted in locals: stores through the byte pointer would otherwise force every
    // statistic back to memory on each sample.
    std::uint64_t clipped_re = 0, clipped_im = 0;
    const bool cw = s.cw_mode;
    for (std::size_t k = 0; k < m; ++k, slot += 8) {
      const IqSample sample = s.tx_staging[k];
      const double re = sample.real();
      const double im = sample.imag();
      const std::int16_t i = to16(re);
      // Q changes sign on its way out, matching the negation gather_subframe applies to received
      // samples.
      const std::int16_t q = to16(-im);
      const std::int16_t audio = cw ? std::int16_t{0} : i;
      put_be16(slot, audio);
      put_be16(slot + 2, audio);
      put_be16(slot + 4, i);
      put_be16(slot + 6, q);
      const double abs_re = std::abs(re);
      const double abs_im = std::abs(im);
      // Compared before the clamp in to16 takes effect, since a clamped value no longer shows that
      // it was too large. A level of exactly 1.0 is not clipped.
      clipped_re += abs_re > 1.0;
      clipped_im += abs_im > 1.0;
      // NaN compares false, so it never raises the peak.
      if (abs_re > peak) peak = abs_re;
      if (abs_im > peak) peak = abs_im;
    }
    s.samples_total += m;
    s.clipped_re += clipped_re;
    s.clipped_im += clipped_im;
    s.max_excess = std::max(s.max_excess, peak);
    // Consumed only after the loop, because the index k counts from the first unsent sample.
    s.tx_staging.consume(m);
    if (s.subframes_with_data < 3)
      CORVAT_DEBUG(protocol1_log_target, "[P1 TX] Subframe packed: {} IQ samples, peak={:.4f}, buffer_remaining={}", m, peak,
                   s.tx_staging.size());
    ++s.subframes_with_data;
  }

  ++s.wire_log_counter;
  // The counter moves only while keyed, so the line appears once per 50 keyed subframes.
  if (s.wire_log_counter % 50 == 0) {
    // Each sample has two parts that can clip: 3 clipped parts in 100 samples are 300 / 200 = 1.5
    // percent. The lower bound of one avoids dividing by zero when no sample has been sent yet.
    const double clipped = static_cast<double>(s.clipped_re + s.clipped_im) * 100.0 /
                           (2.0 * static_cast<double>(std::max<std::uint64_t>(s.samples_total, 1)));
    CORVAT_DEBUG(protocol1_log_target,
                 "[P1 TX WIRE] peak={:.6f} n={} buf={} cw={} drive={} sf_data={} sf_empty={} skips={} clipped={:.3f}% "
                 "max_excess={:.4f}",
                 peak, m, s.tx_staging.size(), s.cw_mode, s.drive, s.subframes_with_data, s.subframes_empty,
                 s.underrun_skips, clipped, s.max_excess);
  }
}

void build_data_packet(SessionState& s) {
  // The packet buffer is reused, so without this fill an unkeyed subframe would repeat old
  // samples.
  s.tx_packet.fill(0);
  // Control packets draw from the same counter, so the numbers run on without a gap when the two
  // kinds alternate. They must therefore be sent in the order they are built.
  write_data_header(s.tx_packet.data(), s.tx_sequence++);
  pack_subframe(s, s.tx_packet, subframe1_offset);
  pack_subframe(s, s.tx_packet, subframe2_offset);
}

void build_control_packet(SessionState& s, CcRegister reg) {
  auto& p = s.control_packet;
  p.fill(0);
  write_data_header(p.data(), s.tx_sequence++);
  const std::uint8_t mox = s.mox ? 0x01 : 0x00;
  // Registers are passed in without the transmit bit. Adding it here keeps a control packet sent
  // while keyed from dropping the transmitter.
  reg.c0 |= mox;
  write_register(p.data() + subframe1_offset, reg);
  // The second subframe repeats register 0 so the radio always has a valid rate and DDC count.
  write_register(p.data() + subframe2_offset, {mox, sample_rate_code(s.sample_rate), 0, 0, register0_c4(s)});
}

boost::asio::awaitable<std::expected<void, ProtocolError>> send_control(SessionState& s,
                                                                        boost::asio::ip::udp::socket& socket,
                                                                        CcRegister reg) {
  // The packet lives in the session and must stay untouched until the send completes, so two
  // send_control calls on one session must not overlap.
  build_control_packet(s, reg);
  boost::system::error_code ec;
  // redirect_error puts a failed send into ec, so it comes back as a ProtocolError and is not
  // thrown.
  co_await socket.async_send_to(boost::asio::buffer(s.control_packet), s.device.addr,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ProtocolError::io(ec));
  co_return std::expected<void, ProtocolError>{};
}

std::vector<CcRegister> initial_registers(const SessionState& s) {
  std::vector<CcRegister> regs;
  regs.push_back({0x00, sample_rate_code(s.sample_rate), 0, 0, register0_c4(s)});
  regs.push_back(frequency_register(0x02, s.tx_frequency));
  // An eighth DDC would fall on address 2 + 7 = 9, the drive register, so the loop stops at seven.
  const std::uint8_t ddcs = std::min(effective_ddc_count(s.ddc_count), ddc_frequency_registers);
  for (std::uint8_t i = 0; i < ddcs; ++i)
    regs.push_back(frequency_register(static_cast<std::uint8_t>((2 + i) << 1), s.ddc_frequencies[i]));
  regs.push_back({0x12, s.drive, s.is_hermes_lite() ? std::uint8_t{0x08} : std::uint8_t{0}, 0, 0});
  return regs;
}

void gather_subframe(SessionState& s, std::span<const std::uint8_t, subframe_size> subframe) {
  const std::uint8_t* sf = subframe.data();
  // Without sync neither status nor samples can be located, so the subframe is skipped and the
  // state stays as it was.
  if (sf[0] != sync_byte || sf[1] != sync_byte || sf[2] != sync_byte) return;

  const std::uint8_t c0 = sf[3];
  s.status.ptt_in = (c0 & 0x01) != 0;
  // The mask removes the PTT bit, so keying does not look like a change of address.
  const std::uint8_t address = c0 & 0x7E;
  // The radio cycles through its status addresses; a wrap (or a repeat) closes one record.
  if (s.status_seen && address <= s.status_last_address) s.status_ready.push_back(s.status);
  s.status_seen = true;
  s.status_last_address = address;
  switch (address) {
    case 0x00: s.status.adc_overflow = sf[4]; break;
    case 0x08:
      s.status.exciter_power = get_be16(sf + 4);
      s.status.fwd_power = get_be16(sf + 6);
      break;
    case 0x10:
      s.status.rev_power = get_be16(sf + 4);
      s.status.ain3 = get_be16(sf + 6);
      break;
    case 0x18: s.status.ain4 = get_be16(sf + 4); break;
    default: break;
  }

  const std::uint8_t n = effective_ddc_count(s.ddc_count);
  const std::size_t slot_size = 6u * n + 2u;
  const std::size_t count = sample_area_size / slot_size;
  // One DDC has 63 samples per subframe, so with four subframes to a block each block holds 252.
  const std::size_t block_size = count * std::max<std::size_t>(s.rx_block_subframes, 1);
  // This has to come before the loops below, which index ddc_blocks up to the new count.
  if (s.ddc_blocks.size() != n) {
    // A new DDC count: what was gathered under the old one is still good samples.
    for (std::size_t d = 0; d < s.ddc_blocks.size(); ++d) {
      auto& block = s.ddc_blocks[d];
      const auto sender = s.ddc_senders.find(d);
      // These blocks may be shorter than block_size, so a receiver cannot count on a fixed length.
      if (!block.empty() && sender != s.ddc_senders.end()) s.ddc_ready[d].push_back(std::move(block));
    }
    s.ddc_blocks.assign(n, IqBlock{});
  }
  // At most eight DDCs; looked up once per subframe, not per sample.
  std::array<IqBlockSender*, max_ddc_count> senders{};
  bool held_full = false;
  for (std::size_t d = 0; d < n; ++d) {
    const auto sender = s.ddc_senders.find(d);
    if (sender == s.ddc_senders.end()) {
      // With no receiver the partial block is dropped, so one that is added later starts with
      // fresh samples.
      s.ddc_blocks[d].clear();
      continue;
    }
    senders[d] = &sender->second;
    if (s.ddc_blocks[d].capacity() < block_size) s.ddc_blocks[d].reserve(block_size);
  }
  for (std::size_t d = 0; d < n; ++d) {
    if (senders[d] == nullptr) continue;
    auto& block = s.ddc_blocks[d];
    const std::uint8_t* p = sf + sample_area_offset + 6 * d;
    for (std::size_t slot = 0; slot < count; ++slot, p += slot_size) block.emplace_back(get_s24(p), -get_s24(p + 3));
    // Kept for the hand-over (which drops it when the channel is full); the next subframe
    // starts a fresh one.
    if (block.size() >= block_size) {
      // The empty block left behind has no storage; the reserve above provides it on the next
      // subframe.
      s.ddc_ready[d].push_back(std::exchange(block, IqBlock{}));
      held_full |= held_half_of(s.ddc_ready[d], *senders[d]);
    }
  }
  // Done after the loop, so that every DDC's samples from this subframe are gathered before
  // anything is sent.
  if (held_full || held_half_of(s.status_ready, s.status_tx)) hand_over(s);
}

// Offers finished blocks and status records to their channels and then empties the lists whatever
// the outcome, so a slow receiver loses data but never stalls the radio's stream or makes the
// lists grow.
void hand_over(SessionState& s) {
  for (std::size_t d = 0; d < s.ddc_ready.size(); ++d) {
    auto& ready = s.ddc_ready[d];
    if (ready.empty()) continue;
    // The receiver may have been replaced since: its successor takes them.
    if (const auto sender = s.ddc_senders.find(d); sender != s.ddc_senders.end())
      (void)sender->second.try_send_many(ready);
    ready.clear();
  }
  (void)s.status_tx.try_send_many(s.status_ready);
  s.status_ready.clear();
}

// Hands over after one subframe. For several subframes read together, calling gather_subframe on
// each and hand_over once at the end wakes receivers less often.
void parse_subframe(SessionState& s, std::span<const std::uint8_t, subframe_size> subframe) {
  gather_subframe(s, subframe);
  hand_over(s);
}

std::uint8_t rx_block_subframes_for(std::uint32_t sample_rate) noexcept {
  // Doubles with each rate step, which keeps the duration of a block constant: with one DDC, 63
  // samples at 48000 and 504 at 384000 both last about 1.3 ms.
  return static_cast<std::uint8_t>(1u << sample_rate_code(sample_rate));
}

}  // namespace corvat::protocol::protocol1
