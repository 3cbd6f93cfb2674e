/*
 * Builds and reads the byte layouts of the network protocol and holds no connection state. Packets
 * start with a 16-byte little-endian header from write_header; control requests add a second
 * header from write_control_header, and the CI-V packets add a short one of their own. Builders
 * fill in fixed offsets over a zeroed buffer, so fields that aren't written stay 0. Many leave the
 * sequence number at 0, because IcomStream::send_tracked stamps it just before sending. The get
 * and put helpers check no bounds, so the size must be checked before they are called.
 */
#include "corvat/cat/icom_net_proto.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "corvat/base/text.hpp"

namespace corvat::cat::icom_net {

namespace {

// The radio's credential substitution table for the printable bytes 32..126; any other
// byte value (and any index past the table) scrambles to 0.
constexpr std::array<std::uint8_t, 95> kScramble = {
    0x47, 0x5d, 0x4c, 0x42, 0x66, 0x20, 0x23, 0x46, 0x4e, 0x57, 0x45, 0x3d, 0x67, 0x76, 0x60, 0x41,
    0x62, 0x39, 0x59, 0x2d, 0x68, 0x7e, 0x7c, 0x65, 0x7d, 0x49, 0x29, 0x72, 0x73, 0x78, 0x21, 0x6e,
    0x5a, 0x5e, 0x4a, 0x3e, 0x71, 0x2c, 0x2a, 0x54, 0x3c, 0x3a, 0x63, 0x4f, 0x43, 0x75, 0x27, 0x79,
    0x5b, 0x35, 0x70, 0x48, 0x6b, 0x56, 0x6f, 0x34, 0x32, 0x6c, 0x30, 0x61, 0x6d, 0x7b, 0x2f, 0x4b,
    0x64, 0x38, 0x2b, 0x2e, 0x50, 0x40, 0x3f, 0x55, 0x33, 0x37, 0x25, 0x77, 0x24, 0x26, 0x74, 0x6a,
    0x28, 0x53, 0x4d, 0x69, 0x22, 0x5c, 0x44, 0x31, 0x36, 0x58, 0x3b, 0x7a, 0x51, 0x5f, 0x52};

// Copies at most max bytes and adds no terminator. Shorter text ends in the zeros already in the
// buffer; text that fills the field has none.
void put_text(std::span<std::uint8_t> b, std::size_t at, std::string_view text, std::size_t max) {
  const auto n = std::min(text.size(), max);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), n, b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Needs at least 16 bytes. The length is what the sender claims and may differ from d.size().
PacketHeader PacketHeader::read(std::span<const std::uint8_t> d) {
  return {proto::get_u32le(d, 0), proto::get_u16le(d, 4), proto::get_u16le(d, 6), proto::get_u32le(d, 8),
          proto::get_u32le(d, 12)};
}

namespace proto {

std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t get_u16be(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16be(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put_u32be(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// The buffer never gets smaller than the 16 header bytes, though the length field holds the value
// as given.
Bytes write_header(std::uint32_t length, PacketType type, std::uint16_t seq, std::uint32_t sender,
                   std::uint32_t receiver) {
  Bytes b(std::max<std::uint32_t>(length, 16), 0);
  put_u32le(b, 0, length);
  put_u16le(b, 4, static_cast<std::uint16_t>(type));
  put_u16le(b, 6, seq);
  put_u32le(b, 8, sender);
  put_u32le(b, 12, receiver);
  return b;
}

// 21 bytes: the header, a reply flag at 16 and the time at 17. A reply carries back the sequence
// number and time of the ping it answers.
Bytes ping_packet(std::uint16_t seq, std::uint32_t sender, std::uint32_t receiver, bool reply, std::uint32_t time) {
  auto b = write_header(21, PacketType::Ping, seq, sender, receiver);
  b[16] = reply ? 1 : 0;
  put_u32le(b, 17, time);
  return b;
}

// Milliseconds since midnight UTC, from 0 to 86'399'999. A clock set before 1970 gives 0.
std::uint32_t time_of_day_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(ms % 86'400'000);
}

// Reads up to the first zero byte, max bytes or the end of the data, whichever comes first. An
// offset past the end gives an empty string, so short packets need no check here.
std::string read_cstr(std::span<const std::uint8_t> d, std::size_t offset, std::size_t max) {
  if (offset >= d.size()) return {};
  const auto end = std::min(d.size(), offset + max);
  auto stop = std::find(d.begin() + static_cast<std::ptrdiff_t>(offset), d.begin() + static_cast<std::ptrdiff_t>(end),
                        std::uint8_t{0});
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data() + offset),
                                           static_cast<std::size_t>(stop - d.begin()) - offset));
}

Bytes token_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t inner_seq,
                   std::uint16_t token_request_id, std::uint32_t token, ControlRequest code) {
  auto b = write_header(64, PacketType::Data, 0, sender, receiver);
  control::write_control_header(b, code, inner_seq, token_request_id, token);
  b[36] = 0x07;
  b[37] = 0x98;
  return b;
}

// Lists the sequence numbers the radio wants again. A bare header asks for the one in its seq
// field; a longer packet holds a list of 16-bit numbers. The set drops repeats, so a number
// written twice is answered once, and an odd last byte is ignored.
std::vector<std::uint16_t> retransmit_list(std::span<const std::uint8_t> d) {
  if (d.size() < 16) return {};
  const auto header = PacketHeader::read(d);
  if (header.length <= 16) return {header.seq};
  std::set<std::uint16_t> seqs;
  for (std::size_t at = 16; at + 2 <= d.size(); at += 2) seqs.insert(get_u16le(d, at));
  return {seqs.begin(), seqs.end()};
}

// One number fits in a bare header. Otherwise each takes 4 bytes and is written twice: for 5 and 9
// the length is 16 + 4 * 2 = 24 and the body is 05 00 05 00 09 00 09 00. seqs must not be empty.
Bytes retransmit_request(std::span<const std::uint16_t> seqs, std::uint32_t sender, std::uint32_t receiver) {
  if (seqs.size() == 1) return write_header(16, PacketType::Retransmit, seqs[0], sender, receiver);
  auto b = write_header(static_cast<std::uint32_t>(16 + 4 * seqs.size()), PacketType::Retransmit, 0, sender, receiver);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    put_u16le(b, 16 + 4 * i, seqs[i]);
    put_u16le(b, 18 + 4 * i, seqs[i]);
  }
  return b;
}

