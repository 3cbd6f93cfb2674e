/*
 * Simulates a Hermes-class radio on a UDP socket and analyses the datagrams a client sent to it.
 * An Impl owns the socket and one thread that runs its io_context: handle records each datagram,
 * answers discovery, starts and stops the stream and takes in registers and transmit samples,
 * while tick sends receive packets at the pace of the sample rate. Callers on other threads share
 * the recording and the settings with that thread under one mutex. The free functions that analyse
 * datagrams need no simulator: they go through a recording in its order.
 */
#include "corvat/testing/radio_sim.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvat::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t tx_sample_limit = 65'536;
// An 8-byte header and two subframes of 512 bytes.
constexpr std::size_t packet_size = 1032;
constexpr std::size_t subframe_size = 512;
// The order in which a Hermes-class radio cycles its status words, one address per subframe.
constexpr std::uint8_t status_addresses[] = {0x00, 0x08, 0x10, 0x18};

// sim_board picks some rows by index, so a new row belongs at the end.
constexpr SimBoard boards[] = {
    {"Atlas", 0, 0, false},     {"Hermes", 1, 1, false},      {"HermesII", 2, 2, false},
    {"Angelia", 4, 3, false},   {"Orion", 5, 4, false},       {"OrionMkII", 10, 5, false},
    {"HermesLite", 6, 6, false}, {"Saturn", 12, 10, true},    {"SaturnMkII", 11, 11, true},
};

std::string squash(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != '-' && c != '_' && c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_be24(std::uint8_t* p, std::int32_t v) {
  // Unsigned shifts keep the two's complement bits: -2 goes out as FF FF FE.
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 16);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u);
}

std::int16_t get_be16s(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
}

constexpr std::size_t subframe_offsets[] = {8, 520};

bool is_data_packet(std::span<const std::uint8_t> d) {
  // The length test lets callers read both subframes, up to byte 520 + 512 = 1032, without checks
  // of their own.
  return d.size() >= packet_size && d[0] == 0xEF && d[1] == 0xFE && d[2] == 0x01;
}

bool has_sync(const std::uint8_t* sf) { return sf[0] == 0x7F && sf[1] == 0x7F && sf[2] == 0x7F; }
bool mox_of(const std::uint8_t* sf) { return (sf[3] & 0x01) != 0; }

// The 63 transmit samples of a subframe, appended to `out`.
void append_tx_samples(const std::uint8_t* sf, std::vector<std::array<double, 2>>& out) {
  for (std::size_t slot = 0; slot < 63; ++slot) {
    // Slots of 8 bytes follow the 8 bytes of sync and control, and the samples are the last four
    // bytes of a slot. The 63rd slot ends at 8 + 63 * 8 = 512, the end of the subframe.
    const std::uint8_t* p = sf + 8 + 8 * slot;
    out.push_back({get_be16s(p + 4) / 32767.0, get_be16s(p + 6) / 32767.0});
  }
}

}  // namespace

bool is_data(const SimDatagram& datagram) { return is_data_packet(datagram.bytes); }

// Only the first subframe's MOX bit counts here, and its sync is not checked.
bool keyed(const SimDatagram& datagram) {
  return is_data(datagram) && mox_of(datagram.bytes.data() + subframe_offsets[0]);
}

std::vector<SimTransmission> transmissions(const std::vector<SimDatagram>& datagrams) {
  std::vector<SimTransmission> out;
  // The key state carries over from one datagram to the next, so a transmission spans datagrams
  // and can begin or end between the two subframes of one. out.back() exists whenever keyed is
  // true, since the rise added it.
  bool keyed = false;
  for (const auto& d : datagrams) {
    if (!is_data_packet(d.bytes)) continue;
    for (const std::size_t offset : subframe_offsets) {
      const std::uint8_t* sf = d.bytes.data() + offset;
      if (!has_sync(sf)) continue;
      if (mox_of(sf) && !keyed) out.emplace_back();
      keyed = mox_of(sf);
      if (keyed) append_tx_samples(sf, out.back());
    }
  }
  return out;
}

