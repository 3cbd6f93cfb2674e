// openHPSDR Protocol 1 on the wire: the discovery exchange, the Start and Stop packets, and the
// 1032-byte data packets with their two 512-byte subframes, C&C registers and I/Q slots.
//
// The frame functions are plain and synchronous over `SessionState`, the part of a session
// that the streaming task owns; nothing here touches a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/protocol/device.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/protocol/tx_ring.hpp"

namespace corvat::protocol::protocol1 {

// ---- discovery -----------------------------------------------------------------------------

inline constexpr std::size_t discovery_request_size = 63;

// EF FE 02 and 60 zero bytes.
std::vector<std::uint8_t> discovery_request();

// One received datagram (as received, any length) and its sender; nothing when it is not a
// Protocol 1-format reply. Reads at most the first 21 bytes; never logs or allocates.
std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> datagram,
                                                      const boost::asio::ip::udp::endpoint& sender);

// ---- packets ---------------------------------------------------------------------------------

inline constexpr std::size_t control_packet_size = 64;
inline constexpr std::size_t data_packet_size = 1032;
inline constexpr std::size_t subframe_size = 512;
inline constexpr std::size_t subframe1_offset = 8;
inline constexpr std::size_t subframe2_offset = 520;
inline constexpr std::size_t tx_slots_per_subframe = 63;
inline constexpr std::size_t ddc_frequency_count = 12;
// The 3-bit DDC field of register 0 and the receive slot layout agree only up to eight.
inline constexpr std::uint8_t max_ddc_count = 8;
inline constexpr std::size_t rotation_steps = 13;
// The rotation step that writes the transmit frequency (register 1).
inline constexpr std::size_t tx_frequency_step = 1;

using ControlPacket = std::array<std::uint8_t, control_packet_size>;
using DataPacket = std::array<std::uint8_t, data_packet_size>;

// EF FE 04 01 and 60 zero bytes: the radio starts streaming.
ControlPacket start_packet();
// EF FE 04 00 and 60 zero bytes.
ControlPacket stop_packet();

// What a datagram from a host asks of the radio: Start (EF FE 04 with bit 0, the I/Q stream,
// set), Stop (EF FE 04 without it), a 1032-byte data packet to endpoint 2 (EF FE 01 02) with
// both subframes in sync, or something else.
enum class HostPacket : std::uint8_t { start, stop, data, other };
HostPacket classify_host_packet(std::span<const std::uint8_t> datagram) noexcept;
// Whether a host data packet keys the radio: MOX (bit 0 of C0) in either subframe.
bool keys_radio(std::span<const std::uint8_t, data_packet_size> packet) noexcept;
// The packet that unkeys the radio after host data packet `last`: the same registers with MOX
// cleared in both subframes (so nothing the client set changes), the next sequence number and
// silent sample slots.
DataPacket unkeyed_copy(std::span<const std::uint8_t, data_packet_size> last) noexcept;

// ---- register image and tables ---------------------------------------------------------------

// One C&C register as a subframe carries it: C0 (address << 1 | MOX) and C1-C4.
struct CcRegister {
  std::uint8_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
  friend bool operator==(const CcRegister&, const CcRegister&) = default;
};

// 48000 → 0, 96000 → 1, 192000 → 2, 384000 → 3; any other rate → 0.
std::uint8_t sample_rate_code(std::uint32_t sample_rate) noexcept;
// Register 0 C2 of a HermesLite (thresholds inclusive).
std::uint8_t hermes_lite_band_bits(std::uint32_t hz) noexcept;
// Register 9 C3 of the other boards, by the receive frequency (thresholds exclusive).
std::uint8_t high_pass_bits(std::uint32_t hz) noexcept;
// Register 9 C4 of the other boards, by the transmit frequency (thresholds inclusive).
std::uint8_t low_pass_bits(std::uint32_t hz) noexcept;
// The DDC count the radio is told and the parser assumes: 1 to 8.
std::uint8_t effective_ddc_count(std::uint8_t ddc_count) noexcept;
// Receive slots per subframe for n DDCs: floor(504 / (6n + 2)).
std::size_t rx_slots_per_subframe(std::uint8_t ddc_count) noexcept;

// The status channel holds 64 records and each DDC's I/Q channel 256 blocks; the parser only
// ever tries to send, and what does not fit is dropped.
using StatusSender = base::Sender<LinkStatus>;
using IqBlockSender = base::Sender<IqBlock>;

// Samples waiting to be packed: a list consumed from the front without moving the rest.
class TxStaging {
 public:
  std::size_t size() const noexcept { return samples_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  const IqSample& operator[](std::size_t i) const noexcept { return samples_[head_ + i]; }
  void consume(std::size_t n) noexcept;
  void clear() noexcept;
  // Moves everything the ring holds to the end.
  void refill_from(TxIqConsumer& ring);
  void append(std::span<const IqSample> samples);
  // Keeps the first `keep` samples and drops the rest; the last `ramp` of those kept fade to
  // silence, so a cut ends on a short ramp instead of a step (a click on the air).
  void cut(std::size_t keep, std::size_t ramp) noexcept;
  // Drops the samples at the end whose I and Q are both below `level`.
  void trim_quiet_end(double level) noexcept;

 private:
  void compact();
  std::vector<IqSample> samples_;
  std::size_t head_ = 0;
};

// What the packing and parsing of one session read and write; owned by its streaming task.
struct SessionState {
  explicit SessionState(DiscoveredDevice radio);
  // One owner: a copy would be a second consumer of the transmit ring.
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  SessionState(SessionState&&) = default;
  SessionState& operator=(SessionState&&) = default;

