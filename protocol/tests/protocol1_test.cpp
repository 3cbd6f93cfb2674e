/*
 * Tests the Protocol 1 codec from byte layouts up to a live exchange with a simulated radio. Most
 * tests set up a SessionState by hand, build packets from it or feed it synthetic subframes, and
 * compare the bytes, counters or delivered blocks with values worked out in the test. On the
 * receive side, rx_subframe encodes what a radio would send and Delivered holds the far ends of
 * the session's channels, so wire has to run before parsing and collect before anything is
 * checked. State carries over from step to step inside a test (sequence number, register rotation,
 * staged samples, half-gathered blocks), so the order of the calls is part of what is tested. The
 * last two tests send real datagrams over loopback to RadioSim.
 */
#include "corvat/protocol/protocol1.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::protocol::protocol1::protocol1_test {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Fills in just the hardware type and the address. The default address serves tests that never
// send; the simulator tests pass the endpoint the simulator really got.
DiscoveredDevice radio(HwType hw, udp::endpoint addr = {make_address_v4("127.0.0.1"), 1024}) {
  DiscoveredDevice d;
  d.hw_type = hw;
  d.addr = addr;
  return d;
}

// The offset points at the subframe's first sync byte, so adding 3 skips the sync and lands on C0.
// The caller must supply a buffer reaching at least 8 bytes past the offset.
CcRegister cc_of(const std::uint8_t* packet, std::size_t subframe_offset) {
  const std::uint8_t* p = packet + subframe_offset + 3;
  return {p[0], p[1], p[2], p[3], p[4]};
}

// The sequence number is big-endian in bytes 4 to 7. Each shifted byte is widened to 32 bits
// first, because a shift by 24 on a plain int could run into the sign bit.
std::uint32_t sequence_of(const std::uint8_t* p) {
  return std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
}

// Three sync bytes and five register bytes come before the samples, which leaves 512 - 8 = 504
// bytes, or 63 transmit slots of 8 bytes.
bool sample_area_zero(const DataPacket& p, std::size_t subframe_offset) {
  return std::all_of(p.begin() + static_cast<std::ptrdiff_t>(subframe_offset + 8),
                     p.begin() + static_cast<std::ptrdiff_t>(subframe_offset + 512), [](std::uint8_t b) { return b == 0; });
}

Bytes slot_bytes(const DataPacket& p, std::size_t subframe_offset, std::size_t slot) {
  const auto start = p.begin() + static_cast<std::ptrdiff_t>(subframe_offset + 8 + 8 * slot);
  return Bytes(start, start + 8);
}

// Whole arrays are compared, so the zero padding after the four header bytes is checked too. The
// stop packet differs from the start packet in byte 3 alone, which is why the same array is
// reused.
TEST(Protocol1Packets, StartAndStop) {
  ControlPacket start{};
  start[0] = 0xEF;
  start[1] = 0xFE;
  start[2] = 0x04;
  start[3] = 0x01;
  EXPECT_EQ(start_packet(), start);
  start[3] = 0x00;
  EXPECT_EQ(stop_packet(), start);
}

// A host data packet: sync in both subframes, register `c0` (MOX in bit 0) with C1..C4 in each,
// sequence 0xFFFFFFFF, every sample byte non-zero.
Bytes host_data(std::uint8_t c0_first, std::uint8_t c0_second) {
  // The filler makes leftover samples visible: a copy that forgot to clear the sample area would
  // still hold 0x5A there.
  Bytes p(data_packet_size, 0x5A);
  p[0] = 0xEF, p[1] = 0xFE, p[2] = 0x01, p[3] = 0x02;
  p[4] = p[5] = p[6] = p[7] = 0xFF;
  for (const auto& [sub, c0] : {std::pair{subframe1_offset, c0_first}, std::pair{subframe2_offset, c0_second}}) {
    p[sub] = p[sub + 1] = p[sub + 2] = 0x7F;
    p[sub + 3] = c0;
    // C1 to C4 get four different values derived from C0, so swapped or shifted bytes show up. For
    // C0 = 0x12 they are 0x16, 0x17, 0x18 and 0x19.
    for (std::size_t i = 4; i < 8; ++i) p[sub + i] = static_cast<std::uint8_t>(c0 + i);
  }
  return p;
}

TEST(Protocol1Packets, WhatAHostPacketAsksOfTheRadio) {
  const auto control = [](std::uint8_t command) {
    Bytes p(control_packet_size, 0);
    p[0] = 0xEF, p[1] = 0xFE, p[2] = 0x04, p[3] = command;
    return p;
  };
  // Each of these three packets breaks one condition of an otherwise valid data packet: the sync
  // of the second subframe (byte 520 is its first byte), the endpoint in byte 3, and the length.
  // None may be taken for data.
  Bytes broken = host_data(0, 0);
  broken[520] = 0x00;
  Bytes to_endpoint_4 = host_data(0, 0);
  to_endpoint_4[3] = 0x04;
  Bytes short_data = host_data(0, 0);
  short_data.resize(1000);
  // For control packets, bit 0 of the command decides: 0x01 and 0x03 start, 0x00 and 0x02 stop.
  // Four bytes are enough to be recognised as a start, while three bytes or none must give `other`
  // without reading past the end.
  const std::pair<Bytes, HostPacket> cases[] = {
      {control(0x01), HostPacket::start},
      {control(0x03), HostPacket::start},      // I/Q and wide band
      {control(0x02), HostPacket::stop},       // wide band alone: the I/Q stream stops
      {control(0x00), HostPacket::stop},
      {Bytes{0xEF, 0xFE, 0x04, 0x01}, HostPacket::start},
      {host_data(0x01, 0x12), HostPacket::data},
      {broken, HostPacket::other},
      {to_endpoint_4, HostPacket::other},
      {short_data, HostPacket::other},
      {discovery_request(), HostPacket::other},
      {Bytes{0xEF, 0xFE, 0x04}, HostPacket::other},
      {Bytes{}, HostPacket::other},
  };
  for (const auto& [bytes, kind] : cases)
    EXPECT_EQ(classify_host_packet(bytes), kind) << bytes.size() << " bytes, byte 3 " << (bytes.size() > 3 ? bytes[3] : -1);
}