// Gives one entry per key-down: when it came, when the first sample other than zero came, and when
// the first unkeyed data datagram came. A time that was not reached stays empty, such as the
// release of a transmission still running.
std::vector<SimTransmissionTimes> transmission_times(const std::vector<SimDatagram>& datagrams) {
  std::vector<SimTransmissionTimes> out;
  bool keyed = false;
  std::vector<std::array<double, 2>> samples;
  for (const auto& d : datagrams) {
    if (!is_data_packet(d.bytes)) continue;
    const bool mox = mox_of(d.bytes.data() + subframe_offsets[0]);
    if (mox && !keyed) out.push_back({d.arrived, std::nullopt, std::nullopt});
    if (!mox && keyed) out.back().released = d.arrived;
    keyed = mox;
    if (!mox || out.back().carrier) continue;
    samples.clear();
    for (const std::size_t offset : subframe_offsets)
      if (has_sync(d.bytes.data() + offset)) append_tx_samples(d.bytes.data() + offset, samples);
    if (std::ranges::any_of(samples, [](const auto& x) { return x[0] != 0.0 || x[1] != 0.0; }))
      out.back().carrier = d.arrived;
  }
  return out;
}

std::optional<std::chrono::microseconds> longest_dry_before_carrier_end(const std::vector<SimDatagram>& datagrams,
                                                                        std::chrono::milliseconds window) {
  // The datagram that carried the last sample above silence while MOX was set, and the first
  // keyed data datagram of its transmission.
  std::optional<std::size_t> carrier;
  std::optional<std::size_t> keyed_from;
  std::size_t transmission_start = 0;
  bool keyed = false;
  std::vector<std::array<double, 2>> samples;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    if (!is_data_packet(d.bytes)) continue;
    const bool mox = mox_of(d.bytes.data() + subframe_offsets[0]);
    if (mox && !keyed) transmission_start = i;
    keyed = mox;
    if (!mox) continue;
    samples.clear();
    for (const std::size_t offset : subframe_offsets)
      if (has_sync(d.bytes.data() + offset)) append_tx_samples(d.bytes.data() + offset, samples);
    if (std::ranges::any_of(samples, [](const auto& s) { return s[0] != 0.0 || s[1] != 0.0; })) {
      // Overwritten on each hit, so the last carrier of the recording and the start of its
      // transmission remain.
      carrier = i;
      keyed_from = transmission_start;
    }
  }
  if (!carrier) return std::nullopt;
  // The radio's FIFO, replayed: empty at key-down, a data datagram's samples in as it arrives,
  // played out at 48 kHz.
  constexpr double rate = 48'000.0;
  const auto from = datagrams[*carrier].arrived - window;
  double level = 0.0;
  auto previous = datagrams[*keyed_from].arrived;
  std::chrono::microseconds longest{0};
  for (std::size_t i = *keyed_from; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    if (!is_data_packet(d.bytes)) continue;
    level -= std::chrono::duration<double>(d.arrived - previous).count() * rate;
    previous = d.arrived;
    // A negative level is the number of samples that were due and not there. With 126 samples in
    // at 0 ms and the next datagram at 5 ms, 240 were due: 114 short, or 2.375 ms dry.
    if (level < 0.0 && d.arrived >= from)
      longest = std::max(longest, std::chrono::microseconds(static_cast<std::int64_t>(-level / rate * 1e6)));
    if (i > *carrier) break;  // the wait after the last carrier ends here
    // Time spent dry is not owed: the level starts again from zero before the 126 new samples go
    // in.
    level = std::max(level, 0.0) + 2.0 * 63.0;
  }
  return longest;
}

