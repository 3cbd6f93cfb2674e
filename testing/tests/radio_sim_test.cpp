// The simulator is checked against raw sockets and the wire format, never against the proxy's code.
#include "corvat/testing/radio_sim.hpp"

#include <poll.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::testing::radio_sim_test {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A plain client socket on loopback with a receive time limit.
class Client {
 public:
  Client() : socket_(io_, udp::endpoint(make_address_v4("127.0.0.1"), 0)) {}

  void send(const udp::endpoint& to, const Bytes& bytes) { socket_.send_to(boost::asio::buffer(bytes), to); }

  std::optional<Bytes> receive(std::chrono::milliseconds limit = 500ms) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buffer(4096);
    udp::endpoint from;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from);
    buffer.resize(n);
    return buffer;
  }

  // Every datagram arriving within `span`.
  std::vector<Bytes> collect(std::chrono::milliseconds span) {
    std::vector<Bytes> out;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (auto d = receive(std::max(left, 1ms))) out.push_back(std::move(*d));
    }
    return out;
  }

  // Reads what the socket holds now, without waiting for more.
  void drain() {
    while (socket_.available() > 0) (void)receive(1ms);
  }

  udp::endpoint local() const { return socket_.local_endpoint(); }

 private:
  boost::asio::io_context io_;
  udp::socket socket_;
};

std::unique_ptr<RadioSim> make_sim(const char* ip, RadioSimConfig config = {}) {
  config.bind = udp::endpoint(make_address_v4(ip), 0);
  auto sim = RadioSim::start(std::move(config));
  EXPECT_TRUE(sim.has_value()) << sim.error();
  return std::move(*sim);
}

Bytes p1_request() {
  Bytes r(63, 0);
  r[0] = 0xEF;
  r[1] = 0xFE;
  r[2] = 0x02;
  return r;
}

Bytes p2_request() {
  Bytes r(60, 0);
  r[4] = 0x02;
  return r;
}

Bytes control_packet(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3, std::uint8_t c4) {
  Bytes p(1032, 0);
  p[0] = 0xEF;
  p[1] = 0xFE;
  p[2] = 0x01;
  p[3] = 0x02;
  for (const std::size_t off : {8u, 520u}) {
    p[off] = p[off + 1] = p[off + 2] = 0x7F;
    p[off + 3] = c0;
    p[off + 4] = c1;
    p[off + 5] = c2;
    p[off + 6] = c3;
    p[off + 7] = c4;
  }
  return p;
}

std::uint32_t sequence_of(const Bytes& p) {
  return std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
}

double s24(const std::uint8_t* p) {
  const auto word = static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                              std::uint32_t{p[2]} << 8);
  return word / 2147483648.0;
}

TEST(RadioSimDiscovery, RepliesAsTheConfiguredBoard) {
  struct Case {
    const char* board;
    bool busy;
    std::uint8_t p1_status, p1_board, p1_marker, p2_board;
  };
  const Case cases[] = {
      {"HermesLite", false, 2, 6, 0, 6},
      {"Angelia", true, 3, 4, 0, 3},
      {"Saturn", false, 2, 10, 1, 10},
      {"OrionMkII", false, 2, 10, 0, 5},
      {"7", false, 2, 7, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    RadioSimConfig config;
    config.board = *sim_board(c.board);
    config.busy = c.busy;
    config.mac = {0x0A, 0x01, 0x02, 0x03, 0x04, 0x05};
    config.firmware = 73;
    config.receivers = 5;
    auto sim = make_sim("127.0.9.1", config);
    Client client;

    client.send(sim->endpoint(), p1_request());
    const auto p1 = client.receive();
    ASSERT_TRUE(p1);
    ASSERT_EQ(p1->size(), 60u);
    const Bytes head(p1->begin(), p1->begin() + 21);
    EXPECT_EQ(head, (Bytes{0xEF, 0xFE, c.p1_status, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 73, c.p1_board, c.p1_marker, 0,
                           0, 0, 0, 0, 0, 0, 0, 5}));

    client.send(sim->endpoint(), p2_request());
    const auto p2 = client.receive();
    ASSERT_TRUE(p2);
    ASSERT_GE(p2->size(), 21u);
    EXPECT_EQ((Bytes(p2->begin(), p2->begin() + 12)),
              (Bytes{0, 0, 0, 0, c.p1_status, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, c.p2_board}));
    EXPECT_EQ((*p2)[13], 73);
    EXPECT_EQ((*p2)[20], 5);

    const auto seen = sim->received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes, p1_request());
    EXPECT_EQ(seen[0].from, client.local());
    EXPECT_EQ(seen[1].bytes, p2_request());
  }
}

