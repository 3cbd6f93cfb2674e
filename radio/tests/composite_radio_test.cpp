// The composite radio over child radio tasks of our own: what each child is told (tuning,
// PTT, routed commands, Stop) and what the client gets (events, receive audio, spectrum rows),
// on the manual clock, with one run in real time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/radio/composite_radio.hpp"
#include "corvat/testing/async.hpp"
#include "composite_fake_child.hpp"

namespace corvat::radio::composite_radio_test {
namespace {

namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;
using composite_fake::FakeChild;
using radio_messages::Mode;
using radio_messages::RadioCommand;
using spectrum::SpectrumFrame;

// None of these sets control, so with them the composite falls back to its default control radio,
// the transmitter. A test that wants the receiver in control spells the flags out in its
// ChildSpec.
constexpr RoleFlags tx_role{.tx = true};
constexpr RoleFlags rx_role{.rx_audio = true};
constexpr RoleFlags spectrum_role{.spectrum = true};
constexpr RoleFlags rx_spectrum_role{.rx_audio = true, .spectrum = true};
constexpr RoleFlags tx_spectrum_role{.tx = true, .spectrum = true};
constexpr RoleFlags all_roles{.tx = true, .rx_audio = true, .spectrum = true};

// The position in the spec list is the index that child() and emit() take, and the one the
// composite logs for each role. The name comes back in front of error texts, as in "RTL: stream
// ended".
struct ChildSpec {
  std::string name;
  RoleFlags roles;
};

// A composite and its children on one io_context, driven from the test's thread by a
// manual clock: every call runs what is ready before it returns.
class CompositeRig {
 public:
  // Builds the composite in the order its ownership needs: children and links first, then the
  // streams, then the client's ends taken out of the radio, and last the radio itself moved into
  // run(). The local radio is moved from after that, so whatever a test wants to hold must be
  // taken before.
  CompositeRig(std::vector<ChildSpec> specs, CompositeSettings settings, bool with_sink = true) : clock_(io_) {
    std::vector<ChildLink> links;
    // Each child sits behind a unique_ptr, so it keeps its address while the vector grows and a
    // reference from child() stays valid.
    for (auto& spec : specs) {
      children_.push_back(std::make_unique<FakeChild>(spec.name, spec.roles));
      links.push_back(children_.back()->link());
    }
    // The rig keeps the sending end of each stream and plays the radios' data itself; the
    // receiving ends go to the composite as RoleStreams. The room of 256 audio blocks matters to
    // the drain test, which sends 400 in two rounds.
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
    auto [sp_tx, sp_rx] = base::channel<SpectrumFrame>(64);
    auto [mon_tx, mon_rx] = base::channel<SpectrumFrame>(64);
    auto [txs_tx, txs_rx] = base::channel<SpectrumFrame>(64);
    audio_in = std::move(audio_tx);
    spectrum_in = std::move(sp_tx);
    monitor_in = std::move(mon_tx);
    tx_spectrum_in = std::move(txs_tx);
    CompositeRadio radio(std::move(links),
                         RoleStreams{std::move(audio_rx), std::move(sp_rx), std::move(mon_rx), std::move(txs_rx)},
                         settings, clock_);
    for (auto& child : children_) radio.child_tasks.push_back(child->start(io_.get_executor()));
    auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(256);
    // Without a sink, sink_tx stays a local and closes when the constructor returns. audio_out
    // still exists then, so a test can ask it for a block and see that none came.
    if (with_sink) radio.audio_sink = std::move(sink_tx);
    audio_out.emplace(std::move(sink_rx));
    // Taken out before run() gets the radio. The receivers are moved, as each has one reader;
    // commands and the band gate are copied, so a test can later close its command end or replace
    // the bands of the running composite.
    events.emplace(std::move(*radio.ends.events));
    spectrum.emplace(std::move(*radio.ends.spectrum));
    monitor.emplace(std::move(*radio.ends.monitor_spectrum));
    tx_spectrum.emplace(std::move(*radio.ends.tx_spectrum));
    commands = radio.ends.commands;
    band_gate = radio.ends.band_gate;
    orchestrator_.emplace(io_, CompositeRadio::run(std::move(radio)));
    // Lets the composite and the children get as far as they can before the first command, so a
    // test starts from a composite that is already waiting.
    settle();
  }
  // Dropping the command sender is one of the ways to end the composite, so a test need not send
  // Stop. The clock then runs until the tasks are through, while the children and the io_context
  // they use still exist. A test whose child ignores Stop ends that child itself first.
  ~CompositeRig() {
    commands = {};
    clock_.run();
  }

  FakeChild& child(std::size_t i) { return *children_[i]; }
  void settle() { clock_.settle(); }
  void advance(base::Clock::duration d) { clock_.advance(d); }
  // Runs until every task has ended or waits for something time cannot bring.
  void run() { clock_.run(); }
  bool finished() const { return orchestrator_->done(); }
  // The value run() returned. The lifecycle test asserts finished() before it reads this.
  const std::expected<void, std::string>& result() { return orchestrator_->get(); }