double fed_share_of_last_transmission(const std::vector<SimDatagram>& datagrams) {
  std::optional<std::chrono::system_clock::time_point> first;
  std::chrono::system_clock::time_point last{};
  std::size_t packets = 0;
  bool keyed = false;
  for (const auto& d : datagrams) {
    if (!is_data_packet(d.bytes)) continue;
    const bool mox = mox_of(d.bytes.data() + subframe_offsets[0]);
    if (mox && !keyed) {
      // A new key-down starts the count afresh, so only the last transmission is left at the end.
      first = d.arrived;
      packets = 0;
    }
    keyed = mox;
    if (!mox) continue;
    last = d.arrived;
    ++packets;
  }
  if (!first) return 1.0;
  constexpr double packet_seconds = 2.0 * 63.0 / 48'000.0;
  // The last packet plays on after it arrives, so its 2.625 ms are added. Two packets 7.875 ms
  // apart fed 5.25 of 10.5 ms, a share of 0.5.
  const double lasted = std::chrono::duration<double>(last - *first).count() + packet_seconds;
  return std::min(1.0, static_cast<double>(packets) * packet_seconds / lasted);
}

std::size_t mox_edges(const std::vector<SimDatagram>& datagrams) {
  // The key counts as up before the first datagram, so a recording that starts keyed has an edge
  // at once.
  bool mox = false;
  std::size_t edges = 0;
  for (const auto& d : datagrams) {
    if (!is_data(d) || keyed(d) == mox) continue;
    mox = !mox;
    ++edges;
  }
  return edges;
}

std::size_t data_streams(const std::vector<SimDatagram>& datagrams) {
  std::vector<asio::ip::udp::endpoint> from;
  for (const auto& d : datagrams)
    if (is_data(d) && std::ranges::find(from, d.from) == from.end()) from.push_back(d.from);
  return from.size();
}

std::uint64_t tx_frequency(const SimRegisters& registers) {
  const auto& reg = registers.by_address[1];
  if (!reg) return 0;
  // The highest byte comes first: 00 D5 9F 80 is 14000000.
  return std::uint64_t{(*reg)[0]} << 24 | std::uint64_t{(*reg)[1]} << 16 | std::uint64_t{(*reg)[2]} << 8 | (*reg)[3];
}

std::optional<SimBoard> sim_board(std::string_view name_or_id) {
  const std::string key = squash(name_or_id);
  if (key == "hl2" || key == "hermeslite2") return boards[6];
  if (key == "orion2") return boards[5];
  if (key == "hermes2") return boards[2];
  for (const auto& board : boards)
    if (squash(board.name) == key) return board;
  unsigned id = 0;
  const auto [end, ec] = std::from_chars(name_or_id.data(), name_or_id.data() + name_or_id.size(), id);
  // The whole text must be a number, so 12x is refused. A plain number does not look up a row of
  // the table: it makes a board with the same id for both protocols.
  if (ec == std::errc{} && end == name_or_id.data() + name_or_id.size() && id <= 255)
    return SimBoard{"board", static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id), false};
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 6>> parse_sim_mac(std::string_view text) {
  std::string digits;
  // Separators may stand anywhere or be left out; only the count of 12 hex digits matters.
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits.push_back(c);
    else if (c != ':' && c != '-')
      return std::nullopt;
  }
  if (digits.size() != 12) return std::nullopt;
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i)
    std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, mac[i], 16);
  return mac;
}

// An Impl stays at one heap address, since its handlers and its thread hold pointers to it. busy
// and status are copied out of config because they can change later, while config stays as it was
// and is read without the lock.
struct RadioSim::Impl {
  explicit Impl(RadioSimConfig c) : config(std::move(c)), busy(config.busy), status(config.status) {}

  RadioSimConfig config;
  asio::io_context io;
  // Keeps io.run() from returning when no operation is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  udp::socket socket{io};
  asio::steady_timer stream_timer{io};
  udp::endpoint bound;
  std::jthread thread;

  // Shared with callers, under `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SimDatagram> datagrams;
  SimRegisters regs;
  std::vector<std::array<double, 2>> tx;
  bool streaming = false;
  std::optional<udp::endpoint> client;
  std::uint64_t packets_sent = 0;
  std::uint32_t sequence = 0;
  bool silent = false;
  int reply_copies = 1;
  std::optional<std::vector<std::uint8_t>> reply_override;
  bool busy;
  SimStatusWords status;

