// The Protocol 1 radio link against the simulated radio over loopback: what connect sends and
// hands over, how a lost radio shows, and finding a radio again after it moved.
#include "corvat/radio/link.hpp"
#include "corvat/radio/radio.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/radio_sim.hpp"

namespace corvat::radio::link_test {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;
using corvat::testing::RadioSim;
using corvat::testing::RadioSimConfig;
using protocol::DiscoveredDevice;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Four = std::array<std::uint8_t, 4>;

// Binds a simulated radio to port 1024 of one loopback address, overwriting whatever bind the
// config held. A start that fails is recorded as a test failure but does not end the caller, which
// gets null and so has to assert on the pointer before using it.
std::unique_ptr<RadioSim> sim_at(const char* ip, RadioSimConfig config = {}) {
  config.bind = udp::endpoint(make_address_v4(ip), 1024);
  auto sim = RadioSim::start(std::move(config));
  if (!sim) ADD_FAILURE() << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

// Builds by hand the record that a discovery would deliver. Fields not set here keep their
// defaults, which is why the first test logs FW=0 while the radio that a discovery finds further
// down shows FW=31.
DiscoveredDevice device_of(const RadioSim& sim) {
  DiscoveredDevice d;
  d.addr = sim.endpoint();
  d.hw_type = protocol::HwType::HermesLite;
  d.mac = protocol::MacAddress{sim.config().mac};
  d.num_receivers = sim.config().receivers;
  return d;
}

// Puts the transmitter and every receiver on one frequency and stores the offset apart from it.
// The two are added on the way to the radio: 7,074,000 with -100 arrives in the registers as
// 7,073,900.
RadioState state_at(std::uint64_t hz, std::int32_t offset, std::size_t receivers = 4) {
  RadioState state;
  state.receivers.resize(receivers);
  for (auto& rx : state.receivers) rx.frequency = hz;
  state.tx.frequency = hz;
  state.tx.drive = 50;
  state.qrg_offset_hz = offset;
  return state;
}

// An io_context run by a thread of its own, for links on the real clock.
struct Runtime {
  // Member order matters: the thread starts last, when io and the guard exist, and is destroyed
  // first, so it is joined before io goes. The guard keeps io.run() from returning while no work
  // is queued.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
  }
  // Starts a coroutine on the io thread and blocks the caller until its value arrives. Called from
  // the io thread it would wait forever, as no other thread runs the coroutine.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    return done.get_future().get();
  }
};

