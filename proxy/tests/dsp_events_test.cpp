#include "dsp/dsp_events.hpp"

#include <algorithm>
#include <bit>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/testing/async.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_events_test {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::u64_at;
namespace ev = radio::event;
using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(const radio::RadioEvent& event) {
  Bytes out;
  EXPECT_TRUE(build_event_frame(event, out)) << radio::event_name(event);
  return out;
}

TEST(DspEventFrames, FixedLayouts) {
  struct Case {
    radio::RadioEvent event;
    Bytes expected;
  };
  const Case cases[] = {
      {ev::Connected{}, {0xA3, 0x07, 0x01}},
      {ev::Disconnected{}, {0xA3, 0x07, 0x00}},
      {ev::Ptt{true}, {0xA3, 0x00, 0x01}},
      {ev::Tune{false}, {0xA3, 0x01, 0x00}},
      {ev::RfGain{42}, {0xA3, 15, 42}},
      {ev::Squelch{9}, {0xA3, 18, 9}},
      {ev::RxFrequency{1, 0x0102030405060708}, {0xA3, 4, 1, 8, 7, 6, 5, 4, 3, 2, 1}},
      {ev::RxMode{0, radio_messages::Mode::WFM}, {0xA3, 5, 0, 13}},
      {ev::RxFilter{0, -2850, 150}, {0xA3, 6, 0, 0xDE, 0xF4, 0xFF, 0xFF, 150, 0, 0, 0}},
      {ev::SpectrumSpans{{48000, 1}}, {0xA3, 17, 2, 0x80, 0xBB, 0, 0, 1, 0, 0, 0}},
      // A radio task's error reaches the operator as its text.
      {ev::Error{"CAT link lost: x"}, {0xA3, 19, 'C', 'A', 'T', ' ', 'l', 'i', 'n', 'k', ' ', 'l', 'o', 's', 't', ':', ' ', 'x'}},
      {ev::Error{"taken é"}, {0xA3, 19, 't', 'a', 'k', 'e', 'n', ' ', 0xC3, 0xA9}},
      {ev::Reconnected{}, {0xA3, 19, 'r', 'a', 'd', 'i', 'o', ' ', 'l', 'i', 'n', 'k', ' ', 'i', 's', ' ', 'b', 'a', 'c', 'k'}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_of(c.event), c.expected) << radio::event_name(c.event);
}

TEST(DspEventFrames, Lengths) {
  radio::Capabilities caps;
  caps.supported_modes = 0x1FFF;
  caps.rf_gain_min_db = -12;
  caps.rf_gain_max_db = 48;
  caps.flags[0] = caps.flags[6] = caps.flags[10] = true;
  const std::pair<radio::RadioEvent, std::size_t> cases[] = {
      {ev::SwrTrip{3.5, 3.0}, 18},
      {ev::TxLoopStatus{1.5f, 2.5f, true, false}, 12},
      {ev::IqCalibration{0.1f, 0.2f}, 10},
      {ev::VfoState{}, 27},
      {ev::Capabilities{caps}, 8},
      {ev::RxMeter{}, 26},
      {ev::TxMeters{}, 58},
      {ev::DspLoad{}, 18},
  };
  for (const auto& [event, length] : cases) EXPECT_EQ(frame_of(event).size(), length) << radio::event_name(event);

  const Bytes c = frame_of(ev::Capabilities{caps});
  EXPECT_EQ(c, (Bytes{0xA3, 13, 0xFF, 0x1F, 0x41, 0xF4, 48, 0x04}));

  radio::VfoState vfo;
  vfo.split = vfo.xit_enabled = true;
  vfo.active_vfo = radio_messages::Vfo::B;
  vfo.vfo_b_hz = 7'100'000;
  const Bytes v = frame_of(ev::VfoState{vfo});
  EXPECT_EQ(v[2], 0b10101);
  EXPECT_EQ(u64_at(v, 11), 7'100'000u);

  const Bytes m = frame_of(ev::RxMeter{-73.0, 0.5, 12.0});
  EXPECT_EQ((Bytes{m[0], m[1]}), (Bytes{0xA2, 0}));
  EXPECT_EQ(std::bit_cast<double>(u64_at(m, 2)), -73.0);
}

TEST(DspEventFrames, ListsAndDroppedEvents) {
  using radio_messages::Mode;
  ev::FilterLadders ladders;
  ladders.ladders = {
      {Mode::LSB, {}}, {Mode::USB, std::vector<std::uint32_t>(300, 100)}, {Mode::AM, {70000}}, {Mode::CWU, {500, 250}}};
  EXPECT_EQ(frame_of(ladders), (Bytes{0xA3, 16, 1, 4, 2, 0xF4, 0x01, 0xFA, 0x00}));

  Bytes out{1, 2, 3};
  for (const radio::RadioEvent& dropped :
       {radio::RadioEvent{ev::MicCaptured{}}, radio::RadioEvent{ev::CwKey{true}},
        radio::RadioEvent{ev::SampleRate{48000}}})
    EXPECT_FALSE(build_event_frame(dropped, out)) << radio::event_name(dropped);

  // A radio's link being reopened is told in words, a short retry as it is.
  for (const auto& [wait, text] : {std::pair{4.0, "radio link lost — reconnecting in 4 s (attempt 2)"},
                                   std::pair{0.5, "radio link lost — reconnecting in 0.5 s (attempt 2)"}}) {
    const auto reconnecting = frame_of(ev::Reconnecting{wait, 2});
    EXPECT_EQ(std::string(reconnecting.begin() + 2, reconnecting.end()), text);
  }

  // A long error text is cut before a character, never inside one.
  std::string long_text(error_text_limit - 1, 'a');
  long_text += "\xC3\xA9 and more";
  const Bytes cut = frame_of(ev::Error{long_text});
  ASSERT_EQ(cut.size(), 2 + error_text_limit - 1);
  EXPECT_EQ(cut.back(), 'a');

  build_band_frame({}, out);
  EXPECT_EQ(out, (Bytes{0xA3, 0x0E, 0x00}));
  const config::BandList one{{7'000'000, 7'300'000}};
  build_band_frame(one, out);
  ASSERT_EQ(out.size(), 19u);
  EXPECT_EQ((Bytes{out[0], out[1], out[2]}), (Bytes{0xA3, 0x0E, 0x01}));
  EXPECT_EQ(u64_at(out, 3), 7'000'000u);
  EXPECT_EQ(u64_at(out, 11), 7'300'000u);
  const config::BandList many(300, config::RxOnlyBand{1, 2});
  build_band_frame(many, out);
  EXPECT_EQ(out[2], 255);
  EXPECT_EQ(out.size(), 3u + 255 * 16);
}

TEST(DspEventFrames, MergeKeepsOnlyACommonOrigin) {
  using radio_messages::ChangeOrigin;
  radio_messages::RxState a, b;
  a.origin = ChangeOrigin{7, 3};
  b.origin = ChangeOrigin{7, 4};
  b.frequency = 14'074'000;
  std::optional<radio_messages::RxState> pending;
  merge_pending(pending, a);
  EXPECT_EQ(pending->origin, a.origin);
  merge_pending(pending, a);
  EXPECT_EQ(pending->origin, a.origin);
  merge_pending(pending, b);
  EXPECT_EQ(pending->origin, std::nullopt);
  EXPECT_EQ(pending->frequency, 14'074'000u);
}

struct SenderFixture {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  base::Notify stop;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  EventSenderCells cells{TxFrequencyCells::make(), make_cell(false), std::make_shared<MediaStateCell>()};
  std::pair<base::Sender<radio::RadioEvent>, base::Receiver<radio::RadioEvent>> queue =
      base::channel<radio::RadioEvent>(64);
  std::optional<testing::Spawned<void>> task;

  void start(config::BandList bands = {}) {
    task.emplace(io, event_sender(std::move(bands), std::move(queue.second), sink, stop, cells, clock));
    clock.settle();
  }
  // Starts the sender on `channel` instead of the recording sink.
  void start_on(std::shared_ptr<MediaSink> channel) {
    task.emplace(io, event_sender({}, std::move(queue.second), std::move(channel), stop, cells, clock));
    clock.settle();
  }
  // The session stops: the sender ends.
  void stop_ends_it() {
    stop.notify_waiters();
    clock.settle();
    EXPECT_TRUE(task->done());
  }
  void push(radio::RadioEvent event) {
    ASSERT_TRUE(queue.first.try_send(std::move(event)).has_value());
    clock.settle();
  }
};

TEST(DspEventSender, BandsFirstThenEventsAndCells) {
  SenderFixture f;
  f.start({{7'000'000, 7'300'000}});
  ASSERT_EQ(f.sink->messages.size(), 1u);
  EXPECT_EQ(f.sink->messages[0].size(), 19u);

  f.push(ev::RxFrequency{1, 3'500'000});
  EXPECT_EQ(f.cells.frequencies.rx0_freq_hz->load(), 0u);
  f.push(ev::RxFrequency{0, 7'074'000});
  EXPECT_EQ(f.cells.frequencies.rx0_freq_hz->load(), 7'074'000u);

  radio::VfoState vfo;
  vfo.dual_watch = vfo.split = true;
  vfo.vfo_b_hz = 7'150'000;
  f.push(ev::VfoState{vfo});
  EXPECT_TRUE(f.cells.second_channel->load());
  EXPECT_EQ(f.cells.frequencies.tx_freq_hz->load(), 7'150'000u);

  f.push(ev::MicCaptured{});
  f.push(ev::Connected{});
  ASSERT_EQ(f.sink->messages.size(), 5u);
  EXPECT_EQ(f.sink->messages.back(), (Bytes{0xA3, 0x07, 0x01}));

  f.stop.notify_waiters();
  f.clock.settle();
  EXPECT_TRUE(f.task->done());
}

// What the radio reports of receiver 0, however it came about (a preset, a whole receiver
// state, its own WFM to FM fallback), sizes the adaptive audio: not only what the session
// forwarded.
TEST(DspEventSender, ReceiverZerosModeAndFilterFollowTheRadio) {
  SenderFixture f;
  f.start();
  const auto mode = [&f] { return f.cells.media->load()->receive; };
  f.push(ev::RxMode{0, radio_messages::Mode::CWU});
  EXPECT_TRUE(mode().is_cw);
  f.push(ev::RxFilter{0, -250, 250});
  EXPECT_EQ(mode().filter_low_hz, -250);
  EXPECT_EQ(mode().filter_high_hz, 250);
  f.push(ev::RxMode{1, radio_messages::Mode::USB});
  f.push(ev::RxFilter{1, 100, 2800});
  EXPECT_TRUE(mode().is_cw) << "receiver 1 is not the session's audio";
  EXPECT_EQ(mode().filter_high_hz, 250);

  radio_messages::RxState state;
  state.mode = radio_messages::Mode::FM;
  state.filter_low = -8000;
  state.filter_high = 8000;
  state.cw_pitch = 700;
  f.push(ev::RxState{state});
  EXPECT_FALSE(mode().is_cw);
  EXPECT_EQ(mode().filter_low_hz, -8000);
  EXPECT_EQ(mode().filter_high_hz, 8000);
  EXPECT_EQ(mode().cw_pitch_hz, 700u);
  f.stop.notify_waiters();
  f.clock.settle();
}

TEST(DspEventSender, StateRecordsAtMostOncePerSecond) {
  SenderFixture f;
  f.start();
  auto rx = [](std::uint64_t hz) {
    radio_messages::RxState s;
    s.frequency = hz;
    return ev::RxState{s};
  };
  f.push(rx(1));
  f.clock.advance(100ms);
  f.push(rx(2));
  f.clock.advance(100ms);
  f.push(rx(3));
  ASSERT_EQ(f.sink->messages.size(), 2u);  // bands, then the first record at once
  EXPECT_EQ(f.sink->messages[1][1], 0x09);
  f.clock.advance(700ms);
  EXPECT_EQ(f.sink->messages.size(), 2u);
  f.clock.advance(1s);  // the tick at least 1 s after the first record flushes the newest
  ASSERT_EQ(f.sink->messages.size(), 3u);
  const std::string json(f.sink->messages[2].begin() + 2, f.sink->messages[2].end());
  EXPECT_EQ(radio_messages::RxState::deserialize(json)->frequency, 3u);
  f.clock.advance(5s);
  EXPECT_EQ(f.sink->messages.size(), 3u);  // nothing pending: nothing sent

  radio_messages::TxState tx;
  f.push(ev::TxState{tx});
  EXPECT_EQ(f.sink->messages.back()[1], 0x0A);
  f.stop.notify_waiters();
  f.clock.settle();
}

// A mode and pass-band change followed within the second by the knob's steps: the receiver
// record held back goes out after the steps' frequency events, and carries what the radio has
// then (the last step's frequency, and a mode reported since), not the moment of the change. So
// the last frequency the page is told is the radio's. Receiver 1's reports are not receiver 0's.
TEST(DspEventSender, AHeldReceiverRecordCarriesTheReportsThatCameAfterIt) {
  using radio_messages::Mode;
  SenderFixture f;
  f.start();
  radio_messages::RxState state;
  state.frequency = 7'100'000;
  state.mode = Mode::USB;
  f.push(ev::RxState{state});  // sent at once
  f.clock.advance(300ms);
  state.frequency = 7'109'000;
  state.mode = Mode::LSB;
  state.filter_low = -2700;
  state.filter_high = -300;
  f.push(ev::RxState{state});  // held for the second
  for (std::uint64_t hz : {7'110'000, 7'111'000, 7'112'000}) {
    f.clock.advance(100ms);
    f.push(ev::RxFrequency{0, hz});
  }
  f.push(ev::RxMode{0, Mode::CWL});
  f.push(ev::RxFilter{0, -600, -200});
  f.push(ev::RxFrequency{1, 3'500'000});
  f.push(ev::RxMode{1, Mode::AM});
  f.clock.advance(1s);
  std::optional<std::uint64_t> last_hz;
  std::optional<radio_messages::RxState> last_record;
  for (const auto& m : f.sink->messages) {
    if (m[0] != frame_events) continue;
    if (m[1] == radio_messages::RxState::event_subtype) {
      last_record = radio_messages::RxState::deserialize(std::string(m.begin() + 2, m.end())).value();
      last_hz = last_record->frequency;
    } else if (m[1] == 4 && m[2] == 0) {  // receiver 0's frequency
      last_hz = u64_at(m, 3);
    }
  }
  ASSERT_TRUE(last_record);
  EXPECT_EQ(last_hz, 7'112'000u) << "the last frequency told";
  EXPECT_EQ(last_record->frequency, 7'112'000u);
  EXPECT_EQ(last_record->mode, Mode::CWL);
  EXPECT_EQ(last_record->filter_low, -600);
  EXPECT_EQ(last_record->filter_high, -200);
  f.stop.notify_waiters();
  f.clock.settle();
}

// Transmit meters come with every status record of the radio but change at most every 200 ms:
// a repeat goes out only once a second, a change at once.
TEST(DspEventSender, TxMeterRepeatsAtMostOncePerSecond) {
  SenderFixture f;
  f.start();
  const ev::TxMeters idle{};
  ev::TxMeters keyed = idle;
  keyed.fwd_w = 4.5;
  keyed.swr = 1.3;
  auto meter_frames = [&] {
    return std::ranges::count_if(f.sink->messages, [](const Bytes& m) { return m[0] == 0xA2 && m[1] == 1; });
  };
  for (int i = 0; i < 40; ++i) {
    f.push(idle);
    f.clock.advance(5ms);
  }
  EXPECT_EQ(meter_frames(), 1);
  f.push(keyed);
  ASSERT_EQ(meter_frames(), 2);
  EXPECT_EQ(f.sink->messages.back(), frame_of(keyed));
  f.push(idle);  // back to the earlier values: a change against the last one sent
  EXPECT_EQ(meter_frames(), 3);
  f.clock.advance(999ms);
  f.push(idle);
  EXPECT_EQ(meter_frames(), 3);
  f.clock.advance(1ms);
  f.push(idle);
  EXPECT_EQ(meter_frames(), 4);
  // Other events are not held back by it.
  f.push(ev::DspLoad{0.1, 0});
  f.push(ev::DspLoad{0.1, 0});
  EXPECT_EQ(f.sink->messages.size(), 7u);
  f.stop.notify_waiters();
  f.clock.settle();
}

TEST(DspEventSender, RealTimeFlushAfterOneSecond) {
  boost::asio::io_context io;
  base::Notify stop;
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = base::channel<radio::RadioEvent>(8);
  testing::Spawned<void> task(
      io, event_sender({}, std::move(rx), sink, stop, EventSenderCells{TxFrequencyCells::make(), make_cell(false), std::make_shared<MediaStateCell>()},
                       base::default_clock()));
  io.poll();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.try_send(ev::RxState{}).has_value());
  ASSERT_TRUE(tx.try_send(ev::RxState{}).has_value());
  while (sink->messages.size() < 3 && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(50ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sink->messages.size(), 3u);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  stop.notify_waiters();
  io.run_for(50ms);
  EXPECT_TRUE(task.done());
}

TEST(DspEventSender, SendFailureEndsButTheBandFrameDoesNot) {
  SenderFixture f;
  f.sink->fail_from = 0;
  base::log::Capture capture;
  f.start();
  EXPECT_FALSE(f.task->done());
  f.push(ev::Ptt{true});
  EXPECT_TRUE(f.task->done());
  EXPECT_TRUE(capture.contains("DSP event DC send error: channel closed"));

  SenderFixture g;
  g.start();
  g.queue.first = base::Sender<radio::RadioEvent>();
  g.clock.settle();
  EXPECT_TRUE(g.task->done());
}

// A channel with no room: nothing it is given goes until `make_room`, then all of it in order.
class FullSink final : public MediaSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    Bytes bytes(message.begin(), message.end());
    co_await base::select(room_);
    messages.push_back(std::move(bytes));
    co_return std::expected<void, std::string>{};
  }
  void make_room() const { room_.stop(); }

  std::vector<Bytes> messages;

 private:
  base::StopFlag room_;
};

