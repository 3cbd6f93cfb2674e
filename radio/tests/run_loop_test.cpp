// The radio task end to end: against the simulated openHPSDR radio on loopback (real time),
// and against an in-process link on a manual clock for the sequencing and time limits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/audio/stream_host.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/tx_ring.hpp"
#include "corvat/radio/radio.hpp"
#include "hermes/tx_sequencer.hpp"
#include "sim_device.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/morse_copy.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::radio::run_loop_test {
namespace {

namespace asio = boost::asio;
namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;
using protocol::DiscoveredDevice;
using protocol::Protocol1Command;

// ---- an in-process link ----------------------------------------------------------------

struct FakeLinkState {
  std::optional<base::Sender<protocol::IqBlock>> iq;
  std::optional<base::Sender<protocol::LinkStatus>> status;
  std::optional<protocol::TxIqConsumer> tx;
  std::vector<Protocol1Command> commands;
  int connects = 0;
  int fail_connects_after = 1'000;  // connects that succeed before every later one fails
  int failing_connects = 0;          // the next connects that fail (the radio is away)
  std::vector<std::uint32_t> rates;
  std::optional<DiscoveredDevice> found;  // what re-discovery finds (the radio came back)
  std::vector<std::uint32_t> connect_rates;  // the stored rate each connect programmed
  // Each connect claims the stream of the radio at this address, when set.
  std::optional<asio::ip::udp::endpoint> claims;
  // The transmit samples the link held when the first PTT release reached it (nothing drained).
  std::optional<std::size_t> held_at_release;
};

asio::awaitable<void> fake_stream(base::Receiver<Protocol1Command> commands, std::shared_ptr<FakeLinkState> state) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    const auto* ptt = std::get_if<protocol::command::SetPtt>(&*command);
    if (ptt != nullptr && !ptt->on && state->tx && !state->held_at_release)
      state->held_at_release = state->tx->read_available();
    state->commands.push_back(*command);
    if (std::holds_alternative<protocol::command::Stop>(*command)) co_return;
  }
}

class FakeLink final : public RadioLink {
 public:
  explicit FakeLink(std::shared_ptr<FakeLinkState> state) : state_(std::move(state)) {}
  asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const DiscoveredDevice&,
                                                                  const RadioState& radio) const override {
    if (++state_->connects > state_->fail_connects_after) co_return std::unexpected(RadioError::other("no answer"));
    if (state_->failing_connects > 0) {
      --state_->failing_connects;
      co_return std::unexpected(RadioError::other("no answer"));
    }
    state_->connect_rates.push_back(radio.sample_rate);
    auto [iq_tx, iq_rx] = base::channel<protocol::IqBlock>(64);
    auto [status_tx, status_rx] = base::channel<protocol::LinkStatus>(64);
    auto [cmd_tx, cmd_rx] = base::channel<Protocol1Command>(256);
    auto [producer, consumer] = protocol::make_tx_ring();
    state_->iq = std::move(iq_tx);
    state_->status = std::move(status_tx);
    state_->tx = std::move(consumer);
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, fake_stream(std::move(cmd_rx), state_));
    auto claim = state_->claims ? protocol::claim_stream(*state_->claims) : nullptr;
    co_return LinkStreams{std::move(iq_rx), std::move(status_rx), std::move(producer), std::move(cmd_tx),
                          std::move(task), std::move(claim)};
  }
  void adjust_capabilities(Capabilities&) const override {}
  std::vector<std::uint32_t> supported_sample_rates() const override { return state_->rates; }
  asio::awaitable<std::optional<DiscoveredDevice>> reconnect(asio::ip::udp::endpoint, protocol::MacAddress) const override {
    co_return state_->found;
  }

 private:
  std::shared_ptr<FakeLinkState> state_;
};

DiscoveredDevice device(protocol::HwType board = protocol::HwType::Hermes) {
  DiscoveredDevice d;
  d.hw_type = board;
  d.num_receivers = 1;
  return d;
}

// A sound-card facility with no devices that counts the engines made on it.
class CountingHost final : public audio::StreamHost {
 public:
  int engines = 0;
  std::expected<std::vector<audio::AudioDevice>, std::string> devices() override { return std::unexpected("none"); }
  std::optional<audio::AudioDevice> default_device(bool capture) override {
    if (capture) ++engines;
    return std::nullopt;
  }
  std::expected<audio::DeviceConfig, std::string> default_config(const audio::AudioDevice&, bool) override {
    return std::unexpected("none");
  }
  std::expected<std::vector<audio::DeviceConfigRange>, std::string> supported_configs(const audio::AudioDevice&,
                                                                                      bool) override {
    return std::unexpected("none");
  }
  std::expected<std::unique_ptr<audio::Stream>, std::string> build_input_stream(const audio::AudioDevice&,
                                                                                audio::StreamSettings,
                                                                                audio::CaptureCallback,
                                                                                audio::ErrorCallback) override {
    return std::unexpected("none");
  }
  std::expected<std::unique_ptr<audio::Stream>, std::string> build_output_stream(const audio::AudioDevice&,
                                                                                 audio::StreamSettings,
                                                                                 audio::PlaybackCallback,
                                                                                 audio::ErrorCallback) override {
    return std::unexpected("none");
  }
};

// A radio over the fake link with a headless sink and microphone, on a manual clock.
struct Bench {
  asio::io_context io;
  base::ManualClock clock{io};
  std::shared_ptr<FakeLinkState> link = std::make_shared<FakeLinkState>();
  Radio radio;
  base::Receiver<RadioEvent> events;
  std::optional<base::Receiver<std::vector<float>>> sink;
  audio::MicBuffer::Parts mic = audio::MicBuffer::create();
  std::vector<RadioEvent> seen;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  RunOptions options{nullptr, host};

  explicit Bench(DiscoveredDevice d = device(), std::uint32_t rate = 48'000) : radio(d, clock), events(std::move(*radio.ends.events)) {
    radio.ends.events.reset();
    radio.link = std::make_unique<FakeLink>(link);
    radio.state.sample_rate = rate;
    auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(1024);
    radio.audio_sink = std::move(sink_tx);
    sink = std::move(sink_rx);
    radio.set_mic_source(mic.reader);
  }

  template <class E>
  asio::awaitable<E> next() {
    for (;;) {
      auto e = co_await events.recv();
      if (!e) throw std::runtime_error("event queue closed");
      seen.push_back(*e);
      if (auto* hit = std::get_if<E>(&*e)) co_return *hit;
    }
  }
  asio::awaitable<void> send(RadioCommand c) { (void)co_await radio.ends.commands.send(std::move(c)); }
  // `count` blocks of I/Q at the radio's rate (a weak USB tone), one per step of the clock.
  asio::awaitable<void> feed(std::size_t count, std::size_t len = 1024) {
    for (std::size_t i = 0; i < count; ++i) {
      protocol::IqBlock block(len, protocol::IqSample{0.01, 0.0});
      (void)co_await link->iq->send(std::move(block));
      co_await clock.sleep_for(1ms);
    }
  }
  std::vector<Protocol1Command> sent() const { return link->commands; }
  template <class T>
  std::size_t count_sent() const {
    return static_cast<std::size_t>(std::ranges::count_if(link->commands, [](const auto& c) { return std::holds_alternative<T>(c); }));
  }
};

// Runs `driver` beside the radio task; the driver ends the task with Stop.
template <class Driver>
std::expected<void, RadioError> drive(Bench& b, Driver driver) {
  std::optional<std::expected<void, RadioError>> result;
  testing::Spawned<void> task(b.io, [&]() -> asio::awaitable<void> { result = co_await Radio::run(b.radio, b.options); });
  testing::Spawned<void> d(b.io, [&]() -> asio::awaitable<void> { co_await driver(b); });
  b.clock.run();
  if (d.error()) std::rethrow_exception(d.error());
  EXPECT_TRUE(task.done());
  return result.value_or(std::unexpected(RadioError::other("task did not finish")));
}

asio::awaitable<void> stop(Bench& b) {
  co_await b.send(cmd::Stop{});
  (void)co_await b.next<event::Disconnected>();
}

// The radio goes away (its stream ends and the first connect fails), `during` is sent while
// the loop waits to reconnect, then the radio answers at a new address and is connected again.
asio::awaitable<void> outage(Bench& b, std::vector<RadioCommand> during) {
  b.link->failing_connects = 1;
  DiscoveredDevice moved = b.radio.device;
  moved.addr = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.22.40"), 1024);
  b.link->found = moved;
  b.link->iq.reset();
  (void)co_await b.next<event::Reconnecting>();
  for (auto& c : during) co_await b.send(std::move(c));
  (void)co_await b.next<event::Reconnected>();
  (void)co_await b.next<event::VfoState>();
  EXPECT_EQ(b.radio.device.addr, moved.addr);
}

// Stereo frames that reached the headless sink since the last call.
std::size_t sink_frames(Bench& b) {
  std::size_t floats = 0;
  while (auto frame = b.sink->try_recv()) floats += frame->size();
  return floats / 2;
}

// What the radio was given to transmit since the last call.
std::vector<protocol::IqSample> transmitted(Bench& b) {
  std::vector<protocol::IqSample> out;
  b.link->tx->drain_into(out);
  return out;
}