// Makes an id that differs from one login to the next, so that a reply can be matched to its
// request. The counter moves on with each call, even if the clock reads the same twice, and the
// last OR keeps the id from being 0.
std::uint16_t token_request_id() {
  static std::atomic<std::uint16_t> counter{0x27E8};
  const auto previous = counter.fetch_add(0x9E37);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint16_t nanos = 0;
  if (since.count() >= 0)
    nanos = static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                       1'000'000'000);
  return static_cast<std::uint16_t>((nanos ^ previous) | 1);
}

}  // namespace proto

namespace control {

// b must be the whole packet, as its size gives the body length: 128 - 16 = 112 for a login. Byte
// order is mixed: the length and inner_seq are big-endian, while the request id and token are
// little-endian.
void write_control_header(std::span<std::uint8_t> b, ControlRequest code, std::uint16_t inner_seq,
                          std::uint16_t token_request_id, std::uint32_t token) {
  proto::put_u32be(b, 16, static_cast<std::uint32_t>(b.size() - 16));
  b[20] = 0x01;
  b[21] = static_cast<std::uint8_t>(code);
  proto::put_u16be(b, 22, inner_seq);
  proto::put_u16le(b, 26, token_request_id);
  proto::put_u32le(b, 28, token);
}

Bytes login_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t inner_seq,
                   std::uint16_t token_request_id, std::string_view user, std::string_view password,
                   std::string_view client_name) {
  auto b = proto::write_header(128, PacketType::Data, 0, sender, receiver);
  // The token is 0 because the radio hands one out only in its answer to this packet.
  write_control_header(b, ControlRequest::Login, inner_seq, token_request_id, 0);
  const auto u = scramble_credential(user);
  const auto p = scramble_credential(password);
  // The three 16-byte fields lie end to end: user at 64, password at 80, client name at 96. The
  // name is sent as plain text.
  std::copy(u.begin(), u.end(), b.begin() + 64);
  std::copy(p.begin(), p.end(), b.begin() + 80);
  put_text(b, 96, client_name, 16);
  return b;
}