  // A failed ASSERT here leaves this function and not the test: the failure is recorded, settle()
  // is skipped and the test goes on with its next line.
  void send(RadioCommand command) {
    ASSERT_TRUE(commands.try_send(std::move(command)));
    settle();
  }
  void emit(std::size_t child, RadioEvent event) {
    children_[child]->emit(std::move(event));
    settle();
  }
  // Empties the client's event queue. A second call returns just what came since the first, which
  // is how tests throw away the events of their set-up before the step they check.
  std::vector<RadioEvent> take_events() {
    std::vector<RadioEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Events of other types are taken off the queue too and dropped. A test that needs two types
  // from the same step has to call take_events() once and sort them itself.
  template <class E>
  std::vector<E> take_events_of() {
    std::vector<E> out;
    for (auto& e : take_events())
      if (auto* p = std::get_if<E>(&e)) out.push_back(std::move(*p));
    return out;
  }
  // Drops the commands of earlier steps, so that the next check can compare a child's whole list,
  // or find it empty.
  void clear_children() {
    for (auto& c : children_) c->clear();
  }
  // One receive audio block through the composite: true when the client got it silenced.
  bool audio_muted() {
    // The samples go in as 0.5, so a block of zeros can only be the composite's doing. A mute
    // silences the block and still passes it on: a missing block is a failure of its own, whatever
    // the caller expected. Each call takes out the block it put in, so the queue does not build up
    // between calls.
    EXPECT_TRUE(audio_in.try_send(std::vector<float>(8, 0.5f)));
    settle();
    auto block = audio_out->try_recv();
    if (!block) {
      ADD_FAILURE() << "no audio block reached the client";
      return false;
    }
    EXPECT_EQ(block->size(), 8u);
    return std::ranges::all_of(*block, [](float v) { return v == 0.0f; });
  }
  // One spectrum row centred on `hz`; the centre the client gets, none when nothing came.
  std::optional<std::uint64_t> spectrum_row(std::uint64_t hz) {
    // The optional keeps two results apart: no row at all, as while the spectrum is frozen, and a
    // row centred on 0, which the mapping gives for a centre below the offset.
    EXPECT_TRUE(spectrum_in.try_send(SpectrumFrame{{-100.0f, -90.0f}, hz, 48'000}));
    settle();
    auto row = spectrum->try_recv();
    if (!row) return std::nullopt;
    return row->center_hz;
  }

  base::Sender<RadioCommand> commands;
  // The receive-only bands the transmitter judges with, as the opener shares them.
  std::shared_ptr<BandGate> band_gate;
  base::Sender<std::vector<float>> audio_in;
  base::Sender<SpectrumFrame> spectrum_in, monitor_in, tx_spectrum_in;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Receiver<std::vector<float>>> audio_out;
  std::optional<base::Receiver<SpectrumFrame>> spectrum, monitor, tx_spectrum;

 private:
  // The order of these members matters. The clock is built on the io_context, so that comes first;
  // destruction runs backwards, so the composite's task goes first, then the children, the clock
  // and the io_context. The channel ends above are declared earlier and outlive them all.
  boost::asio::io_context io_;
  base::ManualClock clock_;
  std::vector<std::unique_ptr<FakeChild>> children_;
  std::optional<testing::Spawned<std::expected<void, std::string>>> orchestrator_;
};

// The comma fold runs left to right, so the first argument becomes child 0.
template <class... C>
std::vector<ChildLink> links_of(C&... children) {
  std::vector<ChildLink> out;
  (out.push_back(children.link()), ...);
  return out;
}

// Keeps the order and any repeats, so comparing with a list of one frequency also proves that the
// child was tuned once.
std::vector<std::uint64_t> vfo_a_of(const FakeChild& child) {
  std::vector<std::uint64_t> out;
  for (const auto& c : child.commands_of<cmd::SetVfoAFrequency>()) out.push_back(c.value);
  return out;
}

// ---- tracking ---------------------------------------------------------------------------------

TEST(CompositeTracking, ReceiverIsTunedWithOffsetAndCalibrationOnceAndTheClientSeesTheDialFrequency) {
  CompositeRig rig({{"IC-7300", tx_role}, {"RTL", rx_spectrum_role}}, {.rx_offset_hz = 100, .rx_cal_ppm = 2.0});
  rig.send(cmd::SetVfoAFrequency{14'074'000});
  // 14,074,000 + 100 + round(28.148)
  EXPECT_EQ(vfo_a_of(rig.child(1)), std::vector<std::uint64_t>{14'074'128});
  EXPECT_EQ(vfo_a_of(rig.child(0)), std::vector<std::uint64_t>{14'074'000});
  const auto events = rig.take_events();
  // The client sees the dial's 14,074,000 and not the receiver's corrected 14,074,128. Split is
  // off, so VFO B is shown moving along with A although the command named A alone.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::RxFrequency>(events[0]).hz, 14'074'000u);
  const auto& vfo = std::get<event::VfoState>(events[1]).vfo;
  EXPECT_EQ(vfo.vfo_a_hz, 14'074'000u);
  EXPECT_EQ(vfo.vfo_b_hz, 14'074'000u);
  EXPECT_FALSE(vfo.split);

  rig.clear_children();
  // The same dial frequency again changes no child's target, so neither radio is sent anything.
  // The lists were cleared just before, so one repeated tune would show.
  rig.send(cmd::SetVfoAFrequency{14'074'000});
  EXPECT_TRUE(rig.child(0).commands().empty());
  EXPECT_TRUE(rig.child(1).commands().empty());
}

TEST(CompositeTracking, EachChildIsTunedAsItsRolesAsk) {
  struct Case {
    const char* what;
    CompositeSettings settings;
    std::vector<RadioCommand> commands;
    // An empty list means the child was not tuned at all. A fresh rig has both VFOs at 7,074,000
    // Hz and has not tuned any child yet, so a lone ToggleSplit already sends that frequency to
    // each child that is tuned; that is the first entry in the split cases.
    std::vector<std::uint64_t> tx, rx, spectrum;  // SetVfoAFrequency each child receives
  };
  // In numbers: 14,074,000 - 20,000,000 is below zero and becomes 0, while the spectrum radio has
  // its own offset and stays at 14,074,000. 7,074,000 - 50 gives 7,073,950. One ppm of 7,074,000
  // is 7.074, rounded to 7, and of 10,000,000 it is 10. In the swap case A is 7,074,000 and B
  // 7,080,000: the swap sends the transmitter to 7,074,000 and the others to 7,080,000, and
  // equalizing then brings B up to A, which moves the transmitter alone.
  const std::vector<Case> cases{
      {"a negative correction stops at 0",
       {.rx_offset_hz = -20'000'000},
       {cmd::SetVfoAFrequency{14'074'000}},
       {14'074'000},
       {0},
       {14'074'000}},
      {"a fixed spectrum radio is never retuned",
       {.spectrum_follows = config::SpectrumFollows::Fixed, .spectrum_offset_hz = 5},
       {cmd::SetVfoAFrequency{14'074'000}, cmd::SetVfoAFrequency{7'000'000}},
       {14'074'000, 7'000'000},
       {14'074'000, 7'000'000},
       {}},
      {"split: the transmitter takes VFO B, the receiver and spectrum stay on A",
       {.spectrum_offset_hz = -50},
       {cmd::ToggleSplit{true}, cmd::SetVfoBFrequency{7'080'000}},
       {7'074'000, 7'080'000},
       {7'074'000},
       {7'073'950}},
      {"spectrum following the transmitter moves with VFO B",
       {.spectrum_follows = config::SpectrumFollows::Tx, .spectrum_cal_ppm = 1.0},
       {cmd::ToggleSplit{true}, cmd::SetVfoBFrequency{10'000'000}},
       {7'074'000, 10'000'000},
       {7'074'000},
       {7'074'007, 10'000'010}},
      {"swap and equalize",
       {},
       {cmd::ToggleSplit{true}, cmd::SetVfoBFrequency{7'080'000}, cmd::VfoSwap{}, cmd::VfoEqualize{}},
       {7'074'000, 7'080'000, 7'074'000, 7'080'000},
       {7'074'000, 7'080'000},
       {7'074'000, 7'080'000}},
      {"a second receiver's frequency is not the composite's",
       {},
       {cmd::SetRxFrequency{1, 3'600'000}, cmd::SetRxFrequency{0, 3'700'000}},
       {3'700'000},
       {3'700'000},
       {3'700'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One child per role, so each list shows the effect of a single role, and a new rig per case,
    // so no VFO or split state carries over.
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}, {"sdr", spectrum_role}}, c.settings);
    for (const auto& command : c.commands) rig.send(command);
    EXPECT_EQ(vfo_a_of(rig.child(0)), c.tx);
    EXPECT_EQ(vfo_a_of(rig.child(1)), c.rx);
    EXPECT_EQ(vfo_a_of(rig.child(2)), c.spectrum);
  }
}

// A transceiver serving both sides is sent both VFOs and split the first time, then only what
// changed: a split sent again with every step of a knob would keep a slow radio's queue from
// coming to the knob's last step.
TEST(CompositeTracking, TransceiverServingBothSidesGetsBothVfosAndSplitThenOnlyWhatChanged) {
  // The receive offset of 300 Hz appears nowhere in the expected commands: a radio that also
  // transmits is tuned to the plain dial frequency.
  CompositeRig rig({{"trx", all_roles}}, {.rx_offset_hz = 300});
  rig.send(cmd::ToggleSplit{true});
  rig.send(cmd::SetVfoBFrequency{7'076'000});
  rig.send(cmd::SetVfoAFrequency{7'074'100});
  rig.send(cmd::SetVfoAFrequency{7'074'200});
  rig.send(cmd::ToggleSplit{false});
  rig.send(cmd::SetVfoAFrequency{7'074'300});
  // The first toggle sends the full state: A, B, then split. While split, each VFO change is one
  // command. Turning split off brings B back to A's 7,074,200 before the split itself is dropped,
  // and from then on a step of A sends both VFOs. The comparison below covers the order as well as
  // the contents.
  const std::vector<RadioCommand> want{
      cmd::SetVfoAFrequency{7'074'000}, cmd::SetVfoBFrequency{7'074'000}, cmd::ToggleSplit{true},
      cmd::SetVfoBFrequency{7'076'000}, cmd::SetVfoAFrequency{7'074'100}, cmd::SetVfoAFrequency{7'074'200},
      cmd::SetVfoBFrequency{7'074'200}, cmd::ToggleSplit{false}, cmd::SetVfoAFrequency{7'074'300},
      cmd::SetVfoBFrequency{7'074'300}};
  EXPECT_EQ(rig.child(0).commands(), want);
}

// Radios report back the frequency they were sent, sometimes slightly off. If such an echo counted
// as a turn of the knob, a command would set off another retune and another event. One hertz away
// is taken as an echo here, 2,000 Hz away as the operator.
TEST(CompositeTracking, ReportsOfTheControlRadioAreFollowedAndEchoesAreNot) {
  // The transmitter is the control radio by default.
  CompositeRig rig({{"IC-7300", tx_role}, {"RTL", rx_role}}, {.rx_offset_hz = 100});
  rig.send(cmd::SetVfoAFrequency{14'074'000});
  rig.take_events();
  rig.clear_children();

  // The control radio reports what it was just sent, off by 1 Hz: an echo.
  rig.emit(0, event::RxFrequency{0, 14'074'001});
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(rig.child(1).commands().empty());

  // Its knob turned: the receiver follows, the client is told, the control radio is left alone.
  rig.emit(0, event::RxFrequency{0, 14'076'000});
  // The receiver's offset applies to a knob turn as it does to a command: 14,076,000 + 100.
  EXPECT_EQ(vfo_a_of(rig.child(1)), std::vector<std::uint64_t>{14'076'100});
  EXPECT_TRUE(rig.child(0).commands().empty());
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::RxFrequency>(events[0]).hz, 14'076'000u);
  EXPECT_EQ(std::get<event::VfoState>(events[1]).vfo.vfo_a_hz, 14'076'000u);

  // The receiver tuning itself is remembered, not followed; its repeat is an echo.
  rig.clear_children();
  rig.emit(1, event::RxFrequency{0, 3'500'000});
  rig.emit(1, event::RxFrequency{0, 3'500'001});
  // The receiver is not the control radio here, so its move to 3.5 MHz changes neither the dial
  // nor the transmitter, and the composite does not pull the receiver back either.
  EXPECT_TRUE(rig.take_events().empty());
  EXPECT_TRUE(rig.child(0).commands().empty());
  EXPECT_TRUE(rig.child(1).commands().empty());
}

TEST(CompositeTracking, TransmitterKnobMovesOnlyTheTransmitVfoWhileSplit) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {});
  rig.send(cmd::ToggleSplit{true});
  rig.take_events();
  rig.clear_children();
  rig.emit(0, event::RxFrequency{0, 7'090'000});
  EXPECT_TRUE(rig.child(1).commands().empty());
  const auto events = rig.take_events();
  // A single event, where a knob turn without split gives two: the receive frequency did not
  // change, so no RxFrequency goes out, just the VFO state with the new B. The transmitter reports
  // its frequency as RxFrequency even so; split is what turns it into VFO B.
  ASSERT_EQ(events.size(), 1u);
  const auto& vfo = std::get<event::VfoState>(events[0]).vfo;
  EXPECT_EQ(vfo.vfo_a_hz, 7'074'000u);
  EXPECT_EQ(vfo.vfo_b_hz, 7'090'000u);
}

TEST(CompositeTracking, ModeOfTheControlRadioReachesTheOtherSide) {
  {
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {});
    rig.emit(0, event::RxMode{0, Mode::CWU});
    // The command depends on the side it goes to: a receiver following the transmitter is sent
    // SetRxMode, while a transmitter following a controlling receiver, in the block below, is sent
    // SetTxMode.
    EXPECT_EQ(rig.child(1).commands(), (std::vector<RadioCommand>{cmd::SetRxMode{0, Mode::CWU}}));
    const auto modes = rig.take_events_of<event::RxMode>();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].mode, Mode::CWU);
  }
  {
    CompositeRig rig({{"tx", tx_role}, {"rx", RoleFlags{.rx_audio = true, .control = true}}}, {});
    rig.emit(1, event::RxMode{0, Mode::LSB});
    EXPECT_EQ(rig.child(0).commands(), std::vector<RadioCommand>{cmd::SetTxMode{Mode::LSB}});
    EXPECT_EQ(rig.take_events_of<event::RxMode>().size(), 1u);
    // The transmitter switching on its own is not the composite's mode.
    rig.emit(0, event::RxMode{0, Mode::AM});
    EXPECT_TRUE(rig.take_events().empty());
  }
}