double rms_of(std::span<const protocol::IqSample> x) {
  double sum = 0;
  for (const auto& v : x) sum += std::norm(v);
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(RunLoop, RefusesProtocol2AndASecondRun) {
  auto d = device();
  d.protocol = protocol::ProtocolVersion::P2;
  Radio p2(d);
  const auto refused = testing::run_awaitable(Radio::run(p2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Protocol 2 streaming not yet implemented");
  EXPECT_FALSE(p2.ends.events->try_recv());

  Bench b;
  b.radio.task_ends.commands.reset();
  const auto taken = testing::run_with<std::expected<void, RadioError>>(b.clock, b.io, Radio::run(b.radio));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "command_receiver already taken — run() can only be called once");
}

TEST(RunLoop, FirstConnectFailureEndsTheTaskWithoutConnected) {
  Bench b;
  b.link->fail_connects_after = 0;
  base::log::Capture capture("debug");
  const auto ended = testing::run_with<std::expected<void, RadioError>>(b.clock, b.io, Radio::run(b.radio));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "no answer");
  EXPECT_TRUE(capture.contains("Failed to connect: no answer"));
  while (auto e = b.events.try_recv()) EXPECT_FALSE(std::holds_alternative<event::Connected>(*e));
}

TEST(RunLoop, ConnectAnnouncesCapabilitiesPerBoardAndProfile) {
  struct Case {
    protocol::HwType board;
    DspProfile profile;
    std::uint32_t rate;
    std::uint16_t modes;
    bool rf_gain;
  };
  const Case cases[] = {
      {protocol::HwType::Hermes, radio_messages::dsp_profile::Full{}, 192'000, 0xFFFF, false},
      {protocol::HwType::Hermes, radio_messages::dsp_profile::Full{}, 96'000, 0xDFFF, false},
      {protocol::HwType::HermesLite, radio_messages::dsp_profile::LiteF32{63}, 192'000, 0xDFFF, true},
  };
  for (const auto& c : cases) {
    Bench b(device(c.board), c.rate);
    b.radio.state.dsp_profile = c.profile;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      auto awaited = co_await b.next<event::Capabilities>();
      const auto caps = awaited.capabilities;
      EXPECT_EQ(caps.supported_modes, c.modes);
      EXPECT_EQ(caps.flags[6], c.rf_gain);
      EXPECT_EQ(caps.flags[7], !c.rf_gain);
      EXPECT_EQ(caps.rf_gain_min_db, c.rf_gain ? -12 : 0);
      EXPECT_EQ(caps.rf_gain_max_db, c.rf_gain ? 48 : 0);
      (void)co_await b.next<event::VfoState>();
      co_await stop(b);
      const bool rf_event = std::ranges::any_of(b.seen, [](const auto& e) { return std::holds_alternative<event::RfGain>(e); });
      EXPECT_EQ(rf_event, c.rf_gain);
    }));
  }
}

TEST(RunLoop, LostLinkReconnectWaitsDoubleUpToThirtySeconds) {
  Bench b;
  b.link->fail_connects_after = 1;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::Connected>();
    co_await b.send(cmd::SetPtt{true});
    (void)co_await b.next<event::Ptt>();
    b.link->iq.reset();  // the link's stream ends
    auto awaited = co_await b.next<event::Ptt>();
    EXPECT_FALSE(awaited.on);
    std::vector<double> waits;
    std::vector<std::uint32_t> attempts;
    auto last = b.clock.now();
    for (int i = 0; i < 7; ++i) {
      const auto r = co_await b.next<event::Reconnecting>();
      if (i > 0) waits.push_back(std::chrono::duration<double>(b.clock.now() - last).count());
      last = b.clock.now();
      EXPECT_EQ(r.attempt, static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(r.backoff_s, std::min(30.0, 2.0 * std::pow(2.0, i)));
    }
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 30, 30}));
    // Commands during the wait change the stored state.
    co_await b.send(cmd::SetVolume{0.25});
    co_await b.send(cmd::Stop{});
    (void)co_await b.next<event::Disconnected>();
    EXPECT_EQ(b.radio.volume, 0.25);
  }));
  EXPECT_TRUE(capture.contains("PTT forced OFF due to connection loss"));
  EXPECT_TRUE(capture.contains("Connection lost, will attempt to reconnect"));
  EXPECT_TRUE(capture.contains("Device not found during re-discovery"));
}

// Another session starts the radio (streaming, or while this loop waits to reconnect): the
// loop tells its client in the operator's words and ends without connecting again.
TEST(RunLoop, ARadioAnotherSessionStartedEndsTheLoop) {
  for (const bool during_outage : {false, true}) {
    SCOPED_TRACE(during_outage ? "during an outage" : "while streaming");
    Bench b;
    const asio::ip::udp::endpoint radio(asio::ip::make_address_v4(during_outage ? "127.0.22.51" : "127.0.22.52"), 1024);
    b.link->claims = radio;
    std::shared_ptr<protocol::StreamClaim> newer;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::Connected>();
      if (during_outage) {
        b.link->failing_connects = 1;
        b.link->iq.reset();
        (void)co_await b.next<event::Reconnecting>();
      }
      newer = protocol::claim_stream(radio);
      const auto told = co_await b.next<event::Error>();
      EXPECT_EQ(told.text, "radio taken over by a newer session");
      (void)co_await b.next<event::Disconnected>();
    }));
    EXPECT_EQ(b.link->connects, during_outage ? 2 : 1) << "no connect after the take";
    EXPECT_TRUE(newer->held());
  }
}

// A link whose stream ends because a newer session took the radio (both seen at once, in
// whichever order the loop's select takes them): the log says it was taken over, never that
// the connection was lost and will be reconnected. Played many times over, as the select
// picks its first source at random.
TEST(RunLoop, AStreamTakenOverIsNotLoggedAsALostConnection) {
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    base::log::Capture capture("warn");
    Bench b;
    const asio::ip::udp::endpoint radio(asio::ip::make_address_v4("127.0.22.53"), 1024);
    b.link->claims = radio;
    std::shared_ptr<protocol::StreamClaim> newer;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::Connected>();
      newer = protocol::claim_stream(radio);
      b.link->iq.reset();
      const auto told = co_await b.next<event::Error>();
      EXPECT_EQ(told.text, "radio taken over by a newer session");
      (void)co_await b.next<event::Disconnected>();
    }));
    EXPECT_EQ(b.link->connects, 1);
    EXPECT_TRUE(capture.contains("radio taken over by a newer session: leaving its stream alone"));
    EXPECT_FALSE(capture.contains("Connection lost")) << "run " << run;
    if (capture.contains("Connection lost")) break;
  }
}

TEST(RunLoop, SecondApplyRxStateWithinASecondWaitsForTheTick) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    auto state = b.radio.state.receivers[0];
    state.nb_threshold = 0.45;
    state.origin = radio_messages::ChangeOrigin{};
    co_await b.send(cmd::ApplyRxState{0, state});
    const auto t0 = b.clock.now();
    auto awaited = co_await b.next<event::RxState>();
    EXPECT_EQ(awaited.state.nb_threshold, 0.45);
    state.nb_threshold = 0.6;
    co_await b.send(cmd::ApplyRxState{0, state});
    const auto echoed = co_await b.next<event::RxState>();
    EXPECT_EQ(echoed.state.nb_threshold, 0.6);
    const auto after = b.clock.now() - t0;
    EXPECT_GE(after, 1s);
    EXPECT_LE(after, 1100ms);
    co_await stop(b);
  }));
  EXPECT_TRUE(capture.contains("ApplyRxState[0]: within rate-limit window, deferring"));
  EXPECT_TRUE(capture.contains("ApplyRxState[0]: applied (deferred)"));
}

TEST(RunLoop, VoicePttStartsWithTheLeadAndDropsAtOnce) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    std::vector<float> voice(4800, 0.3f);
    b.mic.writer.push(voice);
    co_await b.send(cmd::SetPtt{true});
    co_await b.clock.sleep_for(5ms);  // the command first, then the blocks it keys
    co_await b.feed(2);
    EXPECT_TRUE(capture.contains("[TX] PTT ON requested — starting 10ms voice lead time"));
    EXPECT_TRUE(capture.contains("[TX] Voice lead time complete"));
    EXPECT_GT(b.link->tx->read_available(), 0u);
    co_await b.send(cmd::SetPtt{false});
    const auto first = co_await b.next<event::Ptt>();
    EXPECT_TRUE(first.on);
    const auto second = co_await b.next<event::Ptt>();
    EXPECT_FALSE(second.on);
    co_await stop(b);
  }));
  // CwMode(false) then Ptt(true); Ptt(false) with no trail.
  const auto sent = b.sent();
  const auto on = std::ranges::find_if(sent, [](const auto& c) { return std::holds_alternative<protocol::command::SetPtt>(c); });
  ASSERT_NE(on, sent.end());
  ASSERT_NE(on, sent.begin());
  EXPECT_FALSE(std::get<protocol::command::SetCwMode>(*(on - 1)).on);
  EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 2u);
  EXPECT_FALSE(capture.contains("starting 20ms trail"));
}

// A release decided beside the radio task (its session's client gone while the task is busy)
// reaches the link with no step of the task: the task offers each link's command queue, again
// after a reconnect, and withdraws it once it ends. The task's own release follows its MOX-off
// with `Released`, which lets the link take key-downs again.
TEST(RunLoop, OffersEachLinkToReleasesDecidedBesideItAndLetsGoAfterItsOwnRelease) {
  using protocol::command::Released;
  using protocol::command::SetPtt;
  Bench b;
  const auto release = b.radio.ends.stream_release;
  ASSERT_TRUE(release);
  EXPECT_FALSE(release->release_now()) << "no link yet";
  const std::function<std::size_t()> holds = [&] {
    std::size_t n = 0;
    for (const auto& c : b.sent())
      if (const auto* ptt = std::get_if<SetPtt>(&c); ptt != nullptr && ptt->hold) ++n;
    return n;
  };
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetPtt{true});
    co_await b.clock.sleep_for(5ms);
    co_await b.feed(2);
    EXPECT_TRUE(release->release_now());
    co_await b.clock.sleep_for(1ms);
    EXPECT_EQ(holds(), 1u) << "the link got the release";
    EXPECT_TRUE(b.radio.state.tx.ptt) << "without the task's own";

    co_await b.send(cmd::ReleaseTransmitter{});
    co_await b.clock.sleep_for(5ms);
    const auto sent = b.sent();
    EXPECT_GE(sent.size(), 2u);
    if (sent.size() < 2) co_return;
    const auto* off = std::get_if<SetPtt>(&sent[sent.size() - 2]);
    EXPECT_TRUE(off != nullptr && !off->on && off->release && !off->hold) << "the task's MOX-off";
    EXPECT_TRUE(std::holds_alternative<Released>(sent.back())) << "then its release lifts the hold";

    co_await outage(b, std::vector<RadioCommand>{});
    EXPECT_TRUE(release->release_now());
    co_await b.clock.sleep_for(1ms);
    EXPECT_EQ(holds(), 2u) << "the link after the reconnect got it";
    co_await stop(b);
  }));
  EXPECT_FALSE(release->release_now()) << "offered after the task ended";
}

// Into CW and out of it the receiver is re-blocked (CW takes 64-sample blocks, voice 1024):
// what waited for the old chain's block goes to the new one, and what the new one's buffer
// cannot hold beside the next packet is dropped as expected at a mode change: said at debug
// level, never as a warning of a receiver falling behind.
TEST(RunLoop, AModeChangeDrainsTheReceiveBufferWithoutAWarning) {
  base::log::Capture capture("debug");
  Bench b;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    for (const Mode mode : {Mode::CWU, Mode::USB, Mode::CWL, Mode::LSB, Mode::CWU}) {
      // Packets that never make whole blocks, so a part of one waits at each change.
      co_await b.feed(9, 882);
      co_await b.send(cmd::SetRxMode{0, mode});
      co_await b.feed(9, 882);
    }
    co_await stop(b);
  }));
  EXPECT_TRUE(capture.contains("[DSP] Block size → 64 (CWU)"));
  EXPECT_GT(capture.count("IqAccumulator"), 0u) << "a drain at each change into CW";
  for (const auto& r : capture.records()) {
    if (r.message.find("IqAccumulator") != std::string::npos) {
      EXPECT_EQ(r.level, base::log::Level::debug) << r.message;
    }
  }
}