TEST(HardwareFrequency, OffsetAndBounds) {
  struct Case {
    std::uint64_t hz;
    std::int32_t offset;
    std::optional<std::uint32_t> expected;
  };
  // The sum decides, not the frequency alone: 4,294,967,296 is one too many for 32 bits but passes
  // with an offset of -1, while 4,294,967,295 fails with +1. A sum below zero, such as 50 - 100,
  // stops at 0 instead of wrapping.
  for (const auto& c : {Case{7'074'000, -100, 7'073'900}, Case{7'074'000, 0, 7'074'000}, Case{50, -100, 0},
                        Case{100, -100, 0}, Case{0, 25, 25}, Case{4'294'967'295u, 0, 4'294'967'295u},
                        Case{4'294'967'296u, -1, 4'294'967'295u},
                        // Too wide for the register: refused, never its low 32 bits or the maximum.
                        Case{4'294'967'296u, 0, std::nullopt}, Case{5'000'000'000, 0, std::nullopt},
                        Case{4'294'967'295u, 1, std::nullopt}, Case{~std::uint64_t{0}, -100, std::nullopt}}) {
    EXPECT_EQ(hardware_frequency(c.hz, c.offset), c.expected) << c.hz << " " << c.offset;
  }
  EXPECT_EQ(RadioError::other("status_stream already taken").to_string(), "status_stream already taken");
  EXPECT_EQ(RadioError::protocol(protocol::ProtocolError::connection_lost()).to_string(), "protocol: connection lost");
  EXPECT_EQ(RadioError::audio("no device").to_string(), "audio: no device");
}

TEST(Protocol1Link, ConnectStartsOneDdcFromTheRadioStateAndStopEndsTheTask) {
  auto sim = sim_at("127.0.13.1");
  ASSERT_TRUE(sim);
  base::log::Capture capture("trace");
  Runtime rt;
  const Protocol1Link link;
  EXPECT_TRUE(link.supported_sample_rates().empty()) << "every standard rate";
  auto streams = rt.run(link.connect(device_of(*sim), state_at(7'074'000, -100)));
  ASSERT_TRUE(streams) << streams.error().to_string();
  EXPECT_TRUE(capture.contains(
      "Protocol client connected to HermesLite at 127.0.13.1:1024 (MAC=00:1c:c0:a2:13:5f, FW=0, RXs=4, Protocol 1)"));

  for (int i = 0; i < 20; ++i) {
    const auto block = streams->rx_iq.recv_blocking_for(1s);
    ASSERT_TRUE(block);
    // With one DDC a sample takes 8 bytes, so the 504 data bytes of a Protocol 1 frame hold 63 of
    // them. A second DDC would change this count.
    EXPECT_EQ(block->size(), 63u);
  }
  ASSERT_TRUE(streams->status.recv_blocking_for(1s));
  const auto regs = sim->registers();
  EXPECT_EQ(regs.ddc_count, 1) << "one DDC whatever the radio reports";
  // The register bytes are big-endian: 0x006BF06C is 7,073,900, so the offset of -100 is already
  // in it.
  EXPECT_EQ(regs.by_address[1], (Four{0x00, 0x6B, 0xF0, 0x6C})) << "7,073,900 Hz";
  EXPECT_EQ(regs.by_address[2], (Four{0x00, 0x6B, 0xF0, 0x6C}));
  EXPECT_EQ(regs.by_address[9].value()[0], 50) << "drive";

  ASSERT_TRUE(streams->command.send_blocking(protocol::command::Stop{}));
  const auto joined = streams->task.join_blocking();
  EXPECT_TRUE(joined);
  // The colon matters: the connect line starts with "Protocol client connected" and must not be
  // taken for an error here.
  EXPECT_FALSE(capture.contains("Protocol client:"));
  EXPECT_FALSE(capture.contains("Protocol client error"));
  // Blocks queued before the end can still be received from a closed channel, so they are drained
  // first; only then does try_recv report closed.
  while (streams->rx_iq.try_recv()) {
  }
  EXPECT_EQ(streams->rx_iq.try_recv().error(), base::ChannelError::closed);
}

// A radio that falls silent, on a manual clock: the I/Q channel closes after ten seconds of
// its time, the task says so, and no Stop goes to the radio.
TEST(Protocol1Link, ASilentRadioClosesTheIqChannel) {
  auto sim = sim_at("127.0.13.2");
  ASSERT_TRUE(sim);
  // Silent from before the connect, so no I/Q ever arrives. The connect succeeds all the same,
  // which shows that it does not depend on an answer.
  sim->set_silent(true);
  base::log::Capture capture("trace");
  asio::io_context io;
  base::ManualClock clock(io);
  const Protocol1Link link(clock);
  auto streams = testing::run_stepped(clock, io, link.connect(device_of(*sim), state_at(14'074'000, 0)));
  ASSERT_TRUE(streams);
  const auto connected = clock.now();
  ASSERT_TRUE(clock.run());
  EXPECT_TRUE(streams->task.is_finished());
  // The task started within the last 5 ms step of the connect.
  EXPECT_LE(clock.now() - connected, 10s);
  // The loss may come up to 5 ms short of ten seconds after this reading. If the task started at
  // 995 ms and connect returned at 1000 ms, the loss falls at 10,995 ms, 9995 ms after the
  // reading.
  EXPECT_GE(clock.now() - connected, 9995ms);
  EXPECT_EQ(streams->rx_iq.try_recv().error(), base::ChannelError::closed);
  EXPECT_EQ(streams->status.try_recv().error(), base::ChannelError::closed);
  EXPECT_EQ(capture.count("Protocol client: connection lost"), 1u);
  // A real pause, since the manual clock does not move the sockets: a datagram still under way has
  // time to reach the simulator before its list is read.
  std::this_thread::sleep_for(50ms);
  for (const auto& d : sim->received()) EXPECT_FALSE(d.bytes.size() == 64 && d.bytes[3] == 0x00) << "a Stop went out";
}

// The same in real time, once.
TEST(Protocol1Link, ASilentRadioIsLostAfterTenRealSeconds) {
  auto sim = sim_at("127.0.13.3");
  ASSERT_TRUE(sim);
  base::log::Capture capture("trace");
  Runtime rt;
  const Protocol1Link link;
  auto streams = rt.run(link.connect(device_of(*sim), state_at(14'074'000, 0)));
  ASSERT_TRUE(streams);
  ASSERT_TRUE(streams->rx_iq.recv_blocking_for(1s));
  sim->set_silent(true);
  const auto silent = SteadyClock::now();
  for (;;) {
    // The wait is longer than the ten-second limit, so a timeout here would be an error other than
    // closed and fail the check below. Blocks queued before the silence are taken first.
    const auto block = streams->rx_iq.recv_blocking_for(12s);
    if (!block) {
      EXPECT_EQ(block.error(), base::ChannelError::closed);
      break;
    }
  }
  const auto took = SteadyClock::now() - silent;
  // Slightly under ten seconds is allowed because the last packet may have arrived a little before
  // the time was read.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 11s);
  // The join succeeds after a loss just as it does after a Stop; what tells the two apart is the
  // log line.
  EXPECT_TRUE(streams->task.join_blocking());
  EXPECT_EQ(capture.count("Protocol client: connection lost"), 1u);
}

TEST(Protocol1Link, ReconnectFindsTheRadioByMacAfterItMoved) {
  RadioSimConfig moved;
  moved.mac = {0x00, 0x1C, 0xC0, 0x00, 0x13, 0x01};
  RadioSimConfig other;
  other.mac = {0x00, 0x1C, 0xC0, 0x00, 0x13, 0x02};
  // The decoy's MAC differs from the wanted one in the last byte only, and it is first in the
  // probe's target list, so taking whichever radio comes first would give the wrong one.
  auto decoy = sim_at("127.0.13.5", other);
  auto radio = sim_at("127.0.13.6", moved);
  ASSERT_TRUE(decoy && radio);
  base::log::Capture capture("trace");
  asio::io_context io;
  base::ManualClock clock(io);
  // Broadcast stands in for a probe of the two loopback radios: a test never broadcasts.
  int broadcasts = 0;
  // Both discoveries are replaced by functions that refer to the local clock and counter, so the
  // link has to be declared after them and go out of scope first.
  const Protocol1Link link(
      clock, Rediscovery{.targeted =
                             [&](asio::ip::address_v4 ip, protocol::Timeout timeout) {
                               return protocol::protocol1::discover_at(ip, timeout, clock);
                             },
                         .broadcast =
                             [&](protocol::Timeout timeout) {
                               ++broadcasts;
                               // Static, because the lambda returns the probe's awaitable before
                               // the probe has run, and local vectors would be gone by then. Port
                               // 0 lets the system choose the source port.
                               static const std::vector binds(2, udp::endpoint(make_address_v4("127.0.0.1"), 0));
                               static const std::vector targets{udp::endpoint(make_address_v4("127.0.13.5"), 1024),
                                                                udp::endpoint(make_address_v4("127.0.13.6"), 1024)};
                               return protocol::discovery::probe(protocol::ProtocolVersion::P1, binds, targets,
                                                                 timeout, clock);
                             }});

  // Its last address (127.0.13.4) has nothing any more.
  const auto started = clock.now();
  const udp::endpoint last(make_address_v4("127.0.13.4"), 1024);
  const protocol::MacAddress moved_mac{moved.mac};
  const auto found = testing::run_stepped(clock, io, link.reconnect(last, moved_mac));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->addr, udp::endpoint(make_address_v4("127.0.13.6"), 1024));
  EXPECT_EQ(found->mac, moved_mac);
  EXPECT_EQ(broadcasts, 1);
  EXPECT_GE(clock.now() - started, 4s) << "two discoveries of 2 s each";
  EXPECT_EQ(capture.count("Rediscovered HermesLite at 127.0.13.6:1024 (MAC=00:1c:c0:00:13:01, FW=31, RXs=4, "
                          "Protocol 1) by broadcast"),
            1u);

  // Where it now is, the targeted discovery finds it and no broadcast follows.
  const auto again = testing::run_stepped(clock, io, link.reconnect(found->addr, moved_mac));
  ASSERT_TRUE(again);
  EXPECT_EQ(broadcasts, 1);
  EXPECT_TRUE(capture.contains("Rediscovered HermesLite at 127.0.13.6:1024 (MAC=00:1c:c0:00:13:01, FW=31, RXs=4, "
                               "Protocol 1) at last known address"));

  // A radio that is nowhere yields none.
  const auto gone = testing::run_stepped(clock, io, link.reconnect(found->addr, protocol::MacAddress{2, 0, 0, 0, 0, 9}));
  // The targeted discovery asks an address where a radio does live, but with another MAC. That
  // radio is not accepted, the broadcast follows, and neither simulator matches.
  EXPECT_FALSE(gone);
  EXPECT_EQ(broadcasts, 2);

  // And the radio found again streams as before.
  Runtime rt;
  auto streams = rt.run(Protocol1Link().connect(*found, state_at(7'074'000, 0)));
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->rx_iq.recv_blocking_for(1s)->size(), 63u);
  ASSERT_TRUE(streams->command.send_blocking(protocol::command::Stop{}));
  EXPECT_TRUE(streams->task.join_blocking());
}

