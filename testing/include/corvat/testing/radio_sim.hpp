// A simulated openHPSDR radio on a UDP address, for tests and for running beside the proxy.
//
// It answers Protocol 1 and Protocol 2 discovery as a configurable board, and after a Start
// packet streams 1032-byte receive packets to whoever sent it, at the radio's real pace (one
// every 2.625 ms at 48 kHz with one DDC, faster at higher rates), with rising sequence numbers,
// rotating status words and a test tone per DDC. It follows the sample rate and DDC count the
// client writes into register 0, records every datagram it receives, and can be told to
// misbehave: sequence gaps, silence, duplicate or malformed replies, foreign datagrams.
//
// The simulator runs on its own thread; every member function is safe to call from any thread.
// It is written from the wire format alone and shares no code with the proxy's protocol layer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace corvat::testing {

// A board as the two discovery formats number it.
struct SimBoard {
  std::string_view name;
  std::uint8_t p1_id;
  std::uint8_t p2_id;
  // Boards that speak only Protocol 2 answer a Protocol 1 request with their Protocol 2 id
  // and a non-zero protocol marker.
  bool protocol2_only;
};

// "HermesLite", "hermes-lite", "hl2", "Saturn", … or a decimal board id (taken as a Protocol 1 id).
std::optional<SimBoard> sim_board(std::string_view name_or_id);

// "00:1C:C0:A2:13:5F" (also with '-' or without separators).
std::optional<std::array<std::uint8_t, 6>> parse_sim_mac(std::string_view text);

struct SimStatusWords {
  std::uint16_t fwd_power = 0;
  std::uint16_t rev_power = 0;
  std::uint16_t exciter_power = 0;
  std::uint16_t ain3 = 0;
  std::uint16_t ain4 = 0;
  std::uint8_t adc_overflow = 0;
  bool ptt_in = false;
};

struct RadioSimConfig {
  // Where to listen. Port 0 picks a free port (see `RadioSim::endpoint`).
  boost::asio::ip::udp::endpoint bind{boost::asio::ip::make_address_v4("127.0.0.2"), 1024};
  SimBoard board{"HermesLite", 6, 6, false};
  std::array<std::uint8_t, 6> mac{0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F};
  std::uint8_t firmware = 31;
  std::uint8_t receivers = 4;
  bool busy = false;
  bool answer_p1 = true;
  bool answer_p2 = true;
  // SO_REUSEADDR before binding, so that a second responder can share the port (broadcasts reach
  // every socket bound to it; unicast reaches only one of them).
  bool reuse_address = false;
  // Length of the Protocol 1-format reply (the receiver count sits at byte 20).
  std::size_t p1_reply_length = 60;
  // Tone of DDC d: (d + 1) × tone_hz, amplitude tone_amplitude of full scale.
  double tone_hz = 1000.0;
  double tone_amplitude = 0.5;
  SimStatusWords status;
  // How many received datagrams `received` keeps; past it the older half is dropped. A client
  // streams about 400 packets a second, so a run beside the proxy wants far fewer than a test.
  std::size_t record_limit = 200'000;
};

struct SimDatagram {
  // When the simulator's thread read it.
  std::chrono::steady_clock::time_point at;
  boost::asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> bytes;
  // When the kernel took it in (its own receive stamp, on the system clock): the sender's pace,
  // however late a busy host runs the simulator's thread.
  std::chrono::system_clock::time_point arrived{};
};

// Whether a recorded datagram is a Protocol 1 data packet, and whether it is one with MOX set
// (the radio keyed by it).
bool is_data(const SimDatagram& datagram);
bool keyed(const SimDatagram& datagram);

// What the client last wrote into the radio's registers (from data and control packets).
struct SimRegisters {
  // C1-C4 by register address (C0 >> 1), as last received; registers never written are absent.
  std::array<std::optional<std::array<std::uint8_t, 4>>, 64> by_address{};
  std::uint32_t sample_rate = 48'000;
  std::uint8_t ddc_count = 1;
  bool mox = false;
};