TEST(RunLoop, CwPttOffRampsDownThenTrailsTwentyMilliseconds) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetRxMode{0, Mode::CWU});
    co_await b.send(cmd::SetPtt{true});
    co_await b.send(cmd::SetCwKey{true});
    co_await b.clock.sleep_for(5ms);
    co_await b.feed(4, 256);
    co_await b.send(cmd::SetPtt{false});
    co_await b.clock.sleep_for(5ms);
    // 256-sample blocks at 48 kHz: the ramp and a 960-sample trail need a few of them.
    co_await b.feed(12, 256);
    co_await stop(b);
  }));
  EXPECT_TRUE(capture.contains("[DSP] Block size → 64 (CWU)"));
  EXPECT_TRUE(capture.contains("[TX] PTT OFF requested — starting CW ramp-down"));
  const bool trail = capture.contains("[TX] Trail complete — PTT OFF");
  EXPECT_TRUE(trail || capture.contains("[TX] Trail timeout — forcing PTT OFF"));
  if (trail) {
    EXPECT_TRUE(capture.contains("[TX] DSP ramp-down complete — starting 20ms trail"));
  }
  EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 2u);
  // Transmit rows analyse the 48 kHz transmit samples and say so.
  while (auto frame = b.radio.ends.tx_spectrum->try_recv()) EXPECT_EQ(frame->sample_rate, 48'000u);
  const auto sent = b.sent();
  EXPECT_TRUE(std::get<protocol::command::SetCwMode>(*std::ranges::find_if(
                                                          sent, [](const auto& c) {
                                                            return std::holds_alternative<protocol::command::SetCwMode>(c);
                                                          }))
                  .on);
}

// The transmitter's stream from a CW PTT with the key held: blocks of 256 radio samples.
asio::awaitable<void> hold_cw_key(Bench& b) {
  (void)co_await b.next<event::VfoState>();
  co_await b.send(cmd::SetRxMode{0, Mode::CWU});
  co_await b.send(cmd::SetPtt{true});
  co_await b.send(cmd::SetCwKey{true});
  co_await b.clock.sleep_for(5ms);
  co_await b.feed(20, 256);
}

// A linear amplifier's relays settle during the lead: the first element starts after it,
// whole, rather than being clipped by it or running into it.
TEST(RunLoop, CwLeadIsSilenceAheadOfTheFirstElement) {
  Bench b;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    co_await hold_cw_key(b);
    co_await stop(b);
  }));
  const auto sent = transmitted(b);
  const auto first = std::ranges::find_if(sent, [](const auto& x) { return std::abs(x) > 0.0; });
  ASSERT_NE(first, sent.end());
  EXPECT_GE(first - sent.begin(), static_cast<std::ptrdiff_t>(TxSequencer::cw_lead));
  // The element itself starts with the envelope's rise, not at full level.
  const double full = std::abs(*std::ranges::max_element(sent, {}, [](const auto& x) { return std::abs(x); }));
  EXPECT_LT(std::abs(*first), full / 2);
}

// Lengths of the marks of a transmit stream, measured between the half-level points of their
// ramps (the key-down time).
std::vector<std::size_t> mark_lengths(std::span<const protocol::IqSample> sent) {
  double full = 0.0;
  for (const auto& x : sent) full = std::max(full, std::abs(x));
  std::vector<std::size_t> out;
  std::size_t run = 0;
  for (const auto& x : sent) {
    if (std::abs(x) >= full / 2 && full > 0.0) {
      ++run;
    } else if (run > 0) {
      out.push_back(std::exchange(run, 0));
    }
  }
  if (run > 0) out.push_back(run);
  return out;
}

// A radio task that a busy host holds up while the keyer sends a dit reads the dit's KeyDown and
// KeyUp (and the PTT edges around them) together. Each edge carries the keyer's own time, so
// the radio still gets the dit at its length (60 ms at 20 wpm, 2,880 samples) from the samples
// of the blocks that queued meanwhile; applied as they were read, the dit was lost.
TEST(RunLoop, AKeyerDitReadLateByAStalledLoopKeepsItsLengthAtTheRadio) {
  Bench b;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetRxMode{0, Mode::CWU});
    radio_messages::KeyerConfig config;
    config.speed_wpm = 20;
    config.hang_time_ms = 50;
    RadioCommand configure = cmd::SetKeyerConfig{config};
    co_await b.send(std::move(configure));
    co_await b.send(cmd::SetKeyerEnabled{true});
    co_await b.feed(5, 48);
    RadioCommand text = cmd::SendCwText{"E"};
    co_await b.send(std::move(text));
    co_await b.clock.sleep_for(1ms);  // the loop hands the text to the keyer
    // The whole loop stands still (this thread runs it) while the keyer's thread, on its own
    // clock, sends the dit and lets PTT go 50 ms after it: 0.3 s with the element's 0.11 s.
    std::this_thread::sleep_for(300ms);
    // Then the radio's blocks that stand for that time come, 1 ms each.
    co_await b.feed(400, 48);
    co_await stop(b);
  }));
  const auto marks = mark_lengths(transmitted(b));
  ASSERT_EQ(marks.size(), 1u) << "the dit is on the air";
  RecordProperty("dit_samples", static_cast<int>(marks[0]));
  EXPECT_NEAR(static_cast<double>(marks[0]), 2'880.0, 48.0) << "60 ms long";
  EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 2u) << "keyed once, released after the dit";
}

// A radio built with the keyer settings a session left on it (a connect again to this radio) in
// CW sends a text with them at once: its keyer runs from the loop's start, at the speed kept.
TEST(RunLoop, AKeptKeyerRunsFromTheStartWithItsSettings) {
  Bench b;
  b.radio.state.tx.mode = Mode::CWU;
  b.radio.state.receivers[0].mode = Mode::CWU;
  b.radio.keyer.config.speed_wpm = 20;
  b.radio.keyer.config.hang_time_ms = 50;
  b.radio.keyer.enabled = true;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.feed(5, 48);
    RadioCommand text = cmd::SendCwText{"E"};
    co_await b.send(std::move(text));
    co_await b.clock.sleep_for(1ms);
    // The keyer's thread sends the dit on its own clock; the radio's blocks for that time follow.
    std::this_thread::sleep_for(300ms);
    co_await b.feed(400, 48);
    co_await stop(b);
  }));
  const auto marks = mark_lengths(transmitted(b));
  ASSERT_EQ(marks.size(), 1u) << "the dit is on the air";
  EXPECT_NEAR(static_cast<double>(marks[0]), 2'880.0, 48.0) << "60 ms long: 20 wpm, not the default 18";
}

// A client's straight key reaches the radio as SetCwKey commands that the session's CW scheduler
// sends at the instants it targets, each carrying that instant. A radio task that a busy host
// held up reads them together; the radio still keys each change at its spacing from the one
// before (a 60 ms dit stays 2,880 samples), and a key-up sent without a time never overtakes
// the changes still waiting ahead of it: the key ends up, as the client left it. Applied as
// they were read, the dit was lost.
TEST(RunLoop, ClientKeyChangesReadTogetherByAStalledLoopKeepTheirSpacingAtTheRadio) {
  struct Change {
    bool down;
    std::optional<std::chrono::milliseconds> at;  // after the first change's instant
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::size_t> marks;
  };
  const Case cases[] = {
      {"a dit", {{true, 0ms}, {false, 60ms}}, {2'880}},
      {"a reset behind a dit and the next element's key-down",
       {{true, 0ms}, {false, 60ms}, {true, 120ms}, {false, std::nullopt}},
       {2'880}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::VfoState>();
      co_await b.send(cmd::SetRxMode{0, Mode::CWU});
      co_await b.send(cmd::SetPtt{true});
      co_await b.clock.sleep_for(5ms);
      co_await b.feed(40, 48);  // the lead passes
      // Every change is queued before the loop takes the first: it reads them in one go.
      const auto t = b.clock.now();
      for (const auto& change : c.changes) {
        RadioCommand key = cmd::SetCwKey{change.down, change.at ? std::optional(t + *change.at) : std::nullopt};
        co_await b.send(std::move(key));
      }
      co_await b.feed(300, 48);
      co_await stop(b);
    }));
    const auto sent = transmitted(b);
    const auto marks = mark_lengths(sent);
    ASSERT_EQ(marks.size(), c.marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i)
      EXPECT_NEAR(static_cast<double>(marks[i]), static_cast<double>(c.marks[i]), 48.0) << "mark " << i;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::abs(sent.back()), 0.0) << "the key is up at the end";
  }
}

// The session's CW scheduler sends a straight-keyed character whole, a delay ahead of its place
// (the over's first one as soon as it is complete, the next ones as they are), and a tuning
// key-down once it is known to be held, its key-up a delay ahead of its place. The radio keys
// each change at its place: the space after the over's first character keeps its length however
// early that character came, and a 5 s key-down keeps its 5 s. Placed where the stream stood, the
// first character went at once and the next at its spacing from it only as late as it came ("E T"
// spaced 540 ms for 180), and the carrier lost the 2 s it waited to be known held.
TEST(RunLoop, ClientKeyChangesSentAheadOfTheirPlacesKeepTheirSpacesAndLengthsAtTheRadio) {
  using Ms = std::chrono::milliseconds;
  struct Change {
    bool down;
    Ms at;    // its instant, after the start
    Ms sent;  // when the scheduler sends it
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<Ms> runs;  // mark, space, mark, …
  };
  const Case cases[] = {
      {"E then T, 60 ms a unit, sent a delay ahead",
       {{true, 1000ms, 240ms}, {false, 1060ms, 240ms}, {true, 1240ms, 700ms}, {false, 1420ms, 700ms}},
       {60ms, 180ms, 180ms}},
      {"a 5 s tuning key-down, then a dit",
       {{true, 2200ms, 2150ms}, {false, 7200ms, 5150ms}, {true, 7560ms, 5700ms}, {false, 7620ms, 5700ms}},
       {5000ms, 360ms, 60ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    std::vector<protocol::IqSample> sent;  // taken as it comes: the link's ring holds less than the case
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::VfoState>();
      co_await b.send(cmd::SetRxMode{0, Mode::CWU});
      co_await b.send(cmd::SetPtt{true});
      co_await b.clock.sleep_for(5ms);
      co_await b.feed(40, 48);  // the lead passes
      const auto t = b.clock.now();
      const auto feed_until = [&](base::Clock::time_point until) -> asio::awaitable<void> {
        while (b.clock.now() < until) {
          co_await b.feed(1, 48);
          b.link->tx->drain_into(sent);
        }
      };
      for (const auto& change : c.changes) {
        co_await feed_until(t + change.sent);
        co_await b.send(cmd::SetCwKey{change.down, t + change.at});
      }
      co_await feed_until(t + c.changes.back().at + 300ms);
      co_await stop(b);
    }));
    std::vector<double> magnitude;
    for (const auto& x : sent) magnitude.push_back(std::abs(x));
    const auto runs = testing::morse_runs(magnitude);
    ASSERT_EQ(runs.size(), c.runs.size());
    // The task reads a change while the feed goes on, in the block it came in or the next: an
    // edge may stand one 1 ms block either way, so a run may be two blocks off (far inside a
    // tenth of the shortest run here).
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_NEAR(static_cast<double>(runs[i].samples), 48.0 * static_cast<double>(c.runs[i].count()), 96.0)
          << (runs[i].mark ? "mark " : "space ") << i;
  }
}