// The session's on-air watch reads what the radio reported, not what the channel took: a
// key-down and its release behind a channel that takes nothing both reach it at once, and the
// client gets both frames, in order, once the channel has room.
TEST(DspEventSender, TheOnAirStateFollowsTheRadioWhateverTheChannelTakes) {
  SenderFixture f;
  auto full = std::make_shared<FullSink>();
  f.start_on(full);
  const auto on_air = [&f] { return f.cells.media->load()->on_air; };
  f.push(ev::RxMeter{-73, 9, 0});
  f.push(ev::Ptt{true});
  EXPECT_TRUE(on_air().ptt) << "the key-down, with the band frame and a meter still waiting";
  f.push(ev::Ptt{false});
  f.push(ev::Tune{true});
  EXPECT_EQ(on_air(), (OnAir{.ptt = false, .tune = true}));
  f.push(ev::Tune{false});
  EXPECT_FALSE(on_air().keyed());
  EXPECT_TRUE(full->messages.empty());

  full->make_room();
  f.clock.settle();
  ASSERT_EQ(full->messages.size(), 6u);
  EXPECT_EQ(full->messages[0], (Bytes{0xA3, 0x0E, 0x00}));
  EXPECT_EQ(full->messages[2], (Bytes{0xA3, 0x00, 0x01}));
  EXPECT_EQ(full->messages[3], (Bytes{0xA3, 0x00, 0x00}));
  EXPECT_EQ(full->messages[5], (Bytes{0xA3, 0x01, 0x00}));
  f.stop_ends_it();
}