// ---- routing ----------------------------------------------------------------------------------

TEST(CompositeRouting, EachCommandReachesTheChildOfItsRole) {
  struct Case {
    RadioCommand command;
    bool tx, rx, spectrum;
  };
  // Three groups: commands for a single role, commands that several roles share, and six that no
  // child may see. Those six stay with the composite, and a child that did get one would fail the
  // test.
  const std::vector<Case> cases{
      {cmd::SetTxDrive{50}, true, false, false},
      {cmd::SendCwText{"CQ"}, true, false, false},
      {cmd::SetTxMode{Mode::USB}, true, false, false},
      {cmd::SetAgc{}, false, true, false},
      {cmd::SetRxAttenuation{10}, false, true, false},
      {cmd::SetSpectrumGamma{}, false, false, true},
      {cmd::StartIqCalibration{}, false, false, true},
      {cmd::ResetSettings{}, true, true, true},
      {cmd::SetAdcGainCalibration{}, false, true, true},
      {cmd::SetSampleRate{}, false, false, false},
      {cmd::SetRit{}, false, false, false},
      {cmd::VfoReverse{true}, false, false, false},
      {cmd::SetCompactIq{true}, false, false, false},
      {cmd::SetAudioOutputDevice{}, false, false, false},
      {cmd::SetActiveVfo{radio_messages::Vfo::B}, false, false, false},
  };
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}, {"sdr", spectrum_role}}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command.name()));
    // All cases share one rig, so the lists are cleared before each command; otherwise an earlier
    // case's command would still be there.
    rig.clear_children();
    rig.send(c.command);
    const auto got = [&](std::size_t i) { return rig.child(i).commands() == std::vector<RadioCommand>{c.command}; };
    EXPECT_EQ(got(0), c.tx);
    EXPECT_EQ(got(1), c.rx);
    EXPECT_EQ(got(2), c.spectrum);
    // got() is also false when a child received the command twice or received a different one. For
    // a child that should get nothing, that is not proof enough, so its list has to be empty as
    // well.
    if (!c.tx) {
      EXPECT_TRUE(rig.child(0).commands().empty());
    }
    if (!c.rx) {
      EXPECT_TRUE(rig.child(1).commands().empty());
    }
    if (!c.spectrum) {
      EXPECT_TRUE(rig.child(2).commands().empty());
    }
  }
}