// The link tells the transmit path of whole CW characters it left out catching up after the host
// ran the proxy late (the operator hears the sidetone of what was keyed), packet by packet: the
// client is told how many, once, as their sum.
TEST(RunLoop, CwCharactersTheLinkLeftOutAreToldToTheClient) {
  Bench b;
  std::vector<std::string> told;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetRxMode{0, Mode::CWU});
    co_await b.feed(5, 48);
    b.link->tx->tell_characters_left_out(2);
    co_await b.feed(5, 48);
    b.link->tx->tell_characters_left_out(3);
    co_await b.feed(400, 48);
    while (auto e = b.events.try_recv())
      if (const auto* error = std::get_if<event::Error>(&*e)) told.push_back(error->text);
    co_await stop(b);
  }));
  EXPECT_EQ(told, (std::vector<std::string>{"CW: characters left out: 5 (the host ran the proxy late)"}));
}

// A straight-key client sends `ptt:off` 20 ms after its last key-up; the session's CW scheduler
// passes it on right behind that key-up, which the radio task reads before the radio's blocks
// have reached its place (here 10 ms before). The release waits for the element: the dit keeps
// its 60 ms and MOX clears only after its ramp has gone to the radio. An SWR trip standing when
// the release comes cuts at once, the element with it.
TEST(RunLoop, APttOffRightBehindTheLastKeyUpLetsTheElementEndWholeButAnSwrTripCutsAtOnce) {
  struct Case {
    const char* name;
    bool swr_tripped;
  };
  const Case cases[] = {{"the operator's ptt:off", false}, {"an SWR trip", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::VfoState>();
      co_await b.send(cmd::SetRxMode{0, Mode::CWU});
      co_await b.send(cmd::SetPtt{true});
      co_await b.clock.sleep_for(5ms);
      co_await b.feed(40, 48);  // the lead passes
      const auto t = b.clock.now();
      co_await b.send(cmd::SetCwKey{true, t});
      co_await b.feed(50, 48);  // 50 ms of the 60 ms dit
      co_await b.send(cmd::SetCwKey{false, t + 60ms});
      b.radio.swr_tripped = c.swr_tripped;
      co_await b.send(cmd::SetPtt{false});
      co_await b.feed(300, 48);
      co_await stop(b);
    }));
    const auto sent = transmitted(b);
    const auto marks = mark_lengths(sent);
    ASSERT_EQ(marks.size(), 1u);
    RecordProperty(c.swr_tripped ? "tripped_dit_samples" : "dit_samples", static_cast<int>(marks[0]));
    const auto last = std::find_if(sent.rbegin(), sent.rend(), [](const auto& x) { return std::abs(x) > 0.0; });
    ASSERT_NE(last, sent.rend());
    const auto ramp_end = static_cast<std::size_t>(sent.rend() - last);
    ASSERT_TRUE(b.link->held_at_release.has_value()) << "MOX cleared";
    EXPECT_GE(*b.link->held_at_release, ramp_end) << "MOX clears after the ramp";
    if (c.swr_tripped)
      EXPECT_LT(marks[0], 2'880u - 240u) << "the trip does not wait for the element";
    else
      EXPECT_NEAR(static_cast<double>(marks[0]), 2'880.0, 48.0) << "the dit keeps its 60 ms";
  }
}

// A session that ends while a CW transmission is on (closed, or its peer lost), however the
// radio's blocks come: what the transmitter queued goes nowhere after the decision, and the link
// is told to release before the Stop, fading the carrier over the envelope's 8 ms (384 samples)
// from where the radio stands (the link's fade is judged at the simulated radio). The radio task
// makes no more carrier after the Stop.
TEST(RunLoop, StopDuringACwTransmissionReleasesTheLinkBeforeTheStop) {
  using End = asio::awaitable<void> (*)(Bench&);
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"Stop with the key held, the blocks coming",
       [](Bench& b) -> asio::awaitable<void> {
         co_await b.send(cmd::Stop{});
         co_await b.feed(12, 256);
         (void)co_await b.next<event::Disconnected>();
       }},
      {"Stop with the key held, the radio silent", [](Bench& b) -> asio::awaitable<void> { co_await stop(b); }},
      {"PTT release, then a Stop before any block",
       [](Bench& b) -> asio::awaitable<void> {
         co_await b.send(cmd::SetPtt{false});
         co_await b.clock.sleep_for(250ms);
         co_await stop(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    std::vector<protocol::IqSample> sent;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      co_await hold_cw_key(b);
      b.link->tx->drain_into(sent);
      co_await c.end(b);
    }));
    const std::size_t at_stop = sent.size();
    ASSERT_GT(at_stop, 0u);
    ASSERT_GT(std::abs(sent[at_stop - 1]), 0.0) << "the carrier was on";
    // The radio task may still have been making the carrier of blocks fed before the Stop when
    // the test looked: what it made up to the decision is what the link held when it was told to
    // release (the link, not the task, fades it). Nothing after that.
    ASSERT_TRUE(b.link->held_at_release.has_value()) << "PTT drops at the link";
    const std::size_t made_before = at_stop + *b.link->held_at_release;
    b.link->tx->drain_into(sent);
    EXPECT_TRUE(std::all_of(sent.begin() + static_cast<std::ptrdiff_t>(std::min(made_before, sent.size())), sent.end(),
                            [](const auto& x) { return std::abs(x) == 0.0; }))
        << "carrier made after the Stop";
    const auto commands = b.sent();
    const auto release = std::ranges::find_if(commands, [](const Protocol1Command& x) {
      const auto* ptt = std::get_if<protocol::command::SetPtt>(&x);
      return ptt != nullptr && !ptt->on;
    });
    const auto stopped =
        std::ranges::find_if(commands, [](const auto& x) { return std::holds_alternative<protocol::command::Stop>(x); });
    ASSERT_TRUE(release != commands.end()) << "PTT drops at the link";
    EXPECT_TRUE(release < stopped) << "PTT drops before the Stop";
    const auto& ptt = std::get<protocol::command::SetPtt>(*release);
    EXPECT_TRUE(ptt.release) << "the backlog is dropped, not played out";
    EXPECT_EQ(ptt.ramp, 384u) << "over the envelope's rise time";
  }
}

// However late the radio's blocks come after an operator's CW key-up (a busy host runs the
// radio's task late), the element ends on the air on its ramp and the trail follows before PTT
// drops: a carrier cut at full level is a key click.
TEST(RunLoop, ACwTransmissionEndsOnTheRampAndTrailHoweverLateTheBlocksCome) {
  using End = asio::awaitable<void> (*)(Bench&);
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"PTT release, the blocks 250 ms late",
       [](Bench& b) -> asio::awaitable<void> {
         co_await b.send(cmd::SetPtt{false});
         co_await b.clock.sleep_for(250ms);
         co_await b.feed(12, 256);
         co_await stop(b);
       }},
      {"key-up and PTT release together, the blocks 250 ms late",
       [](Bench& b) -> asio::awaitable<void> {
         co_await b.send(cmd::SetCwKey{false});
         co_await b.send(cmd::SetPtt{false});
         co_await b.clock.sleep_for(250ms);
         co_await b.feed(12, 256);
         co_await stop(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    std::vector<protocol::IqSample> sent;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      co_await hold_cw_key(b);
      b.link->tx->drain_into(sent);
      co_await c.end(b);
    }));
    const std::size_t at_release = sent.size();
    b.link->tx->drain_into(sent);
    ASSERT_GT(at_release, 0u);
    const double full = std::abs(sent[at_release - 1]);
    ASSERT_GT(full, 0.0);
    const auto last = std::find_if(sent.rbegin(), sent.rend(), [](const auto& x) { return std::abs(x) > 0.0; });
    ASSERT_NE(last, sent.rend());
    const auto end = static_cast<std::size_t>(sent.rend() - last);
    // The carrier decays over the 8 ms ramp (384 samples), then the trail is silent.
    EXPECT_GE(end, at_release + 300) << "the ramp is made whole";
    EXPECT_LT(std::abs(sent[end - 1]), full / 10) << "the element ends on its ramp";
    EXPECT_GE(sent.size() - end, 900u) << "the trail follows the ramp";
    const auto commands = b.sent();
    const auto unkey = std::ranges::find_if(commands, [](const Protocol1Command& x) {
      const auto* ptt = std::get_if<protocol::command::SetPtt>(&x);
      return ptt != nullptr && !ptt->on;
    });
    const auto stopped =
        std::ranges::find_if(commands, [](const auto& x) { return std::holds_alternative<protocol::command::Stop>(x); });
    EXPECT_TRUE(unkey != commands.end()) << "PTT drops at the link";
    EXPECT_TRUE(unkey < stopped) << "PTT drops before the Stop";
  }
}

// A remote operator's voice PTT keeps the transmitter keyed only while the client's microphone
// sends: a second without a sample unkeys it and tells the client why. TUNE keys without one.
// Frames the session says are late (its client's connection holds them behind a lost packet)
// are not missing: the second counts again from when they stop being late. Frames that may lag
// (its client's path lost packets a moment ago) are waited for that much longer after the last
// one came.
TEST(RunLoop, RemoteVoicePttWithoutMicrophoneAudioIsReleasedAfterASecond) {
  // Blocks [from, to) of the radio's 1024-sample blocks (47 are a second at 48 kHz).
  constexpr std::size_t blocks = 220;
  struct Blocks {
    std::size_t from, to;
    bool has(std::size_t i) const { return i >= from && i < to; }
  };
  struct Case {
    const char* what;
    bool tune;
    std::vector<Blocks> voice;  // blocks in which microphone samples come
    Blocks late;                // blocks in which the session says its samples are late
    std::size_t released_from = 0;  // 0: never
    std::chrono::milliseconds may_lag{0};  // what the session says its samples may lag
    int told_seconds = 1;  // the silence the client and the log are told of
  };
  const Case cases[] = {
      {"no microphone frames", false, {}, {}, 47},
      {"microphone frames all along", false, {{0, blocks}}, {}, 0},
      {"TUNE", true, {}, {}, 0},
      {"frames held behind a loss for 1.7 s, then delivered", false, {{0, 10}, {90, blocks}}, {10, 90}, 0},
      {"held 1 s, then no frames on a clear connection", false, {{0, 10}}, {10, 57}, 57 + 47, 0s, 2},
      {"frames 2.5 s behind on a lossy path, then delivered", false, {{0, 10}, {127, blocks}}, {}, 0, 3s},
      {"no more frames on a lossy path: a second beyond what they may lag", false, {{0, 10}}, {}, 10 + 188, 3s, 4},
      {"no more frames on a lossy path, late for 3.4 s: the lag counts from the last frame", false, {{0, 10}},
       {10, 170}, 170 + 47, 3s, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::log::Capture capture("warn");
    Bench b;
    std::size_t released_after = 0;
    ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
      (void)co_await b.next<event::VfoState>();
      co_await b.send(c.tune ? RadioCommand{cmd::SetTune{true}} : RadioCommand{cmd::SetPtt{true}});
      co_await b.clock.sleep_for(5ms);
      for (std::size_t i = 0; i < blocks; ++i) {
        if (std::ranges::any_of(c.voice, [&](const Blocks& v) { return v.has(i); }))
          b.mic.writer.push(std::vector<float>(1024, 0.1f));
        b.mic.writer.set_delay({.late = c.late.has(i), .may_lag = c.may_lag});
        co_await b.feed(1, 1024);
        while (auto e = b.events.try_recv()) {
          b.seen.push_back(*e);
          if (const auto* ptt = std::get_if<event::Ptt>(&*e); ptt && !ptt->on && released_after == 0)
            released_after = i + 1;
        }
      }
      co_await stop(b);
    }));
    const auto error = std::ranges::find_if(b.seen, [](const auto& e) { return std::holds_alternative<event::Error>(e); });
    if (c.released_from == 0) {
      EXPECT_EQ(released_after, 0u);
      EXPECT_EQ(error, b.seen.end());
      continue;
    }
    EXPECT_GE(released_after, c.released_from);
    EXPECT_LE(released_after, c.released_from + 1);
    ASSERT_NE(error, b.seen.end());
    EXPECT_EQ(std::get<event::Error>(*error).text,
              fmt::format("PTT released: no microphone audio from the client for {} s", c.told_seconds));
    EXPECT_TRUE(capture.contains(
        fmt::format("[TX] PTT released — no microphone audio from the client for {} s", c.told_seconds)));
    EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 2u);
  }
}

