#include "dsp/dsp_session_tasks.hpp"

#include <gtest/gtest.h>

#include "dsp/dsp_session.hpp"
#include "dsp/rx_only_bands.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/testing/async.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_session_tasks_test {
namespace {

using namespace std::chrono_literals;
using radio_messages::RadioCommand;
using test::RecordingSink;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::pair<base::Sender<RadioCommand>, base::Receiver<RadioCommand>> commands = base::channel<RadioCommand>(256);
  std::pair<base::Sender<radio::RadioEvent>, base::Receiver<radio::RadioEvent>> events =
      base::channel<radio::RadioEvent>(256);
  std::pair<base::Sender<SpectrumFrame>, base::Receiver<SpectrumFrame>> spectrum = base::channel<SpectrumFrame>(8);
  std::pair<base::Sender<SpectrumFrame>, base::Receiver<SpectrumFrame>> monitor = base::channel<SpectrumFrame>(8);
  std::pair<base::Sender<SpectrumFrame>, base::Receiver<SpectrumFrame>> tx_spectrum = base::channel<SpectrumFrame>(8);
  std::pair<base::Sender<std::vector<float>>, base::Receiver<std::vector<float>>> audio =
      base::channel<std::vector<float>>(8);
  std::shared_ptr<radio::FramePool> rows = std::make_shared<radio::FramePool>();
  std::unique_ptr<SessionTasks> session;

  explicit Fixture(config::BandList radio_bands, bool with_audio = true) {
    RadioQueues queues{std::move(radio_bands),
                       commands.first,
                       std::move(events.second),
                       std::make_shared<radio::FramePool>(),
                       std::move(spectrum.second),
                       std::move(monitor.second),
                       std::move(tx_spectrum.second),
                       with_audio ? std::optional(std::move(audio.second)) : std::nullopt,
                       std::nullopt,
                       rows};
    session = spawn_session_tasks(io.get_executor(), std::move(queues), sink, std::make_shared<MediaStateCell>(), clock);
    clock.settle();
  }
  bool line(std::string text) {
    testing::Spawned<bool> taken(io, session->intake->handle_line(text));
    clock.settle();
    return taken.done() && taken.get();
  }
  bool sent(const Bytes& head) const {
    for (const auto& m : sink->messages)
      if (m.size() >= head.size() && std::equal(head.begin(), head.end(), m.begin())) return true;
    return false;
  }
};

TEST(DspSessionTasks, RadioOutputReachesTheClientAndLinesReachTheRadio) {
  Fixture f({{7'000'000, 7'300'000}});
  ASSERT_EQ(f.sink->messages.size(), 1u);
  EXPECT_EQ(f.sink->messages[0].size(), 19u);  // the receive-only band, first

  ASSERT_TRUE(f.events.first.try_send(radio::event::Connected{}).has_value());
  ASSERT_TRUE(f.events.first.try_send(radio::event::RxFrequency{0, 14'074'000}).has_value());
  SpectrumFrame row;
  row.bins.assign(4096, -300.0f);
  ASSERT_TRUE(f.spectrum.first.try_send(row).has_value());
  ASSERT_TRUE(f.monitor.first.try_send(row).has_value());
  ASSERT_TRUE(f.tx_spectrum.first.try_send(row).has_value());
  ASSERT_TRUE(f.audio.first.try_send(std::vector<float>{1.0f, 0.0f, -1.0f, 0.0f}).has_value());
  f.clock.settle();
  EXPECT_TRUE(f.sent({0xA3, 0x07, 0x01}));
  EXPECT_TRUE(f.sent({0xA1, 0x01}));
  EXPECT_TRUE(f.sent({0xA4}));
  EXPECT_TRUE(f.sent({0xA5}));
  EXPECT_TRUE(f.sent({0xA0, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFF, 0x7F, 0x01, 0x80}));
  // The receive row's bins went back for the radio to fill again, their room kept.
  auto returned = f.rows->take();
  ASSERT_TRUE(returned);
  EXPECT_GE(returned->capacity(), 4096u);

  // 14.074 MHz is outside the band: keying goes through the scheduler.
  EXPECT_TRUE(f.line("cw:down:0"));
  EXPECT_TRUE(f.line("rx:freq:7100000"));
  f.clock.advance(2200ms);  // a key held down goes on after 2 s
  EXPECT_EQ(f.commands.second.try_recv(), RadioCommand(radio_messages::cmd::SetRxFrequency{0, 7'100'000}));
  EXPECT_EQ(f.commands.second.try_recv(), RadioCommand(radio_messages::cmd::SetCwKey{true}));

  f.session->stop();
  f.clock.settle();
  testing::Spawned<int> joined(f.io, [&]() -> boost::asio::awaitable<int> {
    int ended = 0;
    for (;;) {
      auto result = co_await f.session->tasks.join_next();
      if (!result) break;
      ended += result->has_value();
    }
    co_return ended;
  });
  f.clock.settle();
  ASSERT_TRUE(joined.done());
  EXPECT_EQ(joined.get(), 8);
}

