// The streaming session against the simulated radio over loopback: what goes on the wire and
// when, what comes back on the streams, and how the session ends.
#include "corvat/protocol/protocol1_session.hpp"
#include "corvat/protocol/stream_release.hpp"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <ranges>
#include <regex>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/protocol/streams_stop.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/morse_copy.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "cw_backlog.hpp"
#include "fade.hpp"

namespace corvat::protocol::protocol1::protocol1_session_test {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;
using corvat::testing::RadioSim;
using corvat::testing::RadioSimConfig;
using corvat::testing::SimDatagram;
using corvat::testing::is_data;
using corvat::testing::keyed;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Result = Protocol1Session::Result;

std::uint32_t sequence_of(const Bytes& p) {
  return std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
}



std::size_t count_if(const std::vector<SimDatagram>& all, bool (*pred)(const SimDatagram&)) {
  return static_cast<std::size_t>(std::ranges::count_if(all, pred));
}

// Packets per second from the first of `datagrams` on. Unkeyed packets may go out a few at a
// time, one group every 10.5 ms: the span from the first to the last packet is then up to one
// group's interval shorter than the time the packets stand for.
double packet_rate(std::span<const SimDatagram> datagrams) {
  const auto span = datagrams.back().at - datagrams.front().at + 10500us;
  return static_cast<double>(datagrams.size()) / std::chrono::duration<double>(span).count();
}

std::unique_ptr<RadioSim> sim_at(const char* ip, RadioSimConfig config = {}) {
  config.bind = udp::endpoint(make_address_v4(ip), 1024);
  auto sim = RadioSim::start(std::move(config));
  if (!sim) ADD_FAILURE() << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

DiscoveredDevice device_of(const RadioSim& sim) {
  DiscoveredDevice d;
  d.addr = sim.endpoint();
  d.hw_type = HwType::HermesLite;
  d.mac = protocol::MacAddress{sim.config().mac};
  return d;
}

// A session opened, tapped and started as the radio link does it, then run on `io`.
struct Streams {
  base::Receiver<IqBlock> iq;
  base::Receiver<LinkStatus> status;
  TxIqProducer tx;
  base::Sender<Protocol1Command> commands;
};

struct Opened {
  std::optional<Protocol1Session> session;
  std::optional<Streams> streams;
};

Opened open_session(asio::io_context& io, DiscoveredDevice device, std::uint8_t ddcs = 1,
                    std::uint32_t rate = 48'000) {
  Opened out;
  testing::Spawned<int> setup(io, [&]() -> asio::awaitable<int> {
    auto session = co_await Protocol1Session::connect(device);
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) co_return 0;
    session->set_ddc_count(ddcs);
    session->set_sample_rate(rate);
    auto iq = session->rx_iq_stream(0);
    auto status = session->status_stream();
    EXPECT_TRUE(status.has_value());
    EXPECT_FALSE(session->status_stream().has_value()) << "handed out once";
    auto tx = session->tx_iq_sink();
    out.streams.emplace(Streams{std::move(iq), std::move(*status), std::move(tx), session->command_sender()});
    auto awaited = co_await session->start();
    EXPECT_TRUE(awaited);
    auto awaited_2 = co_await session->send_initial_registers();
    EXPECT_TRUE(awaited_2);
    out.session.emplace(std::move(*session));
    co_return 0;
  });
  io.restart();
  while (!setup.done()) io.run_one();
  return out;
}

// Runs the session's streaming loop on a thread of its own, in real time.
class Running {
 public:
  explicit Running(DiscoveredDevice device, std::uint8_t ddcs = 1, std::uint32_t rate = 48'000) {
    auto opened = open_session(io_, std::move(device), ddcs, rate);
    if (!opened.session) return;
    streams = std::move(opened.streams);
    asio::co_spawn(io_, Protocol1Session::run(std::move(*opened.session)),
                   [this](std::exception_ptr, Result result) { ended_.set_value(std::move(result)); });
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~Running() {
    work_.reset();
    if (streams) (void)streams->commands.send_blocking(command::Stop{});
    streams.reset();
  }
  bool ok() const { return streams.has_value(); }
  void command(Protocol1Command c) { ASSERT_TRUE(streams->commands.send_blocking(std::move(c))); }
  // The session's thread is held for `d` from now (a host that stopped the process).
  void stall(std::chrono::milliseconds d) {
    asio::post(io_, [d] { std::this_thread::sleep_for(d); });
  }
  std::optional<Result> wait_end(std::chrono::milliseconds limit) {
    auto future = ended_future_;
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::optional<Streams> streams;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::promise<Result> ended_;
  std::shared_future<Result> ended_future_ = ended_.get_future().share();
  std::jthread thread_;
};

// The session on a manual clock, moved on by the test; the simulated radio runs in real time.
// Every few steps the radio catches up with what the session sent, so a burst of manual time
// never overflows the radio's socket.
class Stepped {
 public:
  explicit Stepped(RadioSim& sim, std::uint8_t ddcs = 1) : sim_(sim) {
    auto opened = open_session(io_, device_of(sim), ddcs);
    if (!opened.session) return;
    streams = std::move(opened.streams);
    asio::co_spawn(io_, Protocol1Session::run(std::move(*opened.session), clock_),
                   [this](std::exception_ptr, Result r) { result = std::move(r); });
    clock_.settle();
  }
  ~Stepped() {
    if (streams) (void)streams->commands.try_send(command::Stop{});
    clock_.settle();
  }
  bool ok() const { return streams.has_value(); }
  void command(Protocol1Command c) {
    ASSERT_TRUE(streams->commands.try_send(std::move(c)).has_value());
    clock_.settle();
  }
  base::Clock::time_point now() const { return clock_.now(); }
  // Moves time on by `d` in steps of `step`; `each` runs before every step (the producer).
  void run_for(base::Clock::duration d, base::Clock::duration step = 500us,
               const std::function<void(base::Clock::time_point)>& each = {}) {
    const auto until = clock_.now() + d;
    while (clock_.now() < until) {
      if (each) each(clock_.now());
      clock_.advance(std::min<base::Clock::duration>(step, until - clock_.now()));
      clock_.settle();
      if (++steps_ % 8 == 0) sync();
    }
    sync();
  }
  void sync() { ASSERT_TRUE(sim_.catch_up(5s)); }
  // The host stops the process for `d`: the session runs again only when it is over.
  void stop_host(base::Clock::duration d) {
    clock_.jump(d);
    sync();
  }

  std::optional<Streams> streams;
  std::optional<Result> result;

 private:
  RadioSim& sim_;
  asio::io_context io_;
  base::ManualClock clock_{io_};
  std::uint64_t steps_ = 0;
};

// Whether the radio gets one packet per 126 transmit samples at 48 kHz over 400 ms of the
// session's clock (152, give or take one group of four). `each` checks the window's packets.
::testing::AssertionResult keeps_the_cadence(Stepped& run, RadioSim& sim,
                                             const std::function<void(const std::vector<SimDatagram>&)>& each = {}) {
  sim.clear_received();
  run.run_for(400ms);
  const auto all = sim.received();
  if (each) each(all);
  const auto packets = count_if(all, is_data);
  if (packets + 4 >= 152 && packets <= 152 + 4) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << packets << " packets in 400 ms";
}

// Data packets as the radio got them: MOX and the 126 transmit samples (I, as full scale).
struct TxPacket {
  bool mox = false;
  std::array<double, 126> i{};
};
std::vector<TxPacket> tx_packets(const std::vector<SimDatagram>& all) {
  std::vector<TxPacket> out;
  for (const auto& d : all) {
    if (!is_data(d)) continue;
    TxPacket p;
    p.mox = keyed(d);
    for (std::size_t sub = 0; sub < 2; ++sub)
      for (std::size_t k = 0; k < 63; ++k) {
        const std::uint8_t* at = d.bytes.data() + 8 + 512 * sub + 8 + 8 * k + 4;
        p.i[63 * sub + k] = static_cast<std::int16_t>(at[0] << 8 | at[1]) / 32767.0;
      }
    out.push_back(p);
  }
  return out;
}

// Waits until `pred` holds on the captured lines.
bool wait_for_line(const base::log::Capture& capture, std::string_view text, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (capture.contains(text)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return capture.contains(text);
}

TEST(Protocol1Session, ConnectSendsStartThenRegistersThenPacedData) {
  auto sim = sim_at("127.0.12.1");
  ASSERT_TRUE(sim);
  Running run(device_of(*sim));
  ASSERT_TRUE(run.ok());
  std::this_thread::sleep_for(1100ms);
  const auto all = sim->received();
  ASSERT_GE(all.size(), 5u);
  Bytes start(64, 0);
  start[0] = 0xEF, start[1] = 0xFE, start[2] = 0x04, start[3] = 0x01;
  EXPECT_EQ(all[0].bytes, start);
  // Registers 0, 1, 2 (DDC 0) and 9, each in subframe 1 of a control packet.
  const std::uint8_t c0s[] = {0x00, 0x02, 0x04, 0x12};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(is_data(all[1 + i]));
    EXPECT_EQ(sequence_of(all[1 + i].bytes), i);
    EXPECT_EQ(all[1 + i].bytes[11], c0s[i]);
  }
  // Then data packets from sequence 4 on, every 2.625 ms.
  std::uint32_t expected = 4;
  for (std::size_t i = 5; i < all.size(); ++i) {
    ASSERT_TRUE(is_data(all[i]));
    ASSERT_EQ(sequence_of(all[i].bytes), expected++);
  }
  const auto from = std::ranges::find_if(all, [](const auto& d) { return sequence_of(d.bytes) == 4; });
  const double rate = packet_rate(std::span(from, all.end()));
  // Never faster than the radio drains. Slower happens whenever a loaded host wakes the task
  // late, so the cadence itself is judged on the manual clock below.
  EXPECT_LE(rate, 48'000.0 / 126 + 15);
}

// Unkeyed, one packet per 126 samples the radio plays at 48 kHz: 381 in a second of the
// session's own clock, in groups at most 10.5 ms apart.
TEST(Protocol1Session, IdlePacketsKeepTheRadiosCadence) {
  auto sim = sim_at("127.0.12.24");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.run_for(20ms);
  sim->clear_received();
  run.run_for(1s);
  const auto packets = count_if(sim->received(), is_data);
  EXPECT_GE(packets, 381u - 4);
  EXPECT_LE(packets, 381u + 4);
}

TEST(Protocol1Session, BlocksCarryTheSampleCountOfTheDdcSetting) {
  struct Case {
    const char* ip;
    std::uint8_t ddcs;
    std::size_t samples;
  };
  for (const Case c : {Case{"127.0.12.2", 1, 63}, Case{"127.0.12.3", 2, 36}, Case{"127.0.12.4", 4, 19}}) {
    SCOPED_TRACE(static_cast<int>(c.ddcs));
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Running run(device_of(*sim), c.ddcs);
    ASSERT_TRUE(run.ok());
    const auto until = SteadyClock::now() + 2s;
    while (sim->registers().ddc_count != c.ddcs && SteadyClock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(sim->registers().ddc_count, c.ddcs);
    // DDC 0 carries the simulator's 1 kHz tone at half scale.
    const auto carries_the_tone = [](const IqBlock& block) {
      for (std::size_t k = 0; k < block.size(); ++k) {
        if (std::abs(std::abs(block[k]) - 0.5) > 1e-5) return false;
        if (k > 0 && std::abs(std::arg(block[k] / block[k - 1]) - 2 * M_PI * 1000 / 48'000.0) > 1e-4) return false;
      }
      return true;
    };
    // What the radio sent before it saw register 0 comes first, read in the new layout (a
    // loaded host may still hold many such datagrams); from the first block in the new layout
    // on, every block must be.
    std::size_t seen = 0, stale = 0;
    while (seen < 40) {
      auto block = run.streams->iq.recv_blocking_for(1s);
      ASSERT_TRUE(block) << to_string(block.error());
      ASSERT_EQ(block->size(), c.samples);
      if (seen == 0 && !carries_the_tone(*block) && ++stale < 5000) continue;
      ASSERT_TRUE(carries_the_tone(*block)) << "block " << seen << " after " << stale << " from before the switch";
      ++seen;
    }
    EXPECT_EQ(seen, 40u);
  }
}

TEST(Protocol1Session, EverySampleArrivesInOrderWhileTheSocketIsReadAtTransmitWakeUps) {
  // Datagrams that come about as often as transmit packets go or more often are read in
  // batches at the transmit cadence: at 48 kHz with one DDC one datagram per interval, at
  // 384 kHz with four 10,000 a second (and blocks of eight subframes). None may be lost or
  // reordered by the pauses.
  struct Case {
    const char* ip;
    std::uint8_t ddcs;
    std::uint32_t rate;
    std::size_t block;
  };
  for (const Case c : {Case{"127.0.12.9", 4, 384'000, 8 * 19}, Case{"127.0.12.18", 1, 48'000, 63}}) {
    SCOPED_TRACE(c.rate);
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Running run(device_of(*sim), c.ddcs, c.rate);
    ASSERT_TRUE(run.ok());
    const auto until = SteadyClock::now() + 2s;
    while (sim->registers().sample_rate != c.rate && SteadyClock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(sim->registers().sample_rate, c.rate);
    std::this_thread::sleep_for(30ms);
    while (run.streams->iq.try_recv()) {
    }
    // The 1 kHz tone of DDC 0 turns by the same angle from each sample to the next. A loaded
    // host may stall the task for longer than the socket buffers hold, losing datagrams in the
    // kernel; such a stall spoils one window, while a batch lost or reordered by the task's
    // own pauses would spoil every window with many jumps. So the best of a few windows counts.
    const std::size_t window_samples = c.rate / 8;
    std::size_t fewest = SIZE_MAX;
    for (int window = 0; window < 4 && fewest > 2; ++window) {
      std::vector<IqSample> all;
      while (all.size() < window_samples) {
        // Only a guard against a hang: a starved simulator can pause for seconds.
        auto block = run.streams->iq.recv_blocking_for(10s);
        ASSERT_TRUE(block) << to_string(block.error());
        ASSERT_EQ(block->size(), c.block);
        all.insert(all.end(), block->begin(), block->end());
      }
      std::size_t jumps = 0;
      for (std::size_t k = 1; k < all.size(); ++k)
        if (std::abs(std::arg(all[k] / all[k - 1]) - 2 * M_PI * 1000 / c.rate) > 1e-4) ++jumps;
      fewest = std::min(fewest, jumps);
    }
    EXPECT_LE(fewest, 2u);
  }
}

TEST(Protocol1Session, SequenceGapsAreLoggedAndOtherSendersDropped) {
  auto sim = sim_at("127.0.12.5");
  ASSERT_TRUE(sim);
  base::log::Capture capture("trace");
  Running run(device_of(*sim));
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.streams->iq.recv_blocking_for(1s));
  sim->skip_sequence(2);
  ASSERT_TRUE(wait_for_line(capture, "P1 Packet loss", 1s));
  const std::regex loss(R"(P1 Packet loss: expected seq (\d+), got (\d+) \(2 lost\))");
  std::smatch m;
  const auto lines = capture.messages();
  const auto line = std::ranges::find_if(lines, [](const auto& l) { return l.starts_with("P1 Packet loss"); });
  ASSERT_TRUE(std::regex_match(*line, m, loss)) << *line;
  EXPECT_EQ(std::stoul(m[2]), std::stoul(m[1]) + 2);

  // A data packet that a radio would send, with the PTT input set, from two hosts that are
  // not the radio: another port of its address and another address.
  Bytes forged(1032, 0);
  forged[0] = 0xEF, forged[1] = 0xFE, forged[2] = 0x01, forged[3] = 0x06;
  for (const std::size_t sf : {8u, 520u}) {
    forged[sf] = forged[sf + 1] = forged[sf + 2] = 0x7F;
    forged[sf + 3] = 0x01;
  }
  while (run.streams->status.try_recv()) {
  }
  sim->inject_from(udp::endpoint(make_address_v4("127.0.12.5"), 1025), forged);
  sim->inject_from(udp::endpoint(make_address_v4("127.0.12.6"), 1024), forged);
  ASSERT_TRUE(wait_for_line(capture, "(2 so far)", 1s));
  EXPECT_EQ(capture.count("P1 Dropping datagrams not from the radio 127.0.12.5:1024 (first from 127.0.12.5:1025)"), 1u);
  for (int i = 0; i < 20; ++i) {
    const auto status = run.streams->status.recv_blocking_for(1s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ptt_in) << "a forged PTT input reached the radio core";
  }
  EXPECT_EQ(capture.count("P1 Packet loss"), 1u);
}

TEST(Protocol1Session, StopSendsExactlyOnePacketAndEndsTheRun) {
  auto sim = sim_at("127.0.12.7");
  ASSERT_TRUE(sim);
  base::log::Capture capture("trace");
  Running run(device_of(*sim));
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.streams->iq.recv_blocking_for(1s));
  run.command(command::Stop{});
  const auto ended = run.wait_end(2s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(capture.contains("P1 Stop command sent"));
  // The streams close once the task has dropped the session.
  while (run.streams->iq.try_recv()) {
  }
  EXPECT_EQ(run.streams->iq.recv_blocking_for(1s).error(), base::ChannelError::closed);
  std::this_thread::sleep_for(50ms);
  Bytes stop(64, 0);
  stop[0] = 0xEF, stop[1] = 0xFE, stop[2] = 0x04;
  const auto all = sim->received();
  EXPECT_EQ(std::ranges::count_if(all, [](const auto& d) { return d.bytes.size() == 64; }), 2) << "Start and Stop";
  EXPECT_EQ(all.back().bytes, stop);
  EXPECT_FALSE(sim->streaming());
}

// Ten seconds on a manual clock: the session's own timers jump, the radio stays silent.
TEST(Protocol1Session, TenSilentSecondsEndTheRunWithoutAStop) {
  RadioSimConfig config;
  auto sim = sim_at("127.0.12.8", config);
  ASSERT_TRUE(sim);
  sim->set_silent(true);
  base::log::Capture capture("trace");
  asio::io_context io;
  base::ManualClock clock(io);
  auto opened = open_session(io, device_of(*sim));
  ASSERT_TRUE(opened.session);
  const auto started = clock.now();
  const auto result = testing::run_with<Result>(clock, io, Protocol1Session::run(std::move(*opened.session), clock));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::ConnectionLost);
  EXPECT_EQ(clock.now() - started, 10s);
  EXPECT_EQ(capture.count("P1 No data received for 10s, connection lost"), 1u);
  auto& streams = *opened.streams;
  EXPECT_EQ(streams.iq.try_recv().error(), base::ChannelError::closed);
  EXPECT_EQ(streams.status.try_recv().error(), base::ChannelError::closed);
  EXPECT_TRUE(streams.commands.is_closed());
  // Idle packets went on (the radio's socket drops most of ten seconds sent in a burst); a
  // Stop never did.
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return all.size() > 100; }, 2s));
  std::this_thread::sleep_for(50ms);
  const auto all = sim->received();
  EXPECT_EQ(std::ranges::count_if(all, [](const auto& d) { return d.bytes.size() == 64; }), 1) << "only Start";
}

// A keyed radio whose datagrams stop coming (the radio gone, or only its datagrams lost on
// the way): the run ends as lost after ten seconds, and its last packet clears MOX, for a radio
// that is still there keeps MOX from the last packet it got. Still no Stop.
TEST(Protocol1Session, TenSilentSecondsOfAKeyedRadioEndTheRunUnkeyedWithoutAStop) {
  auto sim = sim_at("127.0.12.90");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.command(command::SetPtt{true});
  run.run_for(200ms, 2ms);
  ASSERT_GT(count_if(sim->received(), keyed), 0u);
  sim->set_silent(true);
  run.run_for(10500ms, 2ms);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().kind(), ProtocolError::Kind::ConnectionLost);
  run.sync();
  const auto all = sim->received();
  const auto last_data = std::find_if(all.rbegin(), all.rend(), is_data);
  ASSERT_NE(last_data, all.rend());
  EXPECT_FALSE(keyed(*last_data)) << "the stream ended on a packet that keys the radio";
  EXPECT_EQ(std::ranges::count_if(all, [](const auto& d) { return d.bytes.size() == 64; }), 1) << "only Start";
}

TEST(Protocol1Session, CommandsReachTheRadioWithTheRotation) {
  auto sim = sim_at("127.0.12.11");
  ASSERT_TRUE(sim);
  Running run(device_of(*sim));
  ASSERT_TRUE(run.ok());
  base::log::Capture capture("trace");
  struct Case {
    Protocol1Command command;
    const char* line;
  };
  const Case cases[] = {
      {command::SetTxFrequency{14'074'000}, "P1 TX freq -> 14074000 Hz"},
      {command::SetRxFrequency{0, 14'074'500}, "P1 RX 0 freq -> 14074500 Hz"},
      {command::SetRxFrequency{12, 1}, "P1 RX 12 freq -> 1 Hz"},
      {command::SetSampleRate{96'000}, "P1 Sample rate -> 96000"},
      {command::SetNddc{0}, "P1 NDDC -> 0"},
      {command::SetDrive{200}, "P1 TX drive -> 200"},
      {command::SetRxAttenuation{20}, "P1 RX attenuation -> 20 dB"},
      {command::SetLnaGain{70}, "P1 RX gain (HL2 AD9866 LNA) -> 6 (0..60)"},
      {command::SetCwMode{true}, "P1 TX CW mode -> true"},
  };
  for (const auto& c : cases) run.command(c.command);
  for (const auto& c : cases) EXPECT_TRUE(wait_for_line(capture, c.line, 1s)) << c.line;
  // Within a rotation or so the radio holds the new image (a loaded host may take longer).
  using Four = std::array<std::uint8_t, 4>;
  const auto holds_all = [](const auto& r) {
    return r.by_address[1] == Four{0x00, 0xD6, 0xC0, 0x90} && r.by_address[2] == Four{0x00, 0xD6, 0xC2, 0x84} &&
           r.by_address[9] == Four{200, 0x08, 0, 0} && r.by_address[10] == Four{0, 0, 0, 0x46} &&
           r.sample_rate == 96'000u && r.ddc_count == 1;
  };
  const auto until = SteadyClock::now() + 5s;
  while (!holds_all(sim->registers()) && SteadyClock::now() < until) std::this_thread::sleep_for(2ms);
  const auto regs = sim->registers();
  EXPECT_EQ(regs.by_address[1], (Four{0x00, 0xD6, 0xC0, 0x90}));
  EXPECT_EQ(regs.by_address[2], (Four{0x00, 0xD6, 0xC2, 0x84}));
  EXPECT_EQ(regs.by_address[9], (Four{200, 0x08, 0, 0}));
  EXPECT_EQ(regs.by_address[10], (Four{0, 0, 0, 0x46})) << "HermesLite LNA gain 6";
  EXPECT_EQ(regs.sample_rate, 96'000u);
  EXPECT_EQ(regs.ddc_count, 1);
}

std::vector<IqSample> tone(std::size_t n, double start) {
  std::vector<IqSample> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::polar(0.5, 0.01 * (start + static_cast<double>(i)));
  return out;
}

// Keyed, a packet waits for its 126 samples while the radio still has some to play; every
// sample goes out once and in order, and a voice key-up drops what was not sent.
TEST(Protocol1Session, KeyedPacketsWaitForAFullPacketAndKeyUpDropsWhatIsLeft) {
  auto sim = sim_at("127.0.12.22");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.run_for(10ms);
  base::log::Capture capture("trace");
  auto& tx = run.streams->tx;
  sim->clear_received();
  const auto keyed_samples = [&] {
    std::vector<double> out;
    for (const auto& p : tx_packets(sim->received()))
      if (p.mox) out.insert(out.end(), p.i.begin(), p.i.end());
    return out;
  };
  const auto expect_tone = [](std::span<const double> sent, double start) {
    const auto pushed = tone(sent.size(), start);
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_NEAR(sent[i], pushed[i].real(), 1.0 / 32767) << i;
  };

  // 1000 samples make seven packets, which go out at key-down; 118 wait while the radio
  // plays the seven (18 ms).
  ASSERT_EQ(tx.push(tone(1000, 0)), 1000u);
  run.command(command::SetPtt{true});
  run.run_for(15ms);
  auto sent = keyed_samples();
  ASSERT_EQ(sent.size(), 7 * 126u);
  expect_tone(sent, 0);
  ASSERT_EQ(tx.push(tone(8, 1000)), 8u);
  run.run_for(1ms);
  sent = keyed_samples();
  ASSERT_EQ(sent.size(), 8 * 126u);
  expect_tone(sent, 0);
  std::optional<std::uint32_t> previous;
  for (const auto& d : sim->received()) {
    if (!is_data(d)) continue;
    if (previous) {
      ASSERT_EQ(sequence_of(d.bytes), *previous + 1);
    }
    previous = sequence_of(d.bytes);
  }
  ASSERT_EQ(tx.push(tone(5, 1008)), 5u);
  run.command(command::SetPtt{false});
  EXPECT_EQ(tx.write_available(), tx_ring_capacity) << "key-up leaves samples in the ring";
  EXPECT_TRUE(capture.contains("[P1 TX CLIP] session: total=1008 clipped_re=0 (0.000%) clipped_im=0 (0.000%)"));

  // At the next key-down nothing stale goes out; fresh samples do.
  sim->clear_received();
  run.command(command::SetPtt{true});
  run.run_for(5ms);
  ASSERT_EQ(tx.push(tone(126, 5000)), 126u);
  run.run_for(5ms);
  sent = keyed_samples();
  const auto first = std::ranges::find_if(sent, [](double v) { return v != 0.0; });
  ASSERT_NE(first, sent.end());
  ASSERT_GE(sent.end() - first, 126);
  expect_tone(std::span(first, first + 126), 5000);
  run.command(command::SetPtt{false});
}

// Four DDCs put 38 receive samples in a packet; the transmit side still carries 126.
TEST(Protocol1Session, TransmitPacingIgnoresTheReceiveLayout) {
  auto sim = sim_at("127.0.12.12");
  ASSERT_TRUE(sim);
  Stepped run(*sim, 4);
  ASSERT_TRUE(run.ok());
  run.run_for(20ms);
  base::log::Capture capture("trace");
  EXPECT_TRUE(keeps_the_cadence(run, *sim));

  ASSERT_EQ(run.streams->tx.push(tone(1008, 0)), 1008u);
  run.command(command::SetPtt{true});
  run.run_for(30ms);
  EXPECT_GE(count_if(sim->received(), keyed), 8u);
  run.command(command::SetPtt{false});
  run.run_for(10ms);
  ASSERT_TRUE(capture.contains("P1 PTT OFF stats"));
  const auto sent = sim->tx_samples();
  ASSERT_GE(sent.size(), 1008u);
  const auto pushed = tone(1008, 0);
  for (std::size_t i = 0; i < pushed.size(); ++i) ASSERT_NEAR(sent[i][0], pushed[i].real(), 1.0 / 32767) << i;
}

// Keyed in CW with nothing to send: MOX packets of silence keep the radio's cadence.
TEST(Protocol1Session, KeyedInCwModeWithoutSamplesKeepsTheCadence) {
  auto sim = sim_at("127.0.12.13");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  base::log::Capture capture("trace");
  run.command(command::SetCwMode{true});
  run.command(command::SetPtt{true});
  run.run_for(20ms);
  ASSERT_TRUE(capture.contains("P1 PTT OFF -> ON"));
  EXPECT_TRUE(
      keeps_the_cadence(run, *sim, [](const auto& all) { EXPECT_EQ(count_if(all, keyed), count_if(all, is_data)); }));
  for (const auto& sample : sim->tx_samples()) ASSERT_EQ(sample, (std::array<double, 2>{0, 0}));
  run.command(command::SetPtt{false});
  run.run_for(10ms);
  ASSERT_TRUE(capture.contains("P1 PTT OFF stats: subframes_with_data=0, subframes_empty="));
}

// In CW mode MOX is the key: each edge reaches the radio in a packet sent at once, not with
// the next unkeyed burst (up to four packets, 10.5 ms apart), so dits keep their length. On the
// session's manual clock "at once" is exact: the edge's packet is out before time moves on, and
// no other data packet goes before it.
TEST(Protocol1Session, CwKeyEdgesGoOutAtOnce) {
  auto sim = sim_at("127.0.12.14");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.command(command::SetCwMode{true});
  run.run_for(50ms);
  constexpr int edges = 24;
  std::string late;
  for (int i = 0; i < edges; ++i) {
    // Edges at phases that sweep the burst interval.
    run.run_for(std::chrono::microseconds(20'000 + 437 * i));
    const bool down = i % 2 == 0;
    const auto from = sim->received().size();
    run.command(command::SetPtt{down});
    run.sync();
    const auto seen = sim->received();
    bool edge = false;
    int earlier = 0;
    for (auto k = from; k < seen.size() && !edge; ++k) {
      if (!is_data(seen[k])) continue;
      edge = keyed(seen[k]) == down;
      earlier += edge ? 0 : 1;
    }
    if (!edge || earlier > 0)
      late += fmt::format("edge {}: {} data packets before it{}\n", i, earlier, edge ? "" : ", the edge not sent");
  }
  EXPECT_TRUE(late.empty()) << late;
}

TEST(Protocol1Session, KeyedPacingFollowsTheFifoEstimate) {
  auto sim = sim_at("127.0.12.10");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.run_for(20ms);
  base::log::Capture capture("trace");
  // Far more than the radio can take at once: the pacing, not the producer, sets the rate.
  ASSERT_EQ(run.streams->tx.push(tone(96'000, 0)), 96'000u);
  run.command(command::SetPtt{true});
  run.run_for(1s);
  run.command(command::SetPtt{false});
  run.run_for(10ms);
  ASSERT_TRUE(capture.contains("P1 PTT OFF stats"));
  const auto packets = static_cast<double>(count_if(sim->received(), keyed));
  // The FIFO filled to its high mark, then one packet per 126 samples the radio drained over
  // the second on the session's clock: never more, which would overfill it, nor fewer.
  EXPECT_LE(packets, (1440 + 48'000) / 126.0 + 1);
  EXPECT_GE(packets, (1440 + 48'000) / 126.0 - 3);
  // The session's own estimate, as its pace lines report it.
  const std::regex pace(R"(\[P1 TX PACE\] fifo_est=(\d+) samp \([0-9.]+ ms\), next_sleep=.*)");
  std::size_t pace_lines = 0;
  for (const auto& line : capture.messages()) {
    std::smatch m;
    if (!std::regex_match(line, m, pace)) continue;
    ++pace_lines;
    EXPECT_LE(std::stoul(m[1]), 1440u) << line;
    EXPECT_GE(std::stoul(m[1]), 288u) << line;
  }
  EXPECT_GT(pace_lines, 0u);
}

// The stream ended as a Stop ends it: the Stop last, and the packet before it with MOX clear. The
// session's socket is closed by then: once the Stop is in, so is everything it sent (a loaded
// host may take a while to hand the simulator its datagrams).
void expect_unkeyed_then_stopped(RadioSim& sim) {
  ASSERT_TRUE(sim.wait_for(
      [](const auto& all) {
        return std::ranges::any_of(all, [](const auto& d) { return d.bytes.size() == 64 && d.bytes[3] == 0x00; });
      },
      10s));
  const auto all = sim.received();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().bytes.size(), 64u) << "the Stop comes last";
  const auto& before_stop = all[all.size() - 2];
  EXPECT_TRUE(is_data(before_stop));
  EXPECT_FALSE(keyed(before_stop)) << "the packet before the Stop unkeys the radio";
}

// A radio holds the MOX state of the last packet it got: a session stopped while keyed (by
// the operator's PTT, or in CW by the radio's own keyer) unkeys it with one packet first.
TEST(Protocol1Session, AKeyedStopUnkeysTheRadioFirst) {
  for (const bool cw : {false, true}) {
    SCOPED_TRACE(cw ? "CW" : "phone");
    auto sim = sim_at(cw ? "127.0.12.16" : "127.0.12.17");
    ASSERT_TRUE(sim);
    Running run(device_of(*sim));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run.streams->iq.recv_blocking_for(1s));
    if (cw) {
      run.command(command::SetCwMode{true});
    }
    run.command(command::SetPtt{true});
    if (!cw) {
      ASSERT_EQ(run.streams->tx.push(tone(1000, 0)), 1000u);
    }
    ASSERT_TRUE(sim->wait_for([](const auto& all) { return count_if(all, keyed) >= 2; }, 1s));
    run.command(command::Stop{});
    ASSERT_TRUE(run.wait_end(2s));
    expect_unkeyed_then_stopped(*sim);
  }
}

// A stream whose driver is gone (a radio task aborted after its grace drops the link's ends
// without a Stop) ends as a Stop ends it: the radio gets a packet with MOX clear, then the Stop,
// rather than the last key streamed on until the radio stops answering. In CW the carrier
// fades first, as at the process's stop.
TEST(Protocol1Session, AStreamWhoseDriverIsGoneUnkeysAndStops) {
  for (const bool cw : {false, true}) {
    SCOPED_TRACE(cw ? "CW" : "phone");
    auto sim = sim_at(cw ? "127.0.12.91" : "127.0.12.92");
    ASSERT_TRUE(sim);
    Running run(device_of(*sim));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run.streams->iq.recv_blocking_for(1s));
    if (cw) run.command(command::SetCwMode{true});
    run.command(command::SetPtt{true});
    ASSERT_EQ(run.streams->tx.push(tone(48'000, 0)), 48'000u);
    ASSERT_TRUE(sim->wait_for([](const auto& all) { return count_if(all, keyed) >= 20; }, 5s));
    run.streams.reset();
    const auto ended = run.wait_end(10s);
    ASSERT_TRUE(ended) << "still streaming with nobody driving it";
    EXPECT_TRUE(*ended);
    expect_unkeyed_then_stopped(*sim);
  }
}

// A radio keys from the MOX bit of the packets it gets: a PTT whose audio never comes (a
// browser that sends no microphone frames) still keys it, with silence, and the audio that
// comes later follows in full packets.
TEST(Protocol1Session, AKeyedTransmitterWithoutSamplesKeepsMoxOnTheAir) {
  auto sim = sim_at("127.0.12.56");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.run_for(20ms);
  sim->clear_received();
  run.command(command::SetPtt{true});
  run.run_for(50ms);
  auto packets = tx_packets(sim->received());
  const auto keyed_packets = [](const std::vector<TxPacket>& all) {
    return std::ranges::count_if(all, [](const TxPacket& p) { return p.mox; });
  };
  // One packet per 126 samples the radio plays: 50 ms hold 19 of them.
  EXPECT_GE(keyed_packets(packets), 17);
  EXPECT_LE(keyed_packets(packets), 21);
  for (const auto& p : packets)
    for (const double v : p.i) ASSERT_EQ(v, 0.0);

  const auto voice = tone(504, 0);
  ASSERT_EQ(run.streams->tx.push(voice), 504u);
  run.run_for(20ms);
  packets = tx_packets(sim->received());
  std::vector<double> sent;
  for (const auto& p : packets)
    if (p.mox) sent.insert(sent.end(), p.i.begin(), p.i.end());
  const auto first = std::ranges::find_if(sent, [](double v) { return v != 0.0; });
  ASSERT_NE(first, sent.end());
  ASSERT_EQ((first - sent.begin()) % 126, 0) << "the audio starts a packet";
  for (std::size_t k = 0; k < voice.size(); ++k)
    ASSERT_NEAR(first[static_cast<std::ptrdiff_t>(k)], voice[k].real(), 1.0 / 32767) << k;

  run.command(command::SetPtt{false});
  run.run_for(10ms);
  packets = tx_packets(sim->received());
  ASSERT_FALSE(packets.empty());
  EXPECT_FALSE(packets.back().mox);
}

// The transmitter's CW stream as the radio task produces it: the lead's silence at key-down,
// then marks (never zero inside, with 8 ms ramps) and spaces, then the keyer's hang and the
// trail. Returns the stream and the length of every mark. At 20 wpm: words of two characters
// ("UU"), each a dit, a dit and a dah.
struct CwOver {
  std::vector<IqSample> samples;
  std::vector<std::size_t> marks;
};
// One mark of `n` samples at half scale, on its 8 ms ramps.
void add_mark(CwOver& over, std::size_t n) {
  constexpr std::size_t ramp = 384;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t edge = std::min(k, n - 1 - k);
    const double shape = edge < ramp ? std::pow(std::sin(M_PI / 2 * static_cast<double>(edge) / ramp), 2) : 1.0;
    over.samples.emplace_back(0.5 * (0.05 + 0.95 * shape), 0.0);
  }
  over.marks.push_back(n);
}
CwOver cw_over(std::chrono::milliseconds length, std::size_t tail) {
  constexpr std::size_t dit = 2'880;
  CwOver over;
  over.samples.assign(960, IqSample{});
  const auto space = [&](std::size_t n) { over.samples.insert(over.samples.end(), n, IqSample{}); };
  const std::size_t total = static_cast<std::size_t>(length.count()) * 48;
  for (std::size_t e = 0;; ++e) {
    add_mark(over, e % 3 == 2 ? 3 * dit : dit);
    if (over.samples.size() >= total) break;
    space(e % 6 == 5 ? 7 * dit : e % 3 == 2 ? 3 * dit : dit);
  }
  space(tail);
  return over;
}
// A key held down for `length` (tuning an amplifier): the lead, one mark, the trail.
CwOver held_key(std::chrono::milliseconds length) {
  CwOver over;
  over.samples.assign(960, IqSample{});
  add_mark(over, static_cast<std::size_t>(length.count()) * 48);
  over.samples.insert(over.samples.end(), 960, IqSample{});
  return over;
}

std::vector<double> keyed_samples(const std::vector<TxPacket>& packets);
testing::MorseCopy copied(std::span<const double> played, double unit);
double largest_step(std::span<const double> samples);

// Nonzero runs of the samples of keyed packets, and the keyed samples after the last of them.
struct Heard {
  std::vector<std::size_t> marks;
  std::size_t after_last = 0;
};
Heard heard(const std::vector<TxPacket>& packets) {
  Heard h;
  std::size_t run = 0, zeros = 0;
  for (const auto& p : packets) {
    if (!p.mox) continue;
    for (const double v : p.i) {
      if (v != 0.0) {
        ++run;
        zeros = 0;
        continue;
      }
      if (run > 0) h.marks.push_back(std::exchange(run, 0));
      ++zeros;
    }
  }
  if (run > 0) h.marks.push_back(run);
  h.after_last = zeros;
  return h;
}

// A 70 s keyer over on the manual clock, the host stalling 12 ms every quarter second: the
// keyed packets catch up after each stall instead of falling behind, so at the key-up every
// mark has gone out whole and the hang and trail play out before MOX clears.
TEST(Protocol1Session, ALongCwOverLosesNoElementAndPlaysItsTrailOut) {
  auto sim = sim_at("127.0.12.57");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.command(command::SetCwMode{true});
  run.run_for(10ms);
  constexpr std::size_t hang_and_trail = 14'880;  // 290 ms of hang, 20 ms of trail
  const auto over = cw_over(70s, hang_and_trail);
  sim->clear_received();
  run.command(command::SetPtt{true});
  const auto keyed_at = run.now();
  std::size_t pushed = 0;
  // The radio task pushes what the radio's receive packets stand for, 126 samples at a time,
  // and its sequencer releases once it has produced the trail.
  const auto produce = [&](base::Clock::time_point now) {
    const auto due = std::min<std::size_t>(
        over.samples.size(),
        static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 126 * 126 + 960);
    if (due <= pushed) return;
    const auto part = std::span(over.samples).subspan(pushed, due - pushed);
    pushed += run.streams->tx.push(part);
    if (pushed == over.samples.size()) run.command(command::SetPtt{false});
  };
  while (pushed < over.samples.size()) {
    run.run_for(250ms, 1ms, produce);
    run.run_for(12ms, 12ms, produce);
  }
  ASSERT_EQ(pushed, over.samples.size());
  run.run_for(200ms);
  const auto packets = tx_packets(sim->received());
  ASSERT_FALSE(packets.empty());
  EXPECT_FALSE(packets.back().mox);
  const auto got = heard(packets);
  EXPECT_EQ(got.marks.size(), over.marks.size());
  EXPECT_EQ(got.marks, over.marks) << "every mark whole, none split by a hole";
  // The trail at the radio: all of it, and at most the silence that fills the last packet.
  EXPECT_GE(got.after_last, hang_and_trail);
  EXPECT_LE(got.after_last, hang_and_trail + 125);
}

// A CW key-up plays out what the transmitter produced before it: every element still queued with
// its ramps, and the trail, then the packet that clears MOX. However much is queued (a stalled
// host, then the radio task's burst of late blocks, can leave more than a second behind the
// radio's FIFO), the carrier ends within 250 ms of the character under way at the key-up (never
// cut short): spaces are shortened and whole characters left out, never a mark (none cut, split
// or merged, no step on the air). A Stop that comes meanwhile waits for it.
TEST(Protocol1Session, ACwKeyUpPlaysOutWhatIsQueuedBeforeMoxClears) {
  struct Case {
    const char* ip;
    std::chrono::milliseconds over;
    bool stop;
  };
  const Case cases[] = {{"127.0.12.58", 300ms, true}, {"127.0.12.59", 1'200ms, false}, {"127.0.12.60", 1'200ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms queued{}", c.over.count(), c.stop ? ", then a Stop" : ""));
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Stepped run(*sim);
    ASSERT_TRUE(run.ok());
    run.command(command::SetCwMode{true});
    run.run_for(10ms);
    const auto over = cw_over(c.over, 960);
    sim->clear_received();
    run.command(command::SetPtt{true});
    // Everything at once: the FIFO limits what is sent, so most of it is still queued.
    ASSERT_EQ(run.streams->tx.push(over.samples), over.samples.size());
    run.run_for(10ms);
    run.command(command::SetPtt{false});
    if (c.stop) run.command(command::Stop{});
    run.run_for(c.over + 2s);
    const auto all = sim->received();
    const auto packets = tx_packets(all);
    const auto got = heard(packets);
    EXPECT_GE(got.after_last, 960u) << "the trail";
    const auto played = keyed_samples(packets);
    const auto copy = copied(played, 2'880);
    EXPECT_TRUE(copy.faults.empty()) << fmt::format("{}", fmt::join(copy.faults, "\n"));
    EXPECT_TRUE(std::ranges::all_of(copy.text, [](char x) { return x == 'U' || x == ' '; })) << "copied " << copy.text;
    EXPECT_LE(largest_step(played), 0.03) << "a step on the air";
    // Keyed 10 ms before the key-up, then the character under way (the lead and the first "U",
    // 440 ms: its first mark went out before the key-up) and at most 250 ms.
    EXPECT_LE(played.size(), 21'120u + 48u * 260) << "keyed " << played.size() / 48 << " ms";
    ASSERT_FALSE(packets.empty());
    EXPECT_FALSE(packets.back().mox);
    if (!c.stop) continue;
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(*run.result);
    const auto stop = std::ranges::find_if(all, [](const SimDatagram& d) { return d.bytes.size() == 64; });
    ASSERT_NE(stop, all.end());
    EXPECT_TRUE(std::none_of(stop, all.end(), [](const SimDatagram& d) { return is_data(d); })) << "the Stop comes last";
  }
}

// Where each mark of a stream starts, in samples from its first.
std::vector<std::size_t> mark_starts(std::span<const double> magnitudes) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < magnitudes.size(); ++k)
    if (magnitudes[k] != 0.0 && (k == 0 || magnitudes[k - 1] == 0.0)) out.push_back(k);
  return out;
}
std::vector<double> keyed_samples(const std::vector<TxPacket>& packets) {
  std::vector<double> out;
  for (const auto& p : packets)
    if (p.mox) out.insert(out.end(), p.i.begin(), p.i.end());
  return out;
}
// The Morse a reader copies from keyed samples at `unit` samples a dit.
testing::MorseCopy copied(std::span<const double> played, double unit) {
  std::vector<double> magnitude;
  for (const double v : played) magnitude.push_back(std::abs(v));
  return testing::copy_morse(magnitude, unit);
}

// An operator's voice key-up plays out the over's queued audio before MOX clears: all of it when
// it fits in 200 ms past the key-up (the silence the transmitter pushed it out with is not
// played), and a larger backlog is cut there, fading out over 5 ms rather than stopping on a
// step at full level.
TEST(Protocol1Session, AVoiceKeyUpPlaysOutItsQueuedAudioWithinABound) {
  struct Case {
    const char* what;
    const char* ip;
    std::size_t audio, silence;
    bool cut;
  } cases[] = {
      {"50 ms of audio, then the chain's silence", "127.0.12.70", 2'400, 4'000, false},
      {"a backlog of 500 ms", "127.0.12.71", 24'000, 0, true},
  };
  constexpr double level = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Stepped run(*sim);
    ASSERT_TRUE(run.ok());
    run.run_for(10ms);
    sim->clear_received();
    std::vector<IqSample> over(c.audio, IqSample{level, 0.0});
    over.resize(c.audio + c.silence);
    run.command(command::SetPtt{true});
    ASSERT_EQ(run.streams->tx.push(over), over.size());
    run.run_for(10ms);
    const auto key_up = run.now();
    run.command(command::SetPtt{.on = false, .play_out = true});
    std::optional<base::Clock::time_point> cleared;
    for (int k = 0; k < 400 && !cleared; ++k) {
      run.run_for(1ms);
      const auto packets = tx_packets(sim->received());
      if (!packets.empty() && !packets.back().mox) cleared = run.now();
    }
    ASSERT_TRUE(cleared) << "MOX never cleared";
    EXPECT_LE(*cleared - key_up, 200ms + 4ms) << "MOX held " << std::chrono::duration<double, std::milli>(*cleared - key_up).count() << " ms";
    const auto sent = keyed_samples(tx_packets(sim->received()));
    const auto at_level = [](double x) { return std::abs(x - level) < 1.0 / 32767; };
    const auto last_sound = static_cast<std::size_t>(
        std::find_if(sent.rbegin(), sent.rend(), [](double x) { return x != 0.0; }).base() - sent.begin());
    EXPECT_LT(sent.size() - last_sound, 126u) << "no more than the last packet's fill after the audio";
    if (!c.cut) {
      EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(sent, at_level)), c.audio) << "all of the over's audio";
      continue;
    }
    ASSERT_GT(last_sound, 240u);
    const auto ramp = std::span(sent).subspan(last_sound - 240, 240);
    EXPECT_TRUE(std::ranges::is_sorted(ramp, std::greater<>())) << "the cut fades out, never rising";
    EXPECT_LT(ramp.back(), 0.01 * level);
    EXPECT_TRUE(at_level(sent[last_sound - 241])) << "at full level before the fade";
  }
}

// A CW over keyed on the manual clock whose producer (the radio task) pushes nothing from
// `stall_at` for `stall`, then everything due at once, as the radio task does with the blocks
// that queued meanwhile. Returns the over and the packets the radio got.
struct StalledOver {
  CwOver over;
  std::vector<TxPacket> packets;
};
StalledOver stalled_over(const char* ip, CwOver over, std::chrono::milliseconds stall_at, std::chrono::milliseconds stall) {
  StalledOver out;
  auto sim = sim_at(ip);
  if (!sim) return out;
  Stepped run(*sim);
  if (!run.ok()) return out;
  run.command(command::SetCwMode{true});
  run.run_for(10ms);
  out.over = std::move(over);
  const auto& samples = out.over.samples;
  sim->clear_received();
  run.command(command::SetPtt{true});
  const auto keyed_at = run.now();
  std::size_t pushed = 0;
  const auto produce = [&](base::Clock::time_point now) {
    if (now >= keyed_at + stall_at && now < keyed_at + stall_at + stall) return;
    const auto due = std::min<std::size_t>(
        samples.size(),
        static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 64 * 64 + 960);
    if (due <= pushed) return;
    pushed += run.streams->tx.push(std::span(samples).subspan(pushed, due - pushed));
    if (pushed == samples.size()) run.command(command::SetPtt{false});
  };
  while (pushed < samples.size()) run.run_for(100ms, 1ms, produce);
  run.run_for(1s);
  out.packets = tx_packets(sim->received());
  return out;
}

// A producer that stalls inside a mark leaves no hole in it: the radio gets the mark's level
// while it waits, and the mark keeps its length (the samples the wait stood in for are not sent
// again). In a space the wait is silence and the space likewise keeps its place.
TEST(Protocol1Session, AProducerStallInsideACwMarkLeavesNoHole) {
  // The over's third element is a dah of 180 ms whose samples the producer brings from 240 ms
  // on: it stops 10 ms into them for 60 ms, 40 ms longer than the 20 ms the lead keeps it ahead
  // of the radio.
  const auto got = stalled_over("127.0.12.61", cw_over(2s, 960), 250ms, 60ms);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_FALSE(got.packets.back().mox);
  const auto heard_marks = heard(got.packets);
  EXPECT_EQ(heard_marks.marks, got.over.marks) << "every mark whole, none split by a hole";
}

// After the producer stalls (and then brings what it owes in a burst), the edges reach the radio
// late by the stall; the backlog shrinks in the spaces, never inside a mark, so that within a
// second of the stall every edge is back within 50 ms of where it was before.
TEST(Protocol1Session, ACwBacklogAfterAStallShrinksInTheSpacesWithinASecond) {
  // 150 ms from 1.51 s on: the producer, 20 ms ahead, stops 10 ms into a space of 60 ms inside a
  // character and comes back after the next mark (and the space after it) began: 100 ms of the
  // wait are owed after the space, and the next word space works them off.
  const auto stall_at = 1'510ms;
  const auto stall = 150ms;
  const auto got = stalled_over("127.0.12.62", cw_over(4s, 960), stall_at, stall);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_EQ(heard(got.packets).marks, got.over.marks) << "every mark whole: only spaces shrink";
  std::vector<double> produced;
  for (const auto& x : got.over.samples) produced.push_back(std::abs(x));
  const auto sent = mark_starts(produced);
  const auto played = mark_starts(keyed_samples(got.packets));
  ASSERT_EQ(played.size(), sent.size());
  const auto lag = [&](std::size_t k) { return static_cast<double>(played[k]) - static_cast<double>(sent[k]); };
  const double floor = lag(0);
  const std::size_t stall_end = static_cast<std::size_t>((stall_at + stall).count()) * 48 + 960;
  double worst = 0.0, settled = 0.0;
  std::size_t settled_from = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (sent[k] < stall_end) continue;
    worst = std::max(worst, lag(k) - floor);
    if (sent[k] < stall_end + 48'000) continue;
    if (settled_from == 0) settled_from = k;
    settled = std::max(settled, lag(k) - floor);
  }
  ASSERT_GT(settled_from, 0u);
  RecordProperty("edge_lag_after_stall_ms", fmt::format("{:.1f}", worst / 48.0));
  RecordProperty("edge_lag_a_second_later_ms", fmt::format("{:.1f}", settled / 48.0));
  EXPECT_GT(worst, 48.0 * 40) << "the stall delayed the edges after it";
  EXPECT_LE(settled, 48.0 * 50) << "a second after the stall the edges are within 50 ms of before (worst "
                                << worst / 48.0 << " ms right after it)";
}

// The largest change from one keyed sample to the next.
double largest_step(std::span<const double> samples) {
  double out = 0.0;
  for (std::size_t k = 1; k < samples.size(); ++k) out = std::max(out, std::abs(samples[k] - samples[k - 1]));
  return out;
}

// A producer that stalls inside a mark for longer than the pads hold its level: the carrier
// fades out on a ramp, and when the producer comes back the rest of the element it lost is not
// sent (a second element starting on a step), nor are the 200 ms of it the pads stood in for
// sent again: the edges after it are late by what the hold stretched the element, not by the
// stall, and the spaces work that off.
TEST(Protocol1Session, AProducerStallPastTheHoldLosesTheRestOfItsElementOnARamp) {
  // The third element is a dah of 180 ms from 260 ms on; the producer, 20 ms ahead of the
  // radio, stops 52 ms into it for 250 ms.
  const auto stall_at = 292ms;
  const auto stall = 250ms;
  const auto got = stalled_over("127.0.12.63", cw_over(3s, 960), stall_at, stall);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_FALSE(got.packets.back().mox);
  const auto played = keyed_samples(got.packets);
  // The marks open at 5% of their level; their ramps are 8 ms long.
  EXPECT_LE(largest_step(played), 0.03) << "a step on the air";
  auto marks = heard(got.packets).marks;
  auto expected = got.over.marks;
  ASSERT_EQ(marks.size(), expected.size()) << "one element each, none split";
  EXPECT_GT(marks[2], expected[2]) << "the lost dah held its level for the hold";
  marks.erase(marks.begin() + 2);
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(marks, expected) << "every other mark whole";
  std::vector<double> produced;
  for (const auto& x : got.over.samples) produced.push_back(std::abs(x));
  const auto sent = mark_starts(produced);
  const auto starts = mark_starts(played);
  ASSERT_EQ(starts.size(), sent.size());
  const auto lag = [&](std::size_t k) { return (static_cast<double>(starts[k]) - static_cast<double>(sent[k])) / 48.0; };
  const double before = lag(0);
  double right_after = 0.0, a_second_later = 0.0;
  for (std::size_t k = 3; k < sent.size(); ++k) {
    if (sent[k] < 48 * 1'500) right_after = std::max(right_after, lag(k) - before);
    else a_second_later = std::max(a_second_later, lag(k) - before);
  }
  std::printf("[ cw stall ] 250 ms stall 52 ms into a dah: the next edges %.1f ms late, a second on %.1f ms; largest step %.4f\n",
              right_after, a_second_later, largest_step(played));
  EXPECT_LT(right_after, 200.0) << "the pads' 200 ms sent again";
  EXPECT_LE(a_second_later, 50.0);
}

// A producer that stalls past the hold inside a mark that is still keyed when it comes back (a
// slow sender's dah, 600 ms): the late rest of the lost element is not keyed again, so the mark
// stays one element, shortened to the hold, instead of two on their ramps. The log says once
// that the radio task was away.
TEST(Protocol1Session, AProducerStallPastTheHoldInsideALongMarkLeavesItOneElement) {
  base::log::Capture capture("warn");
  CwOver over;
  over.samples.assign(960, IqSample{});
  add_mark(over, 2'880);
  over.samples.insert(over.samples.end(), 2'880, IqSample{});
  add_mark(over, 28'800);
  over.samples.insert(over.samples.end(), 8'640, IqSample{});
  add_mark(over, 2'880);
  over.samples.insert(over.samples.end(), 960, IqSample{});
  // The long mark from 140 ms on; the producer, 20 ms ahead, stops 52 ms into it for 250 ms.
  const auto got = stalled_over("127.0.12.88", std::move(over), 172ms, 250ms);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_FALSE(got.packets.back().mox);
  const auto marks = heard(got.packets).marks;
  ASSERT_EQ(marks.size(), 3u) << "the long mark split in two";
  EXPECT_EQ(marks[0], 2'880u);
  EXPECT_EQ(marks[2], 2'880u);
  EXPECT_GE(marks[1], 2'496u + CwBacklog::max_hold) << "held for the hold";
  EXPECT_LE(largest_step(keyed_samples(got.packets)), 0.03) << "a step on the air";
  EXPECT_EQ(capture.count("P1 CW: the radio task brought no transmit samples for more than 200ms"), 1u)
      << fmt::format("{}", fmt::join(capture.messages(), "\n"));
}

// The longest run of silent samples from the first of the carrier on (the trail at the end too).
std::size_t longest_silence(std::span<const double> samples) {
  std::size_t longest = 0, run = 0;
  for (auto it = std::ranges::find_if(samples, [](double x) { return x != 0.0; }); it != samples.end(); ++it) {
    run = *it == 0.0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// An operator holds the key (tuning an amplifier) while the producer stalls for longer than the
// hold: the carrier fades out when the hold runs out, and when the producer comes back with the
// key still down the carrier comes back on a rising edge. The radio is never keyed without a
// carrier for longer than the hold, and never sees a step.
TEST(Protocol1Session, AKeyHeldAcrossAProducerStallPastTheHoldComesBackWithItsCarrier) {
  const auto got = stalled_over("127.0.12.84", held_key(3s), 1s, 350ms);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_FALSE(got.packets.back().mox);
  const auto played = keyed_samples(got.packets);
  const auto silent = longest_silence(played);
  const std::size_t carrier = static_cast<std::size_t>(std::ranges::count_if(played, [](double x) { return x != 0.0; }));
  std::printf("[ cw hold ] 3 s key-down, 350 ms producer stall: longest keyed silence %.1f ms, carrier %.1f of 3000 ms, largest step %.4f\n",
              static_cast<double>(silent) / 48.0, static_cast<double>(carrier) / 48.0, largest_step(played));
  EXPECT_LE(silent, CwBacklog::max_hold) << "keyed without a carrier for longer than the hold";
  EXPECT_GE(carrier, 48u * 2'500) << "the carrier of the rest of the key-down";
  EXPECT_LE(largest_step(played), 0.03) << "a step on the air";
}

// A key held 12 s on a host that is stopped for 600 ms every 3 s (the producer and the streaming
// task alike): each stop is time the radio went without, not a backlog the rest of the key-down
// is played late by. At the key-up (the producer's ramp and trail, then PTT off) the carrier ends
// and MOX clears within 250 ms, however often the host stalled.
TEST(Protocol1Session, AKeyUpAfterRepeatedHostStallsEndsTheCarrierWithin250Ms) {
  auto sim = sim_at("127.0.12.85");
  ASSERT_TRUE(sim);
  Stepped run(*sim);
  ASSERT_TRUE(run.ok());
  run.command(command::SetCwMode{true});
  run.run_for(10ms);
  // Held for far longer than the test, cut at the key-up by the ramp down and the trail.
  CwOver key = held_key(60s);
  const std::span<const IqSample> held(key.samples);
  sim->clear_received();
  run.command(command::SetPtt{true});
  const auto keyed_at = run.now();
  std::size_t pushed = 0;
  const auto produce = [&](base::Clock::time_point now) {
    const auto due = static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 64 * 64 + 960;
    if (due > pushed) pushed += run.streams->tx.push(held.subspan(pushed, due - pushed));
  };
  for (int stall = 0; stall < 4; ++stall) {
    run.run_for(2'400ms, 1ms, produce);
    run.stop_host(600ms);
  }
  run.run_for(300ms, 1ms, produce);
  // The key goes up where the producer stands: the mark's ramp down, then the trail.
  std::vector<IqSample> end;
  for (std::size_t k = 0; k < 384; ++k) end.push_back(held[pushed - 1] * protocol::falling_gain(k, 384));
  end.insert(end.end(), 960, IqSample{});
  ASSERT_EQ(run.streams->tx.push(end), end.size());
  const auto key_up = run.now();
  run.command(command::SetPtt{false});
  std::optional<base::Clock::time_point> cleared;
  for (int k = 0; k < 3'000 && !cleared; ++k) {
    run.run_for(1ms);
    if (!sim->registers().mox) cleared = run.now();
  }
  ASSERT_TRUE(cleared) << "MOX still set 3 s after the key-up";
  const auto played = keyed_samples(tx_packets(sim->received()));
  const auto last_carrier = std::find_if(played.rbegin(), played.rend(), [](double x) { return x != 0.0; });
  const double after_key_up_ms = std::chrono::duration<double, std::milli>(*cleared - key_up).count();
  std::printf("[ cw stalls ] 12 s key-down, 600 ms stops every 3 s: MOX cleared %.1f ms after the key-up\n", after_key_up_ms);
  EXPECT_LE(*cleared - key_up, 250ms) << "MOX held " << after_key_up_ms << " ms after the key-up";
  // The carrier came back after each stop, to the end of the key-down: the radio went without
  // it for the stops themselves, no longer.
  ASSERT_NE(last_carrier, played.rend());
  EXPECT_LE(longest_silence(played), 48u * 600) << "keyed without a carrier past a stop";
}

// Keyer text on a host that is stopped now and then (the producer and the streaming task alike,
// the clock jumping over each stop), copied from the samples the radio was sent. Catching up may
// shorten spaces (never below a character space) or leave out whole characters, never change one:
// every mark keeps its length, every space its kind, every character copied is one sent, and no
// step goes on the air. An over whose end falls inside a stop is off the air within 300 ms of the
// host running again.
TEST(Protocol1Session, CwTextOnAHostThatStopsIsCopiedWithEveryCharacterAsSent) {
  constexpr std::string_view text = "CQ CQ CQ DE TEST TM5MET TM5MET K";
  struct Case {
    const char* ip;
    int wpm;
    // Each stop: how long the host runs first, then how long it is stopped (ms).
    std::vector<std::pair<int, int>> stops;
  };
  const Case cases[] = {
      {"127.0.12.86", 20, {{1'300, 450}, {2'100, 600}, {1'000, 400}, {2'400, 550}, {1'700, 600}, {1'200, 400}}},
      {"127.0.12.87", 30, {{1'100, 150}, {2'000, 600}, {1'400, 300}, {1'700, 450}, {1'000, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} wpm", c.wpm));
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Stepped run(*sim);
    ASSERT_TRUE(run.ok());
    run.command(command::SetCwMode{true});
    run.run_for(10ms);
    const std::size_t unit = 48'000 * 6 / (5 * static_cast<std::size_t>(c.wpm));  // PARIS: 1.2 s / wpm
    std::vector<IqSample> over(960, IqSample{});
    for (const double v : testing::morse_envelope(text, unit, 240)) over.emplace_back(v, 0.0);
    const std::size_t text_end = over.size();
    over.insert(over.end(), 14'880, IqSample{});  // the keyer's hang and the trail
    sim->clear_received();
    run.command(command::SetPtt{true});
    const auto keyed_at = run.now();
    std::size_t pushed = 0;
    std::optional<base::Clock::time_point> key_up;
    const auto produce = [&](base::Clock::time_point now) {
      const auto due = std::min<std::size_t>(
          over.size(), static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 64 * 64 + 960);
      if (due <= pushed || key_up) return;
      pushed += run.streams->tx.push(std::span(over).subspan(pushed, due - pushed));
      if (pushed < over.size()) return;
      key_up = now;
      run.command(command::SetPtt{false});
    };
    // The stops as listed; the last one over the text's end.
    for (const auto& [runs, stopped] : c.stops) {
      run.run_for(std::chrono::milliseconds(runs), 1ms, produce);
      run.stop_host(std::chrono::milliseconds(stopped));
    }
    const auto text_end_at = keyed_at + std::chrono::milliseconds(text_end / 48);
    ASSERT_LT(run.now(), text_end_at) << "the stops leave the over's end to come";
    run.run_for(text_end_at - run.now() - 100ms, 1ms, produce);
    run.stop_host(600ms);
    const auto resumed = run.now();
    std::optional<base::Clock::time_point> cleared;
    for (int k = 0; k < 3'000 && !cleared; ++k) {
      run.run_for(1ms, 1ms, produce);
      if (key_up && !sim->registers().mox) cleared = run.now();
    }
    ASSERT_TRUE(cleared) << "MOX still set 3 s after the over's end";
    const auto packets = tx_packets(sim->received());
    const auto played = keyed_samples(packets);
    // The radio plays its FIFO out before MOX clears: the carrier ended the keyed silence after
    // it (the keyer's hang and the trail) earlier.
    const auto carrier_end = *cleared - std::chrono::microseconds(heard(packets).after_last * 1'000'000 / 48'000);
    const auto copy = copied(played, static_cast<double>(unit));
    std::size_t missing = 0;
    const bool whole = testing::is_sent_less_whole_characters(copy.text, text, missing);
    const double off_air_ms = std::chrono::duration<double, std::milli>(carrier_end - resumed).count();
    std::printf("[ cw text ] %d wpm, host stopped %zu times: copied \"%s\" (%zu characters left out), %zu faults; "
                "off the air %.1f ms after the last stop; largest step %.4f\n",
                c.wpm, c.stops.size() + 1, copy.text.c_str(), missing, copy.faults.size(), off_air_ms, largest_step(played));
    EXPECT_TRUE(copy.faults.empty()) << fmt::format("{}", fmt::join(copy.faults, "\n"));
    EXPECT_TRUE(whole) << "copied \"" << copy.text << "\": a character changed";
    EXPECT_LE(missing, 6u) << "copied \"" << copy.text << "\"";
    EXPECT_EQ(run.streams->tx.take_characters_left_out(), missing) << "the producer is told of each one left out";
    EXPECT_LE(largest_step(played), 0.03) << "a step on the air";
    EXPECT_LE(carrier_end - resumed, 300ms) << "on the air " << off_air_ms << " ms after the host ran again";
  }
}

// The same in real time: the session's thread and the producer stopped together for real, now
// and then, and the text copied from the samples the radio got (however late a busy host runs
// the threads: only their content is judged).
TEST(Protocol1Session, CwTextCopiedWithEveryCharacterAsSentAcrossRealStops) {
  constexpr std::string_view text = "CQ CQ DE TEST TM5MET K";
  constexpr std::size_t unit = 2'880;  // 20 wpm
  auto sim = sim_at("127.0.12.89");
  ASSERT_TRUE(sim);
  Running run(device_of(*sim));
  ASSERT_TRUE(run.ok());
  run.command(command::SetCwMode{true});
  std::this_thread::sleep_for(20ms);
  std::vector<IqSample> over(960, IqSample{});
  for (const double v : testing::morse_envelope(text, unit, 240)) over.emplace_back(v, 0.0);
  over.insert(over.end(), 14'880, IqSample{});
  sim->clear_received();
  run.command(command::SetPtt{true});
  const auto keyed_at = SteadyClock::now();
  // When the host stops (from key-down) and for how long.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> stops[] = {
      {1'300ms, 450ms}, {3'100ms, 600ms}, {4'900ms, 250ms}, {6'700ms, 550ms}};
  std::size_t pushed = 0, next_stop = 0;
  while (pushed < over.size()) {
    const auto now = SteadyClock::now();
    if (next_stop < std::size(stops) && now - keyed_at >= stops[next_stop].first) {
      run.stall(stops[next_stop].second);
      std::this_thread::sleep_for(stops[next_stop].second);
      ++next_stop;
      continue;
    }
    const auto due = std::min<std::size_t>(
        over.size(), static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 64 * 64 + 960);
    if (due > pushed) pushed += run.streams->tx.push(std::span(over).subspan(pushed, due - pushed));
    std::this_thread::sleep_for(1ms);
  }
  run.command(command::SetPtt{false});
  ASSERT_TRUE(sim->wait_for([](const std::vector<SimDatagram>& all) { return !all.empty() && is_data(all.back()) && !keyed(all.back()); },
                            10s)) << "MOX still set";
  const auto packets = tx_packets(sim->received());
  const auto played = keyed_samples(packets);
  const auto copy = copied(played, static_cast<double>(unit));
  std::size_t missing = 0;
  const bool whole = testing::is_sent_less_whole_characters(copy.text, text, missing);
  std::printf("[ cw text, real stops ] copied \"%s\" (%zu characters left out), %zu faults; largest step %.4f\n",
              copy.text.c_str(), missing, copy.faults.size(), largest_step(played));
  EXPECT_TRUE(copy.faults.empty()) << fmt::format("{}", fmt::join(copy.faults, "\n"));
  EXPECT_TRUE(whole) << "copied \"" << copy.text << "\": a character changed";
  EXPECT_LE(largest_step(played), 0.03) << "a step on the air";
}

// A voice over keyed on the manual clock: the producer (the radio task) pushes `over` as its
// samples fall due, `ahead` of the radio, and nothing from `stall_at` for `stall` (then all it
// owes at once); `backlog` samples of it are due at key-down (they queued while the host was
// busy). With `play_out`, the key-up comes with the last sample and plays the queue out.
struct VoiceOver {
  std::vector<IqSample> samples;
  std::size_t backlog = 0;
  std::size_t ahead = 2'880;
  std::chrono::milliseconds stall_at{0}, stall{0};
};
std::vector<TxPacket> voice_over(const char* ip, const VoiceOver& v) {
  auto sim = sim_at(ip);
  if (!sim) return {};
  Stepped run(*sim);
  if (!run.ok()) return {};
  run.run_for(10ms);
  sim->clear_received();
  run.command(command::SetPtt{true});
  const auto keyed_at = run.now();
  std::size_t pushed = 0;
  const auto produce = [&](base::Clock::time_point now) {
    if (now >= keyed_at + v.stall_at && now < keyed_at + v.stall_at + v.stall) return;
    const auto due = std::min<std::size_t>(
        v.samples.size(),
        static_cast<std::size_t>(std::chrono::duration<double>(now - keyed_at).count() * 48'000) / 64 * 64 + v.ahead + v.backlog);
    if (due <= pushed) return;
    pushed += run.streams->tx.push(std::span(v.samples).subspan(pushed, due - pushed));
    if (pushed == v.samples.size()) run.command(command::SetPtt{.on = false, .play_out = true});
  };
  while (pushed < v.samples.size()) run.run_for(100ms, 1ms, produce);
  run.run_for(1s);
  return tx_packets(sim->received());
}

// A producer that stalls for longer than the radio holds leaves a gap in a voice over; the gap
// fades out and in over a few milliseconds (no step larger than the audio's own), whatever was
// on the air: a steady carrier, or a tone caught at its peak.
TEST(Protocol1Session, AGapInAVoiceOverFadesOutAndIn) {
  struct Case {
    const char* what;
    const char* ip;
    std::function<double(std::size_t)> audio;
    double own_step;
  } cases[] = {
      {"a steady carrier", "127.0.12.72", [](std::size_t) { return 0.5; }, 0.0},
      // 750 Hz: 64 samples a period, so every push of the producer ends on the tone's peak.
      {"a tone", "127.0.12.73", [](std::size_t k) { return 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / 64.0); }, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceOver v;
    for (std::size_t k = 0; k < 48'000; ++k) v.samples.emplace_back(c.audio(k), 0.0);
    v.stall_at = 400ms;
    v.stall = 150ms;
    const auto played = keyed_samples(voice_over(c.ip, v));
    const auto begin = std::ranges::find_if(played, [](double x) { return x != 0.0; }) - played.begin();
    const auto end = played.rend() - std::ranges::find_if(std::views::reverse(played), [](double x) { return x != 0.0; });
    ASSERT_LT(begin, end);
    const auto audio = std::span(played).subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    // Silent runs of a millisecond or more (the tone itself passes through zero).
    std::size_t silent = 0, run = 0;
    for (const double x : audio) {
      run = x == 0.0 ? run + 1 : 0;
      if (run == 48) silent += 48;
      else if (run > 48) ++silent;
    }
    std::printf("[ voice gap ] %s: %.1f ms silent inside the over, largest step %.4f\n", c.what, static_cast<double>(silent) / 48.0,
                largest_step(audio));
    EXPECT_GT(silent, 48u * 50) << "the stall left a gap";
    // The gap's ramps: a raised cosine over 5 ms rises by at most 0.0066 of the level a sample.
    EXPECT_LE(largest_step(audio), c.own_step + 0.005) << "a step at the gap";
  }
}

// Where each burst of a voice stream begins (a sample above 0.1 after 10 ms below it).
std::vector<std::size_t> burst_starts(std::span<const double> samples) {
  std::vector<std::size_t> out;
  std::size_t quiet = 480;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    if (std::abs(samples[k]) < 0.1) {
      ++quiet;
      continue;
    }
    if (quiet >= 480) out.push_back(k);
    quiet = 0;
  }
  return out;
}

// Microphone audio that queued while a busy host held up the key-down (1.2 s of it) reaches the
// radio in a burst: the over would run 1.2 s late to its end and the key-up's play-out bound
// would cut its last second. The backlog shrinks in the over's pauses instead, so within a
// couple of seconds the over is back to its usual delay, every word of it is sent whole, and its
// end goes out before MOX clears.
TEST(Protocol1Session, AVoiceBacklogAtKeyDownShrinksInThePausesAndTheEndIsSentWhole) {
  // Words of 300 ms at 0.5 with pauses of 200 ms, for 6 s.
  VoiceOver v;
  v.backlog = 57'600;
  for (std::size_t k = 0; k < 6 * 48'000; ++k) {
    const bool word = k % 24'000 < 14'400;
    v.samples.emplace_back(word ? 0.5 * std::sin(2 * M_PI * 700.0 * static_cast<double>(k) / 48'000.0) : 0.0, 0.0);
  }
  const auto packets = voice_over("127.0.12.74", v);
  ASSERT_FALSE(packets.empty());
  EXPECT_FALSE(packets.back().mox);
  const auto played = keyed_samples(packets);
  std::vector<double> produced;
  for (const auto& x : v.samples) produced.push_back(x.real());
  const auto said = burst_starts(produced);
  const auto heard_at = burst_starts(played);
  ASSERT_EQ(heard_at.size(), said.size()) << "every word";
  // How late each word begins at the radio after the producer pushed it (due at its place in
  // the stream less the backlog and what the producer keeps ahead), in ms.
  std::string lags;
  double settled = 0.0;
  std::optional<double> back_at;
  for (std::size_t k = 0; k < said.size(); ++k) {
    const double lag = (static_cast<double>(heard_at[k]) - static_cast<double>(said[k]) + static_cast<double>(v.backlog + v.ahead)) / 48.0;
    lags += fmt::format(" {:.0f}", lag);
    if (!back_at && lag <= 150.0) back_at = static_cast<double>(heard_at[k]) / 48.0;
    if (said[k] >= 4 * 48'000) settled = std::max(settled, lag);
  }
  // Every word whole: as many samples above 0.1 as were said.
  const auto loud = [](std::span<const double> s) { return std::ranges::count_if(s, [](double x) { return std::abs(x) >= 0.1; }); };
  std::printf("[ voice backlog ] word lags (ms):%s; back within 150 ms at %.0f ms; %zd of %zd loud samples sent\n", lags.c_str(),
              back_at.value_or(-1.0), loud(played), loud(produced));
  ASSERT_TRUE(back_at.has_value()) << "the backlog never drained";
  EXPECT_LE(*back_at, 3'000.0) << "drained within a couple of seconds";
  EXPECT_LE(settled, 150.0) << "the last words late";
  EXPECT_EQ(loud(played), loud(produced)) << "every word whole, the last one too";
}

// A radio streams to the host of the last Start. A session whose radio another session has
// started since leaves it alone at its Stop: no Stop packet, so the newer session's stream goes
// on; the newer session's own Stop still stops it.
// A newer session's Start takes the radio: the older stream, keyed, unkeys with one last packet
// and ends of itself before the Start goes out, so the radio never gets two streams at once (no
// packet of the older one after the Start, none keyed at its end), and it sends no Stop, which
// would stop the newer session's stream.
TEST(Protocol1Session, ANewerSessionTakesTheRadioOnlyOnceTheOlderStreamHasStopped) {
  auto sim = sim_at("127.0.12.23");
  ASSERT_TRUE(sim);
  base::log::Capture capture("corvat_protocol=info");
  auto older = std::make_unique<Running>(device_of(*sim));
  ASSERT_TRUE(older->ok());
  ASSERT_TRUE(older->streams->iq.recv_blocking_for(1s));
  const auto older_client = sim->client();
  ASSERT_TRUE(older_client);
  // Keyed, with seconds of audio queued: it would go on sending for as long.
  ASSERT_EQ(older->streams->tx.push(tone(96'000, 0)), 96'000u);
  older->command(command::SetPtt{true});
  ASSERT_TRUE(sim->wait_for([](const auto& all) { return count_if(all, keyed) >= 4; }, 5s));
  Running newer(device_of(*sim));
  ASSERT_TRUE(newer.ok());
  const auto ended = older->wait_end(5s);
  ASSERT_TRUE(ended) << "the older stream ends of itself";
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(capture.contains("P1 radio taken by a newer session: stream stopped"));
  for (int i = 0; i < 200 && sim->client() == older_client; ++i) std::this_thread::sleep_for(10ms);
  const auto client = sim->client();
  ASSERT_NE(client, older_client) << "the radio streams to the newer session";
  ASSERT_TRUE(sim->catch_up(5s));
  {
    const auto all = sim->received();
    const auto newer_start = std::ranges::find_if(all, [&](const SimDatagram& d) { return d.from != *older_client; });
    ASSERT_NE(newer_start, all.end());
    EXPECT_TRUE(std::none_of(newer_start, all.end(), [&](const SimDatagram& d) { return d.from == *older_client; }))
        << "nothing of the older stream after the newer Start";
    const auto last_older = std::find_if(std::make_reverse_iterator(newer_start), all.rend(), is_data);
    ASSERT_NE(last_older, all.rend());
    EXPECT_FALSE(keyed(*last_older)) << "the older stream ends unkeyed";
  }
  older.reset();
  // The newer session still gets the stream: blocks keep coming well after the older end.
  while (newer.streams->iq.try_recv()) {
  }
  const auto sent = sim->packets_sent();
  for (int i = 0; i < 500 && sim->packets_sent() < sent + 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(sim->packets_sent(), sent + 100);
  EXPECT_TRUE(sim->streaming());
  EXPECT_EQ(sim->client(), client);
  EXPECT_TRUE(newer.streams->iq.recv_blocking_for(1s));
  const auto all = sim->received();
  const auto controls = std::ranges::count_if(all, [](const auto& d) { return d.bytes.size() == 64; });
  EXPECT_EQ(controls, 2) << "the two Starts, no Stop";

  newer.command(command::Stop{});
  ASSERT_TRUE(newer.wait_end(2s));
  for (int i = 0; i < 200 && sim->streaming(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sim->streaming()) << "the owner's Stop stops it";
}

// A released transmitter (its client gone, or its session ending) puts nothing queued before the
// release on the air, however long a stalled host made the backlog: in CW the carrier fades from
// the level the radio was last sent to silence over the ramp, and MOX clears once the radio has
// played it; in voice MOX clears at once. A Stop after it comes last.
TEST(Protocol1Session, AReleasePlaysNothingQueuedBeforeItAndFadesACwCarrier) {
  struct Case {
    const char* ip;
    bool cw;
    bool stop;
  };
  constexpr std::size_t ramp = 480;
  const Case cases[] = {{"127.0.12.81", true, false}, {"127.0.12.82", true, true}, {"127.0.12.83", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.cw ? "CW" : "voice", c.stop ? ", then a Stop" : ""));
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Stepped run(*sim);
    ASSERT_TRUE(run.ok());
    run.command(command::SetCwMode{c.cw});
    run.run_for(10ms);
    // A key held for 1.5 s (a steady carrier at half scale), or an over of as long, all queued at
    // once as a stalled host's late blocks queue it: the FIFO limits what goes out.
    std::vector<IqSample> backlog = c.cw ? std::vector<IqSample>(72'000, IqSample{0.5, 0.0}) : tone(72'000, 0);
    sim->clear_received();
    run.command(command::SetPtt{true});
    ASSERT_EQ(run.streams->tx.push(backlog), backlog.size());
    run.run_for(100ms);
    const auto before = keyed_samples(tx_packets(sim->received()));
    ASSERT_FALSE(before.empty());
    run.command(command::SetPtt{.on = false, .play_out = false, .release = true, .ramp = ramp});
    if (c.stop) run.command(command::Stop{});
    run.run_for(500ms);
    const auto all = sim->received();
    const auto packets = tx_packets(all);
    ASSERT_FALSE(packets.empty());
    EXPECT_FALSE(packets.back().mox) << "MOX clears";
    const auto after = keyed_samples(packets);
    ASSERT_GE(after.size(), before.size());
    const std::span<const double> released(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    // What went out keyed after the release: the fade, filled out to a packet with silence.
    EXPECT_LE(released.size(), c.cw ? ramp + 125 : 0u);
    if (c.cw) {
      // The fade leaves the carrier as a keyed element's edge does, with no corner: its first
      // sample is still at the level (a straight ramp fell 1/480 of it at once).
      ASSERT_FALSE(released.empty());
      EXPECT_LE(before.back() - released[0], 2.0 / 32767) << "the fade starts without a corner";
      double level = before.back();
      for (std::size_t k = 0; k < released.size(); ++k) {
        ASSERT_LE(released[k], level + 1.0 / 32767) << "the carrier only falls, sample " << k;
        ASSERT_LE(level - released[k], 0.5 / 100) << "no step, sample " << k;
        level = released[k];
      }
      EXPECT_EQ(level, 0.0) << "down to silence before MOX clears";
    }
    if (!c.stop) continue;
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(*run.result);
    const auto stop = std::ranges::find_if(all, [](const SimDatagram& d) { return d.bytes.size() == 64; });
    ASSERT_NE(stop, all.end());
    EXPECT_TRUE(std::none_of(stop, all.end(), [](const SimDatagram& d) { return is_data(d); })) << "the Stop comes last";
  }
}

// A release decided beside the stream's driver (its session's client gone silent while the radio
// task is busy or held) unkeys the radio within a few packets, with nothing more queued before it
// going out (a CW carrier fades). The driver's key-downs queued before it let go are refused;
// once the driver's own release follows, its next key-down keys the radio again. A stream with
// nothing keyed takes a release and keys again after the driver's release. Judged by the MOX
// bit of every packet the radio got.
TEST(Protocol1Session, AReleaseBesideItsDriverUnkeysAtOnceAndRefusesTheDriversEarlierKeyDowns) {
  struct Case {
    const char* ip;
    bool cw;
    bool keyed;
  };
  const Case cases[] = {{"127.0.12.94", false, true}, {"127.0.12.95", true, true}, {"127.0.12.96", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.cw ? "CW" : "voice", c.keyed ? "keyed" : "not keyed"));
    auto sim = sim_at(c.ip);
    ASSERT_TRUE(sim);
    Stepped run(*sim);
    ASSERT_TRUE(run.ok());
    StreamRelease release;
    release.offer(run.streams->commands);
    run.command(command::SetCwMode{c.cw});
    const std::vector<IqSample> over = c.cw ? std::vector<IqSample>(96'000, IqSample{0.5, 0.0}) : tone(96'000, 0);
    if (c.keyed) {
      run.command(command::SetPtt{true});
      ASSERT_EQ(run.streams->tx.push(over), over.size());
    }
    run.run_for(200ms);
    EXPECT_EQ(sim->registers().mox, c.keyed);
    sim->clear_received();

    ASSERT_TRUE(release.release_now());
    // The driver, still busy with what came before the release, keys and makes samples.
    run.command(command::SetPtt{true});
    (void)run.streams->tx.push(over);
    run.run_for(300ms);
    const auto packets = tx_packets(sim->received());
    const auto cleared = std::ranges::find_if(packets, [](const TxPacket& p) { return !p.mox; });
    ASSERT_NE(cleared, packets.end());
    // In CW the fade and what the radio's FIFO holds play out first (about 30 ms).
    EXPECT_LE(cleared - packets.begin(), c.cw ? 16 : 1) << "packets keyed after the release";
    EXPECT_TRUE(std::none_of(cleared, packets.end(), [](const TxPacket& p) { return p.mox; }))
        << "keyed again by a key-down from before the driver let go";

    // The driver lets go (its own release), and its next key-down is the operator's again.
    run.command(command::SetPtt{.on = false, .release = true});
    run.command(command::Released{});
    sim->clear_received();
    run.command(command::SetPtt{true});
    // At a quarter of full scale: the refused over, at half, must not come with it.
    const std::vector<IqSample> next(9'600, IqSample{0.25, 0.0});
    ASSERT_EQ(run.streams->tx.push(next), next.size());
    run.run_for(100ms);
    EXPECT_TRUE(sim->registers().mox) << "keyed again after the driver's release";
    const auto heard = keyed_samples(tx_packets(sim->received()));
    ASSERT_FALSE(heard.empty());
    EXPECT_LE(std::ranges::max(heard), 0.25 + 1.0 / 32767) << "what the driver made while refused went out";
    EXPECT_GE(std::ranges::max(heard), 0.25 - 1.0 / 32767) << "the next over goes out";
    run.command(command::SetPtt{false});
    release.withdraw();
  }
}

// The process stops while a session plays out a CW key-up with a backlog (its radio task may
// already have given up waiting for it): the stream drops what it still had queued, fades the
// carrier from where the radio stands, sends the packet that clears MOX and then a Stop, and
// ends; the wait for every stream ends with it, and no stream starts again. Run in a child
// process of its own: the process's streams stay stopped.
TEST(Protocol1SessionDeathTest, AProcessStopUnkeysAndStopsAStreamPlayingAKeyUpOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  EXPECT_EXIT(
      {
        auto sim = sim_at("127.0.12.93");
        check(sim != nullptr, "no simulated radio");
        Stepped run(*sim);
        check(run.ok(), "no session");
        run.command(command::SetCwMode{true});
        run.run_for(10ms);
        // A key held 1 s, all of it queued at once as a stalled host's late blocks are.
        CwOver held = held_key(1s);
        run.command(command::SetPtt{true});
        check(run.streams->tx.push(held.samples) == held.samples.size(), "ring full");
        run.run_for(20ms);
        run.command(command::SetPtt{false});
        run.run_for(5ms);
        const auto before = keyed_samples(tx_packets(sim->received()));
        check(sim->registers().mox, "the key-up was played out before the stop");
        stop_every_stream();
        run.run_for(200ms);
        const auto all = sim->received();
        const auto packets = tx_packets(all);
        check(!packets.empty() && !packets.back().mox, "the last packet set MOX");
        const auto last_keyed = std::ranges::find_if(all.rbegin(), all.rend(), keyed);
        check(std::any_of(all.rbegin(), last_keyed, [](const SimDatagram& d) { return d.bytes.size() == 64 && d.bytes[3] == 0x00; }),
              "no Stop after the last keyed packet");
        check(run.result.has_value() && run.result->has_value(), "the stream did not end cleanly");
        const auto after = keyed_samples(packets);
        check(after.size() <= before.size() + CwBacklog::fade + 125, "the backlog went on the air after the stop");
        check(largest_step(after) <= 0.03, "a step on the air");
        asio::io_context io;
        testing::Spawned<bool> stopped(io, every_stream_stopped(base::default_clock(), base::default_clock().now() + 1s));
        testing::Spawned<bool> refused(io, [&]() -> asio::awaitable<bool> {
          auto again = co_await Protocol1Session::connect(device_of(*sim));
          if (!again) co_return false;
          const auto started = co_await again->start();
          co_return !started;
        });
        io.run();
        check(stopped.done() && stopped.get(), "a stream still running");
        check(refused.done() && refused.get(), "a new stream started");
        std::fprintf(stderr, "MOX cleared, then a Stop; %zu keyed samples after the stop\n", after.size() - before.size());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "MOX cleared, then a Stop");
}

}  // namespace
}  // namespace corvat::protocol::protocol1::protocol1_session_test