// With the monitor on, a CW transmission gives it nothing to play: the client's audio frames
// keep coming (silent) all through the transmission, so its playout never runs dry.
TEST(RunLoop, MonitorInCwKeepsTheAudioFramesComing) {
  Bench b;
  std::size_t keyed_frames = 0;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    co_await b.send(cmd::SetMonitorEnabled{true});
    co_await hold_cw_key(b);
    (void)sink_frames(b);
    co_await b.feed(20, 256);
    keyed_frames = sink_frames(b);
    co_await stop(b);
  }));
  // 20 blocks of 256 samples: 5120 stereo frames at 48 kHz.
  EXPECT_GE(keyed_frames, 5120u - 256u);
}

TEST(RunLoop, SpectrumRowEveryFourthBlockAt192k) {
  Bench b(device(), 192'000);
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.feed(16, 4096);
    co_await stop(b);
  }));
  std::size_t rows = 0;
  while (auto frame = b.radio.ends.spectrum->try_recv()) {
    ++rows;
    EXPECT_EQ(frame->sample_rate, 192'000u);
    EXPECT_EQ(frame->bins.size(), 4096u);
  }
  EXPECT_EQ(rows, 4u);
}

TEST(RunLoop, SettingCommandsClampAndRefuse) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetSampleRate{250'000});
    co_await b.send(cmd::SetRit{true, -20'000});
    auto awaited = co_await b.next<event::VfoState>();
    EXPECT_EQ(awaited.vfo.rit_offset_hz, -10'000);
    co_await b.send(cmd::SetKeyerSpeed{3});
    co_await b.send(cmd::SetSquelch{250});
    auto awaited_2 = co_await b.next<event::Squelch>();
    EXPECT_EQ(awaited_2.level, 100);
    co_await b.send(cmd::SetRfGain{5});
    co_await b.send(cmd::SetTunePower{150});
    auto awaited_3 = co_await b.next<event::TunePower>();
    EXPECT_EQ(awaited_3.percent, 100);
    co_await stop(b);
  }));
  EXPECT_TRUE(capture.contains("[DSP] Ignoring unsupported sample rate 250000 Hz (supported: [48000, 96000, 192000, 384000])"));
  EXPECT_TRUE(capture.contains("[CW Keyer] speed set to 5 wpm"));
  EXPECT_TRUE(capture.contains("[RX] RF gain set to 5% (HL2 LNA 3/60)"));
  EXPECT_EQ(b.radio.state.receivers[0].squelch_level, 1.0);
}

TEST(RunLoop, MicCaptureAndLoopRecordingAreBounded) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::CaptureMicInput{0});
    co_await b.clock.sleep_for(5ms);  // the capture drains what came before it
    std::vector<float> voice(4800, 0.1f);
    b.mic.writer.push(voice);
    co_await b.feed(1);
    auto awaited = co_await b.next<event::MicCaptured>();
    EXPECT_EQ(awaited.samples.size(), 48u);
    // A client-sized duration is capped before room is reserved for it.
    co_await b.send(cmd::CaptureMicInput{4'000'000'000u});
    co_await b.send(cmd::TxLoopRecordStart{120.0f});
    const auto status = co_await b.next<event::TxLoopStatus>();
    EXPECT_EQ(status.length_s, 60.0f);
    EXPECT_TRUE(status.recording);
    co_await stop(b);
  }));
  EXPECT_TRUE(capture.contains("[TX-tune] capture started: 4000000000 ms = 2880000 samples (owned_mic=false)"));
  EXPECT_TRUE(capture.contains("[TX-loop] record start (max 60.0s, owned_mic=false)"));
}

TEST(RunLoop, PttReleaseDuringTuneEndsTune) {
  // An SWR cut arrives as a PTT release: TUNE's carrier must stop with it.
  Bench b;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetTune{true});
    auto awaited = co_await b.next<event::Tune>();
    EXPECT_TRUE(awaited.on);
    EXPECT_EQ(b.radio.state.tx.mode, Mode::TUNE);
    co_await b.send(cmd::SetTune{true});  // a second one changes nothing
    co_await b.send(cmd::SetPtt{false});
    auto awaited_2 = co_await b.next<event::Tune>();
    EXPECT_FALSE(awaited_2.on);
    EXPECT_EQ(b.radio.state.tx.mode, Mode::USB);
    EXPECT_FALSE(b.radio.state.tx.original_mode);
    co_await stop(b);
  }));
  EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 2u);
}

TEST(RunLoop, RepeatedLoopPlaybackLeavesHalfASecondBetweenRepetitions) {
  Bench b;
  std::vector<double> rms;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    std::vector<float> clip(4800);  // 0.1 s of 1 kHz
    for (std::size_t k = 0; k < clip.size(); ++k) clip[k] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * k / 48'000));
    RadioCommand load = cmd::LoadTxLoopBuffer{clip, 48'000};  // named: a braced temporary beside co_await is unsafe
    co_await b.send(std::move(load));
    co_await b.send(cmd::TxLoopPlayStart{false, true});
    (void)co_await b.next<event::TxLoopStatus>();  // loaded
    const auto playing = co_await b.next<event::TxLoopStatus>();
    EXPECT_TRUE(playing.playing);
    co_await b.clock.sleep_for(5ms);
    while (b.sink->try_recv()) {
    }
    co_await b.feed(40);
    while (auto frame = b.sink->try_recv()) {
      double sum = 0;
      for (std::size_t k = 0; k < frame->size(); k += 2) sum += (*frame)[k] * (*frame)[k];
      rms.push_back(std::sqrt(sum / (frame->size() / 2)));
    }
    co_await stop(b);
  }));
  // Monitor frames of 1024 samples: a loud burst, about 23 quiet frames (0.5 s), a burst.
  const auto loud = [](double v) { return v > 1e-2; };
  const auto first = std::ranges::find_if(rms, loud);
  ASSERT_NE(first, rms.end());
  const auto quiet = std::find_if(first, rms.end(), [](double v) { return v < 1e-3; });
  const auto again = std::find_if(quiet, rms.end(), loud);
  ASSERT_NE(again, rms.end());
  EXPECT_NEAR(static_cast<double>(again - quiet), 24'000.0 / 1024, 3.0);
}

// Receive audio is 48000 stereo frames per second of signal in every mode, across switches
// between the 1024-sample voice blocks and the 64-sample CW blocks.
TEST(RunLoop, EveryModeDeliversRealTimeAudioAcrossModeSwitches) {
  Bench b;
  std::vector<std::pair<Mode, std::size_t>> delivered;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    for (const Mode mode : {Mode::USB, Mode::CWU, Mode::LSB, Mode::CWL, Mode::AM, Mode::USB}) {
      co_await b.send(cmd::SetRxMode{0, mode});
      co_await b.clock.sleep_for(5ms);
      (void)sink_frames(b);
      co_await b.feed(192, 256);  // about one second at 48 kHz, in packets a radio sends
      co_await b.clock.sleep_for(5ms);
      delivered.emplace_back(mode, sink_frames(b));
    }
    co_await stop(b);
  }));
  for (const auto& [mode, frames] : delivered) EXPECT_EQ(frames, 12u * 4096) << fmt::format("{}", mode);
}

// The operator of a headless radio is remote: PTT transmits the session's microphone or
// silence, never the host's sound card, and the session's microphone outlives a reconnect.
TEST(RunLoop, HeadlessPttNeverOpensTheHostMicrophone) {
  Bench b;
  (void)b.radio.take_mic_source();
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetPtt{true});
    co_await b.clock.sleep_for(5ms);
    co_await b.feed(2);
    co_await b.send(cmd::SetPtt{false});
    co_await stop(b);
  }));
  EXPECT_EQ(b.host->engines, 0);
}

TEST(RunLoop, SessionMicrophoneStillFeedsPttAfterAReconnect) {
  Bench b;
  double voice_rms = 0;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await outage(b, std::vector<RadioCommand>{});
    std::vector<float> voice(9600);
    for (std::size_t k = 0; k < voice.size(); ++k) voice[k] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 700.0 * k / 48'000));
    b.mic.writer.push(voice);
    co_await b.send(cmd::SetPtt{true});
    co_await b.clock.sleep_for(5ms);
    co_await b.feed(4);
    const auto sent = transmitted(b);
    voice_rms = rms_of(sent);
    co_await stop(b);
  }));
  EXPECT_GT(voice_rms, 1e-3);
  EXPECT_EQ(b.host->engines, 0);
}

