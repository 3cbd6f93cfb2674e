/*
 * Plays an Icom radio reached over the network, on three UDP sockets: control, CI-V commands and
 * audio. One thread polls them all: control datagrams go to IcomNetControlModel, which turns each
 * into a list of replies without touching a socket, while CI-V and audio are answered by
 * IcomNetSim itself. The client address is learnt from incoming datagrams, so a port sends nothing
 * until it has heard from a client. Recorded traffic is shared with test threads under mutex_;
 * send_on() takes that mutex itself, so it must not be called with the mutex held.
 */
#include "corvat/testing/icom_net_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace corvat::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

void le16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void be16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// None of these helpers checks bounds, so the caller has to test the size first; 16 bytes cover
// each header field.
std::uint16_t rd16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t rd32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Starts a packet with its 16-byte header, little-endian: total length at 0, type at 4, sequence
// number at 6, sender at 8, receiver at 12. `length` includes the header and must be at least 16;
// the rest starts as zeros.
Bytes header(std::uint32_t length, std::uint16_t type, std::uint16_t seq, std::uint32_t receiver) {
  Bytes b(length, 0);
  le32(b, 0, length);
  le16(b, 4, type);
  le16(b, 6, seq);
  le32(b, 8, IcomNetSim::radio_id);
  le32(b, 12, receiver);
  return b;
}

// The radio's credential substitution for the printable range.
constexpr std::array<std::uint8_t, 95> kTable = {
    0x47, 0x5d, 0x4c, 0x42, 0x66, 0x20, 0x23, 0x46, 0x4e, 0x57, 0x45, 0x3d, 0x67, 0x76, 0x60, 0x41,
    0x62, 0x39, 0x59, 0x2d, 0x68, 0x7e, 0x7c, 0x65, 0x7d, 0x49, 0x29, 0x72, 0x73, 0x78, 0x21, 0x6e,
    0x5a, 0x5e, 0x4a, 0x3e, 0x71, 0x2c, 0x2a, 0x54, 0x3c, 0x3a, 0x63, 0x4f, 0x43, 0x75, 0x27, 0x79,
    0x5b, 0x35, 0x70, 0x48, 0x6b, 0x56, 0x6f, 0x34, 0x32, 0x6c, 0x30, 0x61, 0x6d, 0x7b, 0x2f, 0x4b,
    0x64, 0x38, 0x2b, 0x2e, 0x50, 0x40, 0x3f, 0x55, 0x33, 0x37, 0x25, 0x77, 0x24, 0x26, 0x74, 0x6a,
    0x28, 0x53, 0x4d, 0x69, 0x22, 0x5c, 0x44, 0x31, 0x36, 0x58, 0x3b, 0x7a, 0x51, 0x5f, 0x52};

// Always gives 16 bytes, padded with zeros, and ignores text past the 16th character. The position
// is added before the lookup, so equal letters come out differently: in "AA" the first reads entry
// 33 (65 + 0 - 32), the second entry 34.
Bytes scrambled(const std::string& text) {
  Bytes out(16, 0);
  for (std::size_t i = 0; i < std::min<std::size_t>(text.size(), 16); ++i) {
    const std::size_t k = static_cast<std::uint8_t>(text[i]) + i;
    // The range check keeps the index within the table's 95 entries, 0 to 94.
    out[i] = (k >= 32 && k <= 126) ? kTable[k - 32] : 0;
  }
  return out;
}

}  // namespace