  // The simulator thread's own.
  std::array<std::uint8_t, 4096> rx_buffer{};
  udp::endpoint rx_from;
  std::array<double, 8> phase{};
  std::size_t status_step = 0;
  Clock::time_point next_packet;
  std::array<std::uint8_t, packet_size> packet{};

  void receive() {
    socket.async_receive_from(asio::buffer(rx_buffer), rx_from, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      // The stamp belongs to the datagram read last, so it must be taken before the next receive
      // starts. An error other than a cancelled or closed socket only leads to another receive.
      if (!ec) handle(std::span<const std::uint8_t>(rx_buffer.data(), n), rx_from, arrival_stamp());
      receive();
    });
  }

  // The kernel's receive stamp of the datagram just read (stamps are switched on at bind); the
  // time of reading if it has none.
  std::chrono::system_clock::time_point arrival_stamp() {
    ::timespec ts{};
    if (::ioctl(socket.native_handle(), SIOCGSTAMPNS, &ts) != 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }

  // Send errors are dropped: a client that has gone away must not stop the simulator.
  void send(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

  void handle(std::span<const std::uint8_t> d, const udp::endpoint& from, std::chrono::system_clock::time_point arrived) {
    // The lock is held from the recording to the end of the reaction, so a caller that sees a
    // datagram in the recording also finds its registers and stream state applied.
    std::unique_lock lock(mutex);
    // When the recording is full its older half goes: with a limit of 1000, the next datagram
    // joins the 500 that are left. The minimum of 2 makes sure that at least one is dropped.
    const std::size_t limit = std::max<std::size_t>(config.record_limit, 2);
    if (datagrams.size() >= limit)
      datagrams.erase(datagrams.begin(), datagrams.begin() + static_cast<std::ptrdiff_t>(limit / 2));
    datagrams.push_back({Clock::now(), from, std::vector<std::uint8_t>(d.begin(), d.end()), arrived});

    if (d.size() >= 3 && d[0] == 0xEF && d[1] == 0xFE) {
      if (d[2] == 0x02 && config.answer_p1) {
        answer_discovery(lock, from, p1_reply());
      } else if (d[2] == 0x04 && d.size() >= 4) {
        if ((d[3] & 0x01) != 0)
          start_stream(from);
        else
          stop_stream();
      } else if (d[2] == 0x01 && d.size() >= packet_size) {
        take_data_packet(d);
      }
    } else if (d.size() >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0x02 &&
               config.answer_p2) {
      answer_discovery(lock, from, p2_reply());
    }
    lock.unlock();
    changed.notify_all();
  }

  std::vector<std::uint8_t> p1_reply() const {
    // Byte 11 is the last fixed one, hence at least 12 bytes; the receiver count goes in only if
    // the reply reaches byte 20.
    std::vector<std::uint8_t> r(std::max<std::size_t>(config.p1_reply_length, 12), 0);
    r[0] = 0xEF;
    r[1] = 0xFE;
    r[2] = busy ? 3 : 2;
    std::copy(config.mac.begin(), config.mac.end(), r.begin() + 3);
    r[9] = config.firmware;
    r[10] = config.board.protocol2_only ? config.board.p2_id : config.board.p1_id;
    r[11] = config.board.protocol2_only ? 1 : 0;
    if (r.size() > 20) r[20] = config.receivers;
    return r;
  }

  std::vector<std::uint8_t> p2_reply() const {
    std::vector<std::uint8_t> r(60, 0);
    r[4] = busy ? 3 : 2;
    std::copy(config.mac.begin(), config.mac.end(), r.begin() + 5);
    r[11] = config.board.p2_id;
    r[12] = 38;  // protocol version supported
    r[13] = config.firmware;
    r[20] = config.receivers;
    return r;
  }

  // The unused lock parameter shows that the caller must hold the mutex. An override replaces the
  // reply of either protocol, and 0 copies send none.
  void answer_discovery(std::unique_lock<std::mutex>&, const udp::endpoint& to, std::vector<std::uint8_t> reply) {
    if (silent) return;
    if (reply_override) reply = *reply_override;
    for (int i = 0; i < reply_copies; ++i) send(to, reply);
  }

  void start_stream(const udp::endpoint& to) {
    // A start while streaming only redirects the stream to the new endpoint, and the sequence goes
    // on. A start from rest begins again at 0.
    client = to;
    if (streaming) return;
    streaming = true;
    sequence = 0;
    next_packet = Clock::now();
    schedule_tick();
  }

  void stop_stream() {
    streaming = false;
    // cancel() cannot take back a handler that is already queued; tick checks streaming for that
    // case.
    stream_timer.cancel();
  }

  void take_data_packet(std::span<const std::uint8_t> d) {
    for (const std::size_t offset : subframe_offsets) {
      const std::uint8_t* sf = d.data() + offset;
      if (!has_sync(sf)) continue;
      // Six address bits above MOX; the top bit is not part of the address.
      const std::uint8_t address = (sf[3] >> 1) & 0x3F;
      // Six bits give addresses up to 63. A control byte of 0x03 is address 1 with MOX set.
      regs.by_address[address] = std::array<std::uint8_t, 4>{sf[4], sf[5], sf[6], sf[7]};
      regs.mox = mox_of(sf);
      if (address == 0) {
        // Two bits double the 48 kHz up to three times, to 384 kHz; the three bits below give a
        // count of 1 to 8.
        regs.sample_rate = 48'000u << (sf[4] & 0x03);
        regs.ddc_count = static_cast<std::uint8_t>(((sf[7] >> 3) & 0x07) + 1);
      }
      if (!regs.mox) continue;
      // Dropping 4032 samples at a time, the room of 64 subframes, spares moving the whole buffer
      // for each subframe.
      if (tx.size() + 63 > tx_sample_limit) tx.erase(tx.begin(), tx.begin() + 63 * 64);
      append_tx_samples(sf, tx);
    }
  }

  void schedule_tick() {
    // The timer waits for a point on a fixed timeline, not for a delay from now, so small delays
    // of the timer do not add up.
    stream_timer.expires_at(next_packet);
    stream_timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  // One receive packet, then the next one after the time its samples take at the current rate.
  void tick() {
    std::unique_lock lock(mutex);
    if (!streaming || !client) return;
    const udp::endpoint to = *client;
    const std::uint8_t n = std::clamp<std::uint8_t>(regs.ddc_count, 1, 8);
    const std::uint32_t rate = regs.sample_rate;
    const bool quiet = silent;
    // Six bytes for each receiver and two more make a slot, in the 504 bytes after the subframe's
    // first 8: one receiver gives 63 slots, two give 36.
    const std::size_t slot_size = 6u * n + 2u;
    const std::size_t slots = 504 / slot_size;
    // The packet is built even when silent, so the sequence and packets_sent run on and the client
    // finds a gap afterwards. packet belongs to this thread, so the send can wait until the lock
    // is released.
    build_packet(n, rate, slot_size, slots);
    ++packets_sent;
    lock.unlock();
    if (!quiet) send(to, packet);

    // One receiver at 48 kHz has 126 samples in a packet, which last 2.625 ms.
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(2 * slots) * 1'000'000'000 / rate);
    next_packet += interval;
    // After a stall (debugger, overloaded host) the radio does not burst to catch up.
    if (Clock::now() - next_packet > std::chrono::milliseconds(100)) next_packet = Clock::now() + interval;
    schedule_tick();
  }

  void build_packet(std::uint8_t n, std::uint32_t rate, std::size_t slot_size, std::size_t slots) {
    // Clearing covers what is not written below, such as the last two bytes of each slot. The
    // caller holds the mutex, which sequence and status need.
    packet.fill(0);
    packet[0] = 0xEF;
    packet[1] = 0xFE;
    packet[2] = 0x01;
    packet[3] = 0x06;
    const std::uint32_t seq = sequence++;
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    for (const std::size_t offset : {std::size_t{8}, std::size_t{520}}) {
      std::uint8_t* sf = packet.data() + offset;
      sf[0] = sf[1] = sf[2] = 0x7F;
      // The step runs on across packets, so two packets in a row carry all four addresses.
      const std::uint8_t address = status_addresses[status_step++ % 4];
      sf[3] = static_cast<std::uint8_t>(address | (status.ptt_in ? 1 : 0));
      switch (address) {
        case 0x00:
          sf[4] = status.adc_overflow;
          sf[7] = config.firmware;
          break;
        case 0x08:
          put_be16(sf + 4, status.exciter_power);
          put_be16(sf + 6, status.fwd_power);
          break;
        case 0x10:
          put_be16(sf + 4, status.rev_power);
          put_be16(sf + 6, status.ain3);
          break;
        default: put_be16(sf + 4, status.ain4); break;
      }
      const double full_scale = 8'388'607.0;
      for (std::size_t s = 0; s < slots; ++s) {
        std::uint8_t* p = sf + 8 + s * slot_size;
        for (std::size_t d = 0; d < n; ++d, p += 6) {
          // The wire carries the conjugate: receivers negate Q to get the tone at +f.
          const double i = config.tone_amplitude * std::cos(phase[d]);
          const double q = -config.tone_amplitude * std::sin(phase[d]);
          // An amplitude of up to 1 stays within 24 bits: 1.0 gives 8388607.
          put_be24(p, static_cast<std::int32_t>(std::lround(i * full_scale)));
          put_be24(p + 3, static_cast<std::int32_t>(std::lround(q * full_scale)));
          // Receiver d gets the tone at (d + 1) * tone_hz, so that the receivers can be told
          // apart. The phase runs on from packet to packet without a jump, and fmod keeps it
          // within one turn so that it does not lose precision.
          phase[d] = std::fmod(phase[d] + 2.0 * std::numbers::pi * config.tone_hz * static_cast<double>(d + 1) / rate,
                               2.0 * std::numbers::pi);
        }
      }
    }
  }
};

std::expected<std::unique_ptr<RadioSim>, std::string> RadioSim::start(RadioSimConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  boost::system::error_code ec;
  impl->socket.open(impl->config.bind.protocol(), ec);
  if (!ec) impl->socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec && impl->config.reuse_address) impl->socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->socket.bind(impl->config.bind, ec);
  // Every datagram gets the kernel's receive stamp from the first one on (asking for the stamp
  // alone would switch stamping on only after the first).
  if (const int on = 1; !ec && ::setsockopt(impl->socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
    ec.assign(errno, boost::system::system_category());
  if (ec) return std::unexpected("radio simulator: cannot bind " + impl->config.bind.address().to_string() + ":" +
                                 std::to_string(impl->config.bind.port()) + ": " + ec.message());
  // A bind to port 0 lets the system choose, so the real port is read back.
  impl->bound = impl->socket.local_endpoint(ec);
  // The first receive is set up before the thread starts, so nothing else touches the socket yet.
  // raw stays valid when impl moves, since only the pointer changes hands.
  impl->receive();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->io.run(); });
  return std::unique_ptr<RadioSim>(new RadioSim(std::move(impl)));
}

RadioSim::RadioSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RadioSim::~RadioSim() {
  // The socket and the timer are used on the simulator thread, so the teardown runs there. Closing
  // aborts the pending receive, and without the work guard run() can return; the join then comes
  // before impl_ is freed.
  asio::post(impl_->io, [impl = impl_.get()] {
    {
      std::lock_guard lock(impl->mutex);
      impl->streaming = false;  // a tick already queued must not schedule another
    }
    boost::system::error_code ignored;
    impl->stream_timer.cancel();
    impl->socket.close(ignored);
    impl->work.reset();
  });
  impl_->thread.join();
}

udp::endpoint RadioSim::endpoint() const { return impl_->bound; }
const RadioSimConfig& RadioSim::config() const noexcept { return impl_->config; }

std::vector<SimDatagram> RadioSim::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->datagrams;
}