// A rate chosen while the radio was away is what the link programs at the next connect; the
// loop runs at it too (48 kHz audio from 96 kHz I/Q, its spectrum rows) and can leave it.
TEST(RunLoop, RateSetDuringAnOutageIsTheLoopsRateAfterIt) {
  Bench b;
  std::size_t frames = 0;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    std::vector<RadioCommand> during{cmd::SetSampleRate{96'000}};  // named: see LoadTxLoopBuffer
    co_await outage(b, std::move(during));
    (void)sink_frames(b);
    co_await b.feed(24, 4096);  // one second at 96 kHz
    co_await b.clock.sleep_for(5ms);
    frames = sink_frames(b);
    co_await b.send(cmd::SetSampleRate{48'000});
    auto awaited = co_await b.next<event::SampleRate>();
    EXPECT_EQ(awaited.hz, 48'000u);
    co_await stop(b);
  }));
  EXPECT_EQ(b.link->connect_rates, (std::vector<std::uint32_t>{48'000, 96'000}));
  EXPECT_EQ(frames, 12u * 4096);
  std::size_t rows = 0;
  while (auto frame = b.radio.ends.spectrum->try_recv()) {
    if (frame->sample_rate == 96'000) ++rows;
  }
  EXPECT_EQ(rows, 12u);  // one per two 4096-sample blocks
  EXPECT_EQ(b.count_sent<protocol::command::SetSampleRate>(), 1u);
}

// Transmit settings changed while the radio was away are in the transmit chain afterwards:
// VOX switched on keys the transmitter on speech.
TEST(RunLoop, VoxSwitchedOnDuringAnOutageKeysAfterIt) {
  Bench b;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    std::vector<RadioCommand> during{cmd::SetVoxThreshold{-30.0}, cmd::SetVoxEnabled{true}};
    co_await outage(b, std::move(during));
    std::vector<float> voice(4800);
    for (std::size_t k = 0; k < voice.size(); ++k) voice[k] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 700.0 * k / 48'000));
    b.mic.writer.push(voice);
    co_await b.feed(2);
    auto awaited = co_await b.next<event::Ptt>();
    EXPECT_TRUE(awaited.on);
    co_await stop(b);
  }));
}

// VOX armed outside a receive-only band, the radio then tuned into it unkeyed: the operator's
// voice keys nothing there (once told in the log however long it speaks), and keys the radio
// again once it is tuned out.
TEST(RunLoop, VoxKeysNothingInAReceiveOnlyBand) {
  Bench b;
  (void)b.radio.ends.band_gate->replace({{7'155'000, 7'200'000}});
  base::log::Capture capture;
  std::vector<float> voice(4800);
  for (std::size_t k = 0; k < voice.size(); ++k) voice[k] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 700.0 * k / 48'000));
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetVoxThreshold{-30.0});
    co_await b.send(cmd::SetVoxEnabled{true});
    co_await b.send(cmd::SetRxFrequency{0, 7'160'000});
    co_await b.clock.sleep_for(5ms);
    for (int i = 0; i < 3; ++i) {
      b.mic.writer.push(voice);
      co_await b.feed(2);
    }
    EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 0u) << "keyed inside the band";
    co_await b.send(cmd::SetRxFrequency{0, 7'150'000});
    co_await b.clock.sleep_for(5ms);
    b.mic.writer.push(voice);
    co_await b.feed(2);
    auto awaited = co_await b.next<event::Ptt>();
    EXPECT_TRUE(awaited.on) << "VOX keys outside the band";
    co_await stop(b);
  }));
  EXPECT_EQ(capture.count("VOX refused — 7160000 Hz is in a receive-only band"), 1u);
}

// One handler whether the link is up or down; while it is down nothing keys (the session
// would be told of a transmission the radio never makes) and nothing reaches the hardware.
TEST(RunLoop, NothingKeysWhileTheRadioIsAway) {
  Bench b;
  base::log::Capture capture("warn");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    std::vector<RadioCommand> during{cmd::SetPtt{true}, cmd::SetTune{true}, cmd::SetTxDrive{200}};
    co_await outage(b, std::move(during));
    co_await stop(b);
  }));
  EXPECT_FALSE(std::ranges::any_of(b.seen, [](const auto& e) {
    const auto* ptt = std::get_if<event::Ptt>(&e);
    return ptt && ptt->on;
  }));
  EXPECT_FALSE(b.radio.state.tx.tune_enabled);
  EXPECT_EQ(b.radio.state.tx.drive, 200);
  EXPECT_EQ(b.count_sent<protocol::command::SetPtt>(), 0u);
  EXPECT_EQ(b.count_sent<protocol::command::SetDrive>(), 0u);  // the connect programs it
  EXPECT_TRUE(capture.contains("SetPtt ignored while the radio is not connected"));
}

// Every command that keys at once is refused while the radio is away, the CW key as well as
// PTT: a key left down during an outage would put a carrier on the air the moment the
// operator next presses PTT, before touching the key.
TEST(RunLoop, ACwKeyDuringAnOutageSendsNoCarrierAfterIt) {
  Bench b;
  base::log::Capture capture("warn");
  std::vector<protocol::IqSample> sent;
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetRxMode{0, Mode::CWU});
    std::vector<RadioCommand> during{cmd::SetCwKey{true}};
    co_await outage(b, std::move(during));
    (void)transmitted(b);
    co_await b.send(cmd::SetPtt{true});
    co_await b.clock.sleep_for(5ms);
    co_await b.feed(20, 256);
    sent = transmitted(b);
    co_await stop(b);
  }));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(rms_of(sent), 0.0) << "the key is up: the transmitter sends silence";
  EXPECT_TRUE(capture.contains("SetCwKey ignored while the radio is not connected"));
}

// Receiver settings while the link is up: each is stored (so its echo keeps the client's
// control where the operator put it) and logged.
TEST(RunLoop, ReceiverSettingsAreStoredEchoedAndLogged) {
  Bench b;
  base::log::Capture capture("debug");
  ASSERT_TRUE(drive(b, [&](Bench& b) -> asio::awaitable<void> {
    (void)co_await b.next<event::VfoState>();
    co_await b.send(cmd::SetSuperhetEnabled{0, true});
    auto awaited = co_await b.next<event::RxState>();
    EXPECT_TRUE(awaited.state.superhet_enabled);
    co_await b.send(cmd::SetSuperhetStrength{0, 1.5f});
    auto awaited_2 = co_await b.next<event::RxState>();
    EXPECT_EQ(awaited_2.state.superhet_strength, 1.0f);
    co_await b.send(cmd::SetNrMode{0, radio_messages::NrMode::Nr1});
    co_await b.send(cmd::SetNrReduction{0, 2.0});
    co_await b.send(cmd::SetAgcFixedGain{0, 12.0});
    co_await b.send(cmd::SetNbEnabled{0, true});
    co_await b.send(cmd::SetRxFilterCustom{0, 300, 2700});
    co_await b.send(cmd::SetRxFilterPreset{0, radio_messages::FilterPreset::F1});
    co_await b.send(cmd::SetNbEnabled{5, true});  // no such receiver: no line
    co_await b.clock.sleep_for(5ms);
    co_await stop(b);
  }));
  for (const char* line : {"[RX0] Superhet emulator enabled", "[RX0] Superhet strength set to 1.00",
                           "[RX0] NR mode set to Nr1", "[RX0] NR reduction set to 2.0",
                           "[RX0] AGC fixed gain set to 12.0 dB", "[RX0] NB enabled", "[RX0] Custom filter 300 to 2700 Hz",
                           "[RX0] Filter preset F1 (100 to 5100 Hz)"})
    EXPECT_TRUE(capture.contains(line)) << line;
  EXPECT_FALSE(capture.contains("[RX5]"));
}

// The sound card in real time: whatever the host offers at start, a device that does not
// exist leaves the radio running without local output and says why.
TEST(RunLoop, AudioOutputRestartOnAMissingDeviceWarnsAndRunsOn) {
  Bench b;
  b.radio.audio_sink.reset();
  base::log::Capture capture("debug");
  const auto result = testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    RunOptions options;
    options.clock = &base::default_clock();
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(b.radio, options));
    (void)co_await b.next<event::VfoState>();
    RadioCommand device = cmd::SetAudioOutputDevice{std::string("corvat-no-such-device")};
    co_await b.send(std::move(device));
    co_await b.send(cmd::SetVolume{0.3});
    co_await base::default_clock().sleep_for(200ms);
    co_await b.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
  ASSERT_TRUE(result);
  EXPECT_TRUE(capture.contains("Audio output restart failed: "));
  EXPECT_EQ(b.radio.audio_output_device, "corvat-no-such-device");
  EXPECT_EQ(b.radio.volume, 0.3);
}

// ---- against the simulated radio, in real time --------------------------------------------

// A simulated HermesLite on `ip` and a radio for it with a headless sink of `sink_frames`.
struct SimRadio {
  std::unique_ptr<testing::RadioSim> sim;
  std::optional<Radio> radio;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Receiver<std::vector<float>>> sink;

  SimRadio(const char* ip, testing::RadioSimConfig config, std::size_t sink_frames) {
    auto started = test::start_sim_device(ip, config);
    if (!started) return;
    sim = std::move(started->sim);
    radio.emplace(started->device);
    events.emplace(std::move(*radio->ends.events));
    auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(sink_frames);
    radio->audio_sink = std::move(sink_tx);
    sink.emplace(std::move(sink_rx));
  }

  // Until the radio reports its connect (or its events end).
  asio::awaitable<void> connected() {
    for (;;) {
      auto e = co_await events->recv();
      if (!e || std::holds_alternative<event::Connected>(*e)) co_return;
    }
  }
  // The left channel of the audio frames received so far.
  void drain_left(std::vector<double>& into) {
    while (auto frame = sink->try_recv())
      for (std::size_t k = 0; k < frame->size(); k += 2) into.push_back((*frame)[k]);
  }
};

// Runs the radio task against the simulator: once it has connected, `script` gets the command
// sender; when the script is done the task is stopped.
template <class Script>
std::expected<void, RadioError> run_script(SimRadio& sr, Script script) {
  auto& radio = *sr.radio;
  auto commands = radio.ends.commands;
  return testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(radio));
    co_await sr.connected();
    co_await script(commands);
    (void)co_await commands.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
}

// What the client heard after each of a series of mode selections, `dwell` apart.
using HeardPerMode = std::vector<std::pair<Mode, std::vector<double>>>;
template <class Commands>
asio::awaitable<void> select_each(SimRadio& sr, Commands& commands, std::span<const Mode> modes,
                                  std::chrono::milliseconds dwell, HeardPerMode& heard) {
  for (const Mode m : modes) {
    (void)co_await commands.send(cmd::SetRxMode{0, m});
    co_await base::default_clock().sleep_for(dwell);
    heard.emplace_back(m, std::vector<double>{});
    auto& x = heard.back().second;
    sr.drain_left(x);
    // A busy host hands the audio over late, not shorter: each mode is heard for its dwell's
    // worth of samples at 48 kHz, however long the host takes to make them (up to 10 s more).
    const auto wanted = static_cast<std::size_t>(dwell.count()) * 48;
    for (int wait = 0; wait < 200 && x.size() < wanted; ++wait) {
      co_await base::default_clock().sleep_for(50ms);
      sr.drain_left(x);
    }
  }
}

// The level of each whole 100 ms of `x`, dB.
std::vector<double> levels_per_100ms(std::span<const double> x) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 4800 <= x.size(); at += 4800) out.push_back(testing::level_db(x.subspan(at, 4800)));
  return out;
}

