// Paddle sources: keyboard events, the merged input, the serial lines, the MIDI callback
// and the lazy wrapper around external devices.
#include "corvat/keyer/paddle.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "sequencer_message.hpp"

namespace corvat::keyer::paddle_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using radio_messages::KeyerConfig;

TEST(KeyboardPaddle, DrainsEventsAndStampsTheDrain) {
  auto [paddle, handle] = KeyboardPaddle::create();
  auto created = paddle->state().changed_at;
  handle.inject(PaddleEvent::DitDown);
  handle.inject(PaddleEvent::DitUp);
  handle.inject(PaddleEvent::DashDown);
  // The pause separates the injections from the drain. Without it, a stamp taken at injection
  // could hardly be told from one taken inside wait_change, which is what the check against
  // `before` tells apart.
  std::this_thread::sleep_for(5ms);
  auto before = Clock::now();
  // One call folds all three queued events into a single state. The dit went down and up again, so
  // it reads as released, and only the dash remains down.
  auto s = paddle->wait_change(100ms);
  EXPECT_FALSE(s.dit);
  EXPECT_TRUE(s.dash);
  EXPECT_GE(s.changed_at, before);
  EXPECT_GT(s.changed_at, created);
  EXPECT_EQ(paddle->description(), "Keyboard paddle input");

  // Without events the wait lasts the timeout; an injection from another thread ends it.
  auto start = Clock::now();
  paddle->wait_change(30ms);
  EXPECT_GE(Clock::now() - start, 30ms);
  std::thread injector([&handle] {
    std::this_thread::sleep_for(20ms);
    handle.inject(PaddleEvent::DashUp);
  });
  // With no timeout only the injected event can end this wait. The join comes before the end of
  // the scope because the thread holds a reference to the handle.
  s = paddle->wait_change(std::nullopt);
  injector.join();
  EXPECT_FALSE(s.dash);
}