// The routing table shows this command going to both the receiver and the spectrum role. Where one
// radio has both, sending per role would calibrate it twice.
TEST(CompositeRouting, OneRadioServingReceiverAndSpectrumGetsTheAdcCalibrationOnce) {
  CompositeRig rig({{"tx", tx_role}, {"sdr", rx_spectrum_role}}, {});
  rig.send(cmd::SetAdcGainCalibration{});
  EXPECT_EQ(rig.child(1).commands().size(), 1u);
  EXPECT_TRUE(rig.child(0).commands().empty());
}

TEST(CompositeRouting, WithoutATransmitterPttAndTransmitCommandsGoNowhere) {
  CompositeRig rig({{"rx", rx_spectrum_role}}, {});
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::SetTxDrive{10});
  EXPECT_TRUE(rig.child(0).commands().empty());
  // A key-down that keys nothing must not start the mute either; with no transmitter there would
  // be no transmission to end it.
  EXPECT_FALSE(rig.audio_muted());
}

// The transmitter's task ended (a session of its own took that radio) while the composite goes
// on: a later key-down reaches nothing, and the client is answered at once, shown PTT off and
// told why, the receiver left unmuted.
TEST(CompositeRouting, AKeyDownForATransmitterWhoseTaskEndedIsAnswered) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {});
  // Ends this child's task alone. The receiver's task still runs, so the composite carries on; it
  // ends by itself once all its children have.
  rig.child(0).end();
  rig.settle();
  rig.take_events();
  rig.send(cmd::SetPtt{true});
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(std::get<event::Ptt>(events[0]).on);
  EXPECT_EQ(std::get<event::Error>(events[1]).text, "tx: PTT not sent: this radio's session has ended");
  EXPECT_FALSE(rig.audio_muted());
}