// Settings made while the link is down are what the next connect sends to the radio.
TEST(Protocol1Link, TheNextConnectStartsFromWhatWasSetWhileTheLinkWasDown) {
  auto sim = sim_at("127.0.13.7");
  ASSERT_TRUE(sim);
  Radio radio(device_of(*sim));
  RxBackend rx(radio_messages::dsp_profile::Full{}, Mode::USB, 48'000, 1024);
  TxBackend tx(radio_messages::dsp_profile::Full{}, Mode::USB, 1024);
  spectrum::SpectrumProcessor rx_spectrum(4096, {}), tx_spectrum(4096, {});
  std::size_t block = 1024;
  namespace cmd = radio_messages::cmd;
  // Receiver 0 tunes the selected VFO, which takes the transmitter along, so one frequency command
  // sets both registers checked below.
  for (RadioCommand c : {RadioCommand(cmd::SetQrgOffset{-100}), RadioCommand(cmd::SetRxFrequency{0, 14'074'000}),
                         RadioCommand(cmd::SetTxDrive{50}), RadioCommand(cmd::SetSampleRate{96'000})})
    radio.handle_command_offline(std::move(c), rx, tx, rx_spectrum, tx_spectrum, block);

  Runtime rt;
  auto streams = rt.run(radio.connect_link());
  ASSERT_TRUE(streams) << streams.error().to_string();
  ASSERT_TRUE(streams->status.recv_blocking_for(1s));
  const auto regs = sim->registers();
  // 0x00D6C02C is 14,073,900, that is 14,074,000 with the stored offset of -100.
  EXPECT_EQ(regs.by_address[1], (Four{0x00, 0xD6, 0xC0, 0x2C})) << "TX 14,073,900 Hz";
  EXPECT_EQ(regs.by_address[2], (Four{0x00, 0xD6, 0xC0, 0x2C})) << "RX 14,073,900 Hz";
  EXPECT_EQ(regs.by_address[9].value()[0], 50) << "drive";
  EXPECT_EQ(regs.sample_rate, 96'000u);
  ASSERT_TRUE(streams->command.send_blocking(protocol::command::Stop{}));
  EXPECT_TRUE(streams->task.join_blocking());
}

}  // namespace
}  // namespace corvat::radio::link_test