TEST(DspSessionTasks, ProcessBandsComeFirstAndAudioIsOptional) {
  rx_only::set_rx_only_bands({{1, 2}});
  Fixture f({{0, 5'000'000'000}}, false);
  rx_only::set_rx_only_bands({});
  ASSERT_EQ(f.sink->messages.size(), 1u);
  EXPECT_EQ(f.sink->messages[0][2], 2);
  EXPECT_EQ(test::u64_at(f.sink->messages[0], 3), 1u);
  EXPECT_EQ(f.session->gate->bands().size(), 2u);
  EXPECT_TRUE(f.line("ptt:on"));  // refused: nothing reaches the radio
  EXPECT_FALSE(f.commands.second.try_recv().has_value());
  // Dropping the session aborts whatever still runs.
  f.session.reset();
  f.clock.settle();
}

// Bands put into the running session's gate (a change of the settings) are in force at once,
// both ways: the client hears the new list, a transmitter keyed where it may no longer transmit
// is released and the next key-down refused; lifted, the same session keys again.
TEST(DspSessionTasks, BandsChangedUnderARunningSessionAreInForceAtOnce) {
  Fixture f({});
  ASSERT_TRUE(f.events.first.try_send(radio::event::RxFrequency{0, 7'074'000}).has_value());
  f.clock.settle();
  EXPECT_TRUE(f.line("ptt:on"));
  EXPECT_EQ(f.commands.second.try_recv(), RadioCommand(radio_messages::cmd::SetPtt{true}));

  EXPECT_TRUE(f.session->gate->replace({{7'000'000, 7'300'000}}));
  EXPECT_FALSE(f.session->gate->replace({{7'000'000, 7'300'000}})) << "the same bands change nothing";
  f.clock.settle();
  ASSERT_FALSE(f.sink->messages.empty());
  const auto& told = f.sink->messages.back();
  ASSERT_EQ(told.size(), 19u);
  EXPECT_EQ(told[0], 0xA3);
  EXPECT_EQ(told[1], 14);
  EXPECT_EQ(test::u64_at(told, 3), 7'000'000u);
  std::vector<RadioCommand> released;
  while (auto command = f.commands.second.try_recv()) released.push_back(*command);
  ASSERT_FALSE(released.empty());
  EXPECT_EQ(released.front(), RadioCommand(radio_messages::cmd::ReleaseTransmitter{}));
  EXPECT_TRUE(std::ranges::none_of(released, [](const RadioCommand& c) { return c.starts_transmission(); }));
  EXPECT_TRUE(f.line("ptt:on"));
  EXPECT_FALSE(f.commands.second.try_recv().has_value()) << "refused in the new band";

  EXPECT_TRUE(f.session->gate->replace({}));
  f.clock.settle();
  EXPECT_EQ(f.sink->messages.back(), (Bytes{0xA3, 14, 0}));
  EXPECT_FALSE(f.commands.second.try_recv().has_value()) << "nothing to release outside every band";
  EXPECT_TRUE(f.line("ptt:on"));
  EXPECT_EQ(f.commands.second.try_recv(), RadioCommand(radio_messages::cmd::SetPtt{true}));
  f.session->stop();
  f.clock.settle();
}

// A transmitter released for the session (its client fell silent, say) is not keyed again by a
// key change the CW scheduler still held for it, waiting for its moment on the air: the release
// makes the scheduler forget what it holds, and only the release and a key-up reach the radio.
TEST(DspSessionTasks, ATransmitterReleaseForgetsTheCharactersTheSchedulerHolds) {
  Fixture f({});
  EXPECT_TRUE(f.line("cw:down:0"));
  f.clock.advance(60ms);
  EXPECT_TRUE(f.line("cw:up:60"));  // a dit, on the air from 150 ms
  f.clock.advance(40ms);
  DspSession session;
  session.tasks = std::shared_ptr<SessionTasks>(f.session.get(), [](SessionTasks*) {});  // borrowed
  RadioLine line;
  line.attach(session);
  testing::Spawned<void> release(f.io, line.release_transmitter(f.clock));
  f.clock.settle();
  f.clock.advance(5s);
  EXPECT_TRUE(release.done());
  std::vector<RadioCommand> got;
  while (auto command = f.commands.second.try_recv()) got.push_back(*command);
  EXPECT_EQ(got, (std::vector<RadioCommand>{radio_messages::cmd::ReleaseTransmitter{}, radio_messages::cmd::SetCwKey{false}}));
  line.detach();
  f.session->stop();
  f.clock.settle();
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_session_tasks_test