TEST(RadioSimDiscovery, ScriptedReplyFaults) {
  auto sim = make_sim("127.0.9.2");
  Client client;

  sim->set_reply_copies(3);
  client.send(sim->endpoint(), p1_request());
  EXPECT_EQ(client.collect(150ms).size(), 3u);

  sim->set_reply_copies(1);
  sim->set_reply_override(Bytes{0xEF, 0xFE, 0x02});
  client.send(sim->endpoint(), p1_request());
  EXPECT_EQ(client.receive(), (Bytes{0xEF, 0xFE, 0x02}));

  sim->set_reply_override(std::nullopt);
  sim->set_silent(true);
  client.send(sim->endpoint(), p1_request());
  EXPECT_FALSE(client.receive(150ms));
  // Whatever it answers, it records what it was sent.
  EXPECT_EQ(sim->received().size(), 3u);
}

TEST(RadioSimDiscovery, RecordKeepsTheNewestWithinItsLimit) {
  RadioSimConfig config;
  config.record_limit = 4;
  config.answer_p1 = false;
  auto sim = make_sim("127.0.9.7", config);
  Client client;
  for (std::uint8_t i = 0; i < 10; ++i) client.send(sim->endpoint(), Bytes{0xAA, i});
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return !all.empty() && all.back().bytes == Bytes{0xAA, 9}; }, 1s));
  const auto seen = sim->received();
  EXPECT_LE(seen.size(), 4u);
  EXPECT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].bytes[1], seen[i - 1].bytes[1] + 1) << "in order";
}

// Packets the simulator sent during `span`: its own count, so a client that misses
// datagrams on a loaded machine does not skew the pace.
std::uint64_t sent_during(const RadioSim& sim, std::chrono::milliseconds span) {
  const auto before = sim.packets_sent();
  std::this_thread::sleep_for(span);
  return sim.packets_sent() - before;
}