  // Register image.
  std::uint32_t sample_rate = 48'000;
  std::uint32_t tx_frequency = 7'074'000;
  std::array<std::uint32_t, ddc_frequency_count> ddc_frequencies;
  std::uint8_t ddc_count = 1;
  std::uint8_t drive = 128;
  std::uint8_t rx_attenuation_db = 0;
  std::uint8_t lna_gain = 30;
  bool mox = false;
  bool cw_mode = false;
  DiscoveredDevice device;
  std::uint8_t cc_index = 0;
  // The transmit frequency changed and goes out in the next subframe, ahead of the rotation: a
  // key-down asked right behind a retune must not key the radio on the frequency it left (the
  // rotation would take up to 13 subframes, 17 ms, longer than a voice transmission's lead).
  bool tx_frequency_due = false;

  // Shared by data and control packets.
  std::uint32_t tx_sequence = 0;

  // Transmit samples.
  TxStaging tx_staging;
  std::optional<TxIqConsumer> tx_iq_consumer;

  // Transmit statistics.
  std::uint64_t subframes_with_data = 0;
  std::uint64_t subframes_empty = 0;
  std::uint64_t underrun_skips = 0;
  std::uint64_t samples_total = 0;
  std::uint64_t clipped_re = 0;
  std::uint64_t clipped_im = 0;
  double max_excess = 0.0;
  std::uint32_t wire_log_counter = 0;

  // Status gathering.
  LinkStatus status;
  bool status_seen = false;
  std::uint8_t status_last_address = 0;

  // Receive delivery. A DDC's block is handed over once it holds the samples of this many
  // subframes: at 384 kHz a radio sends 20,000 subframes a second, and a block per subframe
  // costs the consumer a wake-up each and fills a channel of 256 blocks in 13 ms.
  std::uint8_t rx_block_subframes = 1;
  std::vector<IqBlock> ddc_blocks;
  // Completed blocks (per DDC) and status records that `gather_subframe` keeps back until
  // `hand_over`: handed over together, they wake each consumer once per burst of datagrams
  // instead of once per block (a cross-thread wake-up costs far more than the block's work).
  std::array<std::vector<IqBlock>, max_ddc_count> ddc_ready;
  std::vector<LinkStatus> status_ready;
  std::map<std::size_t, IqBlockSender> ddc_senders;
  StatusSender status_tx;

  DataPacket tx_packet{};
  DataPacket control_packet{};

  bool is_hermes_lite() const noexcept { return device.hw_type == HwType::HermesLite; }
};

// The register of rotation step `step` (0-12) from the current image, C0 with the MOX bit.
CcRegister rotation_register(const SessionState& state, std::size_t step);

// Writes one transmit subframe at `offset` (8 or 520) of `packet`: sync, the next register of
// the rotation (the transmit frequency instead, when it is due) and, while MOX is on, up to 63
// samples from the staging list (refilled from the ring).
void pack_subframe(SessionState& state, std::span<std::uint8_t, data_packet_size> packet, std::size_t offset);

// Fills `state.tx_packet` as the next data packet.
void build_data_packet(SessionState& state);

// Fills `state.control_packet`: `reg` in subframe 1 (MOX bit added), register 0 in subframe 2,
// empty sample areas. Takes the next sequence number; leaves the rotation alone.
void build_control_packet(SessionState& state, CcRegister reg);

// Builds the control-only packet for `reg` and sends it to the radio from `socket`; the send
// error comes back as an I/O error. Nothing is retried.
boost::asio::awaitable<std::expected<void, ProtocolError>> send_control(SessionState& state,
                                                                        boost::asio::ip::udp::socket& socket,
                                                                        CcRegister reg);

// The control-only registers a session sends right after Start: 0, 1, one per DDC (at most 8), 9.
std::vector<CcRegister> initial_registers(const SessionState& state);

// Reads one received subframe: PTT input, status words, I/Q samples; hands completed status
// records and per-DDC blocks (of `rx_block_subframes` subframes) to their senders without
// waiting. A wrong sync skips it whole. DDCs without a sender are not decoded.
void parse_subframe(SessionState& state, std::span<const std::uint8_t, subframe_size> subframe);

// As `parse_subframe`, but keeps the completed blocks and status records back for `hand_over`
// (handing them over itself only once half of a channel's room is held back).
void gather_subframe(SessionState& state, std::span<const std::uint8_t, subframe_size> subframe);

// Hands every block and status record kept back to its sender without waiting, in order; a
// full or closed channel drops them, as a direct hand-over would.
void hand_over(SessionState& state);

// The subframes per handed-over block that keep each block as long in time as one subframe at
// 48 kHz: 1, 2, 4 and 8 at 48, 96, 192 and 384 kHz.
std::uint8_t rx_block_subframes_for(std::uint32_t sample_rate) noexcept;

}  // namespace corvat::protocol::protocol1