void RadioSim::clear_received() {
  std::lock_guard lock(impl_->mutex);
  impl_->datagrams.clear();
}

bool RadioSim::wait_for(const std::function<bool(const std::vector<SimDatagram>&)>& done,
                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // done runs with the mutex held, so it must use its argument and not call received() or another
  // member that locks. It is tried again after each datagram handled, and on a timeout its last
  // result is returned.
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->datagrams); });
}

SimRegisters RadioSim::registers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->regs;
}

std::vector<std::array<double, 2>> RadioSim::tx_samples() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tx;
}

bool RadioSim::catch_up(std::chrono::milliseconds limit) const {
  static std::atomic<std::uint32_t> markers{0};
  // The marker is a datagram that handle only records. The socket's queue is in order, so once the
  // marker is recorded, what was queued before it has been handled too. The number keeps an older
  // marker from matching. Markers stay in the recording, so received() shows them.
  const std::uint32_t n = ++markers;
  const std::vector<std::uint8_t> mark{'M', 'A', 'R', 'K', static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  asio::io_context io;
  udp::socket marker(io);
  boost::system::error_code ec;
  marker.open(impl_->bound.protocol(), ec);
  if (!ec) marker.send_to(asio::buffer(mark), impl_->bound, 0, ec);
  if (ec) return false;
  return wait_for([&](const std::vector<SimDatagram>& all) {
    return std::any_of(all.rbegin(), all.rend(), [&](const SimDatagram& d) { return d.bytes == mark; });
  }, limit);
}

bool RadioSim::streaming() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streaming;
}