TEST(RadioSimStream, StreamsAtThePaceOfTheSampleRateWithToneAndStatusRotation) {
  RadioSimConfig config;
  config.status = {.fwd_power = 0x1234, .rev_power = 0x0102, .exciter_power = 0x0A0B, .ain3 = 7, .ain4 = 9,
                   .adc_overflow = 1, .ptt_in = true};
  auto sim = make_sim("127.0.9.3", config);
  Client client;
  client.send(sim->endpoint(), Bytes{0xEF, 0xFE, 0x04, 0x01});
  std::vector<Bytes> packets;
  while (packets.size() <= 20) {
    auto d = client.receive(2s);
    if (!d) break;
    packets.push_back(std::move(*d));
  }
  ASSERT_TRUE(sim->streaming());
  ASSERT_GT(packets.size(), 20u);

  std::vector<std::uint8_t> addresses;
  std::vector<std::complex<double>> tone;
  std::uint32_t previous = 0;
  for (std::size_t n = 0; n < packets.size(); ++n) {
    const auto& p = packets[n];
    ASSERT_EQ(p.size(), 1032u);
    ASSERT_EQ((Bytes(p.begin(), p.begin() + 4)), (Bytes{0xEF, 0xFE, 0x01, 0x06}));
    const std::uint32_t seq = sequence_of(p);
    if (n == 0) {
      EXPECT_EQ(seq, 0u) << "a new stream starts at sequence 0";
    } else {
      ASSERT_GT(seq, previous);
    }
    if (n > 0 && seq != previous + 1) tone.clear();  // a datagram lost on the way: restart the tone check
    previous = seq;
    for (const std::size_t off : {8u, 520u}) {
      ASSERT_EQ(p[off], 0x7F);
      ASSERT_EQ(p[off + 2], 0x7F);
      EXPECT_EQ(p[off + 3] & 0x01, 1) << "PTT input";
      // Two subframes a packet, four addresses: the address follows from the sequence number.
      EXPECT_EQ(p[off + 3] & 0x7E, (std::array<std::uint8_t, 4>{0x00, 0x08, 0x10, 0x18})[(2 * seq + (off == 520)) % 4]);
      if ((p[off + 3] & 0x7E) == 0x08) {
        EXPECT_EQ(p[off + 4] << 8 | p[off + 5], 0x0A0B);
        EXPECT_EQ(p[off + 6] << 8 | p[off + 7], 0x1234);
      }
      for (std::size_t s = 0; s < 63; ++s) tone.emplace_back(s24(&p[off + 8 + 8 * s]), -s24(&p[off + 11 + 8 * s]));
    }
    // Seen with Q negated, DDC 0 carries +1 kHz at half scale: each sample turns by 2π·1000/48000.
    for (std::size_t i = 1; i < tone.size(); ++i) {
      ASSERT_NEAR(std::abs(tone[i]), 0.5, 1e-5);
      ASSERT_NEAR(std::arg(tone[i] / tone[i - 1]), 2 * std::numbers::pi * 1000 / 48000, 1e-4);
    }
    tone.erase(tone.begin(), tone.end() - 1);
  }

  // 48 kHz, one DDC: 126 samples per packet, one packet every 2.625 ms: about 190 in 500 ms.
  const auto slow = sent_during(*sim, 500ms);
  EXPECT_GT(slow, 0u);
  EXPECT_LT(slow, 250u);

  // Register 0 with rate code 2 (192 kHz) and two DDCs: 72 samples per packet, one every
  // 0.375 ms: about 1333 in 500 ms.
  client.send(sim->endpoint(), control_packet(0x00, 0x02, 0, 0, 0x0C));
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return all.back().bytes.size() == 1032; }, 1s));
  EXPECT_EQ(sim->registers().sample_rate, 192'000u);
  EXPECT_EQ(sim->registers().ddc_count, 2);
  const std::uint64_t switched = sim->packets_sent();
  const auto fast = sent_during(*sim, 500ms);
  // Never faster than the new rate; slower only as far as a starved thread falls behind (a
  // sanitizer build beside other work makes fewer than half), so the lower bound is the old pace.
  EXPECT_GT(fast, slow);
  EXPECT_LT(fast, 1730u);
  // The slots shrink to 14 bytes, 36 per subframe, and DDC 1 carries 2 kHz. The socket may
  // still hold packets from before the switch: skip to one sent after it.
  std::optional<Bytes> packet;
  for (int i = 0; i < 5000 && !(packet && sequence_of(*packet) > switched); ++i) packet = client.receive();
  ASSERT_TRUE(packet && sequence_of(*packet) > switched);
  const auto iq = [&](std::size_t slot, std::size_t ddc) {
    const std::uint8_t* p = packet->data() + 16 + 14 * slot + 6 * ddc;  // subframe 1 samples start at 16
    return std::complex<double>(s24(p), -s24(p + 3));
  };
  for (std::size_t slot = 1; slot < 36; ++slot) {
    EXPECT_NEAR(std::arg(iq(slot, 0) / iq(slot - 1, 0)), 2 * std::numbers::pi * 1000 / 192000, 1e-4);
    EXPECT_NEAR(std::arg(iq(slot, 1) / iq(slot - 1, 1)), 2 * std::numbers::pi * 2000 / 192000, 1e-4);
  }

  Bytes stop(64, 0);
  stop[0] = 0xEF;
  stop[1] = 0xFE;
  stop[2] = 0x04;
  client.send(sim->endpoint(), stop);
  // The simulator's thread takes the Stop when it next runs: on a loaded machine that can
  // be well after 50 ms.
  for (int i = 0; i < 40 && sim->streaming(); ++i) client.collect(50ms);
  EXPECT_FALSE(sim->streaming());
  // Nothing goes out after the Stop. (The client's socket may still hold a backlog of what went
  // before, read late on a loaded host, so the radio's own count is what tells.)
  const auto at_stop = sim->packets_sent();
  client.collect(100ms);
  EXPECT_EQ(sim->packets_sent(), at_stop);
}