namespace {

// `port` works both ways: 0 lets the system choose, and the number really bound is written back.
// The socket does not block, which is what lets run() empty it until take() returns false.
int bind_udp(const std::string& address, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("icom net sim: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Ten decimal digits, two to a byte, lowest pair first: 14074000 Hz gives 00 40 07 14 00. Digits
// above the tenth are dropped.
std::vector<std::uint8_t> bcd_frequency(std::uint64_t hz) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 5; ++i) {
    const auto low = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    const auto high = static_cast<std::uint8_t>(hz % 10);
    hz /= 10;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace

IcomNetSim::IcomNetSim(IcomNetSimConfig config) : config_(std::move(config)), model_(config_) {
  keyed_ = config_.keyed;
  control_.port = config_.control_port;
  control_.fd = bind_udp(config_.address, control_.port);
  civ_.fd = bind_udp(config_.address, civ_.port);
  audio_.fd = bind_udp(config_.address, audio_.port);
  // The radio tells the client which CI-V and audio ports to use, and these are known only after
  // the binds, so the model is built again here. A port set in the config is reported in place of
  // the bound one; it does not change the bind.
  IcomNetSimConfig reported = config_;
  if (reported.civ_port == 0) reported.civ_port = civ_.port;
  if (reported.audio_port == 0) reported.audio_port = audio_.port;
  model_ = IcomNetControlModel(reported);
  // Started last, because run() uses the sockets and the model at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

IcomNetSim::~IcomNetSim() {
  // run() notices the request within one poll, about 5 ms. The join comes before the closes so
  // that the thread never works on a closed descriptor.
  thread_.request_stop();
  thread_.join();
  for (Port* p : {&control_, &civ_, &audio_}) ::close(p->fd);
}

std::vector<Bytes> IcomNetSim::civ_frames() const {
  std::lock_guard lock(mutex_);
  return civ_frames_;
}

std::vector<Bytes> IcomNetSim::tx_audio() const {
  std::lock_guard lock(mutex_);
  return tx_audio_;
}

std::vector<Bytes> IcomNetSim::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint16_t> IcomNetSim::types() const {
  std::lock_guard lock(mutex_);
  return types_;
}

// Goes out even while the simulator is silent; only reply() looks at silent_.
void IcomNetSim::send(const Bytes& datagram) { send_on(control_, datagram); }

void IcomNetSim::send_on(Port& port, const Bytes& datagram) {
  std::lock_guard lock(mutex_);
  if (!port.have_client) return;
  ::sendto(port.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(port.client_addr.data()),
           static_cast<socklen_t>(port.client_addr.size()));
}

void IcomNetSim::reply(Port& port, Bytes d) {
  if (!silent_) send_on(port, d);
}

// False means that nothing is waiting. A datagram too short for a header still returns true, so
// the caller's loop goes on to the next one, but it does not count as a client; callers test the
// size again. Otherwise the latest sender becomes the port's client, and its id is read from
// offset 8.
bool IcomNetSim::take(Port& port, Bytes& d) {
  d.assign(4096, 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(port.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  d.resize(static_cast<std::size_t>(n));
  if (d.size() < 16) return true;
  std::lock_guard lock(mutex_);
  port.client_addr.assign(reinterpret_cast<const std::uint8_t*>(&from),
                          reinterpret_cast<const std::uint8_t*>(&from) + len);
  port.have_client = true;
  port.client_id = rd32(d, 8);
  return true;
}

void IcomNetSim::run(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  auto next_audio = Steady::now();
  Bytes d;
  while (!stop.stop_requested()) {
    pollfd fds[] = {{control_.fd, POLLIN, 0}, {civ_.fd, POLLIN, 0}, {audio_.fd, POLLIN, 0}};
    ::poll(fds, 3, 5);
    while (take(control_, d)) {
      if (d.size() < 16) continue;
      {
        std::lock_guard lock(mutex_);
        // Each control datagram leaves its type here, but only type 0 with something after the
        // header is kept whole as a request.
        types_.push_back(rd16(d, 4));
        if (rd16(d, 4) == 0 && d.size() > 16) requests_.push_back(d);
      }
      for (auto& r : model_.answer(d)) reply(control_, std::move(r));
    }
    while (take(civ_, d))
      if (d.size() >= 16) answer_civ(d);
    while (take(audio_, d))
      if (d.size() >= 16) answer_audio(d);
    // Receive audio at its real pace: one 20 ms packet per 20 ms.
    if (audio_up_ && config_.send_audio && Steady::now() >= next_audio) {
      send_audio();
      // Counted from the planned time, not from now, so small delays do not add up: due at 100 and
      // sent at 104, the next is due at 120. If that has passed too, say at 130, the schedule
      // restarts from now instead of sending a burst.
      next_audio += std::chrono::milliseconds(20);
      if (next_audio < Steady::now()) next_audio = Steady::now();
    }
  }
}

namespace {

// What every port of the radio answers by itself: the handshake and pings. None for other
// datagrams.
std::optional<Bytes> stream_answer(const Bytes& d) {
  const auto type = rd16(d, 4);
  const auto client = rd32(d, 8);
  if (type == 3) return header(16, 4, 0, client);
  if (type == 6) return header(16, 6, 1, client);
  // Byte 16 tells a ping (0) from its answer (1). Answering only the former keeps two sides from
  // replying to each other forever. The sequence number and the four bytes at 17 go back
  // unchanged.
  if (type == 7 && d.size() >= 21 && d[16] == 0) {
    auto pong = header(21, 7, rd16(d, 6), client);
    pong[16] = 1;
    std::copy(d.begin() + 17, d.begin() + 21, pong.begin() + 17);
    return pong;
  }
  return std::nullopt;
}

}  // namespace

// Returns the replies in the order they have to be sent. Requests are told apart by their total
// size together with the code at offset 21; other combinations get no answer.
std::vector<Bytes> IcomNetControlModel::answer(const Bytes& d) {
  if (d.size() < 16) return {};
  if (auto r = stream_answer(d)) return {std::move(*r)};
  const auto type = rd16(d, 4);
  const auto client = rd32(d, 8);
  if (type != 0 || d.size() <= 21) return {};
  std::vector<Bytes> out;
  const std::uint8_t code = d[21];
  if (d.size() == 128 && code == 0 && config_.answer_login) {
    auto r = header(96, 0, seq_++, client);
    std::copy(d.begin() + 26, d.begin() + 28, r.begin() + 26);
    // The expected credentials are scrambled and compared in that form, 16 bytes each, so the
    // received ones are never turned back into text.
    const bool ok = Bytes(d.begin() + 64, d.begin() + 80) == scrambled(config_.user) &&
                    Bytes(d.begin() + 80, d.begin() + 96) == scrambled(config_.password);
    if (ok) {
      le32(r, 28, token);
      std::memcpy(r.data() + 64, "LAN", 3);
    } else {
      // A refused login still gets a 96-byte reply, but with this value at 48 and no token.
      le32(r, 48, 0xFEFFFFFF);
    }
    out.push_back(std::move(r));
    return out;
  }
  // Built with sequence number 0 and numbered only when it is really sent, so that an unused
  // status leaves no gap. The two ports are big-endian, unlike the header.
  auto status = header(80, 0, 0, client);
  be16(status, 66, config_.civ_port);
  be16(status, 70, config_.audio_port);
  if (d.size() == 64 && code == 2 && config_.answer_confirm) {
    // If another user holds the radio, a packet naming that user goes out ahead of the
    // capabilities.
    if (!config_.in_use_by.empty()) {
      auto info = header(144, 0, seq_++, client);
      std::memcpy(info.data() + 64, config_.radio_name.data(), std::min<std::size_t>(config_.radio_name.size(), 32));
      le32(info, 96, 1);
      std::memcpy(info.data() + 100, config_.in_use_by.data(), std::min<std::size_t>(config_.in_use_by.size(), 16));
      out.push_back(std::move(info));
    }
    auto caps = header(66 + 102, 0, 0, client);
    le16(caps, 64, 1);
    // Start of the single radio entry; the offsets below count from here.
    const std::size_t r = 66;
    for (std::size_t i = 0; i < 16; ++i) caps[r + i] = static_cast<std::uint8_t>(0x30 + i);
    // Has to come after the fill loop, which also writes these two bytes.
    le16(caps, r + 7, config_.common_cap);
    std::memcpy(caps.data() + r + 16, config_.radio_name.data(), std::min<std::size_t>(config_.radio_name.size(), 32));
    caps[r + 82] = config_.civ_addr;
    le16(caps, r + 85, config_.tx_sample_caps);
    // The status comes either here, ahead of the capabilities, or after the client's 144-byte
    // request below, never in both places.
    if (config_.status_before_caps) {
      le16(status, 6, seq_++);
      out.push_back(status);
    }
    // Numbered last, so that the sequence numbers rise in sending order.
    le16(caps, 6, seq_++);
    out.push_back(std::move(caps));
    return out;
  }
  if (d.size() == 144 && code == 3 && !config_.status_before_caps) {
    le16(status, 6, seq_++);
    out.push_back(std::move(status));
  }
  return out;
}

void IcomNetSim::answer_civ(const Bytes& d) {
  if (auto r = stream_answer(d)) return reply(civ_, std::move(*r));
  // A CI-V data packet: 0xC1, the frame's length, a counter, the frame.
  if (rd16(d, 4) != 0 || d.size() < 22 || d[16] != 0xC1) return;
  const std::size_t n = rd16(d, 17);
  // Six bytes is the shortest frame: FE FE, to, from, command, FD. This check is what allows the
  // fixed indexes below.
  if (21 + n > d.size() || n < 6) return;
  // The first `drop_civ` frames vanish without an answer and are not recorded either, as if lost
  // on the way.
  if (civ_dropped_ < config_.drop_civ) {
    ++civ_dropped_;
    return;
  }
  const Bytes frame(d.begin() + 21, d.begin() + 21 + static_cast<std::ptrdiff_t>(n));
  {
    std::lock_guard lock(mutex_);
    civ_frames_.push_back(frame);
  }
  // A frame for another address has been recorded by now, but it gets no answer.
  if (frame[0] != 0xFE || frame[1] != 0xFE || frame[2] != config_.civ_addr || frame.back() != 0xFD) return;
  // The addresses are swapped for the reply. With the radio at 94 and tuned to 14074000 Hz, FE FE
  // 94 E0 03 FD is answered by FE FE E0 94 03 00 40 07 14 00 FD.
  Bytes answer = {0xFE, 0xFE, frame[3], config_.civ_addr};
  if (frame[4] == 0x03) {
    answer.push_back(0x03);
    const auto bcd = bcd_frequency(config_.frequency);
    answer.insert(answer.end(), bcd.begin(), bcd.end());
  } else if (frame[4] == 0x1C && frame.size() >= 7 && frame[5] == 0x00) {
    // The transmit state: FE FE to from 1C 00 [state] FD sets or reads it.
    if (frame.size() == 8) {
      keyed_ = frame[6] != 0;
      answer.push_back(0xFB);
    } else {
      answer.insert(answer.end(), {0x1C, 0x00, static_cast<std::uint8_t>(keyed_ ? 0x01 : 0x00)});
    }
  } else {
    // Other commands are acknowledged but change nothing.
    answer.push_back(0xFB);
  }
  answer.push_back(0xFD);
  auto packet = header(static_cast<std::uint32_t>(21 + answer.size()), 0, civ_seq_++, civ_.client_id);
  packet[16] = 0xC1;
  le16(packet, 17, static_cast<std::uint16_t>(answer.size()));
  // The counter is big-endian, while the length just before it is little-endian.
  be16(packet, 19, civ_counter_++);
  std::copy(answer.begin(), answer.end(), packet.begin() + 21);
  reply(civ_, std::move(packet));
}

void IcomNetSim::answer_audio(const Bytes& d) {
  // Type 6 on this port is what starts the receive audio. It has to be noted before
  // stream_answer(), whose reply ends the method.
  if (rd16(d, 4) == 6) audio_up_ = true;
  if (auto r = stream_answer(d)) return reply(audio_, std::move(*r));
  // Transmit audio: 0x80 (0x81 for a 160-byte piece) at 16, PCM from 24.
  if (rd16(d, 4) == 0 && d.size() > 24 && (d[16] == 0x80 || d[16] == 0x81)) {
    std::lock_guard lock(mutex_);
    // Kept with its header, so a test finds the samples from offset 24.
    tx_audio_.push_back(d);
  }
}

void IcomNetSim::send_audio() {
  // 960 samples per 20 ms packet make 48000 a second; at two bytes each, plus 24 in front, a
  // packet has 1944 bytes.
  constexpr std::size_t samples = 960;
  auto packet = header(static_cast<std::uint32_t>(24 + 2 * samples), 0, audio_seq_++, audio_.client_id);
  for (std::size_t i = 0; i < samples; ++i) le16(packet, 24 + 2 * i, static_cast<std::uint16_t>(config_.audio_sample));
  reply(audio_, std::move(packet));
}

}  // namespace corvat::testing