// The transmit I/Q samples (I, Q as sent, full scale ±1) of each transmission among
// `datagrams`, oldest first: a transmission is a run of data-packet subframes with MOX set.
// Unlike `tx_samples` it keeps every sample the recorded datagrams hold.
using SimTransmission = std::vector<std::array<double, 2>>;
std::vector<SimTransmission> transmissions(const std::vector<SimDatagram>& datagrams);
// When each transmission among `datagrams` reached the radio, by the kernel's stamps: its first
// keyed data datagram, the first to carry a transmit sample above silence (the carrier; none when
// it carried none), and the first data datagram with MOX clear after it (none while it lasts).
struct SimTransmissionTimes {
  std::chrono::system_clock::time_point keyed{};
  std::optional<std::chrono::system_clock::time_point> carrier;
  std::optional<std::chrono::system_clock::time_point> released;
};
std::vector<SimTransmissionTimes> transmission_times(const std::vector<SimDatagram>& datagrams);
// The longest the radio's transmit FIFO stood empty in the `window` before the datagram that
// carried the last transmit sample above silence (MOX set), up to the data datagram after it:
// the FIFO replayed from the kernel's arrival stamps (each data datagram's 126 samples in as it
// arrives, played at 48 kHz from the transmission's first keyed datagram on). None when no
// carrier was sent. A FIFO that ran dry there is a host that stopped feeding the radio: the
// carrier broke where the radio ran out, and a stream that counts that element lost rightly
// ends it without a late fade (nothing of it is on the air to fade).
std::optional<std::chrono::microseconds> longest_dry_before_carrier_end(const std::vector<SimDatagram>& datagrams,
                                                                        std::chrono::milliseconds window);
// How much of the last transmission's time (its first keyed data datagram to its last, by the
// kernel's stamps) the samples it was sent cover: about 1 when the host fed the radio at its
// 48 kHz, far less when the host starved the stream (1 when nothing was keyed).
double fed_share_of_last_transmission(const std::vector<SimDatagram>& datagrams);
// How often the MOX bit changed along the data packets among `datagrams`, in the order the radio
// read them, from clear: a steady over is one on and one off; a radio keyed in turns by two
// streams changes it at every packet of theirs.
std::size_t mox_edges(const std::vector<SimDatagram>& datagrams);
// How many sockets streamed data packets among `datagrams`: one per client stream to the radio.
std::size_t data_streams(const std::vector<SimDatagram>& datagrams);
// The transmit frequency register (C0 0x02) as the radio last took it, Hz (big-endian); 0 before
// any client wrote it.
std::uint64_t tx_frequency(const SimRegisters& registers);

class RadioSim {
 public:
  static std::expected<std::unique_ptr<RadioSim>, std::string> start(RadioSimConfig config);
  ~RadioSim();
  RadioSim(const RadioSim&) = delete;
  RadioSim& operator=(const RadioSim&) = delete;

  // The bound address (with the port actually bound).
  boost::asio::ip::udp::endpoint endpoint() const;
  const RadioSimConfig& config() const noexcept;

  // ---- what it saw -------------------------------------------------------------------------
  std::vector<SimDatagram> received() const;
  void clear_received();
  // Waits until `done(received())` holds or the time is up; returns the last check.
  bool wait_for(const std::function<bool(const std::vector<SimDatagram>&)>& done,
                std::chrono::milliseconds limit) const;
  SimRegisters registers() const;
  // The transmit I/Q samples (I, Q as sent, full scale ±1) of data packets received while MOX
  // was set, oldest first, at most the last 65,536.
  std::vector<std::array<double, 2>> tx_samples() const;
  // Waits until the simulator has read every datagram sent to it before the call (a marker sent
  // from a socket of its own queues up behind them); false when `limit` passed first. A test
  // that moves a manual clock in bursts calls it between them, so that a burst of packets never
  // overflows the radio's socket.
  bool catch_up(std::chrono::milliseconds limit) const;

  // ---- streaming state ---------------------------------------------------------------------
  bool streaming() const;
  std::uint64_t packets_sent() const;
  std::optional<boost::asio::ip::udp::endpoint> client() const;

  // ---- faults ------------------------------------------------------------------------------
  // The sequence number of the next stream packet jumps ahead by `count` (a gap of that many).
  void skip_sequence(std::uint32_t count);
  // Continue the sequence from `value` (for the wrap at 2^32).
  void set_sequence(std::uint32_t value);
  // No datagram at all leaves the radio while silent (no stream, no discovery reply).
  void set_silent(bool silent);
  // Answers each discovery request this many times (default 1).
  void set_reply_copies(int copies);
  // Answers discovery with these exact bytes instead of a well-formed reply; nullopt restores.
  void set_reply_override(std::optional<std::vector<std::uint8_t>> bytes);
  void set_busy(bool busy);
  void set_status(const SimStatusWords& words);
  // Sends raw bytes to the streaming client (short, foreign or malformed datagrams).
  void inject(std::vector<std::uint8_t> bytes);
  void inject_to(const boost::asio::ip::udp::endpoint& to, std::vector<std::uint8_t> bytes);
  // Sends raw bytes to the streaming client from another socket bound to `from` (another port
  // of the radio's address, or another address): a host that is not the radio.
  void inject_from(const boost::asio::ip::udp::endpoint& from, std::vector<std::uint8_t> bytes);

 private:
  struct Impl;
  explicit RadioSim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvat::testing