std::uint64_t RadioSim::packets_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->packets_sent;
}

std::optional<udp::endpoint> RadioSim::client() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client;
}

void RadioSim::skip_sequence(std::uint32_t count) {
  std::lock_guard lock(impl_->mutex);
  // The next packet's number jumps by count, as if that many had been lost. A stream started from
  // rest afterwards begins at 0 again.
  impl_->sequence += count;
}

void RadioSim::set_sequence(std::uint32_t value) {
  std::lock_guard lock(impl_->mutex);
  impl_->sequence = value;
}

void RadioSim::set_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  // Silence holds back discovery replies and stream packets. Datagrams are still recorded and
  // applied, and the inject functions still send.
  impl_->silent = silent;
}

void RadioSim::set_reply_copies(int copies) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply_copies = std::max(copies, 0);
}

void RadioSim::set_reply_override(std::optional<std::vector<std::uint8_t>> bytes) {
  std::lock_guard lock(impl_->mutex);
  // nullopt brings back the replies built from the configuration.
  impl_->reply_override = std::move(bytes);
}

void RadioSim::set_busy(bool busy) {
  std::lock_guard lock(impl_->mutex);
  impl_->busy = busy;
}

void RadioSim::set_status(const SimStatusWords& words) {
  std::lock_guard lock(impl_->mutex);
  impl_->status = words;
}

void RadioSim::inject(std::vector<std::uint8_t> bytes) {
  const auto to = client();
  if (to) inject_to(*to, std::move(bytes));
}

void RadioSim::inject_to(const udp::endpoint& to, std::vector<std::uint8_t> bytes) {
  // Posted, since the socket is used on the simulator thread. The raw pointer holds because the
  // destructor joins that thread before the Impl goes.
  asio::post(impl_->io, [impl = impl_.get(), to, bytes = std::move(bytes)] { impl->send(to, bytes); });
}

void RadioSim::inject_from(const udp::endpoint& from, std::vector<std::uint8_t> bytes) {
  const auto to = client();
  if (!to) return;
  asio::post(impl_->io, [impl = impl_.get(), from, to = *to, bytes = std::move(bytes)] {
    // A socket of its own makes the datagram come from another source than the radio; from must be
    // an address of this machine that is free to bind.
    udp::socket other(impl->io);
    boost::system::error_code ignored;
    other.open(from.protocol(), ignored);
    other.bind(from, ignored);
    other.send_to(asio::buffer(bytes), to, 0, ignored);
  });
}

}  // namespace corvat::testing