// With a receive-only band of 7.155-7.200 MHz, a change of the VFOs that would move the
// transmitter on the air into it is what the transmitter refuses; the composite refuses it alike
// before moving anything, so the transmitter, the receiver (here the control radio) and the page
// stay together, and the page is told why. What leaves the transmitter where it is, or comes
// while nothing is on the air, is made.
TEST(CompositeBands, ARetuneTheTransmitterWouldRefuseMovesNothing) {
  struct Case {
    const char* what;
    std::vector<RadioCommand> commands;  // the last one is judged
    std::uint64_t tx, rx, shown;         // where the transmitter, the receiver and the page end
    bool told;
  };
  // Each composite starts at 7,074,000 Hz, and 7,160,000 lies inside the band. What counts is
  // where the transmitter would land, not which VFO is named: in split, A may enter the band while
  // keyed because the transmitter sits on B. In the swap case A is already at 7,160,000 and B at
  // 7,074,000, so the swap would put the transmitter at 7,160,000; it is refused whole, and the
  // receiver stays at 7,160,000 too.
  const std::vector<Case> cases{
      {"keyed, into the band",
       {cmd::SetPtt{true}, cmd::SetRxFrequency{0, 7'160'000}},
       7'074'000,
       7'074'000,
       7'074'000,
       true},
      {"tuning, into the band",
       {cmd::SetTune{true}, cmd::SetVfoAFrequency{7'160'000}},
       7'074'000,
       7'074'000,
       7'074'000,
       true},
      {"keyed in split, the transmit VFO into the band",
       {cmd::ToggleSplit{true}, cmd::SetPtt{true}, cmd::SetVfoBFrequency{7'160'000}},
       7'074'000,
       7'074'000,
       7'074'000,
       true},
      {"keyed in split, only the receiver into the band",
       {cmd::ToggleSplit{true}, cmd::SetPtt{true}, cmd::SetVfoAFrequency{7'160'000}},
       7'074'000,
       7'160'000,
       7'160'000,
       false},
      {"keyed in split, a swap that moves the transmitter into the band",
       {cmd::ToggleSplit{true}, cmd::SetVfoAFrequency{7'160'000}, cmd::SetPtt{true}, cmd::VfoSwap{}},
       7'074'000,
       7'160'000,
       7'160'000,
       true},
      {"not on the air", {cmd::SetRxFrequency{0, 7'160'000}}, 7'160'000, 7'160'000, 7'160'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompositeRig rig({{"tx", tx_role}, {"rx", {.rx_audio = true, .control = true}}}, {});
    // The gate is shared with the running composite, so the bands set here apply from the next
    // command on.
    rig.band_gate->replace({{7'155'000, 7'200'000}});
    for (const auto& command : c.commands) {
      // Reported before the command itself is sent, so the composite knows of TUNE by the time the
      // retune that is judged arrives.
      if (command.holds<cmd::SetTune>()) rig.emit(0, event::Tune{true});  // the transmitter reports it
      rig.send(command);
    }
    // A child that was never sent a frequency counts as still being at the starting 7,074,000 Hz.
    const auto last_of = [](const std::vector<std::uint64_t>& tuned) { return tuned.empty() ? 7'074'000 : tuned.back(); };
    EXPECT_EQ(last_of(vfo_a_of(rig.child(0))), c.tx);
    EXPECT_EQ(last_of(vfo_a_of(rig.child(1))), c.rx);
    // Covers the events of every command in the case; the last VFO state wins, as it would on the
    // page. A refusal sends the state too, so there is one to look at even where nothing moved.
    const auto events = rig.take_events();
    std::vector<std::string> told;
    std::optional<VfoState> shown;
    for (const auto& e : events) {
      if (const auto* error = std::get_if<event::Error>(&e)) told.push_back(error->text);
      if (const auto* vfo = std::get_if<event::VfoState>(&e)) shown = vfo->vfo;
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->vfo_a_hz, c.shown);
    // Holds without split as well, since B then follows A.
    EXPECT_EQ(shown->vfo_b_hz, c.tx) << "the transmit VFO shown is the transmitter's";
    if (c.told)
      EXPECT_EQ(told, std::vector<std::string>{"tx: Not retuned while transmitting: 7160000 Hz is in a receive-only band"});
    else
      EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
  }
}

// A knob turned into a band while keyed refuses every step: the operator hears it once an over,
// while the page is moved back to where the radios stay at each step; the next over's first
// refusal is heard again, whether the over ended by PTT off, a release or TUNE off.
TEST(CompositeBands, ARetuneRefusedWhileKeyedIsToldOnceAnOver) {
  // All three steps lie inside the band, so each is refused on its own.
  const std::vector<RadioCommand> knob{cmd::SetRxFrequency{0, 7'156'000}, cmd::SetRxFrequency{0, 7'158'000},
                                       cmd::SetRxFrequency{0, 7'160'000}};
  // Matches the start of the text and leaves out the frequency, so a refusal is counted whichever
  // step it names.
  const auto refusals = [](const std::vector<RadioEvent>& events) {
    return std::ranges::count_if(events, [](const RadioEvent& e) {
      const auto* error = std::get_if<event::Error>(&e);
      return error && error->text.starts_with("tx: Not retuned while transmitting: ");
    });
  };
  const auto shown_back = [](const std::vector<RadioEvent>& events) {
    return std::ranges::count_if(events, [](const RadioEvent& e) {
      const auto* vfo = std::get_if<event::VfoState>(&e);
      return vfo && vfo->vfo.vfo_a_hz == 7'074'000;
    });
  };
  struct Case {
    const char* what;
    RadioCommand key_down, key_up;
    bool tune;  // the transmitter reports TUNE on and off itself
  };
  const std::vector<Case> cases{
      {"PTT", cmd::SetPtt{true}, cmd::SetPtt{false}, false},
      {"PTT, then a release", cmd::SetPtt{true}, cmd::ReleaseTransmitter{}, false},
      {"TUNE", cmd::SetTune{true}, cmd::SetTune{false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompositeRig rig({{"tx", tx_role}, {"rx", {.rx_audio = true, .control = true}}}, {});
    rig.band_gate->replace({{7'155'000, 7'200'000}});
    // The second pass on the same rig is the real check: the key-up must clear the composite's
    // note that the operator was told, or this over would count 0 refusals. Within one pass, three
    // refused steps must still give one error and three VFO states.
    for (int over = 0; over < 2; ++over) {
      SCOPED_TRACE(over);
      if (c.tune) rig.emit(0, event::Tune{true});
      rig.send(c.key_down);
      // Drops whatever the key-down itself caused, so that the counts cover the knob's steps
      // alone.
      rig.take_events();
      for (const auto& step : knob) rig.send(step);
      const auto events = rig.take_events();
      EXPECT_EQ(refusals(events), 1) << "told once an over";
      EXPECT_EQ(shown_back(events), static_cast<std::ptrdiff_t>(knob.size())) << "the page moved back at each step";
      rig.send(c.key_up);
      if (c.tune) rig.emit(0, event::Tune{false});
    }
    EXPECT_TRUE(std::ranges::none_of(vfo_a_of(rig.child(0)), [](std::uint64_t hz) { return hz >= 7'155'000; }))
        << "the transmitter never moved into the band";
  }
}

// ---- releases ahead of a backlog --------------------------------------------------------------

// A transceiver busy with a slow radio takes nothing but releases while its queue fills with a
// knob's backlog; the composite then waits for room, with more of the backlog queued behind.
// A release sent then reaches the transmitter at once, ahead of both backlogs; a key-down it
// ends, queued behind the backlog or itself waiting for room, is never sent, and the page is
// told; a Stop ends the composite and reaches the child. Once the radio is free, the rest of
// the backlog follows.
TEST(CompositeReleases, AReleaseReachesTheTransmitterAheadOfABacklogThatFillsEveryQueue) {
  struct Case {
    const char* what;
    // Drive sets the child holds; those beyond its queue's room wait in the composite.
    int backlog;
    std::vector<RadioCommand> then;
    RadioCommand release;
    std::vector<std::string> told;
  };
  const auto room = static_cast<int>(command_queue_capacity);
  // The backlog's size decides where the key-down waits. With room + 10 drive sets, ten already
  // wait in the composite and the key-down queues behind them. With exactly room, the child's
  // queue is just full, so the key-down is the first command to find no place and is itself the
  // one waiting, with one more drive set behind it. Stop expects no message about the key-down it
  // drops.
  const std::vector<Case> cases{
      {"TUNE off", room + 10, {}, cmd::SetTune{false}, {}},
      {"PTT off past a key-down queued behind the backlog",
       room + 10,
       {cmd::SetPtt{true}},
       cmd::SetPtt{false},
       {"SetPtt not sent: released before the radio was free to key"}},
      {"the session's release past the key-down waiting for room",
       room,
       {cmd::SetPtt{true}, cmd::SetTxDrive{7}},
       cmd::ReleaseTransmitter{},
       {"SetPtt not sent: released before the radio was free to key"}},
      {"Stop", room + 10, {cmd::SetPtt{true}}, cmd::Stop{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompositeRig rig({{"trx", all_roles}}, {});
    rig.child(0).hold();
    // The remainder keeps the drive between 0 and 99, within its 8-bit field however large the
    // queue is.
    for (int i = 0; i < c.backlog; ++i) rig.send(cmd::SetTxDrive{static_cast<std::uint8_t>(i % 100)});
    for (const auto& command : c.then) rig.send(command);
    rig.send(c.release);
    EXPECT_EQ(rig.child(0).commands(), std::vector<RadioCommand>{c.release}) << "while the child is busy";
    std::vector<std::string> told;
    for (const auto& e : rig.take_events_of<event::Error>()) told.push_back(e.text);
    EXPECT_EQ(told, c.told);
    // After a Stop the composite is gone, so there is no backlog left to follow and the rest of
    // the checks do not apply.
    if (c.release.holds<cmd::Stop>()) {
      EXPECT_TRUE(rig.finished());
      continue;
    }
    rig.child(0).let_go();
    rig.settle();
    const auto took = rig.child(0).commands();
    // Counts drive sets alone, since the list also holds the release. The extra one is the
    // SetTxDrive{7} of the third case, the one case with more than one command in then; it shows
    // that the release removes the key-down and not what was queued behind it.
    EXPECT_EQ(std::ranges::count_if(took, [](const RadioCommand& t) { return t.holds<cmd::SetTxDrive>(); }),
              c.backlog + (c.then.size() > 1 ? 1 : 0))
        << "the backlog follows";
    EXPECT_TRUE(std::ranges::none_of(took, [](const RadioCommand& t) { return t.keys_transmitter(); }))
        << "a key-down the release ended reached the transmitter";
  }
}

// ---- transmit sequencing ----------------------------------------------------------------------

TEST(CompositeSequencing, PttReleasedWithinThePreTransmitDelayNeverKeysTheTransmitter) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_spectrum_role}}, {.pre_tx_delay_ms = 100, .hang_ms = 500});
  rig.send(cmd::SetPtt{true});
  EXPECT_TRUE(rig.audio_muted()) << "the receiver mutes at once";
  rig.advance(60ms);
  rig.send(cmd::SetPtt{false});
  // At 160 ms now, well past the 100 ms at which the key-down would have gone out. The PTT off
  // sent at 60 ms still reaches the transmitter, though it was never keyed. The hang time counts
  // from that release, so the receiver returns at 560 ms.
  rig.advance(100ms);
  EXPECT_EQ(rig.child(0).commands(), std::vector<RadioCommand>{cmd::SetPtt{false}});
  rig.advance(399ms);  // 499 ms after the release
  EXPECT_TRUE(rig.audio_muted());
  rig.advance(1ms);
  EXPECT_FALSE(rig.audio_muted());
}

// The pre-transmit delay runs out while the transmitter is busy with a backlog that fills its
// queue, and the key-down waits for room; PTT off then goes ahead of the backlog. Once the radio
// is free, the key-down the release ended never reaches it. With no release, it keys once there
// is room.
TEST(CompositeSequencing, AKeyDownWaitingForRoomAfterThePreTransmitDelayIsEndedByARelease) {
  // The run without a release guards the other one: if the composite simply lost a key-down that
  // found the queue full, the released case would pass for the wrong reason.
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "not released");
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.pre_tx_delay_ms = 100});
    rig.child(0).hold();
    // Exactly fills the held child's queue, so the key-down is the first command without room once
    // its delay is over at 100 ms.
    for (std::size_t i = 0; i < command_queue_capacity; ++i)
      rig.send(cmd::SetTxDrive{static_cast<std::uint8_t>(i % 100)});
    rig.send(cmd::SetPtt{true});
    rig.advance(150ms);
    if (released) rig.send(cmd::SetPtt{false});
    rig.child(0).let_go();
    rig.settle();
    rig.advance(50ms);
    const auto took = rig.child(0).commands();
    const auto key_downs = std::ranges::count_if(took, [](const RadioCommand& t) { return t.keys_transmitter(); });
    EXPECT_EQ(key_downs, released ? 0 : 1) << "key-downs the transmitter took";
  }
}