// The unkeying packet keeps every register the client wrote and clears MOX in both subframes.
TEST(Protocol1Packets, TheUnkeyingCopyOfAClientsLastPacket) {
  // MOX sits in both subframes, in the second alone, and in the first alone. Any one of them keys
  // the radio, so all three pairs must be reported as keyed and all three must come out of the
  // copy unkeyed.
  for (const auto& [first, second] : {std::pair<std::uint8_t, std::uint8_t>{0x01, 0x13}, {0x00, 0x13}, {0x12, 0x01}}) {
    const Bytes last = host_data(first, second);
    const std::span<const std::uint8_t, data_packet_size> whole(last.data(), data_packet_size);
    EXPECT_EQ(keys_radio(whole), ((first | second) & 1) != 0);
    const auto unkeyed = unkeyed_copy(whole);
    // Starting from zeros states the rule for the samples: only the first four header bytes and
    // the eight leading bytes of each subframe survive, and no transmit sample is repeated.
    Bytes expected(data_packet_size, 0);
    std::copy_n(last.begin(), 4, expected.begin());  // sequence 0xFFFFFFFF + 1 wraps to 0
    for (const std::size_t sub : {subframe1_offset, subframe2_offset}) {
      std::copy_n(last.begin() + static_cast<std::ptrdiff_t>(sub), 8, expected.begin() + static_cast<std::ptrdiff_t>(sub));
      // Only bit 0 of C0 is cleared; the upper bits hold the register address. 0x13 becomes 0x12,
      // so C1 to C4 still go to the same register.
      expected[sub + 3] &= 0xFE;
    }
    EXPECT_EQ(Bytes(unkeyed.begin(), unkeyed.end()), expected);
    EXPECT_FALSE(keys_radio(unkeyed));
    EXPECT_EQ(classify_host_packet(unkeyed), HostPacket::data);
  }
  // The increment has to carry between bytes: 0x000102FF + 1 = 0x00010300. Adding to the last byte
  // alone would give 0x00010200.
  Bytes counted = host_data(0x01, 0x00);
  counted[4] = 0x00, counted[5] = 0x01, counted[6] = 0x02, counted[7] = 0xFF;
  const auto next = unkeyed_copy(std::span<const std::uint8_t, data_packet_size>(counted.data(), data_packet_size));
  EXPECT_EQ((Bytes{next[4], next[5], next[6], next[7]}), (Bytes{0x00, 0x01, 0x03, 0x00}));
}

TEST(Protocol1Control, InitialRegistersOfAFreshSession) {
  SessionState s(radio(HwType::Hermes));
  // C0 is the register address shifted left by one, with MOX in bit 0, so 0x12 is register 9. The
  // four bytes behind registers 1 and 2 are the frequency in hertz, big-endian: 0x006BF0D0 =
  // 7,074,000. The 0x80 in register 9 is the drive level, 128.
  const std::vector<CcRegister> expected{
      {0x00, 0x00, 0x00, 0x00, 0x04}, {0x02, 0x00, 0x6B, 0xF0, 0xD0}, {0x04, 0x00, 0x6B, 0xF0, 0xD0}, {0x12, 0x80, 0x00, 0x00, 0x00}};
  const auto regs = initial_registers(s);
  ASSERT_EQ(regs, expected);
  // The requested register travels in the first subframe and register 0 in the second, whatever
  // was requested. For the first packet the two are therefore equal.
  for (std::uint32_t i = 0; i < regs.size(); ++i) {
    build_control_packet(s, regs[i]);
    const auto& p = s.control_packet;
    EXPECT_EQ((Bytes(p.begin(), p.begin() + 4)), (Bytes{0xEF, 0xFE, 0x01, 0x02}));
    EXPECT_EQ(sequence_of(p.data()), i);
    EXPECT_EQ(cc_of(p.data(), subframe1_offset), expected[i]);
    EXPECT_EQ(cc_of(p.data(), subframe2_offset), (CcRegister{0x00, 0x00, 0x00, 0x00, 0x04}));
    EXPECT_EQ((Bytes(p.begin() + 8, p.begin() + 11)), (Bytes{0x7F, 0x7F, 0x7F}));
    EXPECT_TRUE(sample_area_zero(p, subframe1_offset) && sample_area_zero(p, subframe2_offset));
  }
  EXPECT_EQ(s.cc_index, 0) << "control packets leave the rotation alone";
  // Control and data packets share one sequence counter.
  build_data_packet(s);
  // The four control packets used sequence numbers 0 to 3, so the first data packet must carry 4.
  // A separate counter for data would restart at 0 here.
  EXPECT_EQ(sequence_of(s.tx_packet.data()), 4u);

  // A HermesLite gets its register 9 marker; MOX shows in both subframes.
  SessionState hl(radio(HwType::HermesLite));
  // With MOX set, register 0 has C0 = 0x00 | 1 = 0x01. The second subframe needs the bit as well,
  // since a radio reads both and a cleared one would contradict the first.
  hl.mox = true;
  EXPECT_EQ(initial_registers(hl).back(), (CcRegister{0x12, 0x80, 0x08, 0x00, 0x00}));
  build_control_packet(hl, initial_registers(hl).front());
  EXPECT_EQ(hl.control_packet[8 + 3], 0x01);
  EXPECT_EQ(hl.control_packet[520 + 3], 0x01);
}