// While the channel has no room, the frames wait in a bounded queue: the radio's reports past
// it still reach the session's state, and their frames are dropped, never held without bound.
TEST(DspEventSender, AChannelWithoutRoomHoldsABoundedBacklog) {
  SenderFixture f;
  auto full = std::make_shared<FullSink>();
  f.start_on(full);
  for (std::size_t i = 0; i < 2 * frame_backlog; ++i) f.push(ev::DspLoad{static_cast<double>(i), 0});
  f.push(ev::Ptt{true});
  EXPECT_TRUE(f.cells.media->load()->on_air.ptt);
  full->make_room();
  f.clock.settle();
  // The band frame (in its send as the rest came) and a full queue behind it.
  EXPECT_EQ(full->messages.size(), frame_backlog + 1);
  f.stop_ends_it();
}

// The radio's last words (its error text when it stops) reach the client after its queue
// closes, and the sender then ends with the session.
TEST(DspEventSender, FramesQueuedWhenTheRadioEndsStillGo) {
  SenderFixture f;
  auto full = std::make_shared<FullSink>();
  f.start_on(full);
  f.push(ev::Error{"radio stopped"});
  f.queue.first = base::Sender<radio::RadioEvent>();
  f.clock.settle();
  full->make_room();
  f.clock.settle();
  ASSERT_EQ(full->messages.size(), 2u);
  EXPECT_EQ(full->messages[1][1], frame_error);
  EXPECT_TRUE(f.task->done());
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_events_test