TEST(RadioSimStream, ScriptedStreamFaultsAndRecordedTransmit) {
  auto sim = make_sim("127.0.9.4");
  Client client;
  client.send(sim->endpoint(), Bytes{0xEF, 0xFE, 0x04, 0x01});
  const auto first = client.receive();
  ASSERT_TRUE(first);

  // A gap of five sequence numbers.
  sim->skip_sequence(5);
  auto packets = client.collect(60ms);
  packets.insert(packets.begin(), *first);
  int gaps = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const std::uint32_t step = sequence_of(packets[i]) - sequence_of(packets[i - 1]);
    if (step != 1) {
      EXPECT_EQ(step, 6u);
      ++gaps;
    }
  }
  EXPECT_EQ(gaps, 1);

  // Silence: nothing arrives, the sequence keeps counting as if the packets were lost.
  sim->set_silent(true);
  std::this_thread::sleep_for(20ms);
  client.drain();
  EXPECT_TRUE(client.collect(60ms).empty());
  const auto before = sim->packets_sent();
  sim->set_silent(false);
  const auto resumed = client.receive();
  ASSERT_TRUE(resumed);
  EXPECT_GE(sequence_of(*resumed), before);

  // Short and foreign datagrams go to the streaming client as they are.
  sim->inject(Bytes{0xEF, 0xFE, 0x01});
  bool short_seen = false;
  for (const auto& d : client.collect(60ms)) short_seen |= d == Bytes{0xEF, 0xFE, 0x01};
  EXPECT_TRUE(short_seen);

  // Transmit: MOX set in C0, samples full scale in slot bytes 4-7.
  Bytes keyed = control_packet(0x13, 0x80, 0, 0, 0);
  for (const std::size_t off : {8u, 520u}) {
    keyed[off + 8 + 4] = 0x7F;
    keyed[off + 8 + 5] = 0xFF;
    keyed[off + 8 + 6] = 0x80;
    keyed[off + 8 + 7] = 0x01;
  }
  client.send(sim->endpoint(), keyed);
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return !all.empty() && all.back().bytes.size() == 1032; }, 500ms));
  const auto regs = sim->registers();
  EXPECT_TRUE(regs.mox);
  EXPECT_EQ(regs.by_address[9], (std::array<std::uint8_t, 4>{0x80, 0, 0, 0}));
  const auto tx = sim->tx_samples();
  ASSERT_EQ(tx.size(), 126u);
  EXPECT_DOUBLE_EQ(tx[0][0], 1.0);
  EXPECT_DOUBLE_EQ(tx[0][1], -1.0);
  EXPECT_DOUBLE_EQ(tx[1][0], 0.0);
}

// C0 carries a six-bit address above the MOX bit; whatever a client puts in its top bit, the
// simulator files the register under that address and nothing else changes.
TEST(RadioSimStream, RegisterAddressIsSixBitsWhateverTheTopBit) {
  auto sim = make_sim("127.0.9.6");
  Client client;
  client.send(sim->endpoint(), control_packet(0xFF, 1, 2, 3, 4));  // top bit, address 0x3F, MOX
  client.send(sim->endpoint(), control_packet(0x80, 0x01, 0, 0, 0x0C));  // top bit, register 0
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return all.size() == 2; }, 1s));
  const auto regs = sim->registers();
  EXPECT_EQ(regs.by_address[0x3F], (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(regs.by_address[0], (std::array<std::uint8_t, 4>{0x01, 0, 0, 0x0C}));
  EXPECT_EQ(regs.sample_rate, 96'000u);
  EXPECT_EQ(regs.ddc_count, 2);
  EXPECT_FALSE(regs.mox);
  EXPECT_EQ(sim->tx_samples().size(), 126u) << "the keyed packet's samples, and only those";
}

TEST(RadioSimOptions, BoardNamesAndMacs) {
  EXPECT_EQ(sim_board("hermes-lite")->p1_id, 6);
  EXPECT_EQ(sim_board("HL2")->p2_id, 6);
  EXPECT_TRUE(sim_board("SATURN")->protocol2_only);
  EXPECT_EQ(sim_board("12")->p1_id, 12);
  EXPECT_FALSE(sim_board("300"));
  EXPECT_FALSE(sim_board("toaster"));
  EXPECT_EQ(parse_sim_mac("00:1c:C0:a2:13:5F"), (std::array<std::uint8_t, 6>{0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F}));
  EXPECT_EQ(parse_sim_mac("001CC0A2135F"), parse_sim_mac("00-1C-C0-A2-13-5F"));
  EXPECT_FALSE(parse_sim_mac("00:1C:C0:A2:13"));
  EXPECT_FALSE(parse_sim_mac("00:1C:C0:A2:13:5G"));
}

TEST(RadioSimOptions, BindFailureIsAnError) {
  auto first = make_sim("127.0.9.5");
  RadioSimConfig config;
  config.bind = first->endpoint();
  const auto second = RadioSim::start(config);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("cannot bind"), std::string::npos);
}

}  // namespace
}  // namespace corvat::testing::radio_sim_test