// Seven DDC frequencies fill registers 2 to 8. An eighth written the same way would land in
// register 9 and overwrite drive and filters, so it has to be left out: 2 + 7 + 1 = 10 registers
// in all.
TEST(Protocol1Control, EightDdcsNeverOverwriteRegisterNine) {
  SessionState s(radio(HwType::Orion));
  s.ddc_count = 8;
  for (std::size_t i = 0; i < s.ddc_frequencies.size(); ++i) s.ddc_frequencies[i] = 1'000'000 * (i + 1);
  const auto regs = initial_registers(s);
  // Registers 0 and 1, DDC frequencies in registers 2-8, then drive and filters in register 9 alone.
  ASSERT_EQ(regs.size(), 10u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(regs[2 + i].c0, (2 + i) << 1);
  // The DDC count is sent as count - 1 from bit 3 up, beside a constant 0x04: for eight DDCs, 7 <<
  // 3 | 0x04 = 0x3C.
  EXPECT_EQ(regs[0].c4, 0x3C);
  EXPECT_EQ(std::count_if(regs.begin(), regs.end(), [](const CcRegister& r) { return r.c0 == 0x12; }), 1);
}

// One row of the rotation table: `setup` changes a fresh session before the first packet is built,
// and `steps` lists the register expected at each step. The index is the rotation step, not the
// register address; the last step, 12, has C0 = 0x1C, which is register 14.
struct RotationCase {
  const char* what;
  std::function<void(SessionState&)> setup;
  HwType hw;
  std::array<CcRegister, 13> steps;
};

TEST(Protocol1Rotation, AllThirteenStepsByteForByte) {
  const RotationCase cases[] = {
      {"fresh Hermes at 7.074 MHz",
       [](SessionState&) {},
       HwType::Hermes,
       {{{0x00, 0x00, 0x00, 0x00, 0x04},
         {0x02, 0x00, 0x6B, 0xF0, 0xD0},
         {0x04, 0x00, 0x6B, 0xF0, 0xD0},
         {0x06, 0, 0, 0, 0},
         {0x08, 0, 0, 0, 0},
         {0x0A, 0, 0, 0, 0},
         {0x0C, 0, 0, 0, 0},
         {0x0E, 0, 0, 0, 0},
         {0x10, 0, 0, 0, 0},
         {0x12, 0x80, 0x00, 0x08, 0x02},
         {0x14, 0, 0, 0, 0},
         {0x16, 0, 0, 0, 0},
         {0x1C, 0, 0, 0, 0}}}},
      {"keyed HermesLite, 192 kHz, two DDCs",
       [](SessionState& s) {
         // Each setting shows up in a known place. MOX makes every C0 odd, 192 kHz gives code 2 in
         // C1 of register 0, and two DDCs give 1 << 3 | 0x04 = 0x0C in its C4. The 0x84 in C2
         // comes from the 3.6 MHz transmit frequency, not from a receiver's. The gain of 45 is
         // 0x2D, sent with 0x40 set as 0x6D.
         s.mox = true;
         s.sample_rate = 192'000;
         s.ddc_count = 2;
         s.ddc_frequencies[1] = 14'200'000;
         s.tx_frequency = 3'600'000;
         s.lna_gain = 45;
         s.drive = 0x40;
       },
       HwType::HermesLite,
       {{{0x01, 0x02, 0x84, 0x00, 0x0C},
         {0x03, 0x00, 0x36, 0xEE, 0x80},
         {0x05, 0x00, 0x6B, 0xF0, 0xD0},
         {0x07, 0x00, 0xD8, 0xAC, 0xC0},
         {0x09, 0, 0, 0, 0},
         {0x0B, 0, 0, 0, 0},
         {0x0D, 0, 0, 0, 0},
         {0x0F, 0, 0, 0, 0},
         {0x11, 0, 0, 0, 0},
         {0x13, 0x40, 0x08, 0x00, 0x00},
         {0x15, 0, 0, 0, 0x6D},
         {0x17, 0, 0, 0, 0},
         {0x1D, 0, 0, 0, 0}}}},
      {"Angelia at 50.1 MHz, 20 dB attenuation, unknown rate",
       [](SessionState& s) {
         // At 50.1 MHz the filter bytes of register 9 are 0x42 and 0x10, the same values the table
         // functions give from 50 MHz up. An attenuation of 20 dB sets 0x20 in step 10, and the
         // unlisted rate 44,100 falls back to code 0.
         s.ddc_frequencies[0] = 50'100'000;
         s.tx_frequency = 50'100'000;
         s.rx_attenuation_db = 20;
         s.sample_rate = 44'100;
       },
       HwType::Angelia,
       {{{0x00, 0x00, 0x00, 0x00, 0x04},
         {0x02, 0x02, 0xFC, 0x77, 0x20},
         {0x04, 0x02, 0xFC, 0x77, 0x20},
         {0x06, 0, 0, 0, 0},
         {0x08, 0, 0, 0, 0},
         {0x0A, 0, 0, 0, 0},
         {0x0C, 0, 0, 0, 0},
         {0x0E, 0, 0, 0, 0},
         {0x10, 0, 0, 0, 0},
         {0x12, 0x80, 0x00, 0x42, 0x10},
         {0x14, 0, 0, 0, 0x20},
         {0x16, 0, 0, 0, 0},
         {0x1C, 0, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionState s(radio(c.hw));
    c.setup(s);
    // Seven packets carry fourteen subframes: the whole rotation and the start of the next.
    for (std::uint32_t packet = 0; packet < 7; ++packet) {
      build_data_packet(s);
      EXPECT_EQ(sequence_of(s.tx_packet.data()), packet);
      EXPECT_EQ((Bytes(s.tx_packet.begin(), s.tx_packet.begin() + 4)), (Bytes{0xEF, 0xFE, 0x01, 0x02}));
      for (std::size_t half = 0; half < 2; ++half) {
        // Every packet consumes two steps. Packet 6 carries steps 12 and 13, and 13 % 13 = 0
        // brings the rotation back to register 0 in the second half of a packet.
        const std::size_t step = (2 * packet + half) % 13;
        SCOPED_TRACE(step);
        EXPECT_EQ(cc_of(s.tx_packet.data(), half == 0 ? subframe1_offset : subframe2_offset), c.steps[step]);
      }
    }
  }
  // Attenuation below 20 dB is not switched in.
  SessionState s(radio(HwType::Angelia));
  s.rx_attenuation_db = 19;
  EXPECT_EQ(rotation_register(s, 10).c4, 0);
}

// A changed transmit frequency goes out in the next subframe, out of turn, with MOX as it stands:
// a key-down right behind a retune keys the radio on the new frequency, not on the one it left
// until the rotation came round (up to 13 subframes later). The rotation then goes on where it
// stood.
TEST(Protocol1Tables, AChangedTransmitFrequencyGoesAheadOfTheRotation) {
  SessionState s(radio(HwType::Hermes));
  // Starting in mid-rotation shows that nothing is skipped: the retune takes the first subframe,
  // step 5 moves to the second, and the next packet carries 6 and 7. The due flag must clear after
  // one subframe, or the frequency would keep pushing the rotation aside.
  s.cc_index = 5;
  s.mox = true;
  s.tx_frequency = 7'150'000;  // 0x006D19B0
  s.tx_frequency_due = true;
  build_data_packet(s);
  EXPECT_EQ(cc_of(s.tx_packet.data(), subframe1_offset), (CcRegister{0x03, 0x00, 0x6D, 0x19, 0xB0}));
  EXPECT_EQ(cc_of(s.tx_packet.data(), subframe2_offset), rotation_register(s, 5));
  EXPECT_FALSE(s.tx_frequency_due);
  build_data_packet(s);
  EXPECT_EQ(cc_of(s.tx_packet.data(), subframe1_offset), rotation_register(s, 6));
  EXPECT_EQ(cc_of(s.tx_packet.data(), subframe2_offset), rotation_register(s, 7));
}

// Entries sit right on or next to a switching point, because the tables differ in which side owns
// the limit. The high-pass value changes at the limit itself (1,500,000 Hz already gives 0x10),
// while the low-pass value changes one hertz above it (2,500,000 Hz still gives 0x08, 2,500,001 Hz
// gives 0x04).
TEST(Protocol1Tables, FilterBandAndRateBoundaries) {
  struct Case {
    std::uint32_t hz;
    std::uint8_t hpf, lpf, band;
  };
  const Case cases[] = {
      {1'499'999, 0x20, 0x08, 0x02},  {1'500'000, 0x10, 0x08, 0x02},  {2'000'000, 0x10, 0x08, 0x02},
      {2'000'001, 0x10, 0x08, 0x84},  {2'500'000, 0x10, 0x08, 0x84},  {2'500'001, 0x10, 0x04, 0x84},
      {5'000'000, 0x10, 0x04, 0x88},  {6'500'000, 0x08, 0x02, 0x88},  {8'000'000, 0x08, 0x02, 0x88},
      {8'000'001, 0x08, 0x01, 0x90},  {9'500'000, 0x04, 0x01, 0x90},  {13'000'000, 0x01, 0x01, 0x90},
      {16'500'001, 0x01, 0x40, 0xA0}, {20'000'000, 0x02, 0x40, 0xA0}, {24'000'001, 0x02, 0x20, 0xC0},
      {30'000'001, 0x02, 0x20, 0x80}, {35'600'001, 0x02, 0x10, 0x80}, {50'000'000, 0x42, 0x10, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(high_pass_bits(c.hz), c.hpf);
    EXPECT_EQ(low_pass_bits(c.hz), c.lpf);
    EXPECT_EQ(hermes_lite_band_bits(c.hz), c.band);
  }
  // A rate outside the four known ones, zero included, gets code 0, the same as 48 kHz.
  for (const auto& [rate, code] : std::vector<std::pair<std::uint32_t, int>>{
           {48'000, 0}, {96'000, 1}, {192'000, 2}, {384'000, 3}, {44'100, 0}, {0, 0}, {768'000, 0}})
    EXPECT_EQ(sample_rate_code(rate), code) << rate;
}

TEST(Protocol1Tables, DdcCountIsClampedForRadioAndParserAlike) {
  // A receive slot holds 6 bytes of I/Q per DDC plus 2 more, so the count is 504 / (6n + 2),
  // rounded down. For n = 3 that is 504 / 20 = 25, with 4 bytes left unused.
  const std::size_t slots[] = {63, 36, 25, 19, 15, 13, 11, 10};
  for (std::uint8_t n = 1; n <= 8; ++n) EXPECT_EQ(rx_slots_per_subframe(n), slots[n - 1]) << int(n);
  // These counts would go wrong in different ways without the clamp. 9 - 1 = 8 wraps to 0 in a
  // 3-bit field, and 84 DDCs would need slots of 506 bytes, which leaves room for none in 504.
  for (const std::uint8_t n : {std::uint8_t{9}, std::uint8_t{84}, std::uint8_t{255}}) {
    SessionState s(radio(HwType::Hermes));
    s.ddc_count = n;
    EXPECT_EQ(rx_slots_per_subframe(n), 10u);
    // Eight DDCs on the wire: the 3-bit field says 7, never a wrapped count.
    EXPECT_EQ(rotation_register(s, 0).c4, 0x3C) << int(n);
  }
  // Zero is treated as one DDC. The bare formula would give 504 / 2 = 252 slots.
  EXPECT_EQ(rx_slots_per_subframe(0), 63u);
}

TEST(Protocol1Transmit, SamplePackingClampingAndStatistics) {
  base::log::Capture capture;
  SessionState s(radio(HwType::Hermes));
  auto [producer, consumer] = make_tx_ring(1024);
  s.tx_iq_consumer = std::move(consumer);
  s.mox = true;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const IqSample samples[] = {{1.0, -1.0}, {1.5, 0.0}, {-1.0, 0.5}, {nan, nan}, {0.25, -2.0}};
  ASSERT_EQ(producer.push(samples), 5u);
  build_data_packet(s);
  const auto& p = s.tx_packet;
  EXPECT_EQ(slot_bytes(p, 8, 0), (Bytes{0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF}));
  EXPECT_EQ(slot_bytes(p, 8, 1), (Bytes{0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(slot_bytes(p, 8, 2), (Bytes{0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0xC0, 0x01}));
  EXPECT_EQ(slot_bytes(p, 8, 3), (Bytes(8, 0)));
  EXPECT_EQ(slot_bytes(p, 8, 4), (Bytes{0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x7F, 0xFF}));
  EXPECT_EQ(slot_bytes(p, 8, 5), (Bytes(8, 0)));
  EXPECT_TRUE(sample_area_zero(p, 520));
  EXPECT_EQ(s.samples_total, 5u);
  EXPECT_EQ(s.clipped_re, 1u);
  EXPECT_EQ(s.clipped_im, 1u);
  EXPECT_DOUBLE_EQ(s.max_excess, 2.0);
  EXPECT_EQ(s.subframes_with_data, 1u);
  EXPECT_EQ(s.subframes_empty, 1u);
  EXPECT_TRUE(capture.contains("[P1 TX] Subframe packed: 5 IQ samples, peak=2.0000, buffer_remaining=0"));
}

TEST(Protocol1Transmit, RefillFromTheRingAcrossSubframes) {
  base::log::Capture capture;
  SessionState s(radio(HwType::Hermes));
  auto [producer, consumer] = make_tx_ring(1024);
  s.tx_iq_consumer = std::move(consumer);
  std::vector<IqSample> ramp(150);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = {static_cast<double>(i + 1) / 32767.0, 0.0};
  producer.push(ramp);

  // Unkeyed: the sample areas stay zero and the ring keeps its samples.
  build_data_packet(s);
  EXPECT_TRUE(sample_area_zero(s.tx_packet, 8) && sample_area_zero(s.tx_packet, 520));
  EXPECT_EQ(s.tx_iq_consumer->read_available(), 150u);

  s.mox = true;
  build_data_packet(s);
  EXPECT_EQ(slot_bytes(s.tx_packet, 8, 0)[5], 1);    // I of sample 1
  EXPECT_EQ(slot_bytes(s.tx_packet, 520, 0)[5], 64);  // in order across subframes
  // One packet takes 2 * 63 = 126 samples. The other 24 have already left the ring and wait in the
  // staging buffer; losing them between packets would leave a gap in the transmitted signal.
  EXPECT_EQ(s.tx_staging.size(), 24u);
  build_data_packet(s);
  // The first subframe starts with sample 127, so slot 23 holds the last one, 150. The rest of the
  // packet is padded with zeros instead of repeating old samples.
  EXPECT_EQ(slot_bytes(s.tx_packet, 8, 23)[5], 150);
  EXPECT_EQ(slot_bytes(s.tx_packet, 8, 24), Bytes(8, 0));
  EXPECT_TRUE(sample_area_zero(s.tx_packet, 520));
  // Only keyed subframes are counted: two full ones, then one partly filled and one empty. The
  // unkeyed packet at the start adds to neither counter.
  EXPECT_EQ(s.subframes_with_data, 3u);
  EXPECT_EQ(s.subframes_empty, 1u);

  // CW: the audio words stay silent, I and Q still go out.
  s.cw_mode = true;
  const IqSample key[] = {{0.5, 0.0}};
  producer.push(key);
  build_data_packet(s);
  EXPECT_EQ(slot_bytes(s.tx_packet, 8, 0), (Bytes{0, 0, 0, 0, 0x3F, 0xFF, 0, 0}));

  // The wire summary every 50th keyed subframe.
  while (s.wire_log_counter < 50) build_data_packet(s);
  EXPECT_EQ(capture.count("[P1 TX WIRE] peak=0.000000 n=0 buf=0 cw=true drive=128 sf_data=4 sf_empty=46 skips=0 "
                          "clipped=0.000% max_excess=0.5000"),
            1u);
}

// A received subframe: status C0-C4, then `n` DDCs of 24-bit I/Q from `sample(slot, ddc)`.
std::array<std::uint8_t, 512> rx_subframe(std::array<std::uint8_t, 5> cc, std::size_t n,
                                          const std::function<std::pair<std::int32_t, std::int32_t>(std::size_t, std::size_t)>& sample) {
  std::array<std::uint8_t, 512> sf{};
  sf[0] = sf[1] = sf[2] = 0x7F;
  std::copy(cc.begin(), cc.end(), sf.begin() + 3);
  // The two bytes behind the last DDC of each slot stay zero. Leaving them out of the slot size
  // would shift every slot after the first.
  const std::size_t slot = 6 * n + 2;
  for (std::size_t s = 0; s < 504 / slot; ++s)
    for (std::size_t d = 0; d < n; ++d) {
      auto [i, q] = sample(s, d);
      std::uint8_t* p = sf.data() + 8 + s * slot + 6 * d;
      for (int b = 0; b < 3; ++b) {
        // Writes 24-bit two's complement, highest byte first. The cast to unsigned keeps the bit
        // pattern, so -1 is sent as FF FF FF.
        p[b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(i) >> (16 - 8 * b));
        p[3 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(q) >> (16 - 8 * b));
      }
    }
  return sf;
}

// The channels a session hands its parsed data to, drained into plain lists by `collect`.
struct Delivered {
  std::optional<base::Receiver<LinkStatus>> status_rx;
  std::map<std::size_t, base::Receiver<IqBlock>> block_rx;
  std::vector<LinkStatus> statuses;
  std::map<std::size_t, std::vector<IqBlock>> blocks;

  // Creates fresh channels and gives the sending ends to the session. DDCs from `ddcs` up get no
  // new sender, and `capacity` sets how many blocks a DDC channel holds before it refuses more.
  // Calling it again replaces the earlier ends.
  void wire(SessionState& s, std::size_t ddcs, std::size_t capacity = 256) {
    auto [status_tx, status_rx_end] = base::channel<LinkStatus>(64);
    s.status_tx = std::move(status_tx);
    status_rx = std::move(status_rx_end);
    for (std::size_t d = 0; d < ddcs; ++d) {
      auto [tx, rx] = base::channel<IqBlock>(capacity);
      s.ddc_senders[d] = std::move(tx);
      block_rx[d] = std::move(rx);
    }
  }

  void collect() {
    // The loop condition only asks whether wire has run; the break ends the loop once nothing more
    // can be received.
    while (status_rx)
      if (auto st = status_rx->try_recv())
        statuses.push_back(*st);
      else
        break;
    // An entry in `blocks` is created only when a block arrives, so a test can use count(d) == 0
    // to prove that a DDC delivered nothing.
    for (auto& [d, rx] : block_rx)
      while (auto b = rx.try_recv()) blocks[d].push_back(std::move(*b));
  }
};

TEST(Protocol1Transmit, AStarvedConsumerWakesWithThePushThatBringsEnough) {
  boost::asio::io_context io;
  auto [producer, consumer] = make_tx_ring(1024);
  const std::vector<IqSample> samples(125, IqSample(0.5, 0.0));
  ASSERT_EQ(producer.push(std::span(samples).first(100)), 100u);
  // The consumer is passed as a parameter because the coroutine outlives the temporary lambda. A
  // reference captured by the lambda would be gone by the time the coroutine resumes; a reference
  // parameter is kept in the coroutine's own frame.
  corvat::testing::Spawned<std::size_t> woken(io, [](TxIqConsumer& consumer) -> boost::asio::awaitable<std::size_t> {
    auto arrival = consumer.arrival(126);
    (void)co_await base::select(arrival);
    co_return consumer.read_available();
  }(consumer));
  io.poll();
  ASSERT_FALSE(woken.done());
  ASSERT_EQ(producer.push(std::span(samples).first(25)), 25u);
  // An io_context that has run out of work counts as stopped, and poll would then return without
  // running anything, so restart comes first.
  io.restart();
  io.poll();
  EXPECT_FALSE(woken.done()) << "one short of a packet";
  // The last sample is pushed from another thread, since a wake-up has to reach the io_context
  // across threads. The join makes sure the push has finished before the next poll looks for its
  // effect.
  std::jthread([&producer, &samples] { (void)producer.push(std::span(samples).first(1)); }).join();
  io.restart();
  io.poll();
  ASSERT_TRUE(woken.done());
  EXPECT_EQ(woken.get(), 126u);

  // Samples already there: ready at once. A default one never is.
  EXPECT_TRUE(consumer.arrival(126).try_take());
  EXPECT_FALSE(consumer.arrival(127).try_take());
  EXPECT_FALSE(TxIqConsumer::Arrival().try_take());
}

TEST(Protocol1Receive, SamplesAreScaledAndQNegated) {
  SessionState s(radio(HwType::Hermes));
  Delivered out;
  out.wire(s, 1);
  const std::int32_t values[] = {0x7FFFFF, -0x800000, 0x400000, -1, 0};
  parse_subframe(s, rx_subframe({0, 0, 0, 0, 0}, 1, [&](std::size_t slot, std::size_t) {
                   return std::pair{values[slot % 5], values[(slot + 1) % 5]};
                 }));
  out.collect();
  ASSERT_EQ(out.blocks[0].size(), 1u);
  const IqBlock& block = out.blocks[0][0];
  ASSERT_EQ(block.size(), 63u);
  EXPECT_DOUBLE_EQ(block[0].real(), 8388607.0 / 8388608.0);
  EXPECT_DOUBLE_EQ(block[0].imag(), 1.0);
  EXPECT_DOUBLE_EQ(block[1].real(), -1.0);
  EXPECT_DOUBLE_EQ(block[1].imag(), -0.5);
  EXPECT_DOUBLE_EQ(block[3].real(), -1.0 / 8388608.0);
  EXPECT_DOUBLE_EQ(block[3].imag(), -0.0);
}

TEST(Protocol1Receive, StatusRecordsFollowTheAddressRotation) {
  SessionState s(radio(HwType::Hermes));
  Delivered out;
  out.wire(s, 1);
  const auto none = [](std::size_t, std::size_t) { return std::pair<std::int32_t, std::int32_t>{0, 0}; };
  // C0 carries the status address with PTT in bit 0. A record is closed when an address is not
  // higher than the one before it, so the first subframe, with nothing to compare against, cannot
  // close one.
  parse_subframe(s, rx_subframe({0x00, 0x05, 0, 0, 0}, 1, none));
  out.collect();
  EXPECT_TRUE(out.statuses.empty()) << "the first subframe never closes a record";
  parse_subframe(s, rx_subframe({0x08, 0x01, 0x02, 0x03, 0x04}, 1, none));
  parse_subframe(s, rx_subframe({0x10, 0x05, 0x06, 0x07, 0x08}, 1, none));
  parse_subframe(s, rx_subframe({0x18, 0x09, 0x0A, 0x0B, 0x0C}, 1, none));
  out.collect();
  EXPECT_TRUE(out.statuses.empty());
  parse_subframe(s, rx_subframe({0x01, 0x00, 0, 0, 0}, 1, none));  // wraps to 0x00, PTT pressed
  out.collect();
  ASSERT_EQ(out.statuses.size(), 1u);
  // Shows the order inside the parser: PTT is taken from the closing subframe itself, but its data
  // words are stored only after the record has gone out. The overflow value is therefore still the
  // 5 from the previous round.
  EXPECT_EQ(out.statuses[0], (LinkStatus{.fwd_power = 0x0304, .rev_power = 0x0506, .exciter_power = 0x0102,
                                         .ain3 = 0x0708, .ain4 = 0x090A, .adc_overflow = 5, .ptt_in = true}));
  // Words keep their values; the new adc_overflow shows in the next record.
  parse_subframe(s, rx_subframe({0x0A, 0xFF, 0xFF, 0xFF, 0xFF}, 1, none));  // stores nothing, counts as 0x0A
  out.collect();
  EXPECT_EQ(out.statuses.size(), 1u);
  parse_subframe(s, rx_subframe({0x08, 0x00, 0x00, 0x00, 0x01}, 1, none));  // 0x08 <= 0x0A closes a record
  out.collect();
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1].adc_overflow, 0);
  EXPECT_EQ(out.statuses[1].fwd_power, 0x0304);
  EXPECT_FALSE(out.statuses[1].ptt_in);
  parse_subframe(s, rx_subframe({0x08, 0, 0, 0, 0x02}, 1, none));  // a repeat closes one too
  out.collect();
  ASSERT_EQ(out.statuses.size(), 3u);
  // The value 1 came with the subframe that closed the second record, so it first shows in the
  // third.
  EXPECT_EQ(out.statuses[2].fwd_power, 0x0001);

  // A broken sync changes nothing at all.
  auto broken = rx_subframe({0x00, 0x77, 0, 0, 0}, 1, none);
  broken[1] = 0x7E;
  // The broken subframe carries 0x77 where the overflow value belongs, so any use of it would
  // change the status. The count of 8 blocks below equals the number of subframes with a good
  // sync.
  const auto before = s.status;
  parse_subframe(s, broken);
  out.collect();
  EXPECT_EQ(s.status, before);
  EXPECT_EQ(out.statuses.size(), 3u);
  EXPECT_EQ(out.blocks[0].size(), 8u);
}

TEST(Protocol1Receive, BlocksPerDdcAndRefusedHandOffs) {
  SessionState s(radio(HwType::Hermes));
  s.ddc_count = 2;
  Delivered out;
  out.wire(s, 1, 1);  // DDC 1 has no receiver; DDC 0's channel holds one block
  const auto ones = [](std::size_t, std::size_t) { return std::pair{1, 1}; };
  parse_subframe(s, rx_subframe({0, 0, 0, 0, 0}, 2, [](std::size_t slot, std::size_t d) {
                   return std::pair{static_cast<std::int32_t>(slot * 16 + d), std::int32_t{0}};
                 }));
  // A full channel drops the block; the parser goes on.
  parse_subframe(s, rx_subframe({0x08, 0, 0, 0, 0}, 2, ones));
  out.collect();
  ASSERT_EQ(out.blocks[0].size(), 1u);
  ASSERT_EQ(out.blocks[0][0].size(), 36u);
  // Tells which block was kept: the first has 35 * 16 in its last slot, while the refused one
  // holds 1 everywhere.
  EXPECT_DOUBLE_EQ(out.blocks[0][0][35].real(), (35.0 * 16) / 8388608.0);
  EXPECT_EQ(out.blocks.count(1), 0u);

  // So does a closed one.
  out.block_rx.clear();
  parse_subframe(s, rx_subframe({0x10, 0, 0, 0, 0}, 2, ones));

  // Beyond eight DDCs the parser reads the eight the radio was told about.
  s.ddc_count = 12;
  out.wire(s, 8);
  parse_subframe(s, rx_subframe({0x18, 0, 0, 0, 0}, 8, ones));
  out.collect();
  ASSERT_EQ(out.blocks[7].size(), 1u);
  EXPECT_EQ(out.blocks[7][0].size(), 10u);
}

TEST(Protocol1Receive, HighRatesHandOverBlocksOfSeveralSubframes) {
  const std::pair<std::uint32_t, std::uint8_t> rates[] = {{48'000, 1}, {96'000, 2}, {192'000, 4}, {384'000, 8}, {44'100, 1}};
  for (const auto& [rate, subframes] : rates) EXPECT_EQ(rx_block_subframes_for(rate), subframes) << rate;

  // 384 kHz, four DDCs, DDC 2 without a receiver: 8 subframes of 19 samples per block, in order.
  SessionState s(radio(HwType::Hermes));
  s.ddc_count = 4;
  s.rx_block_subframes = rx_block_subframes_for(384'000);
  Delivered out;
  out.wire(s, 4);
  // Two kinds of absence are set up: DDC 1 still has a sender whose receiver is gone, and DDC 2
  // has no sender at all. Neither may disturb DDCs 0 and 3 on either side of them.
  out.block_rx.erase(1);  // DDC 1's receiver went away: its blocks are refused and dropped
  s.ddc_senders.erase(2);
  // Sample n of DDC d carries I = 16n + d, n counting across subframes.
  std::int32_t first = 0;
  const auto counting = [&](std::size_t slot, std::size_t d) {
    return std::pair{(first + static_cast<std::int32_t>(slot)) * 16 + static_cast<std::int32_t>(d), 0};
  };
  for (int sf = 0; sf < 20; ++sf, first += 19) parse_subframe(s, rx_subframe({0, 0, 0, 0, 0}, 4, counting));
  out.collect();
  EXPECT_EQ(out.blocks.count(2), 0u);
  for (const std::size_t d : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(out.blocks[d].size(), 2u) << "16 of 20 subframes handed over, 4 gathering";
    std::size_t n = 0;
    for (const auto& block : out.blocks[d]) {
      ASSERT_EQ(block.size(), 8u * 19);
      // n runs on from one block to the next, so a lost, repeated or reordered sample fails the
      // check even when each block has the right size.
      for (const auto& v : block) ASSERT_DOUBLE_EQ(v.real(), static_cast<double>(16 * n++ + d) / 8388608.0);
    }
  }
  EXPECT_EQ(s.ddc_blocks[0].size(), 4u * 19);
  EXPECT_TRUE(s.ddc_blocks[2].empty()) << "a DDC nobody takes is not gathered";

  // A new DDC count hands over what was gathered under the old one.
  s.ddc_count = 1;
  s.rx_block_subframes = 1;
  parse_subframe(s, rx_subframe({0, 0, 0, 0, 0}, 1, counting));
  out.collect();
  ASSERT_EQ(out.blocks[0].size(), 4u);
  EXPECT_EQ(out.blocks[0][2].size(), 4u * 19);
  EXPECT_EQ(out.blocks[0][3].size(), 63u);
}

// gather_subframe only collects and hand_over delivers, whereas parse_subframe has delivered by
// the time it returns. Collected blocks still may not pile up without limit, so reaching half of
// the channel's capacity triggers a delivery without the explicit call.
TEST(Protocol1Receive, GatheredBlocksAndRecordsWaitForOneHandOver) {
  SessionState s(radio(HwType::Hermes));
  s.ddc_count = 2;
  Delivered out;
  out.wire(s, 2, 8);  // room for eight blocks per DDC: up to three are kept back
  std::int32_t n = 0;
  const auto counting = [&](std::size_t slot, std::size_t) { return std::pair{(n + static_cast<std::int32_t>(slot)) * 16, 0}; };
  const std::uint8_t rotation[] = {0x00, 0x08, 0x10, 0x18};
  // n advances by 36 samples per subframe and the address follows the subframe number, so separate
  // calls continue one unbroken stream. Subframe 4 returns to address 0 and closes the only
  // record.
  const auto gather = [&](int from, int to) {
    for (int sf = from; sf < to; ++sf, n += 36) gather_subframe(s, rx_subframe({rotation[sf % 4], 0, 0, 0, 0}, 2, counting));
  };

  gather(0, 3);
  out.collect();
  EXPECT_TRUE(out.blocks.empty()) << "nothing before the hand-over";
  hand_over(s);
  out.collect();
  ASSERT_EQ(out.blocks[0].size(), 3u);
  ASSERT_EQ(out.blocks[1].size(), 3u);

  // The fourth block kept back would be half of the channel's room: everything goes at once,
  // the status record that the wrap to address 0 closed with it.
  gather(3, 6);
  out.collect();
  EXPECT_EQ(out.blocks[0].size(), 3u);
  EXPECT_TRUE(out.statuses.empty());
  gather(6, 7);
  out.collect();
  EXPECT_EQ(out.statuses.size(), 1u);
  for (const std::size_t d : {std::size_t{0}, std::size_t{1}}) {
    ASSERT_EQ(out.blocks[d].size(), 7u) << d;
    // Block b starts at sample 36 * b, so this proves the order across both ways of delivery:
    // three blocks by the explicit call, then four at once.
    for (std::size_t b = 0; b < 7; ++b) ASSERT_DOUBLE_EQ(out.blocks[d][b][0].real(), 36.0 * 16 * b / 8388608.0) << b;
  }
  hand_over(s);
  out.collect();
  EXPECT_EQ(out.blocks[0].size(), 7u) << "nothing handed over twice";
}

TEST(Protocol1Receive, ArbitrarySubframesAreParsedWithinBounds) {
  SessionState s(radio(HwType::Hermes));
  Delivered out;
  out.wire(s, 12);
  std::uint32_t seed = 99;
  // A fixed seed makes every run use the same bytes. The top byte of each step is taken because
  // the low bits of such a generator repeat after a short period.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3000; ++round) {
    auto sf = std::make_unique<std::array<std::uint8_t, 512>>();  // exact-size block for the sanitizer
    for (auto& b : *sf) b = static_cast<std::uint8_t>(next() >> 24);
    // Half of the rounds get a valid sync, since random bytes almost never form one and the parser
    // would then reject nearly everything before reaching the sample code.
    if (round % 2 == 0) (*sf)[0] = (*sf)[1] = (*sf)[2] = 0x7F;
    s.ddc_count = static_cast<std::uint8_t>(next() >> 24);
    parse_subframe(s, *sf);
    out.collect();
  }
  for (const auto& [ddc, blocks] : out.blocks)
    for (const auto& b : blocks) {
      // The DDC count is any byte value, yet the clamp to eight leaves at least 10 slots, so a
      // smaller block would mean an unclamped count was used.
      ASSERT_GE(b.size(), 10u);
      for (const auto& v : b) ASSERT_TRUE(std::abs(v.real()) <= 1.0 && std::abs(v.imag()) <= 1.0);
    }
}

TEST(Protocol1Control, InitialRegistersReachTheRadio) {
  corvat::testing::RadioSimConfig config;
  // Port 0 lets the system choose a free port, so the session must be built from sim.endpoint()
  // after the start and not from the configured address.
  config.bind = udp::endpoint(make_address_v4("127.0.11.2"), 0);
  auto started = corvat::testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  SessionState s(radio(HwType::Hermes, sim.endpoint()));

  const auto sent = corvat::testing::run_awaitable([&]() -> boost::asio::awaitable<std::expected<void, ProtocolError>> {
    auto executor = co_await boost::asio::this_coro::executor;
    udp::socket socket(executor, udp::endpoint(make_address_v4("127.0.0.1"), 0));
    for (const auto& reg : initial_registers(s)) {
      auto done = co_await send_control(s, socket, reg);
      if (!done) co_return done;
    }
    // Closing the socket forces a send error. The result of this last call becomes the result of
    // the whole coroutine, and the simulator must still count just the four packets sent before
    // it.
    socket.close();
    co_return co_await send_control(s, socket, initial_registers(s).front());
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::Io) << "a send on a closed socket fails as I/O";
  EXPECT_TRUE(sent.error().to_string().starts_with("IO error: "));

  ASSERT_TRUE(sim.wait_for([](const auto& all) { return all.size() == 4; }, 1s));
  const auto received = sim.received();
  const CcRegister expected[] = {
      {0x00, 0x00, 0x00, 0x00, 0x04}, {0x02, 0x00, 0x6B, 0xF0, 0xD0}, {0x04, 0x00, 0x6B, 0xF0, 0xD0}, {0x12, 0x80, 0x00, 0x00, 0x00}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto& bytes = received[i].bytes;
    ASSERT_EQ(bytes.size(), 1032u);
    EXPECT_EQ(sequence_of(bytes.data()), i);
    EXPECT_EQ(cc_of(bytes.data(), 8), expected[i]);
  }
  EXPECT_EQ(sim.registers().by_address[9], (std::array<std::uint8_t, 4>{0x80, 0, 0, 0}));
}

// The codec against the independently written simulator, over real datagrams on loopback.
TEST(Protocol1WithSimulator, RegistersStreamAndTransmitAgree) {
  corvat::testing::RadioSimConfig config;
  config.bind = udp::endpoint(make_address_v4("127.0.11.1"), 0);
  config.status = {.fwd_power = 700, .rev_power = 30, .exciter_power = 12, .ain3 = 1, .ain4 = 2, .adc_overflow = 0};
  auto started = corvat::testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;

  boost::asio::io_context io;
  udp::socket socket(io, udp::endpoint(make_address_v4("127.0.0.1"), 0));
  const auto send = [&](std::span<const std::uint8_t> bytes) { socket.send_to(boost::asio::buffer(bytes.data(), bytes.size()), sim.endpoint()); };

  SessionState s(radio(HwType::HermesLite, sim.endpoint()));
  s.sample_rate = 96'000;
  s.ddc_count = 2;
  s.tx_frequency = 14'074'000;
  Delivered out;
  out.wire(s, 2);

  send(start_packet());
  for (const auto& reg : initial_registers(s)) {
    build_control_packet(s, reg);
    send(s.control_packet);
  }
  // The start packet plus five registers: 0, 1, 2 and 3, since the second DDC needs its own
  // frequency, and 9.
  ASSERT_TRUE(sim.wait_for([](const auto& all) { return all.size() == 6; }, 1s));
  const auto regs = sim.registers();
  EXPECT_EQ(regs.sample_rate, 96'000u);
  EXPECT_EQ(regs.ddc_count, 2);
  // The transmit frequency as the simulator decoded it: 0x00D6C090 = 14,074,000. Register 3 is the
  // second DDC, still at the default 7,074,000 Hz.
  EXPECT_EQ(regs.by_address[1], (std::array<std::uint8_t, 4>{0x00, 0xD6, 0xC0, 0x90}));
  EXPECT_EQ(regs.by_address[3], (std::array<std::uint8_t, 4>{0x00, 0x6B, 0xF0, 0xD0}));
  // The radio streams from Start on: its first packets may still have one DDC's layout.
  const std::uint64_t settled = sim.packets_sent();

  // Receive a few hundred milliseconds of stream and parse it.
  std::array<std::uint8_t, 2048> buffer{};
  std::uint32_t last_seq = 0;
  int packets = 0;
  const timeval limit{0, 200'000};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    const std::size_t n = socket.receive(boost::asio::buffer(buffer), 0, ec);
    // Skips failed receives and anything that is not a full data packet of 8 + 2 * 512 = 1032
    // bytes, so the two fixed subframe spans below stay inside the received data.
    if (ec || n != 1032 || buffer[2] != 0x01) continue;
    const std::uint32_t seq = sequence_of(buffer.data());
    if (seq < settled) continue;
    if (packets++ > 0 && seq != last_seq + 1) {
      // A datagram dropped by a loaded host's socket buffer: the tone check restarts here.
      ASSERT_GT(seq, last_seq);
      out.blocks.clear();
    }
    last_seq = seq;
    parse_subframe(s, std::span<const std::uint8_t, 512>(buffer.data() + 8, 512));
    parse_subframe(s, std::span<const std::uint8_t, 512>(buffer.data() + 520, 512));
    out.collect();
  }
  ASSERT_GT(packets, 50);
  out.collect();
  ASSERT_FALSE(out.statuses.empty());
  EXPECT_EQ(out.statuses.back(), (LinkStatus{.fwd_power = 700, .rev_power = 30, .exciter_power = 12, .ain3 = 1,
                                             .ain4 = 2, .adc_overflow = 0, .ptt_in = false}));
  // Two DDCs of 36 samples per subframe carrying 1 kHz and 2 kHz tones at 96 kHz.
  for (std::size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    std::vector<IqSample> all;
    for (const auto& b : out.blocks[d]) {
      ASSERT_EQ(b.size(), 36u);
      all.insert(all.end(), b.begin(), b.end());
    }
    for (std::size_t i = 1; i < all.size(); ++i) {
      ASSERT_NEAR(std::abs(all[i]), 0.5, 1e-5);
      // The angle of the ratio of two neighbours is the phase step, so the tone's starting phase
      // does not matter. For DDC 0 it is 2 * pi * 1000 / 96,000, about 0.0654 radians. The sign
      // matters too: without the negation of Q the tone would turn the other way.
      ASSERT_NEAR(std::arg(all[i] / all[i - 1]), 2 * std::numbers::pi * 1000.0 * static_cast<double>(d + 1) / 96'000, 1e-4);
    }
  }

  // Keyed: what the codec packs is what the radio decodes.
  auto [producer, consumer] = make_tx_ring(1024);
  s.tx_iq_consumer = std::move(consumer);
  s.mox = true;
  std::vector<IqSample> tone(126);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(0.8, 0.1 * static_cast<double>(i));
  producer.push(tone);
  // Clears the earlier control packets, so that the wait below can be satisfied only by the keyed
  // packet.
  sim.clear_received();
  build_data_packet(s);
  send(s.tx_packet);
  ASSERT_TRUE(sim.wait_for([](const auto& all) { return !all.empty(); }, 1s));
  const auto tx = sim.tx_samples();
  ASSERT_EQ(tx.size(), 126u);
  for (std::size_t i = 0; i < tx.size(); ++i) {
    // Packing truncates to 16 bits, so a value may be off by up to one step of 1/32767.
    EXPECT_NEAR(tx[i][0], tone[i].real(), 1.0 / 32767);
    EXPECT_NEAR(tx[i][1], -tone[i].imag(), 1.0 / 32767);  // Q goes out negated
  }
  EXPECT_TRUE(sim.registers().mox);

  send(stop_packet());
  // Reading the last entry relies on the list not being empty, which holds because the keyed
  // packet arrived after the list was cleared. The 64-byte length tells the stop packet from the
  // 1032-byte data packet before it.
  EXPECT_TRUE(sim.wait_for([](const auto& all) { return all.back().bytes.size() == 64; }, 1s));
  EXPECT_FALSE(sim.streaming());
}

}  // namespace
}  // namespace corvat::protocol::protocol1::protocol1_test