// A source whose levels the test sets; wait_change reports them once each.
class ScriptedPaddle final : public PaddleInput {
 public:
  // The test keeps its own pointer to this block, so it can still change the levels after the
  // paddle itself has been moved into a merged input or handed out by an opener.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    PaddleState state;
    // Set by set() and cleared by the next wait_change. It is a flag and not a count, so two
    // changes before one wait are reported once, with the later levels.
    bool fresh = false;
  };
  explicit ScriptedPaddle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  PaddleState wait_change(Timeout timeout) override {
    std::unique_lock lock(s_->mutex);
    // The predicate is checked before sleeping, so a change made before the call returns at once.
    // A wait without a timeout is capped at one second here, and a wait that runs out returns the
    // last state unchanged.
    s_->cv.wait_for(lock, timeout.value_or(1s), [&] { return s_->fresh; });
    s_->fresh = false;
    return s_->state;
  }
  PaddleState state() const override {
    std::lock_guard lock(s_->mutex);
    return s_->state;
  }
  std::string description() const override { return "scripted"; }
  static void set(Shared& s, bool dit, bool dash) {
    std::lock_guard lock(s.mutex);
    s.state = PaddleState{Clock::now(), dit, dash};
    s.fresh = true;
    s.cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(MergedInput, TheSourceThatChangedLastWins) {
  auto [keyboard, handle] = KeyboardPaddle::create();
  auto serial = std::make_shared<ScriptedPaddle::Shared>();
  std::vector<std::unique_ptr<PaddleInput>> sources;
  sources.push_back(std::move(keyboard));
  sources.push_back(std::make_unique<ScriptedPaddle>(serial));
  MergedInput merged(std::move(sources));
  EXPECT_EQ(merged.description(), "Merged input (2 sources)");

  handle.inject(PaddleEvent::DitDown);
  auto s = merged.wait_change(1s);
  EXPECT_TRUE(s.dit);
  // The keyboard's dit is still down at this point, as no DitUp was injected. The result must
  // therefore come from the serial source alone: an OR of both sources would report dit and dash
  // together.
  ScriptedPaddle::set(*serial, false, true);
  s = merged.wait_change(1s);
  EXPECT_FALSE(s.dit);  // levels of different sources are not combined
  EXPECT_TRUE(s.dash);

  // Nothing new: the wait times out with the same state.
  auto start = Clock::now();
  s = merged.wait_change(50ms);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(s.dash);
}

TEST(SerialPaddle, OpenFailsWithTheSystemsTextAndAPtyTimesOut) {
  auto missing = open_serial("/dev/corvat-no-such-port", PaddleLine::CTS, PaddleLine::DSR);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // The port is opened by name, which gives the paddle a descriptor of its own beside the slave
  // that openpty returned.
  auto port = open_serial(name, PaddleLine::DCD, PaddleLine::RI);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ((*port)->description(), std::string("Serial paddle on ") + name + " (dit=DCD, dash=RI)");
  // A pty has no modem lines: the query fails and the paddle reads as released.
  auto before = Clock::now();
  auto s = (*port)->wait_change(100ms);
  EXPECT_GE(Clock::now() - before, 100ms);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(s.dit);
  EXPECT_FALSE(s.dash);
  // The stamp lies after the full wait, so a timeout returns a state stamped at its end and not at
  // the call.
  EXPECT_GE(s.changed_at, before + 100ms);
  // This is the reset of the unique_ptr inside the expected. It destroys the paddle before the two
  // ends of the pty are closed.
  port->reset();
  ::close(slave);
  ::close(master);
}

TEST(Midi, DecodesControllerMessages) {
  using K = MidiMessageKind;
  // The low half of the status byte is the channel counted from zero, and the message counts from
  // one: 0x8F gives channel 16. A note-off is reported as NoteOn with the pressed flag false, like
  // velocity 0. A lone note status byte is accepted with note 0 and velocity 127 for on or 0 for
  // off, while two bytes are rejected.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<MidiMessage> message;
  };
  const Case cases[] = {
      {{0x90, 60, 100}, MidiMessage{K::NoteOn, true, 1, 60, 100}},
      {{0x91, 60, 0}, MidiMessage{K::NoteOn, false, 2, 60, 0}},
      {{0x8F, 61, 64}, MidiMessage{K::NoteOn, false, 16, 61, 64}},
      {{0xB0, 7, 127}, MidiMessage{K::ControlChange, true, 1, 7, 127}},
      {{0xB0, 7, 0}, MidiMessage{K::ControlChange, false, 1, 7, 0}},
      {{0x93}, MidiMessage{K::NoteOn, true, 4, 0, 127}},
      {{0x80}, MidiMessage{K::NoteOn, false, 1, 0, 0}},
      {{0xC0}, std::nullopt},
      {{0x90, 60}, std::nullopt},
      {{0xE0, 0, 64}, std::nullopt},
      {{}, std::nullopt},
  };
  // The first byte labels a failure. The empty case prints 0 because it has no byte to index.
  for (const auto& c : cases) EXPECT_EQ(decode_midi(c.bytes), c.message) << int(c.bytes.empty() ? 0 : c.bytes[0]);
}