TEST(CompositeSequencing, TransmitterKeysAfterThePreTransmitDelay) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.pre_tx_delay_ms = 100});
  rig.send(cmd::SetPtt{true});
  // The two steps pin the delay to the millisecond: nothing at 99 ms, the key-down at 100. Until
  // then the transmitter has seen no command at all.
  rig.advance(99ms);
  EXPECT_TRUE(rig.child(0).commands().empty());
  rig.advance(1ms);
  EXPECT_EQ(rig.child(0).commands(), std::vector<RadioCommand>{cmd::SetPtt{true}});
  // Without a hang time the receiver is back the moment PTT drops.
  rig.send(cmd::SetPtt{false});
  EXPECT_FALSE(rig.audio_muted());
}

// The first release would unmute at 300 ms. PTT comes back at 200 and the check is at 400, so a
// hang timer that outlived the new key-down would let the receiver be heard during the
// transmission. There is no pre-transmit delay, so the three PTT commands go straight through.
TEST(CompositeSequencing, KeyingAgainWithinTheHangTimeKeepsTheReceiverMuted) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.hang_ms = 300});
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::SetPtt{false});
  rig.advance(200ms);
  rig.send(cmd::SetPtt{true});
  rig.advance(200ms);  // past the first release's hang time
  EXPECT_TRUE(rig.audio_muted());
  EXPECT_EQ(rig.child(0).commands(),
            (std::vector<RadioCommand>{cmd::SetPtt{true}, cmd::SetPtt{false}, cmd::SetPtt{true}}));
}

// The release alone would end the mute at 500 ms. The transmitter's own report at 300 ms starts
// the 500 ms again, so the receiver stays silent at 799 and is back at 800: the time counts from
// when the radio says it has stopped sending.
TEST(CompositeSequencing, TransmitterConfirmingPttOffRestartsTheHangTime) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.hang_ms = 500});
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::SetPtt{false});
  rig.advance(300ms);
  rig.emit(0, event::Ptt{false});
  EXPECT_EQ(rig.take_events_of<event::Ptt>().size(), 1u) << "the transmitter's PTT report reaches the client";
  rig.advance(499ms);
  EXPECT_TRUE(rig.audio_muted());
  rig.advance(1ms);
  EXPECT_FALSE(rig.audio_muted());
}

TEST(CompositeSequencing, TransmitterLostEndsTheMuteAtOnce) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.hang_ms = 500});
  rig.send(cmd::SetPtt{true});
  // The clock does not move after this, so the receiver is heard at once only if losing the
  // transmitter skips the 500 ms hang time as well as the transmission.
  rig.emit(0, event::Reconnecting{2.0, 1});
  EXPECT_FALSE(rig.audio_muted());
  EXPECT_EQ(rig.take_events_of<event::Reconnecting>().size(), 1u);
}

TEST(CompositeSequencing, WithoutMuteTheReceiverIsHeardWhileTransmitting) {
  // Muting is the default; the other sequencing tests rely on it without setting it.
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_spectrum_role}}, {.rx_mute_on_tx = false});
  rig.send(cmd::SetPtt{true});
  EXPECT_FALSE(rig.audio_muted());
}

TEST(CompositeSequencing, SpectrumFreezesWhileTransmittingAndMonitorRowsKeepFlowing) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_spectrum_role}}, {.hang_ms = 200});
  rig.send(cmd::SetPtt{true});
  // The receiver's rows are held back from the key-down until the hang time is over, the same span
  // as the audio mute. The monitor and transmit spectrum have channels of their own, which the
  // freeze does not touch.
  EXPECT_EQ(rig.spectrum_row(7'074'000), std::nullopt);
  ASSERT_TRUE(rig.monitor_in.try_send(SpectrumFrame{{-90.0f}, 7'074'000, 48'000}));
  ASSERT_TRUE(rig.tx_spectrum_in.try_send(SpectrumFrame{{-80.0f}, 7'074'000, 48'000}));
  rig.settle();
  EXPECT_TRUE(rig.monitor->try_recv().has_value());
  EXPECT_TRUE(rig.tx_spectrum->try_recv().has_value());
  rig.send(cmd::SetPtt{false});
  rig.advance(199ms);
  EXPECT_EQ(rig.spectrum_row(7'074'000), std::nullopt);
  rig.advance(1ms);
  EXPECT_EQ(rig.spectrum_row(7'074'000), 7'074'000u);
}

// ---- streams and events -------------------------------------------------------------------------

TEST(CompositeStreams, SpectrumRowsAreMappedBackOntoTheCompositeFrequency) {
  {
    // The receiver's offset and calibration are taken back out.
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_spectrum_role}}, {.rx_offset_hz = 100});
    EXPECT_EQ(rig.spectrum_row(7'074'100), 7'074'000u);
    // The frequency is unsigned, so 50 - 100 has to stop at 0 rather than wrap round to a huge
    // centre.
    EXPECT_EQ(rig.spectrum_row(50), 0u) << "a centre below the offset shows as 0";
  }
  {
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}, {"sdr", spectrum_role}},
                     {.rx_offset_hz = 100, .spectrum_offset_hz = -1000, .spectrum_cal_ppm = 1.0});
    // A separate spectrum radio is mapped by its own correction and not by the receiver's 100 Hz:
    // 10,000,000 + 1,000 for the offset, less 10 for 1 ppm, gives 10,000,990.
    EXPECT_EQ(rig.spectrum_row(10'000'000), 10'000'990u);
  }
  {
    // The transmitter's own spectrum is never shifted.
    CompositeRig rig({{"tx", tx_spectrum_role}, {"rx", rx_role}}, {.rx_offset_hz = 100, .spectrum_offset_hz = 7});
    EXPECT_EQ(rig.spectrum_row(7'074'100), 7'074'100u);
  }
}