Bytes stream_request_packet(std::uint32_t sender, std::uint32_t receiver, const StreamRequestRecord& r) {
  auto b = proto::write_header(144, PacketType::Data, 0, sender, receiver);
  write_control_header(b, ControlRequest::StreamRequest, r.inner_seq, r.token_request_id, r.token);
  if (r.identity_is_guid) {
    std::copy(r.identity.begin(), r.identity.end(), b.begin() + 32);
  } else {
    // Puts the MAC form where parse_capabilities finds it, counted from 32: common_cap 0x8010 at
    // offset 7, low byte first, and the MAC at offset 10.
    b[39] = 0x10;
    b[40] = 0x80;
    std::copy_n(r.identity.begin(), 6, b.begin() + 42);
  }
  put_text(b, 64, r.radio_name, 32);
  const auto u = scramble_credential(r.user);
  std::copy(u.begin(), u.end(), b.begin() + 96);
  b[112] = r.rx_enable ? 1 : 0;
  b[113] = r.tx_enable ? 1 : 0;
  b[114] = r.rx_codec;
  b[115] = r.tx_codec;
  proto::put_u32be(b, 116, r.rx_sample_rate);
  proto::put_u32be(b, 120, r.tx_sample_rate);
  // The ports are 16-bit values in 32-bit big-endian fields, so the upper two bytes are 0.
  proto::put_u32be(b, 124, r.civ_port);
  proto::put_u32be(b, 128, r.audio_port);
  proto::put_u32be(b, 132, r.tx_buffer);
  b[136] = 0x01;
  return b;
}

// Reads one RadioCap for each record, in the radio's order. Data shorter than the head gives an
// empty list.
std::vector<RadioCap> parse_capabilities(std::span<const std::uint8_t> d) {
  constexpr std::size_t head = 66;
  constexpr std::size_t record = 102;
  if (d.size() < head) return {};
  // Trusts the smaller of the claimed count and what fits: a 270-byte packet that claims 5 radios
  // gives (270 - 66) / 102 = 2.
  const std::size_t count = std::min<std::size_t>(proto::get_u16le(d, 64), (d.size() - head) / record);
  std::vector<RadioCap> caps;
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = d.subspan(head + i * record, record);
    RadioCap cap;
    std::copy_n(r.begin(), 16, cap.guid.begin());
    // This field and the MAC lie inside the 16 bytes just copied as guid: they are two readings of
    // the same bytes, and common_cap tells which one applies.
    cap.common_cap = proto::get_u16le(r, 7);
    std::copy_n(r.begin() + 10, 6, cap.mac.bytes.begin());
    cap.name = proto::read_cstr(r, 16, 32);
    cap.audio_name = proto::read_cstr(r, 48, 32);
    cap.conn_type = proto::get_u16le(r, 80);
    cap.civ_addr = r[82];
    cap.rx_sample_caps = proto::get_u16le(r, 83);
    cap.tx_sample_caps = proto::get_u16le(r, 85);
    // Two big-endian halves, high one first, make one 32-bit value.
    cap.baud_rate = static_cast<std::uint32_t>(proto::get_u16be(r, 90)) << 16 | proto::get_u16be(r, 92);
    caps.push_back(std::move(cap));
  }
  return caps;
}

// The result is always 16 bytes: longer text is cut and shorter text is followed by zeros.
std::array<std::uint8_t, 16> scramble_credential(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < std::min<std::size_t>(text.size(), 16); ++i) {
    // The position is added to the character, so a repeated letter changes: "aa" looks up 97 - 32
    // = 65 and then 98 - 32 = 66. The cast keeps bytes above 127 from turning negative.
    const std::size_t k = static_cast<std::uint8_t>(text[i]) + i;
    out[i] = (k >= 32 && k <= 126) ? kScramble[k - 32] : 0;
  }
  return out;
}

}  // namespace control

namespace civ_link {

// Opening and closing share one 22-byte layout and differ only in the last byte.
Bytes open_close_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t counter, bool open) {
  auto b = proto::write_header(22, PacketType::Data, 0, sender, receiver);
  b[16] = 0xC0;
  b[17] = 0x01;
  proto::put_u16be(b, 19, counter);
  b[21] = open ? 0x04 : 0x00;
  return b;
}

// Wraps a CI-V frame behind 21 bytes of header. Sequence number and ids are 0 here and are meant
// to be stamped on sending. The frame's size goes into 16 bits, so it must stay below 65536.
Bytes data_packet(std::span<const std::uint8_t> frame, std::uint16_t counter) {
  auto b = proto::write_header(static_cast<std::uint32_t>(21 + frame.size()), PacketType::Data, 0, 0, 0);
  b[16] = 0xC1;
  proto::put_u16le(b, 17, static_cast<std::uint16_t>(frame.size()));
  proto::put_u16be(b, 19, counter);
  std::copy(frame.begin(), frame.end(), b.begin() + 21);
  return b;
}

}  // namespace civ_link

}  // namespace corvat::cat::icom_net