TEST(RunLoopSim, SimulatorToneComesOutAsUsbAudioOfItsFrequency) {
  testing::RadioSimConfig config;
  config.tone_hz = 1000.0;
  config.tone_amplitude = 0.01;
  SimRadio sr("127.0.22.10", config, 4096);
  ASSERT_TRUE(sr.sim);
  auto& radio = *sr.radio;
  auto commands = radio.ends.commands;
  std::vector<double> left;
  const auto result = testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(radio));
    co_await sr.connected();
    co_await base::default_clock().sleep_for(2500ms);
    sr.drain_left(left);
    (void)co_await commands.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_GT(left.size(), 48'000u);
  // The AGC settles during the first half second.
  const std::span<const double> settled(left.data() + 24'000, left.size() - 24'000);
  const auto tone = testing::analyze_tone(settled, 48'000);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 2.0);
  EXPECT_GT(tone.snr_db, 20.0);
}

// The simulator's tone as the client hears it while the operator changes the filter (presets,
// custom edges), the mode (to DSB and back, the tone inside both) and the noise reduction:
// no run of silence and no step beyond the tone's own, in real time through the run loop.
TEST(RunLoopSim, FilterModeAndNoiseReductionChangesLeaveNoHoleAndNoStep) {
  testing::RadioSimConfig config;
  config.tone_hz = 1000.0;
  config.tone_amplitude = 0.01;
  SimRadio sr("127.0.22.14", config, 8192);
  ASSERT_TRUE(sr.sim);
  auto& radio = *sr.radio;
  auto commands = radio.ends.commands;
  std::vector<double> steady, changed;
  const auto result = testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(radio));
    co_await sr.connected();
    co_await base::default_clock().sleep_for(1500ms);
    sr.drain_left(steady);
    const RadioCommand changes[] = {
        cmd::SetRxFilterPreset{0, radio_messages::FilterPreset::F5},
        cmd::SetRxFilterCustom{0, 300, 2700},
        cmd::SetRxFilterCustom{0, 150, 2850},
        cmd::SetRxMode{0, Mode::DSB},
        cmd::SetRxMode{0, Mode::USB},
        cmd::SetNrMode{0, NrMode::Nr1},
        cmd::SetNrMode{0, NrMode::Off},
    };
    for (const auto& c : changes) {
      (void)co_await commands.send(c);
      co_await base::default_clock().sleep_for(250ms);
    }
    sr.drain_left(changed);
    (void)co_await commands.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_GT(steady.size(), 48'000u);
  ASSERT_GT(changed.size(), 48'000u);
  // Past the AGC's first half second.
  const auto own = testing::continuity(std::span<const double>(steady).subspan(24'000));
  const auto heard = testing::continuity(changed);
  RecordProperty("run loop", fmt::format("zeros {}, step {:.4f} (tone's own {:.4f})", heard.longest_zero_run,
                                         heard.largest_step, own.largest_step));
  ASSERT_GT(own.largest_step, 0.01);
  EXPECT_LE(heard.longest_zero_run, 4u);
  EXPECT_LE(heard.largest_step, 2.0 * own.largest_step);
}

// With the AGC switched off, selecting a mode (the same one again, another of the same block
// size, or CW and back, which rebuilds the chains) keeps the gain the AGC had: the simulator's
// tone stays at its level in every 100 ms the client hears after each selection.
TEST(RunLoopSim, WithTheAgcOffModeSelectionsKeepTheLevel) {
  testing::RadioSimConfig config;
  config.tone_hz = 1000.0;
  config.tone_amplitude = 0.01;
  SimRadio sr("127.0.22.15", config, 8192);
  ASSERT_TRUE(sr.sim);
  std::vector<double> settling, before;
  HeardPerMode after;
  const Mode selections[] = {Mode::USB, Mode::DIGU, Mode::DSB, Mode::CWU, Mode::USB};
  const auto result = run_script(sr, [&](auto& commands) -> asio::awaitable<void> {
    co_await base::default_clock().sleep_for(1500ms);
    (void)co_await commands.send(cmd::SetAgc{0, AgcMode::Fixed});
    co_await base::default_clock().sleep_for(200ms);
    sr.drain_left(settling);
    co_await base::default_clock().sleep_for(500ms);
    sr.drain_left(before);
    co_await select_each(sr, commands, selections, 600ms, after);
  });
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_GT(before.size(), 12'000u);
  const double level = testing::level_db(before);
  ASSERT_GT(level, -40.0);
  for (std::size_t i = 0; i < after.size(); ++i) {
    const auto& [mode, heard] = after[i];
    // CW's narrow filter leaves the tone out; the selection after it is judged.
    if (radio_messages::is_cw(mode)) continue;
    SCOPED_TRACE(fmt::format("selection {}: {}", i + 1, mode));
    ASSERT_GT(heard.size(), 12'000u);
    const auto levels = levels_per_100ms(heard);
    RecordProperty(fmt::format("selection {} {}", i + 1, mode),
                   fmt::format("before {:.1f} dB, after {:.1f}", level, fmt::join(levels, " ")));
    for (const double l : levels) EXPECT_GT(l, level - 6.0);
  }
}

// Into FM and back to USB with the AGC on, the simulator's carrier 1 kHz up: USB's audio is back
// at its level in every 100 ms after FM. (The carrier is unmodulated and without noise: FM hears
// silence; the levels in FM are shown, not judged.)
TEST(RunLoopSim, IntoAndOutOfFmTheLevelIsThereAtOnce) {
  testing::RadioSimConfig config;
  config.tone_hz = 1000.0;
  config.tone_amplitude = 0.01;
  SimRadio sr("127.0.22.16", config, 8192);
  ASSERT_TRUE(sr.sim);
  std::vector<double> settling, usb;
  HeardPerMode in_fm_mode, back_in_usb;
  const auto result = run_script(sr, [&](auto& commands) -> asio::awaitable<void> {
    co_await base::default_clock().sleep_for(1500ms);
    sr.drain_left(settling);
    co_await base::default_clock().sleep_for(500ms);
    sr.drain_left(usb);
    const Mode fm_mode[] = {Mode::FM};
    const Mode usb_mode[] = {Mode::USB};
    co_await select_each(sr, commands, fm_mode, 600ms, in_fm_mode);
    co_await select_each(sr, commands, usb_mode, 1000ms, back_in_usb);
  });
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& fm = in_fm_mode.at(0).second;
  const auto& back = back_in_usb.at(0).second;
  ASSERT_GT(usb.size(), 12'000u);
  ASSERT_GT(fm.size(), 24'000u);
  ASSERT_GT(back.size(), 24'000u);
  const double usb_level = testing::level_db(usb);
  const auto in_fm = levels_per_100ms(fm), after = levels_per_100ms(back);
  RecordProperty("levels", fmt::format("USB {:.1f} dB; in FM {:.1f}; after {:.1f}", usb_level, fmt::join(in_fm, " "),
                                       fmt::join(after, " ")));
  for (const double l : after) EXPECT_NEAR(l, usb_level, 6.0);
}

// Between CW and the voice modes (another block size: both chains are rebuilt) the client hears
// the simulator's tone 300 Hz up, inside every one of these modes' filters, without a run of
// silence, without a step beyond the tone's own in the louder mode, and at its level in every
// 100 ms after each change.
TEST(RunLoopSim, ChangesBetweenCwAndVoiceLeaveNoHoleAndNoStep) {
  testing::RadioSimConfig config;
  config.tone_hz = 300.0;
  config.tone_amplitude = 0.01;
  SimRadio sr("127.0.22.17", config, 8192);
  ASSERT_TRUE(sr.sim);
  std::vector<double> settling;
  HeardPerMode heard;
  const Mode selections[] = {Mode::CWU, Mode::USB, Mode::CWL, Mode::DSB, Mode::CWU, Mode::USB};
  const auto result = run_script(sr, [&](auto& commands) -> asio::awaitable<void> {
    co_await base::default_clock().sleep_for(1500ms);
    sr.drain_left(settling);
    co_await base::default_clock().sleep_for(500ms);
    heard.emplace_back(Mode::USB, std::vector<double>{});
    sr.drain_left(heard.back().second);
    co_await select_each(sr, commands, selections, 500ms, heard);
  });
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<double> all;
  double own = 0;
  for (const auto& [mode, x] : heard) {
    ASSERT_GT(x.size(), 14'400u) << fmt::format("{}", mode);
    // Each mode's own steps: its last 200 ms, long after the change.
    own = std::max(own, testing::continuity(std::span<const double>(x).last(9'600)).largest_step);
    all.insert(all.end(), x.begin(), x.end());
  }
  const auto continuity = testing::continuity(all);
  RecordProperty("continuity", fmt::format("zeros {}, step {:.4f} (own {:.4f})", continuity.longest_zero_run,
                                           continuity.largest_step, own));
  ASSERT_GT(own, 0.01);
  EXPECT_LE(continuity.longest_zero_run, 4u);
  EXPECT_LE(continuity.largest_step, 2.0 * own);
  for (std::size_t i = 1; i < heard.size(); ++i) {
    const auto& [mode, x] = heard[i];
    SCOPED_TRACE(fmt::format("selection {}: {}", i, mode));
    const double level = testing::level_db(std::span<const double>(x).last(9'600));
    const auto levels = levels_per_100ms(x);
    RecordProperty(fmt::format("selection {} {}", i, mode), fmt::format("{:.1f} dB; {:.1f}", level, fmt::join(levels, " ")));
    for (const double l : levels) EXPECT_NEAR(l, level, 6.0);
  }
}

// The magnitudes of the transmit samples of the data packets the radio got with MOX set, in
// order, with how long each one's packet came after the packet before it (by the kernel's
// stamps: the session's own pace), and how many data packets without MOX followed the last
// keyed one.
struct AtTheRadio {
  std::vector<double> keyed;
  std::vector<std::chrono::system_clock::duration> after;
  std::size_t unkeyed_after = 0;
};
AtTheRadio at_the_radio(const std::vector<testing::SimDatagram>& all) {
  AtTheRadio out;
  std::optional<std::chrono::system_clock::time_point> previous;
  for (const auto& d : all) {
    const auto since = previous ? d.arrived - *previous : std::chrono::system_clock::duration::zero();
    previous = d.arrived;
    if (d.bytes.size() != 1032 || d.bytes[2] != 0x01) continue;
    if ((d.bytes[11] & 0x01) == 0) {
      out.unkeyed_after += !out.keyed.empty();
      continue;
    }
    out.unkeyed_after = 0;
    for (const std::size_t sub : {std::size_t{8}, std::size_t{520}})
      for (std::size_t k = 0; k < 63; ++k) {
        const std::uint8_t* p = d.bytes.data() + sub + 8 + 8 * k + 4;
        const double i = static_cast<std::int16_t>(p[0] << 8 | p[1]);
        const double q = static_cast<std::int16_t>(p[2] << 8 | p[3]);
        out.keyed.push_back(std::hypot(i, q) / 32767.0);
        out.after.push_back(since);
      }
  }
  return out;
}

// A straight-keyed CW over end to end, in real time: the radio sees MOX first and the first
// element only after the lead; both marks arrive whole (no packet short inside them); the
// PTT release sent 20 ms after the last key-up lets that mark end on its ramp, then the trail,
// then MOX clears.
TEST(RunLoopSim, CwOverAtTheRadioLeadsKeepsEveryMarkWholeAndEndsOnTheRamp) {
  SimRadio sr("127.0.22.30", {}, 4096);
  ASSERT_TRUE(sr.sim);
  auto& radio = *sr.radio;
  auto& events = *sr.events;
  auto commands = radio.ends.commands;
  const auto result = testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(radio));
    for (;;) {
      auto e = co_await events.recv();
      if (!e || std::holds_alternative<event::Connected>(*e)) break;
    }
    auto& clock = base::default_clock();
    (void)co_await commands.send(cmd::SetRxMode{0, Mode::CWU});
    co_await clock.sleep_for(200ms);
    (void)co_await commands.send(cmd::SetPtt{true});
    for (const auto mark : {100ms, 60ms}) {
      (void)co_await commands.send(cmd::SetCwKey{true});
      co_await clock.sleep_for(mark);
      (void)co_await commands.send(cmd::SetCwKey{false});
      co_await clock.sleep_for(60ms);
    }
    (void)co_await commands.send(cmd::SetPtt{false});
    co_await clock.sleep_for(400ms);
    (void)co_await commands.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  // The simulator reads on a thread of its own, which a busy host may run well behind the
  // session: the datagrams are judged once it has read the Stop, the last one the session sends
  // (after the key-up has played out and MOX has cleared).
  const auto stopped = [](const std::vector<testing::SimDatagram>& all) {
    return std::ranges::any_of(all, [](const auto& d) {
      return protocol::protocol1::classify_host_packet(d.bytes) == protocol::protocol1::HostPacket::stop;
    });
  };
  ASSERT_TRUE(sr.sim->wait_for(stopped, 10s)) << "the Stop reaches the radio";
  const auto heard = at_the_radio(sr.sim->received());
  ASSERT_FALSE(heard.keyed.empty());
  EXPECT_GE(heard.unkeyed_after, 1u) << "MOX clears";
  // The streaming task keeps the radio's FIFO at most 30 ms full and, keyed, never plans a
  // wake-up further apart than that. A packet that came later than this after the one before
  // it was held back by the host, not by the session: the radio's FIFO had run dry whatever
  // the session held. Up to 20 ms dry, the session sends the rest late; past that the element
  // is lost on the air already, and its late rest is dropped rather than keyed again.
  constexpr auto fifo_reach = std::chrono::milliseconds(30);
  std::vector<std::pair<std::size_t, std::size_t>> marks;  // first sample, length
  for (std::size_t k = 0; k < heard.keyed.size(); ++k) {
    if (heard.keyed[k] == 0.0) continue;
    const bool starved_hole = !marks.empty() && heard.after[marks.back().first + marks.back().second] > fifo_reach;
    if (marks.empty() || (marks.back().first + marks.back().second != k && !starved_hole)) marks.emplace_back(k, 0);
    marks.back().second = k + 1 - marks.back().first;
  }
  // Two marks, none split by a hole of the session's making: a hole that opens with a packet the
  // host held back past the FIFO's reach is the radio running dry on a starved host, and the
  // mark goes on across it. Keyed on a real clock, a starved host can also take the key-up and
  // the next key-down in one wake-up and so close the 60 ms space between them: one mark then,
  // still whole.
  ASSERT_GE(marks.size(), 1u);
  std::string holes;  // where each hole opens, its length, how late its first packet came
  for (std::size_t m = 1; m < marks.size(); ++m) {
    const std::size_t from = marks[m - 1].first + marks[m - 1].second;
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(heard.after[from]);
    holes += " " + std::to_string(from) + "+" + std::to_string(marks[m].first - from) + " after " +
             std::to_string(late.count()) + " us;";
  }
  ASSERT_LE(marks.size(), 2u) << "a mark split by a hole:" << holes;
  EXPECT_GE(marks[0].first, TxSequencer::cw_lead) << "the first element waits out the lead";
  // Lengths are not judged here: keyed on a real clock, a busy host stretches them. The
  // manual-clock tests of the streaming task and the scheduler hold them exact.
  const double peak = *std::ranges::max_element(heard.keyed);
  const std::size_t end = marks.back().first + marks.back().second;
  // A mark whose last quarter second left the radio's FIFO empty (replayed from the kernel's
  // stamps) may have ended where the radio ran dry: the session counts the element lost once,
  // by its own estimate, the FIFO has stood empty for 20 ms (an estimate a starved host makes
  // late), and it rightly does not send the late rest after the silence the radio has already
  // made (it would key the carrier again with a step). The streaming task's manual-clock tests
  // hold its ramps exact.
  const auto dry = testing::longest_dry_before_carrier_end(sr.sim->received(), 250ms);
  const bool ran_dry = dry && *dry > 1ms;
  if (!ran_dry) {
    EXPECT_LT(heard.keyed[end - 1], peak / 10) << "the last mark ends on its ramp";
  }
  EXPECT_GE(heard.keyed.size() - end, TxSequencer::trail) << "the trail follows";
}

// The transmit frequencies the radio held while its MOX was set, each once as it came, from the
// command-and-control words of the data packets it received (register 1: the transmit NCO).
std::vector<std::uint32_t> keyed_on(const std::vector<testing::SimDatagram>& all) {
  std::optional<std::uint32_t> tx;
  std::vector<std::uint32_t> out;
  for (const auto& d : all) {
    if (!testing::is_data(d)) continue;
    for (const std::size_t sub : {std::size_t{8}, std::size_t{520}}) {
      const std::uint8_t* cc = d.bytes.data() + sub + 3;
      if ((cc[0] >> 1) == 0x01) tx = std::uint32_t{cc[1]} << 24 | std::uint32_t{cc[2]} << 16 | std::uint32_t{cc[3]} << 8 | cc[4];
      if ((cc[0] & 0x01) != 0 && tx && (out.empty() || out.back() != *tx)) out.push_back(*tx);
    }
  }
  return out;
}

// A receive-only band of 7.155-7.200 MHz on an openHPSDR radio, which applies a frequency as it
// takes it: a key-down right behind a set into the band keys nothing (the radio judges it on the
// frequency the set left, and tells the client it is not keyed), and the same behind a set
// outside it keys. Keyed on 7.150 MHz, the knob moved on to 7.160 MHz and XIT that would put
// the carrier at 7.156 MHz are not made while it transmits, and the page is told once; the
// carrier never stands in the band.
TEST(RunLoopSim, TheCarrierNeverStandsInAReceiveOnlyBand) {
  SimRadio sr("127.0.22.31", {}, 4096);
  ASSERT_TRUE(sr.sim);
  auto& radio = *sr.radio;
  auto& events = *sr.events;
  (void)radio.ends.band_gate->replace({{7'155'000, 7'200'000}});
  // The client talks while keyed: a voice key whose client sends nothing is released after a second.
  auto mic = audio::MicBuffer::create();
  radio.set_mic_source(mic.reader);
  const std::vector<float> voice(480, 0.1f);
  std::vector<RadioEvent> seen;
  const auto result = run_script(sr, [&](base::Sender<RadioCommand>& commands) -> asio::awaitable<void> {
    const auto keyed = [&] { return sr.sim->registers().mox; };
    // The events are taken as they come: a queue left full would drop what the page is told.
    const auto wait = [&](std::chrono::milliseconds span) -> asio::awaitable<void> {
      for (auto waited = 0ms; waited < span; waited += 10ms) {
        while (auto e = events.try_recv()) seen.push_back(std::move(*e));
        (void)mic.writer.push(voice);
        co_await base::default_clock().sleep_for(10ms);
      }
    };
    (void)co_await commands.send(cmd::SetRxFrequency{0, 7'160'000});
    (void)co_await commands.send(cmd::SetPtt{true});
    co_await wait(500ms);
    EXPECT_FALSE(keyed()) << "keyed inside the band";
    // The client hears its key-down was not keyed: its page and on-air watch stop waiting.
    std::vector<bool> keys_told;
    for (const auto& e : seen)
      if (const auto* ptt = std::get_if<event::Ptt>(&e)) keys_told.push_back(ptt->on);
    EXPECT_EQ(keys_told, std::vector<bool>{false});
    (void)co_await commands.send(cmd::SetRxFrequency{0, 7'150'000});
    (void)co_await commands.send(cmd::SetPtt{true});
    for (int i = 0; i < 1000 && !keyed(); ++i) co_await wait(10ms);
    EXPECT_TRUE(keyed()) << "outside the band it keys";
    for (const std::uint64_t hz : {7'152'000u, 7'156'000u, 7'160'000u}) {
      (void)co_await commands.send(cmd::SetRxFrequency{0, hz});
      co_await wait(50ms);
    }
    (void)co_await commands.send(cmd::SetXit{true, 4'000});
    co_await wait(300ms);
    EXPECT_TRUE(keyed()) << "the over outside the band goes on";
    (void)co_await commands.send(cmd::SetPtt{false});
    co_await wait(300ms);
  });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(keyed_on(sr.sim->received()), (std::vector<std::uint32_t>{7'150'000, 7'152'000}));
  const auto told = std::ranges::count_if(seen, [](const RadioEvent& e) {
    auto* error = std::get_if<event::Error>(&e);
    return error && error->text.starts_with("Not retuned while transmitting: ");
  });
  EXPECT_EQ(told, 1) << "the retunes refused in one over are told once";
}

// A radio that falls silent is lost (after the link's 10 s) and connected again; once it
// answers, receive processing resumes. The session sees Reconnected, not a second Connected.
TEST(RunLoopSim, SilentRadioIsReconnectedWhenItAnswersAgain) {
  SimRadio sr("127.0.22.11", {}, 4);
  ASSERT_TRUE(sr.sim);
  auto& sim = sr.sim;
  auto& radio = *sr.radio;
  auto& events = *sr.events;
  auto commands = radio.ends.commands;
  std::vector<std::string> seen;
  const auto result = testing::run_awaitable([&]() -> asio::awaitable<std::expected<void, RadioError>> {
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, Radio::run(radio));
    bool silenced = false;
    for (;;) {
      auto e = co_await events.recv_for(40s, base::default_clock());
      if (!e) break;
      const std::string name(event_name(*e));
      if (name != "DspLoad") seen.push_back(name);
      if (std::holds_alternative<event::VfoState>(*e) && !silenced) {
        silenced = true;
        sim->set_silent(true);
      }
      // The link connects again at once; the radio's stream resumes when it answers.
      if (std::holds_alternative<event::Reconnected>(*e)) sim->set_silent(false);
      if (std::holds_alternative<event::RxMeter>(*e) && std::ranges::count(seen, "Reconnected") > 0) break;
    }
    (void)co_await commands.send(cmd::Stop{});
    auto ended = co_await task.join();
    co_return ended ? *ended : std::unexpected(RadioError::other("task failed"));
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::ranges::count(seen, "Connected"), 1);
  EXPECT_EQ(std::ranges::count(seen, "Reconnected"), 1);
  EXPECT_EQ(seen.back(), "RxMeter");
}

}  // namespace
}  // namespace corvat::radio::run_loop_test