TEST(CompositeStreams, WithoutAnAudioSinkTheReceiverAudioIsDrained) {
  CompositeRig rig({{"rx", rx_spectrum_role}}, {}, /*with_sink=*/false);
  // Two rounds of 200 blocks are more than the channel's 256. If the composite left the audio
  // unread for want of a sink, the 57th send of the second round would fail.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(rig.audio_in.try_send(std::vector<float>(4, 0.5f)));
    rig.settle();
  }
  EXPECT_FALSE(rig.audio_out->try_recv().has_value());
}

TEST(CompositeEvents, EventsReachTheClientOnlyFromTheirRole) {
  CompositeRig rig({{"IC-7300", tx_role}, {"RTL", rx_role}, {"SDR", spectrum_role}}, {});
  // Each child sends the same six events, 18 in all, and five may pass: TX meters and TUNE from
  // the transmitter, RF gain and filter from the receiver, the sample rate from the spectrum
  // radio. The VFO state passes from none of them, since the client is shown the composite's own.
  for (std::size_t i = 0; i < 3; ++i) {
    rig.emit(i, event::RfGain{40});
    rig.emit(i, event::TxMeters{.fwd_w = 5});
    rig.emit(i, event::SampleRate{192'000});
    rig.emit(i, event::RxFilter{1, 100, 2900});
    rig.emit(i, event::VfoState{});
    rig.emit(i, event::Tune{true});
  }
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<event::TxMeters>(events[0]).fwd_w, 5.0);
  EXPECT_TRUE(std::holds_alternative<event::Tune>(events[1]));
  EXPECT_EQ(std::get<event::RfGain>(events[2]).percent, 40);
  const auto filter = std::get<event::RxFilter>(events[3]);
  EXPECT_EQ(filter.rx, 0u) << "the composite has one receiver";
  EXPECT_EQ(filter.high, 2900);
  EXPECT_EQ(std::get<event::SampleRate>(events[4]).hz, 192'000u);

  // Errors are marked with the child's name, so the client can tell which radio is meant.
  rig.emit(1, event::Error{"stream ended"});
  const auto errors = rig.take_events_of<event::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "RTL: stream ended");
}

TEST(CompositeEvents, ConnectedIsPassedOnOnceFromTheControlRadio) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {});
  // The receiver's report comes first and is not passed on, and the transmitter's second one is a
  // repeat, so one event is left of three.
  rig.emit(1, event::Connected{});
  rig.emit(0, event::Connected{});
  rig.emit(0, event::Connected{});
  EXPECT_EQ(rig.take_events().size(), 1u);
}

TEST(CompositeEvents, CapabilitiesAreMergedAndSentOnlyWhenTheyChange) {
  const auto wfm = std::uint16_t{1} << static_cast<unsigned>(Mode::WFM);
  Capabilities tx_caps;
  tx_caps.supported_modes = 0x3FFF;
  tx_caps.flags[Capabilities::cat_radio] = true;
  tx_caps.flags[Capabilities::full_dsp] = true;  // the composite's own: never taken from a child
  Capabilities rx_caps;
  rx_caps.supported_modes = 0x03FB;
  rx_caps.rf_gain_max_db = 49;
  rx_caps.flags[Capabilities::rf_gain] = true;
  rx_caps.flags[Capabilities::squelch] = true;
  rx_caps.flags[Capabilities::full_dsp] = true;

  CompositeRig rig({{"tx", tx_role}, {"rx", rx_spectrum_role}}, {});
  rig.emit(0, event::Capabilities{tx_caps});
  rig.emit(1, event::Capabilities{rx_caps});
  rig.emit(1, event::Capabilities{rx_caps});
  const auto caps = rig.take_events_of<event::Capabilities>();
  // One event for each child's first report. The last entry is the merge of both.
  ASSERT_EQ(caps.size(), 2u) << "the repeated report changes nothing";
  const auto& merged = caps.back().capabilities;
  // The modes are those both sides offer: 0x3FFF & 0x03FB is 0x03FB. The RF gain range and the
  // squelch come from the receiver, the CAT flag from the transmitter, so the two sides are joined
  // and neither replaces the other.
  EXPECT_EQ(merged.supported_modes, 0x03FB);
  EXPECT_EQ(merged.supported_modes & wfm, 0);
  EXPECT_EQ(merged.rf_gain_max_db, 49);
  EXPECT_TRUE(merged.flags[Capabilities::rf_gain]);
  EXPECT_TRUE(merged.flags[Capabilities::squelch]);
  EXPECT_TRUE(merged.flags[0]);
  EXPECT_TRUE(merged.flags[1]);
  EXPECT_TRUE(merged.flags[Capabilities::cat_radio]);
  // Both children claimed this flag, so its absence shows that it is not merged at all.
  EXPECT_FALSE(merged.flags[Capabilities::full_dsp]);
  // Before the receiver reported, its side offered every mode.
  EXPECT_EQ(caps.front().capabilities.supported_modes, 0x3FFF);
}

// ---- lifecycle --------------------------------------------------------------------------------

TEST(CompositeLifecycle, SpectrumOnlyChildStoppingIsAnErrorNotTheCompositeStopping) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}, {"Airspy", spectrum_role}}, {});
  // The child both reports the disconnect and ends its task, yet the client gets one error, not
  // two. A Disconnected from the receiver, at the end of the test, does pass through as such:
  // losing the spectrum costs the composite less than losing a main radio.
  rig.emit(2, event::Disconnected{});
  rig.child(2).end();
  rig.settle();
  const auto events = rig.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Error>(events[0]).text, "Airspy: spectrum source disconnected");
  EXPECT_FALSE(rig.finished());
  rig.emit(1, event::Disconnected{});
  EXPECT_EQ(rig.take_events_of<event::Disconnected>().size(), 1u);
}

TEST(CompositeLifecycle, EveryWayOutStopsEveryChild) {
  enum class End { Stop, CloseCommands, ChildrenEnd };
  for (const auto end : {End::Stop, End::CloseCommands, End::ChildrenEnd}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Created before the rig because the line listing the children is logged while the composite
    // starts, inside the rig's constructor.
    base::log::Capture log;
    CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}, {"sdr", spectrum_role}}, {});
    switch (end) {
      case End::Stop: rig.send(cmd::Stop{}); break;
      case End::CloseCommands: rig.commands = {}; break;
      case End::ChildrenEnd:
        for (std::size_t i = 0; i < 3; ++i) rig.child(i).end();
        break;
    }
    rig.run();
    ASSERT_TRUE(rig.finished());
    EXPECT_TRUE(rig.result().has_value());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(rig.child(i).ended());
      // Children that ended by themselves need no Stop. In the other two cases each gets exactly
      // one, also when the client just closed its command end.
      if (end != End::ChildrenEnd) {
      EXPECT_EQ(rig.child(i).commands_of<cmd::Stop>().size(), 1u);
    }
    }
    EXPECT_FALSE(log.contains("did not exit"));
    // No child asked for control, so it falls to child 0, the transmitter.
    EXPECT_TRUE(log.contains("composite: 3 children (tx=0 rx_audio=1 spectrum=2 control=0)"));
    // The session sees the end by its event queue closing.
    rig.take_events();
    EXPECT_TRUE(rig.events->is_closed());
  }
}