TEST(Midi, SequencerEventsCarryTheTimeTheControllerSentThem) {
  auto event = [](unsigned char type, unsigned char stamp, unsigned sec, unsigned nsec) {
    snd_seq_event_t ev{};
    ev.type = type;
    ev.flags = stamp;
    ev.time.time.tv_sec = sec;
    ev.time.time.tv_nsec = nsec;
    // The event's data is a union, so only the member that belongs to the type is filled. Program
    // change takes the note branch, which does not matter because no message is expected from it.
    if (type == SND_SEQ_EVENT_CONTROLLER) {
      ev.data.control.channel = 0;
      ev.data.control.param = 7;
      ev.data.control.value = 127;
    } else {
      ev.data.note.channel = 2;
      ev.data.note.note = 60;
      ev.data.note.velocity = 100;
    }
    return ev;
  };
  struct Case {
    snd_seq_event_t ev;
    std::vector<std::uint8_t> bytes;  // empty: no message
    // Whole microseconds, with the rest cut off: 2 s and 500,000 ns give 2,000,500, and 1,999 ns
    // give 1. The one-hour case gives 3,600,000,000, which no longer fits a signed 32-bit integer.
    std::uint64_t timestamp_us;
  };
  const Case cases[] = {
      {event(SND_SEQ_EVENT_NOTEON, SND_SEQ_TIME_STAMP_REAL, 2, 500'000), {0x92, 60, 100}, 2'000'500},
      {event(SND_SEQ_EVENT_NOTEOFF, SND_SEQ_TIME_STAMP_REAL, 0, 1'999), {0x82, 60, 100}, 1},
      {event(SND_SEQ_EVENT_CONTROLLER, SND_SEQ_TIME_STAMP_REAL, 3600, 0), {0xB0, 7, 127}, 3'600'000'000},
      {event(SND_SEQ_EVENT_NOTEON, SND_SEQ_TIME_STAMP_TICK, 2, 0), {0x92, 60, 100}, 0},  // no real time: now
      {event(SND_SEQ_EVENT_PGMCHANGE, SND_SEQ_TIME_STAMP_REAL, 2, 0), {}, 0},
  };
  for (const auto& c : cases) {
    auto message = sequencer_message(c.ev);
    if (c.bytes.empty()) {
      EXPECT_FALSE(message) << int(c.ev.type);
      // The remaining checks dereference the message, so a case without one has to stop here.
      continue;
    }
    ASSERT_TRUE(message) << int(c.ev.type);
    EXPECT_EQ(std::vector<std::uint8_t>(message->bytes().begin(), message->bytes().end()), c.bytes);
    EXPECT_EQ(message->timestamp_us, c.timestamp_us);
  }
}

TEST(Midi, CallbackMovesBoundLevelsAndPassesMessagesOn) {
  auto shared = std::make_shared<detail::SharedPaddle>(Clock::now());
  auto [tx, rx] = base::unbounded_channel<MidiMessage>();
  MidiBinding dit{1, MidiMessageKind::NoteOn, 60};
  MidiBinding dah{1, MidiMessageKind::ControlChange, 7};
  MidiCallback callback(std::move(tx), shared, dit, dah);
  // A stamp of 0 stands for no device time, so these messages leave the clock mapping tested
  // further down untouched.
  auto feed = [&](std::vector<std::uint8_t> bytes) { callback(bytes, 0); };

  feed({0x90, 60, 100});
  EXPECT_TRUE(shared->state.dit);
  EXPECT_EQ(shared->generation, 1u);
  feed({0x91, 60, 0});  // channel 2: no match
  EXPECT_TRUE(shared->state.dit);
  feed({0x90, 60, 0});  // velocity 0 releases
  EXPECT_FALSE(shared->state.dit);
  feed({0xB0, 7, 1});
  EXPECT_TRUE(shared->state.dash);
  feed({0xB0, 8, 0});  // unbound: passed on, nothing changes
  // The generation counts level changes and not messages: dit down, dit up and dash down make
  // three. All five messages still reach the channel, including those on another channel or an
  // unbound controller.
  EXPECT_EQ(shared->generation, 3u);
  EXPECT_EQ(rx.size(), 5u);

  // Timestamps: the smallest delay seen maps the device clock onto the monotonic one.
  auto now_us = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  };
  // Stamping the message 5 ms in the past makes the first delay at least 5 ms, so the mapped time
  // cannot be earlier than the stamp plus 5 ms.
  std::uint64_t stamp = now_us() - 5000;
  callback(std::vector<std::uint8_t>{0xB0, 7, 0}, stamp);
  auto first = shared->state.changed_at;
  EXPECT_GE(first, Instant{std::chrono::microseconds(stamp)} + 5ms);
  std::this_thread::sleep_for(10ms);  // delivered late: the delay is not the spacing
  // Sent 2 ms after the first message but delivered at least 10 ms after it, this one has a delay
  // at least 8 ms larger. The smaller first delay stays in use, so the two changes end up exactly
  // 2 ms apart.
  callback(std::vector<std::uint8_t>{0xB0, 7, 1}, stamp + 2000);
  EXPECT_EQ(shared->state.changed_at - first, 2ms);
}

TEST(Midi, SequencerPortOpensWhereTheSequencerExists) {
  auto opened = open_midi("corvat-no-such-device:port 0:0", std::nullopt, std::nullopt);
  ASSERT_FALSE(opened);
  // Access to the device node decides which failure to expect: without it the sequencer cannot be
  // opened at all, with it only the port lookup fails.
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
    EXPECT_TRUE(opened.error().starts_with("MIDI init failed: ")) << opened.error();
    GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq); the callback is tested directly";
  }
  EXPECT_EQ(opened.error(), "MIDI port not found: corvat-no-such-device:port 0:0");
}

TEST(LazyExternalPaddle, RetriesEveryTwoSecondsUntilADeviceOpens) {
  base::log::Capture capture("info");
  base::ManualClock clock;
  KeyerConfig config;
  config.serial_port = "/dev/corvat-no-such-port";
  auto [tx, rx] = base::unbounded_channel<MidiMessage>();
  LazyExternalPaddle lazy(config, tx, LazyExternalPaddle::Openers::real(), clock);
  // The waits fall at 0, 0.5, 1 and so on up to 4.5 s of the manual clock. Attempts are due at 0,
  // 2 and 4 s, which makes the three log lines counted below. Zero timeouts keep the loop from
  // taking real time.
  for (int i = 0; i < 10; ++i) {  // 4.5 s of keyer time
    lazy.wait_change(0ms);
    clock.advance(500ms);
  }
  EXPECT_EQ(capture.count("[Keyer] Serial port /dev/corvat-no-such-port failed to open: No such file or directory"),
            3u);
  EXPECT_EQ(lazy.description(), "External paddle (awaiting device)");
}

TEST(LazyExternalPaddle, BothDevicesBecomeOneMergedInputAndMidiIsPassedOn) {
  base::log::Capture capture("info");
  KeyerConfig config;
  config.serial_port = "/dev/ttyUSB9";
  config.midi_device = "Pad:Pad MIDI 1 20:0";
  auto serial = std::make_shared<ScriptedPaddle::Shared>();
  auto midi_shared = std::make_shared<detail::SharedPaddle>(Clock::now());
  // Filled when the MIDI opener runs, so the test can then send messages as the device would.
  std::optional<base::Sender<MidiMessage>> midi_tx;
  LazyExternalPaddle::Openers openers;
  openers.serial = [&](const std::string&, PaddleLine, PaddleLine)
      -> std::expected<std::unique_ptr<PaddleInput>, std::string> {
    return std::make_unique<ScriptedPaddle>(serial);
  };
  openers.midi = [&](const std::string&, std::optional<MidiBinding>, std::optional<MidiBinding>)
      -> std::expected<OpenedMidi, std::string> {
    auto [tx, rx] = base::unbounded_channel<MidiMessage>();
    // The copy outlives the opener's local sender and feeds the receiver that is returned with the
    // paddle.
    midi_tx = tx;
    return OpenedMidi{std::make_unique<MidiPaddle>(nullptr, midi_shared), std::move(rx)};
  };
  auto [out_tx, out_rx] = base::unbounded_channel<MidiMessage>();
  LazyExternalPaddle lazy(config, out_tx, openers);
  lazy.wait_change(10ms);
  EXPECT_EQ(lazy.description(), "Merged input (2 sources)");
  EXPECT_TRUE(capture.contains("[Keyer] external paddle device acquired (Merged input (2 sources))"));
  // Shows that the opener ran during the wait above, and guards the dereference that follows.
  ASSERT_TRUE(midi_tx);
  (void)midi_tx->try_send(MidiMessage{MidiMessageKind::NoteOn, true, 1, 60, 90});
  // The dit can only come from this source, since the MIDI message went into the channel alone and
  // midi_shared was never changed. The same wait must also move that message on to out_rx.
  ScriptedPaddle::set(*serial, true, false);
  auto s = lazy.wait_change(1s);
  EXPECT_TRUE(s.dit);
  EXPECT_EQ(out_rx.size(), 1u);
}

}  // namespace
}  // namespace corvat::keyer::paddle_test