TEST(CompositeLifecycle, ChildThatDoesNotExitIsLeftAfterThreeSeconds) {
  base::log::Capture log;
  CompositeRig rig({{"tx", all_roles}}, {});
  rig.child(0).ignore_stop();
  // Stop goes to the child, which ignores it, so the composite waits. The steps of 2,999 and 1 ms
  // pin the limit: still waiting just before 3 s, finished at 3 s with one warning.
  rig.send(cmd::Stop{});
  rig.advance(2999ms);
  EXPECT_FALSE(rig.finished());
  rig.advance(1ms);
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(log.count("composite: child tasks did not exit within 3s"), 1u);
  EXPECT_TRUE(log.contains("composite: 1 children (tx=0 rx_audio=0 spectrum=0 control=0)"));
  // The child's task is still running. It is ended here, before the rig and the io_context under
  // it are taken down.
  rig.child(0).end();
}

TEST(CompositeLifecycle, ChildNotReadingItsFullCommandQueueDoesNotHoldUpTheEnd) {
  base::log::Capture log;
  boost::asio::io_context io;
  base::ManualClock clock(io);
  // Built by hand, without a FakeChild: the command queue has room for one and is filled at once,
  // so not even the Stop fits. The composite must not wait for room without limit; the same 3 s
  // apply.
  auto [command_tx, command_rx] = base::channel<RadioCommand>(1);
  auto [event_tx, event_rx] = base::channel<RadioEvent>(8);
  ASSERT_TRUE(command_tx.try_send(cmd::SetTxDrive{1}));  // never taken
  std::vector<ChildLink> links;
  // event_tx stays alive to the end of the test, so the event stream stays open and the child does
  // not look as if it had ended.
  links.push_back(ChildLink{"stuck", command_tx, std::move(event_rx), all_roles});
  CompositeRadio radio(std::move(links), RoleStreams{}, {}, clock);
  auto commands = radio.ends.commands;
  testing::Spawned<std::expected<void, std::string>> orchestrator(io, CompositeRadio::run(std::move(radio)));
  clock.settle();
  commands = {};
  clock.advance(2999ms);
  EXPECT_FALSE(orchestrator.done());
  clock.advance(1ms);
  EXPECT_TRUE(orchestrator.done());
  EXPECT_EQ(log.count("composite: child tasks did not exit within 3s"), 1u);
}

TEST(CompositeLifecycle, KeyDownPendingAtStopNeverReachesTheTransmitter) {
  CompositeRig rig({{"tx", tx_role}, {"rx", rx_role}}, {.pre_tx_delay_ms = 100});
  rig.child(0).ignore_stop();  // still running when the delay runs out
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::Stop{});
  // The composite is still waiting for the child when the 100 ms delay would run out, so the
  // key-down would have time to go out if Stop did not cancel it.
  rig.advance(200ms);
  EXPECT_EQ(rig.child(0).commands(), std::vector<RadioCommand>{cmd::Stop{}});
  rig.child(0).end();
}

TEST(CompositeLifecycle, StartingWithoutItsStreamsFailsTouchingNothing) {
  boost::asio::io_context io;
  base::ManualClock clock(io);
  FakeChild child("tx", tx_role);
  CompositeRadio radio(links_of(child), RoleStreams{}, {}, clock);
  // Leaves the radio as if its streams had already been handed out, unlike the empty RoleStreams
  // in the test above, which run() accepts. The start fails before any child is sent a command,
  // Stop included.
  radio.role_streams.reset();
  auto result =
      testing::run_with<std::expected<void, std::string>>(clock, io, CompositeRadio::run(std::move(radio)));
  EXPECT_EQ(result, std::unexpected(std::string("composite: streams already taken")));
  EXPECT_TRUE(child.commands().empty());
}

// ---- real time ----------------------------------------------------------------------------------

TEST(CompositeRealTime, PreTransmitDelayAndHangOnTheRealClock) {
  boost::asio::io_context io;
  FakeChild tx("tx", tx_role);
  FakeChild rx("rx", rx_spectrum_role);
  auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(16);
  auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(16);
  // No clock is passed, so this composite runs on its default one. Only the audio stream is
  // supplied, as this test looks at no spectrum.
  CompositeRadio radio(links_of(tx, rx), RoleStreams{std::move(audio_rx), {}, {}, {}},
                       {.pre_tx_delay_ms = 40, .hang_ms = 80});
  radio.child_tasks.push_back(tx.start(io.get_executor()));
  radio.child_tasks.push_back(rx.start(io.get_executor()));
  radio.audio_sink = std::move(sink_tx);
  auto commands = radio.ends.commands;
  testing::Spawned<std::expected<void, std::string>> orchestrator(io, CompositeRadio::run(std::move(radio)));
  // The io_context runs on a thread of its own, and the test thread uses the blocking sends and
  // receives.
  std::jthread runner([&io] { io.run(); });

  // One block in, one block out, waiting at most 5 s. The samples go in as 1.0, so a first sample
  // of 0 means the block was silenced. A missing block fails the test and counts as not muted.
  const auto muted = [&] {
    EXPECT_TRUE(audio_tx.send_blocking(std::vector<float>(4, 1.0f)));
    auto block = sink_rx.recv_blocking_for(5s);
    EXPECT_TRUE(block.has_value());
    return block && (*block)[0] == 0.0f;
  };
  // Polls for up to 1,000 rounds of 2 ms, about two seconds, then gives up with no value rather
  // than hanging the test.
  const auto keyed_at = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    for (int i = 0; i < 1000; ++i) {
      if (!tx.commands_of<cmd::SetPtt>().empty()) return std::chrono::steady_clock::now();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };

  // Taken before the send, so the measured time includes the whole delay. The checks are lower
  // bounds alone: on a real clock a busy machine may be late, but the key-down must not come
  // early.
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands.send_blocking(cmd::SetPtt{true}));
  const auto keyed = keyed_at();
  ASSERT_TRUE(keyed);
  EXPECT_GE(*keyed - pressed, 40ms);
  EXPECT_TRUE(muted());
  ASSERT_TRUE(commands.send_blocking(cmd::SetPtt{false}));
  const auto released = std::chrono::steady_clock::now();
  bool unmuted = false;
  while (!unmuted && std::chrono::steady_clock::now() - released < 5s) {
    unmuted = !muted();
    if (!unmuted) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(unmuted);
  EXPECT_GE(std::chrono::steady_clock::now() - released, 80ms);

  // The io_context's thread returns from run() once no work is left, so the composite is stopped
  // and the test's command and audio ends are closed before the join. After it nothing runs any
  // more, and the final state can be read.
  ASSERT_TRUE(commands.send_blocking(cmd::Stop{}));
  commands = {};
  audio_tx = {};  // the receiver's audio ends with the receiver
  runner.join();
  EXPECT_TRUE(orchestrator.done());
  EXPECT_TRUE(tx.ended());
  EXPECT_TRUE(rx.ended());
}

}  // namespace
}  // namespace corvat::radio::composite_radio_test
