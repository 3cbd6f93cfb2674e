// The CAT radio's task through its queues: commands in; events, spectrum and audio out; the
// keying and CAT calls the radio receives. A scripted Transceiver on the test's clock and the
// fake sound card stand in for the radio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/band_gate.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "fake_transceiver.hpp"

namespace corvat::radio::traditional_radio_test {
namespace {

using namespace std::chrono_literals;
using fake_transceiver::FakeTransceiver;
using radio_messages::RadioCommand;
namespace cmd = radio_messages::cmd;
using Ready = std::expected<void, std::string>;
using TaskEnd = std::expected<void, TraditionalError>;

std::shared_ptr<testing::FakeHost> card_host(bool present = true) {
  auto host = testing::sound_card_host();
  if (!present) host->devices_list.clear();
  return host;
}

// One radio task on a manual clock. The sound card's thread is real, so waits for it run
// the task's ready handlers while real time passes.
struct Rig {
  boost::asio::io_context io;
  base::ManualClock clock{io};
  std::shared_ptr<FakeTransceiver> cat;
  std::shared_ptr<testing::FakeHost> host = card_host();
  config::TraditionalRadioOptions options;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Sender<RadioCommand>> commands;
  std::optional<base::OneshotReceiver<Ready>> ready;
  std::optional<base::Receiver<std::vector<float>>> audio;
  base::JoinHandle<TaskEnd> task;
  std::function<boost::asio::awaitable<std::shared_ptr<cat::Transceiver>>()> reopen;
  // The session's claim on the radio, when the test plays a takeover.
  std::shared_ptr<const cat::PortClaim> claim;
  // The session's microphone, when the test plays a client that sends one.
  bool with_mic = false;
  std::optional<audio::MicBuffer> mic;
  // The receive-only bands the task judges with, as its session puts them in force.
  std::shared_ptr<BandGate> band_gate;

  explicit Rig(const cat::CatCapabilities& caps = cat::capabilities::ftdx10)
      : cat(std::make_shared<FakeTransceiver>(caps, clock)) {}
  ~Rig() {
    commands.reset();
    if (task && !task.is_finished()) task.abort();
    clock.settle();
  }

  void start() {
    TraditionalRadio radio(cat, options);
    radio.clock = &clock;
    radio.audio_host = host;
    radio.reopen = reopen;
    radio.port_claim = claim;
    if (with_mic) {
      auto parts = audio::MicBuffer::create();
      mic.emplace(std::move(parts.writer));
      radio.mic_source = audio::mic::buffer_source(parts.reader);
    }
    events = std::move(*radio.ends.events);
    commands = radio.ends.commands;
    band_gate = radio.ends.band_gate;
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(64);
    radio.audio_sink = std::move(audio_tx);
    audio = std::move(audio_rx);
    auto [ready_tx, ready_rx] = base::oneshot<Ready>();
    ready = std::move(ready_rx);
    task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
  }

  // Runs the task's ready work until `done` holds (real time for the audio thread).
  template <class Pred>
  bool until(Pred done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      clock.settle();
      if (!done()) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // Advances the clock in steps, letting the audio thread answer in between.
  void advance(base::Clock::duration d, base::Clock::duration step = 50ms) {
    for (base::Clock::duration t{0}; t < d; t += step) {
      clock.advance(step);
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1ms);
        clock.settle();
      }
    }
  }

  Ready wait_ready() {
    std::optional<Ready> got;
    until([&] {
      if (auto r = ready->try_recv()) got = std::move(*r);
      return got.has_value();
    });
    if (!got) return std::unexpected(std::string("ready never came"));
    return *got;
  }
  bool connected() {
    auto r = wait_ready();
    EXPECT_TRUE(r) << r.error();
    return r.has_value();
  }
  void send(RadioCommand command) {
    ASSERT_TRUE(commands->try_send(std::move(command)));
    clock.settle();
  }
  std::optional<TaskEnd> wait_end() {
    if (!until([&] { return task.is_finished(); })) return std::nullopt;
    return task.join_blocking().value();
  }
  std::vector<RadioEvent> drain_events() {
    std::vector<RadioEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : drain_events())
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
};

std::vector<std::string> error_texts(const std::vector<RadioEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* err = std::get_if<event::Error>(&e)) out.push_back(err->text);
  return out;
}

std::vector<std::string> keying_view(const std::vector<RadioEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<event::Ptt>(&e)) out.push_back(!p->on ? "ptt off" : p->at_radio ? "ptt on at the radio" : "ptt on");
    if (auto* err = std::get_if<event::Error>(&e)) out.push_back(err->text);
  }
  return out;
}

// ---- connect ----------------------------------------------------------------------------------

TEST(TraditionalRadioConnect, ReportsTheRadiosStateAndIsReady) {
  Rig rig;
  rig.cat->frequency_hz = 7'074'000;
  rig.cat->mode = {cat::CatMode::Lsb, true};
  rig.start();
  ASSERT_TRUE(rig.connected());
  auto events = rig.drain_events();
  auto has = [&](auto pred) { return std::ranges::any_of(events, pred); };
  EXPECT_TRUE(has([](const RadioEvent& e) {
    auto* f = std::get_if<event::RxFrequency>(&e);
    return f && f->hz == 7'074'000;
  }));
  EXPECT_TRUE(has([](const RadioEvent& e) {
    auto* m = std::get_if<event::RxMode>(&e);
    return m && m->mode == Mode::DIGL;
  }));
  EXPECT_TRUE(has([](const RadioEvent& e) { return std::holds_alternative<event::Capabilities>(e); }));
  EXPECT_TRUE(has([](const RadioEvent& e) { return std::holds_alternative<event::SpectrumSpans>(e); }));
  EXPECT_TRUE(has([](const RadioEvent& e) { return std::holds_alternative<event::VfoState>(e); }));
  EXPECT_EQ(rig.host->inputs.size(), 1u);
}

// A silent port is most often a radio set up otherwise than its entry: the failure says what to check.
constexpr std::string_view settings_hint =
    " — check that the configured model, baud rate and (Icom, Xiegu) CI-V address match the radio's own settings";

// The connect probe's two failures: exact texts on ready, and the radio switched off.
TEST(TraditionalRadioConnect, AProbeThatFailsReportsWhyAndPowersTheRadioOff) {
  struct Case {
    bool silent;
    std::optional<cat::CatError> error;
    std::string text;
  };
  const Case cases[] = {
      {true, std::nullopt, fmt::format("radio not responding (CAT read timed out){}", settings_hint)},
      {false, cat::CatError::nak(),
       fmt::format("radio not responding (CAT read failed: {}){}", cat::CatError::nak(), settings_hint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig(cat::capabilities::ic7300);
    rig.options.power_off_disconnect = true;
    rig.cat->frequency_silent = c.silent;
    rig.cat->frequency_error = c.error;
    rig.start();
    // The probe starts once the card's thread has opened it (real time on a busy machine).
    ASSERT_TRUE(rig.until([&] { return rig.cat->count("read_frequency") >= 1; }));
    rig.advance(2100ms);
    auto ready = rig.wait_ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), c.text);
    auto end = rig.wait_end();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_EQ(rig.cat->keying, (std::vector<std::string>{"power off"}));
  }
}

// A session that takes the radio from one that may have left it keyed (a key-down whose outcome
// it never learnt, a release the radio had not taken) unkeys the key it finds rather than take
// it for the operator's, and tells its client; one that takes it from a session that had
// nothing on the radio takes a key there for the operator's, and sends nothing.
TEST(TraditionalRadioConnect, AKeyLeftByTheSessionTheRadioWasTakenFromIsReleased) {
  for (const bool left_keyed : {true, false}) {
    SCOPED_TRACE(left_keyed);
    Rig rig;
    const std::string port = fmt::format("/dev/corvat-takeover-test-{}", left_keyed);
    auto older = cat::claim_port(port);
    auto newer = cat::claim_port(port);
    if (left_keyed) older.claim->leave_in_use();
    older.claim.reset();
    rig.claim = std::move(newer.claim);
    rig.cat->ptt_reads = true;
    rig.cat->ptt_follows_set = true;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.advance(1500ms);
    const auto events = rig.drain_events();
    if (left_keyed) {
      EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
      EXPECT_EQ(rig.cat->ptt_reads, false);
      EXPECT_EQ(keying_view(events), std::vector<std::string>{
                                         "PTT released: the radio was still keyed by the session it was taken from"});
    } else {
      EXPECT_TRUE(rig.cat->keying.empty());
      EXPECT_EQ(keying_view(events), std::vector<std::string>{"ptt on at the radio"});
    }
  }
}

// A session taken over while its release waited behind a radio that stopped answering: the link
// given up writes PTT off as its last frame, so the older page is told the radio was taken over
// and shown released, never that its PTT off failed.
TEST(TraditionalRadioConnect, AReleaseWrittenAsTheTakenRadioIsLetGoIsNotToldFailed) {
  Rig rig;
  const std::string port = "/dev/corvat-takeover-release-test";
  auto older = cat::claim_port(port);
  rig.claim = std::move(older.claim);
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.send(cmd::SetPtt{true});
  rig.advance(200ms);
  ASSERT_EQ(rig.cat->keyed, true);
  rig.drain_events();
  rig.cat->release_at_give_up = "radio taken over by a newer session";
  auto newer = cat::claim_port(port);
  rig.advance(500ms);
  std::vector<std::string> errors;
  std::optional<bool> shown;
  for (const auto& e : rig.drain_events()) {
    if (auto* err = std::get_if<event::Error>(&e)) errors.push_back(err->text);
    if (auto* p = std::get_if<event::Ptt>(&e)) shown = p->on;
  }
  EXPECT_EQ(errors, std::vector<std::string>{"radio taken over by a newer session"});
  EXPECT_EQ(shown, std::optional<bool>(false));
  EXPECT_EQ(rig.cat->keying.back(), "ptt off");
}

// A read lost on the way (the transport gives up after 500 ms), answered by a stray
// acknowledgement (an older session's late FB) or answered "?;" (a busy radio, or the late
// refusal of a set written before it) is read again within the probe's 2 s; only when every
// read in that time failed so does the connect fail, with the driver's reason, or told busy
// when the radio answered "?;" all the while.
TEST(TraditionalRadioConnect, TheProbeReadsAgainWhileItsLimitLasts) {
  struct Case {
    int lost;
    int refused;
    int strays;
    std::string fails_with;  // empty: it connects
  };
  const Case cases[] = {{1, 0, 0, ""},
                        {3, 0, 0, ""},
                        {4, 0, 0,
                         fmt::format("radio not responding (CAT read failed: {}){}", cat::CatError::timeout(),
                                     settings_hint)},
                        {0, 1, 0, ""},
                        {1, 3, 0, ""},
                        {0, 0, 1, ""},
                        {1, 1, 2, ""},
                        {0, 1000, 0, "radio busy: it answered every read with \"?;\" for 2s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lost << " lost, " << c.refused << " refused, " << c.strays << " strays");
    Rig rig(cat::capabilities::ic7300);
    rig.cat->frequency_timeouts = c.lost;
    rig.cat->frequency_refusals = c.refused;
    rig.cat->frequency_strays = c.strays;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.cat->count("read_frequency") >= 1; }));
    rig.advance(2100ms);
    auto ready = rig.wait_ready();
    if (c.fails_with.empty()) {
      EXPECT_TRUE(ready) << ready.error();
      // The probe, then the state read.
      EXPECT_EQ(rig.cat->count("read_frequency"), c.lost + c.refused + c.strays + 2);
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error(), c.fails_with);
    }
  }
}

// A radio that refuses every probe: probes every 500 ms for the whole wait (20 s for a zero
// timeout), then the warning with the wait printed, and the connect goes on.
TEST(TraditionalRadioConnect, PowerOnWaitsForTheRadioThenGoesOn) {
  struct Case {
    std::chrono::seconds timeout;
    base::Clock::duration waited;
    const char* warning;
  };
  const Case cases[] = {{0s, 20s, "still refusing commands 20s after power-on"},
                        {5s, 5s, "still refusing commands 5s after power-on"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    base::log::Capture log("info");
    Rig rig(cat::capabilities::ic7300);
    rig.options.power_on_connect = true;
    rig.options.power_on_timeout = c.timeout;
    rig.cat->frequency_error = cat::CatError::nak();
    rig.start();
    rig.advance(c.waited - 1s, 100ms);
    EXPECT_FALSE(log.contains("still refusing"));
    const int probes = rig.cat->count("read_frequency");
    EXPECT_GE(probes, (c.waited - 1s) / 500ms);
    rig.advance(2s, 100ms);
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_EQ(rig.cat->keying.front(), "power on");
    // The connect went on to the sound card and its own probe.
    auto ready = rig.wait_ready();
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().starts_with("radio not responding (CAT read failed")) << ready.error();
  }
}

TEST(TraditionalRadioConnect, PowerOnWithoutAPowerCommandWarnsAndDoesNotRetryTheCard) {
  base::log::Capture log("info");
  Rig rig(cat::capabilities::g90);
  rig.options.power_on_connect = true;
  rig.host = card_host(false);
  rig.start();
  auto ready = rig.wait_ready();
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().starts_with("audio device unavailable: ")) << ready.error();
  EXPECT_TRUE(log.contains("power-on at connect is enabled but Xiegu G90 has no CAT power command — ignoring"));
  EXPECT_FALSE(log.contains("retrying"));
  EXPECT_EQ(rig.cat->count("read_frequency"), 0);
  auto end = rig.wait_end();
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(end->error().to_string().starts_with("audio: "));
}

TEST(TraditionalRadioConnect, ASoundCardThatAppearsAfterPowerOnIsFoundByTheRetry) {
  base::log::Capture log("info");
  Rig rig(cat::capabilities::ic7300);
  rig.options.power_on_connect = true;
  // The card is listed but cannot be opened until it "appears" (a flag the card's thread
  // reads, so the test never changes the device list under it).
  auto appeared = std::make_shared<std::atomic<bool>>(false);
  rig.host->devices_list[0].accepts = [appeared](audio::StreamSettings) { return appeared->load(); };
  rig.start();
  ASSERT_TRUE(rig.until([&] { return log.contains("sound card not present yet after power-on; retrying for 10s"); }));
  rig.advance(3s);
  *appeared = true;
  // Each retry waits for the card's thread in real time: move the clock on until it connects.
  std::optional<Ready> ready;
  for (int i = 0; i < 400 && !ready; ++i) {
    rig.advance(50ms);
    if (auto r = rig.ready->try_recv()) ready = std::move(*r);
  }
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();
  EXPECT_TRUE(log.contains("sound card appeared after power-on"));
}

TEST(TraditionalRadioConnect, AnUnpluggedSoundCardIsReportedOnceAndItsReturnLogged) {
  base::log::Capture log("info");
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  auto errors = [&] {
    int n = 0;
    for (auto& e : rig.drain_events())
      if (auto* err = std::get_if<event::Error>(&e)) n += err->text == "audio device lost";
    return n;
  };
  // The audio thread looks every 100 ms of real time; the task on its 200 ms meter tick.
  auto run_until = [&](std::string_view line) {
    for (int i = 0; i < 200 && !log.contains(line); ++i) {
      rig.advance(200ms, 200ms);
      std::this_thread::sleep_for(10ms);
    }
    return log.contains(line);
  };
  rig.host->inputs[0]->lost = true;
  ASSERT_TRUE(run_until("TraditionalRadio: audio device lost (capture)"));
  rig.advance(1s, 100ms);
  EXPECT_EQ(errors(), 1);
  rig.host->inputs[0]->lost = false;
  EXPECT_TRUE(run_until("TraditionalRadio: audio device back"));
  EXPECT_EQ(errors(), 0);
}

// A CW key from the client, or its keyer's text, on a radio where CW keys nothing: the client is
// told why, once in the session (the keying comes an element at a time), and the radio is sent
// nothing. Where a key line works, nothing is told.
TEST(TraditionalRadioCommands, CwThatCannotKeyTheRadioIsToldOnce) {
  struct Case {
    const char* what;
    std::optional<config::CwKeyLine> line;
    bool cat_cannot_key;
    std::vector<std::string> told;
    std::vector<std::string> keyed;
  };
  const Case cases[] = {
      {"no key line", std::nullopt, false, {"CW not sent: no CW key line is configured for this radio (cw_key_line)"}, {}},
      {"a line the CAT port cannot key",
       config::CwKeyLine::Rts,
       true,
       {"CW not sent: it cannot key on its CAT port (operation not supported by this radio: set_cw_key); set a "
        "cw_key_port"},
       {}},
      {"a working line", config::CwKeyLine::Rts, false, {}, {"cw down", "cw up", "cw down", "cw up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.options.cw_key_line = c.line;
    rig.cat->cw_key_unsupported = c.cat_cannot_key;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.drain_events();
    rig.cat->keying.clear();
    for (int element = 0; element < 2; ++element) {
      rig.send(cmd::SetCwKey{true});
      rig.send(cmd::SetCwKey{false});
    }
    rig.send(cmd::SendCwMacro{0});
    rig.send(cmd::SendCwText{"CQ"});
    EXPECT_EQ(error_texts(rig.drain_events()), c.told);
    EXPECT_EQ(rig.cat->keying, c.keyed);
  }
}

// ---- stopping: the transmitter is left unkeyed however the task ends ---------------------

enum class Ending { Stop, SendersGone, Aborted };

TEST(TraditionalRadioStop, EveryEndingUnkeysTheTransmitterAndLiftsTheCwKey) {
  for (Ending ending : {Ending::Stop, Ending::SendersGone, Ending::Aborted}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Rig rig;
    rig.options.cw_key_line = config::CwKeyLine::Rts;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.send(cmd::SetPtt{true});
    rig.send(cmd::SetCwKey{true});
    ASSERT_EQ(rig.cat->keying.back(), "cw down");
    rig.cat->keying.clear();
    switch (ending) {
      case Ending::Stop: rig.send(cmd::Stop{}); break;
      case Ending::SendersGone: rig.commands.reset(); break;
      case Ending::Aborted: rig.task.abort(); break;
    }
    EXPECT_TRUE(rig.until([&] { return rig.task.is_finished(); }));
    (void)rig.until([&] { return rig.cat->keying.size() >= 2; });
    EXPECT_EQ(rig.cat->keying, (std::vector<std::string>{"cw up", "ptt off"}));
  }
}

// A cable pulled mid-session of a radio that is not reopened: the task does not wait for a
// Stop that may never come. It releases the session's key (sending nothing more through the
// dead link than the power-off asked for), tells the client why and ends with the cause.
TEST(TraditionalRadioStop, ALostCatLinkEndsTheTaskAndTellsTheClient) {
  Rig rig(cat::capabilities::ic7300);  // a radio with a power command
  rig.options.cw_key_line = config::CwKeyLine::Rts;
  rig.options.power_off_disconnect = true;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::SetCwKey{true});
  rig.drain_events();
  rig.cat->keying.clear();

  rig.cat->link.lose("CAT serial closed (EOF)");
  const auto end = rig.wait_end();
  ASSERT_TRUE(end) << "the task ended";
  ASSERT_FALSE(*end);
  EXPECT_EQ(end->error().to_string(), "CAT link lost: CAT serial closed (EOF)");
  ASSERT_TRUE(std::holds_alternative<TraditionalError::LinkLost>(end->error().cause));
  // Nothing more is sent through the lost link but the power-off asked for.
  EXPECT_EQ(rig.cat->keying, (std::vector<std::string>{"power off"}));
  const auto events = rig.drain_events();
  std::vector<bool> ptt;
  for (const auto& e : events)
    if (auto* p = std::get_if<event::Ptt>(&e)) ptt.push_back(p->on);
  EXPECT_EQ(ptt, std::vector<bool>{false}) << "the session's key is released";
  const auto errors = error_texts(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "CAT link lost: CAT serial closed (EOF)");
}

// ---- commands -------------------------------------------------------------------------------

TEST(TraditionalRadioCommands, FrequencyModeAndPttReachTheRadio) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  rig.send(cmd::SetRxFrequency{0, 14'250'000});
  EXPECT_EQ(rig.cat->frequency_hz, 14'250'000u);
  rig.send(cmd::SetRxMode{0, Mode::CWU});
  EXPECT_EQ(rig.cat->mode, (std::pair<cat::CatMode, bool>{cat::CatMode::Cw, false}));
  rig.send(cmd::SetPtt{true});
  EXPECT_EQ(rig.cat->keying.back(), "ptt on");
  rig.send(cmd::SetPtt{false});
  EXPECT_EQ(rig.cat->keying.back(), "ptt off");

  // The radio's echo of the mode asked for is not news; its own later change is.
  (void)rig.cat->events.send(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Cw, false}});
  rig.clock.settle();
  (void)rig.cat->events.send(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Am, false}});
  rig.clock.settle();
  auto modes = rig.events_of<event::RxMode>();
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].mode, Mode::CWU);  // the command's own event
  EXPECT_EQ(modes[1].mode, Mode::AM);
}

// Whatever stops a voice-keyer clip playing on the air unkeys the radio: left keyed, it would
// go on transmitting silence.
TEST(TraditionalRadioCommands, EveryCommandThatStopsAnOnAirLoopUnkeys) {
  const std::pair<const char*, RadioCommand> stops[] = {
      {"TxLoopPlayStop", cmd::TxLoopPlayStop{}},
      {"TxLoopRecordStart", cmd::TxLoopRecordStart{5.0f}},
      {"LoadTxLoopBuffer", cmd::LoadTxLoopBuffer{std::vector<float>(4'800, 0.25f), 48'000}},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.send(cmd::LoadTxLoopBuffer{std::vector<float>(48'000, 0.5f), 48'000});
    rig.send(cmd::TxLoopPlayStart{true, true});
    ASSERT_EQ(rig.cat->keyed, true);
    rig.advance(200ms);
    rig.drain_events();
    rig.send(stop);
    EXPECT_EQ(rig.cat->keyed, false);
    EXPECT_EQ(rig.cat->keying.back(), "ptt off");
    const auto ptt = rig.events_of<event::Ptt>();
    ASSERT_EQ(ptt.size(), 1u);
    EXPECT_FALSE(ptt[0].on);
    rig.advance(200ms);
    EXPECT_EQ(rig.cat->keyed, false) << "the audio pump keys nothing afterwards";
  }
}

// A set the radio did not take: the client is shown the radio's value again and told why, and
// the mirrored state keeps the radio's value.
TEST(TraditionalRadioCommands, AFailedSetEchoesTheRadiosValueAndWarns) {
  struct Case {
    const char* name;
    RadioCommand command;
    std::string warning;
  };
  const Case cases[] = {
      {"frequency", cmd::SetRxFrequency{0, 3'601'000},
       fmt::format("CAT set_frequency(3601000): {}", cat::CatError::transport_closed())},
      {"mode", cmd::SetRxMode{0, Mode::CWU}, fmt::format("CAT set_mode(CWU): {}", cat::CatError::transport_closed())},
      {"transmit mode", cmd::SetTxMode{Mode::CWU},
       fmt::format("CAT set_mode(CWU): {}", cat::CatError::transport_closed())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cat->frequency_hz = 3'600'000;
    rig.cat->mode = {cat::CatMode::Lsb, false};
    rig.start();
    ASSERT_TRUE(rig.connected());
    // Receiver 0's pass band as the radio reported it at the connect.
    std::optional<std::pair<std::int32_t, std::int32_t>> passband;
    for (const auto& e : rig.drain_events()) {
      if (auto* s = std::get_if<event::RxState>(&e)) passband.emplace(s->state.filter_low, s->state.filter_high);
      if (auto* f = std::get_if<event::RxFilter>(&e); f && f->rx == 0) passband.emplace(f->low, f->high);
    }
    ASSERT_TRUE(passband);
    rig.cat->set_error = cat::CatError::transport_closed();
    rig.send(c.command);
    auto events = rig.drain_events();
    std::vector<std::uint64_t> frequencies;
    std::vector<Mode> modes;
    std::vector<std::pair<std::int32_t, std::int32_t>> filters;
    std::vector<std::string> errors;
    std::vector<Mode> tx_modes;
    for (const auto& e : events) {
      if (auto* t = std::get_if<event::TxState>(&e)) tx_modes.push_back(t->state.mode);
      if (auto* f = std::get_if<event::RxFrequency>(&e)) frequencies.push_back(f->hz);
      if (auto* m = std::get_if<event::RxMode>(&e)) modes.push_back(m->mode);
      if (auto* f = std::get_if<event::RxFilter>(&e)) filters.emplace_back(f->low, f->high);
      if (auto* err = std::get_if<event::Error>(&e)) errors.push_back(err->text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.warning});
    if (c.command.holds<cmd::SetRxFrequency>()) {
      EXPECT_EQ(frequencies, std::vector<std::uint64_t>{3'600'000});
    } else if (c.command.holds<cmd::SetTxMode>()) {
      for (const Mode m : tx_modes) EXPECT_EQ(m, Mode::LSB) << "shown a transmit mode the radio did not take";
    } else {
      // The mode's pass band comes back with it: a client (and the session's receive audio)
      // that took the pass band of the mode asked for is shown the one still in force.
      EXPECT_EQ(modes, std::vector<Mode>{Mode::LSB});
      EXPECT_EQ(filters, (std::vector<std::pair<std::int32_t, std::int32_t>>{*passband}));
    }
    // The radio takes the next set: the echo is then what was asked.
    rig.cat->set_error.reset();
    rig.send(cmd::SetRxFrequency{0, 3'602'000});
    auto echoed = rig.events_of<event::RxFrequency>();
    ASSERT_EQ(echoed.size(), 1u);
    EXPECT_EQ(echoed[0].hz, 3'602'000u);
  }
}

// A set whose acknowledgement was lost (or came past the reply limit): the radio took it, and
// the page shows what the radio has, read back, rather than the value before the set. A read
// that fails too shows nothing (the radio may have left the value before the set: it is not put
// back on the page); the error is told once the radio is given up on (read again meanwhile, it
// would have said whether it took the set).
TEST(TraditionalRadioCommands, ASetWhoseAnswerWasLostShowsWhatTheRadioHas) {
  for (const bool read_fails : {false, true}) {
    SCOPED_TRACE(read_fails);
    Rig rig;
    rig.cat->frequency_hz = 7'100'000;
    rig.cat->mode = {cat::CatMode::Lsb, false};
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.drain_events();
    rig.cat->set_answers_lost = true;
    if (read_fails) rig.cat->frequency_error = cat::CatError::timeout();
    rig.send(cmd::SetRxFrequency{0, 7'150'000});
    rig.advance(1s);
    rig.send(cmd::SetRxMode{0, Mode::USB});
    rig.advance(1s);
    std::vector<std::uint64_t> frequencies;
    std::vector<Mode> modes;
    std::vector<std::string> errors;
    for (const auto& e : rig.drain_events()) {
      if (auto* f = std::get_if<event::RxFrequency>(&e)) frequencies.push_back(f->hz);
      if (auto* m = std::get_if<event::RxMode>(&e)) modes.push_back(m->mode);
      if (auto* err = std::get_if<event::Error>(&e)) errors.push_back(err->text);
    }
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back(), Mode::USB) << "the mode the radio took";
    if (read_fails) {
      EXPECT_TRUE(frequencies.empty()) << "shown a frequency the radio did not say it has";
      EXPECT_TRUE(errors.empty()) << "told before the radio said: " << ::testing::PrintToString(errors);
      rig.advance(35s);
      errors.clear();
      for (const auto& e : rig.drain_events())
        if (auto* err = std::get_if<event::Error>(&e)) errors.push_back(err->text);
      EXPECT_EQ(errors, std::vector<std::string>{"CAT set_frequency(7150000): timed out waiting for reply"});
    } else {
      ASSERT_FALSE(frequencies.empty());
      EXPECT_EQ(frequencies.back(), 7'150'000u) << "the frequency the radio took";
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    }
  }
}

// A set whose answer and read-back were both lost leaves the frequency unknown: it is read
// again once a second (a read is not a poll: the IC-7300's frequency is never polled), never
// two at once, until the radio answers; then the page shows what it has and the reads stop. A
// radio that never answers in time is told the set timed out after 30 reads, but where it is
// tuned is never taken for the frequency before the set: it is read on, a key-down meanwhile is
// refused with a band in force near where it may be (and told why), and once the radio answers
// in time again its frequency is shown and judged. One declared silent is not asked until it
// answers again.
TEST(TraditionalRadioCommands, AnUnknownSettingIsReadAgainPacedUntilTheRadioAnswers) {
  enum class Ending { Answers, NeverInTime, Silent };
  for (const Ending ending : {Ending::Answers, Ending::NeverInTime, Ending::Silent}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Rig rig(cat::capabilities::ic7300);
    rig.cat->frequency_hz = 7'100'000;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.advance(500ms);
    rig.drain_events();
    rig.cat->set_answers_lost = true;
    rig.cat->frequency_timeouts = 1'000'000;
    const int before = rig.cat->count("read_frequency");
    rig.send(cmd::SetRxFrequency{0, 7'150'000});
    rig.advance(1s);
    EXPECT_EQ(rig.cat->count("read_frequency") - before, 1) << "the set's own read-back";
    rig.advance(6s);
    const int paced = rig.cat->count("read_frequency") - before - 1;
    EXPECT_GE(paced, 3) << "read again";
    EXPECT_LE(paced, 5) << "read no more than once a second, one at a time";
    for (const auto& shown : rig.events_of<event::RxFrequency>())
      EXPECT_EQ(shown.hz, 7'100'000u) << "shown a frequency the radio did not say it has";
    switch (ending) {
      case Ending::Answers: {
        rig.cat->frequency_timeouts = 0;
        rig.advance(2s);
        auto told = rig.events_of<event::RxFrequency>();
        ASSERT_FALSE(told.empty()) << "the page kept the old frequency";
        EXPECT_EQ(told.back().hz, 7'150'000u);
        const int answered = rig.cat->count("read_frequency");
        rig.advance(10s);
        EXPECT_EQ(rig.cat->count("read_frequency"), answered) << "read again once answered";
        break;
      }
      case Ending::NeverInTime: {
        rig.band_gate->replace({{7'145'000, 7'155'000}});
        rig.advance(60s);
        const int asked = rig.cat->count("read_frequency") - before;
        EXPECT_GT(asked, 1 + 30) << "given up after the read-back and 30 reads";
        EXPECT_LE(asked, 1 + 61) << "read more than once a second";
        EXPECT_EQ(error_texts(rig.drain_events()),
                  std::vector<std::string>{"CAT set_frequency(7150000): timed out waiting for reply"});
        const int ptt_sets = rig.cat->count("set_ptt");
        rig.send(cmd::SetPtt{true});
        rig.advance(1s);
        EXPECT_EQ(rig.cat->count("set_ptt"), ptt_sets) << "keyed where the radio may be in the band";
        EXPECT_EQ(error_texts(rig.drain_events()),
                  std::vector<std::string>{
                      "PTT refused — the radio's frequency is not known (the answers to a retune were lost); it is "
                      "read again until the radio says where it is"});
        rig.cat->frequency_timeouts = 0;
        rig.advance(2s);
        auto told = rig.events_of<event::RxFrequency>();
        ASSERT_FALSE(told.empty()) << "the frequency the radio answers with is never shown";
        EXPECT_EQ(told.back().hz, 7'150'000u);
        base::log::Capture capture;
        rig.send(cmd::SetPtt{true});
        rig.advance(1s);
        EXPECT_EQ(rig.cat->count("set_ptt"), ptt_sets) << "keyed in the band";
        EXPECT_TRUE(capture.contains("PTT refused — 7150000 Hz is in a receive-only band"));
        break;
      }
      case Ending::Silent: {
        rig.cat->silent = true;
        rig.advance(7s);
        ASSERT_TRUE(std::ranges::any_of(error_texts(rig.drain_events()),
                                        [](const std::string& t) { return t == "CAT link lost: radio silent for 5 s"; }));
        const int asked = rig.cat->count("read_frequency") + rig.cat->count("lost read_frequency");
        rig.advance(10s);
        EXPECT_EQ(rig.cat->count("read_frequency") + rig.cat->count("lost read_frequency"), asked)
            << "an unknown setting asked of a radio declared silent";
        break;
      }
    }
  }
}

// The paced read of a setting left unknown is on the line when the client sets that setting
// anew: the radio answers the read with what it had before (the lost set's value), then takes
// the newer set. The page must end on the newer set, as the radio does, and not on the read's
// older answer (nothing polls an IC-7300's frequency or mode, so it would stay so; the session's
// receive-only gate goes by the frequency shown: 7.120 MHz shown while the radio sits on
// 7.160 MHz, inside a receive-only band of 7.155-7.200 MHz, lets a PTT key it there).
TEST(TraditionalRadioCommands, AReadOfAnUnknownSettingNeverShowsItsOlderAnswerOverANewerSet) {
  struct Case {
    const char* name;
    RadioCommand lost_set;   // taken by the radio, its answer and read-back lost
    RadioCommand newer_set;  // made while the paced read is on the line
    const char* read;        // that read
  };
  const Case cases[] = {
      {"frequency", cmd::SetRxFrequency{0, 7'120'000}, cmd::SetRxFrequency{0, 7'160'000}, "read_frequency"},
      {"mode", cmd::SetRxMode{0, Mode::CWU}, cmd::SetRxMode{0, Mode::USB}, "read_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(cat::capabilities::ic7300);
    rig.cat->frequency_hz = 7'100'000;
    rig.cat->mode = {cat::CatMode::Lsb, false};
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.advance(500ms);
    rig.drain_events();
    rig.cat->set_answers_lost = true;
    rig.cat->frequency_timeouts = 1;
    rig.cat->mode_timeouts = 1;
    rig.send(c.lost_set);
    rig.advance(1100ms);
    // The radio answers again, slowly: the paced read is answered 400 ms after it is written.
    rig.cat->set_answers_lost = false;
    rig.cat->delay = 400ms;
    const int reads = rig.cat->count(c.read);
    for (int i = 0; i < 60 && rig.cat->count(c.read) == reads; ++i) rig.advance(50ms, 50ms);
    ASSERT_EQ(rig.cat->count(c.read), reads + 1) << "the paced read never began";
    rig.drain_events();  // the lost set's: the value shown before it, as the radio said nothing
    rig.send(c.newer_set);
    rig.advance(5s);
    const auto events = rig.drain_events();
    std::vector<std::uint64_t> frequencies;
    std::vector<Mode> modes;
    for (const auto& e : events) {
      if (auto* f = std::get_if<event::RxFrequency>(&e); f && f->rx == 0) frequencies.push_back(f->hz);
      if (auto* m = std::get_if<event::RxMode>(&e); m && m->rx == 0) modes.push_back(m->mode);
    }
    EXPECT_TRUE(error_texts(events).empty()) << ::testing::PrintToString(error_texts(events));
    if (c.newer_set.holds<cmd::SetRxFrequency>()) {
      ASSERT_EQ(rig.cat->frequency_hz, 7'160'000u);
      ASSERT_FALSE(frequencies.empty());
      EXPECT_EQ(frequencies.back(), 7'160'000u) << "the page (and the receive-only gate) shown an older frequency";
      for (const auto hz : frequencies) EXPECT_EQ(hz, 7'160'000u) << ::testing::PrintToString(frequencies);
    } else {
      ASSERT_EQ(rig.cat->mode.first.kind, cat::CatMode::Usb);
      ASSERT_FALSE(modes.empty());
      EXPECT_EQ(modes.back(), Mode::USB) << "the page shown an older mode";
      for (const auto m : modes) EXPECT_EQ(m, Mode::USB) << ::testing::PrintToString(modes);
    }
  }
}

// Every way the transmitter is keyed or released, in sequences: what reaches the radio and
// what the client is told must agree, whichever command or report changed it.
RadioCommand whole_tx_state(bool ptt, bool tune) {
  TxState state;
  state.ptt = ptt;
  state.tune_enabled = tune;
  return cmd::ApplyTxState{state};
}

TEST(TraditionalRadioKeying, EveryKeyingPathReachesTheRadioAndTheClientAlike) {
  // A step is a client command, or the radio's own transmit state (a report).
  using Step = std::variant<RadioCommand, bool>;
  const auto clip = cmd::LoadTxLoopBuffer{std::vector<float>(48'000, 0.5f), 48'000};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> radio;   // the fake's keying log
    std::vector<std::string> client;  // the Ptt and Tune events, in order
  };
  const Case cases[] = {
      {"PTT on and off", {cmd::SetPtt{true}, cmd::SetPtt{false}}, {"ptt on", "ptt off"}, {"ptt on", "ptt off"}},
      {"TUNE twice keys once; off unkeys",
       {cmd::SetTune{true}, cmd::SetTune{true}, cmd::SetTune{false}},
       {"ptt on", "ptt off"},
       {"ptt on", "tune on", "ptt off", "tune off"}},
      {"PTT off during TUNE ends TUNE",
       {cmd::SetTune{true}, cmd::SetPtt{false}},
       {"ptt on", "ptt off"},
       {"ptt on", "tune on", "tune off", "ptt off"}},
      {"a whole state asking for TUNE starts the carrier", {whole_tx_state(false, true)}, {"ptt on"}, {"ptt on", "tune on"}},
      {"TUNE from a whole state is stopped by SetTune",
       {whole_tx_state(false, true), cmd::SetTune{false}},
       {"ptt on", "ptt off"},
       {"ptt on", "tune on", "ptt off", "tune off"}},
      {"a whole state without TUNE stops the carrier",
       {cmd::SetTune{true}, whole_tx_state(true, false)},
       {"ptt on", "ptt off"},
       {"ptt on", "tune on", "ptt off", "tune off"}},
      {"a whole state keys and unkeys",
       {whole_tx_state(true, false), whole_tx_state(true, false), whole_tx_state(false, false)},
       {"ptt on", "ptt off"},
       {"ptt on", "ptt off"}},
      {"PTT off ends an on-air playback",
       {clip, cmd::TxLoopPlayStart{true, true}, cmd::SetPtt{false}},
       {"ptt on", "ptt off"},
       {"ptt on", "ptt off"}},
      {"an unkey at the rig ends TUNE; TUNE then keys again",
       {cmd::SetTune{true}, false, cmd::SetTune{true}},
       {"ptt on", "ptt on"},
       {"ptt on", "tune on", "tune off", "ptt off", "ptt on", "tune on"}},
      {"a key at the rig is shown and not sent back; PTT off releases it",
       {true, true, cmd::SetPtt{false}},
       {"ptt off"},
       {"ptt on", "ptt off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.drain_events();
    rig.cat->keying.clear();
    std::vector<std::string> client;
    for (const Step& step : c.steps) {
      if (auto* command = std::get_if<RadioCommand>(&step)) {
        rig.send(*command);
      } else {
        (void)rig.cat->events.send(cat::CatEvent{cat::CatEvent::Ptt{std::get<bool>(step)}});
        rig.clock.settle();
      }
      for (const auto& e : rig.drain_events()) {
        if (auto* p = std::get_if<event::Ptt>(&e)) client.push_back(p->on ? "ptt on" : "ptt off");
        if (auto* t = std::get_if<event::Tune>(&e)) client.push_back(t->on ? "tune on" : "tune off");
      }
    }
    EXPECT_EQ(rig.cat->keying, c.radio);
    EXPECT_EQ(client, c.client);
  }
}

// A PTT or TUNE the radio did not take: the client is shown what the radio really does (read
// back where the radio can say, else as it was) and told why; a try that went unanswered is
// made once more first, a closed link is not retried.
TEST(TraditionalRadioKeying, ARefusedKeyShowsTheRadiosRealStateAndWhy) {
  const auto timeout = cat::CatError::timeout();
  const auto closed = cat::CatError::transport_closed();
  struct Case {
    const char* name;
    const cat::CatCapabilities* caps;
    bool keyed_first;            // the client had keyed the radio before the refused command
    RadioCommand command;
    cat::CatError error;
    int failures;                // -1: every try fails
    std::optional<bool> reads;   // what the radio says when asked for its transmit state
    int tries;                   // set_ptt calls for the command
    std::vector<std::string> client;  // Ptt and Tune events, then the error text
  };
  const Case cases[] = {
      {"a lost key-down is sent again", &cat::capabilities::ftdx10, false, cmd::SetPtt{true}, timeout, 1, true, 2,
       {"ptt on"}},
      {"a key-down never taken shows receive", &cat::capabilities::ftdx10, false, cmd::SetPtt{true}, timeout, -1, false,
       2, {"ptt off", fmt::format("CAT set_ptt(true): {}", timeout)}},
      {"a key-up never taken shows transmit", &cat::capabilities::ftdx10, true, cmd::SetPtt{false}, timeout, -1, true, 2,
       {"ptt on", fmt::format("CAT set_ptt(false): {}", timeout)}},
      {"a closed link is not retried; the radio read says keyed", &cat::capabilities::ftdx10, true, cmd::SetPtt{false},
       closed, -1, true, 1, {"ptt on", fmt::format("CAT set_ptt(false): {}", closed)}},
      {"TUNE never taken shows neither TUNE nor transmit", &cat::capabilities::ftdx10, false, cmd::SetTune{true},
       timeout, -1, false, 2, {"ptt off", "tune off", fmt::format("CAT set_ptt(true): {}", timeout)}},
      {"a radio that cannot say is shown as it was", &cat::capabilities::fx4cr_stock, true, cmd::SetPtt{false}, timeout,
       -1, std::nullopt, 2, {"ptt on", fmt::format("CAT set_ptt(false): {}", timeout)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(*c.caps);
    rig.start();
    ASSERT_TRUE(rig.connected());
    if (c.keyed_first) rig.send(cmd::SetPtt{true});
    rig.drain_events();
    rig.cat->calls.clear();
    rig.cat->ptt_error = c.error;
    rig.cat->ptt_failures = c.failures;
    rig.cat->ptt_reads = c.reads;
    rig.send(c.command);
    std::vector<std::string> client;
    for (const auto& e : rig.drain_events()) {
      if (auto* p = std::get_if<event::Ptt>(&e)) client.push_back(p->on ? "ptt on" : "ptt off");
      if (auto* t = std::get_if<event::Tune>(&e)) client.push_back(t->on ? "tune on" : "tune off");
      if (auto* err = std::get_if<event::Error>(&e)) client.push_back(err->text);
    }
    EXPECT_EQ(client, c.client);
    EXPECT_EQ(rig.cat->count("set_ptt"), c.tries);
    // The whole transmit state the client gets next agrees with it.
    rig.send(cmd::SetTxDrive{10});
    const auto states = rig.events_of<event::TxState>();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state.ptt, client.front() == "ptt on");
  }
}

// The radio's own transmit state, polled twice a second where the radio can tell it: a key at
// its front panel is shown (nothing is sent back), a client's key its own time-out ended is
// told in words, and a single stray read changes nothing.
TEST(TraditionalRadioKeying, TheRadiosOwnTransmitStateIsPolledAndShown) {
  struct Case {
    const char* name;
    bool client_keys;
    std::vector<bool> reads;          // what the radio says, one value per 500 ms
    std::vector<std::string> client;  // Ptt events and error texts after the client's own key
  };
  const Case cases[] = {
      {"keyed at the front panel", false, {true, true}, {"ptt on"}},
      {"keyed and unkeyed at the front panel", false, {true, true, false, false}, {"ptt on", "ptt off"}},
      {"the radio's own time-out ends the client's key", true, {false, false},
       {"ptt off", "PTT released: the radio stopped transmitting by itself"}},
      {"one stray read", false, {true, false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    if (c.client_keys) {
      rig.cat->ptt_reads = true;
      rig.send(cmd::SetPtt{true});
      rig.advance(1s);
    }
    rig.drain_events();
    rig.cat->keying.clear();
    std::vector<std::string> client;
    for (bool read : c.reads) {
      rig.cat->ptt_reads = read;
      rig.advance(500ms);
      for (const auto& e : rig.drain_events()) {
        if (auto* p = std::get_if<event::Ptt>(&e)) client.push_back(p->on ? "ptt on" : "ptt off");
        if (auto* err = std::get_if<event::Error>(&e)) client.push_back(err->text);
      }
    }
    EXPECT_EQ(client, c.client);
    EXPECT_TRUE(rig.cat->keying.empty()) << "nothing is sent back to the radio";
  }
}

// A browser sends its microphone all the time it holds a voice PTT: a second without a sample
// means its tab is gone, and the radio is unkeyed for it (within 1.5 s) and the client told
// why. Keys that need no microphone (TUNE, CW, an on-air clip) are left alone.
TEST(TraditionalRadioKeying, AVoiceKeyWhoseMicrophoneFallsSilentIsReleased) {
  const auto clip = cmd::LoadTxLoopBuffer{std::vector<float>(48'000, 0.5f), 48'000};
  struct Case {
    const char* name;
    std::vector<RadioCommand> key;
    bool released;
  };
  const Case cases[] = {
      {"voice PTT", {cmd::SetPtt{true}}, true},
      {"voice from a whole transmit state", {whole_tx_state(true, false)}, true},
      {"TUNE", {cmd::SetTune{true}}, false},
      {"PTT in CW", {cmd::SetRxMode{0, Mode::CWU}, cmd::SetPtt{true}}, false},
      {"an on-air clip", {clip, cmd::TxLoopPlayStart{true, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.with_mic = true;
    rig.start();
    ASSERT_TRUE(rig.connected());
    for (const auto& command : c.key) rig.send(command);
    ASSERT_EQ(rig.cat->keyed, true);
    // The client talks for 1.5 s: the key holds.
    const std::vector<float> tick(480, 0.1f);
    for (int i = 0; i < 150; ++i) {
      (void)rig.mic->push(tick);
      rig.advance(10ms, 10ms);
    }
    ASSERT_EQ(rig.cat->keyed, true);
    rig.drain_events();
    rig.cat->keying.clear();
    // Then nothing more comes.
    rig.advance(900ms, 10ms);
    EXPECT_TRUE(rig.cat->keying.empty()) << "still keyed 0.9 s after the last sample";
    rig.advance(600ms, 10ms);
    const auto events = rig.drain_events();
    if (!c.released) {
      EXPECT_TRUE(rig.cat->keying.empty());
      EXPECT_TRUE(error_texts(events).empty());
      continue;
    }
    EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
    EXPECT_EQ(error_texts(events),
              std::vector<std::string>{"PTT released: no microphone audio from the client for 1 s"});
    std::vector<bool> ptt;
    for (const auto& e : events)
      if (auto* p = std::get_if<event::Ptt>(&e)) ptt.push_back(p->on);
    EXPECT_EQ(ptt, std::vector<bool>{false});
    // Nothing keys it again by itself.
    rig.advance(1s, 10ms);
    EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
  }
}

// What the client is shown of the keying: Ptt events as "ptt on"/"ptt off", and the texts.

// A radio that answers nothing while the client keys it (busy, or frozen for a few seconds):
// the key-down and its retry wait in its buffer and key it once it reads them. Not known to
// have failed, the key-down counts as keyed: the client is shown it keyed, and the key stands
// while the radio, answering again, shows it keyed. A radio that shows receive is shown so; a
// key that shows up within a few seconds of the key-down after that is that key-down's, late,
// and PTT off goes to it until it reads unkeyed. A key made later is the front panel's again.
TEST(TraditionalRadioKeying, AKeyDownLeftUnansweredCountsAsKeyedUntilTheRadioSaysOtherwise) {
  const auto timed_out = fmt::format("CAT set_ptt(true): {}", cat::CatError::timeout());
  const std::string late = "PTT released: the radio keyed late, after its key-down had failed";
  const std::string by_itself = "PTT released: the radio stopped transmitting by itself";
  struct Case {
    const char* name;
    bool keyed_when_back;                   // the buffered key-down keyed it
    std::optional<base::Clock::duration> keyed_again_after;  // a key at the radio after that
    std::vector<std::string> sent;          // what the radio receives once it answers
    std::vector<std::string> client;        // what the client is shown once it answers
    bool keyed_at_end;
  };
  const Case cases[] = {
      {"the key-down keyed it late", true, std::nullopt, {}, {}, true},
      {"the key-down was lost", false, std::nullopt, {}, {"ptt off", by_itself}, false},
      {"a key 2 s after it is the key-down's too", false, 2s, {"ptt off"}, {"ptt off", by_itself, late}, false},
      {"a key 8 s after it is the front panel's", false, 8s, {}, {"ptt off", by_itself, "ptt on at the radio"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.drain_events();
    rig.cat->ptt_reads = false;
    rig.cat->ptt_follows_set = true;
    rig.cat->silent = true;
    rig.send(cmd::SetPtt{true});
    rig.advance(1600ms);  // the key-down, its retry and the read back, 500 ms each
    EXPECT_EQ(keying_view(rig.drain_events()), (std::vector<std::string>{"ptt on", timed_out}));
    EXPECT_EQ(rig.cat->count("lost set_ptt"), 2);
    // The radio answers again 2 s after the key-down, its own key as its buffer left it.
    rig.advance(400ms);
    rig.cat->silent = false;
    rig.cat->ptt_reads = c.keyed_when_back;
    rig.advance(1500ms);
    if (c.keyed_again_after) {
      rig.advance(*c.keyed_again_after - 1500ms);
      rig.cat->ptt_reads = true;
      rig.advance(1500ms);
    }
    EXPECT_EQ(rig.cat->keying, c.sent);
    EXPECT_EQ(rig.cat->ptt_reads, c.keyed_at_end);
    EXPECT_EQ(keying_view(rig.drain_events()), c.client);
  }
}

// A release the radio did not answer leaves it transmitting as far as anyone knows: the client
// is shown so, the microphone rule (for a client gone quiet) no longer applies, as the operator
// let go, and once the radio answers PTT off goes again; the client is told what happened.
TEST(TraditionalRadioKeying, AReleaseLeftUnansweredIsSentAgainAndToldAsSuch) {
  Rig rig;
  rig.with_mic = true;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.cat->ptt_reads = false;
  rig.cat->ptt_follows_set = true;
  rig.send(cmd::SetPtt{true});
  ASSERT_EQ(rig.cat->ptt_reads, true);
  const std::vector<float> tick(480, 0.1f);
  for (int i = 0; i < 50; ++i) {
    (void)rig.mic->push(tick);
    rig.advance(10ms, 10ms);
  }
  rig.drain_events();
  rig.cat->keying.clear();
  rig.cat->silent = true;
  rig.send(cmd::SetPtt{false});
  rig.advance(3s, 10ms);  // no microphone audio all the while
  EXPECT_EQ(keying_view(rig.drain_events()),
            (std::vector<std::string>{"ptt on", fmt::format("CAT set_ptt(false): {}", cat::CatError::timeout())}));
  rig.cat->silent = false;
  rig.advance(1500ms, 10ms);
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
  EXPECT_EQ(rig.cat->ptt_reads, false);
  EXPECT_EQ(keying_view(rig.drain_events()),
            (std::vector<std::string>{"ptt off", "PTT released: the radio took PTT off when it was sent again"}));
}

// A release the radio refuses for 20 s while it goes on transmitting: PTT off goes again with a
// growing wait (at once, then 0.5 s doubling to 4 s), not at every read of its state, and the
// client is told once, with the radio's own words, not again at every refusal. Once the radio
// takes it, the client is told.
TEST(TraditionalRadioKeying, ARefusedReleaseIsSentAgainWithABackOffAndToldOnce) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.cat->ptt_reads = false;
  rig.cat->ptt_follows_set = true;
  rig.send(cmd::SetPtt{true});
  rig.advance(500ms);
  rig.drain_events();
  const auto refusal = cat::CatError::nak();
  rig.cat->ptt_error = refusal;
  const auto sets = rig.cat->count("set_ptt");
  rig.send(cmd::SetPtt{false});
  rig.advance(20s);
  const auto retries = rig.cat->count("set_ptt") - sets - 1;
  std::printf("a release refused for 20 s: sent again %d times\n", retries);
  EXPECT_GE(retries, 5);
  EXPECT_LE(retries, 9);
  EXPECT_EQ(keying_view(rig.drain_events()),
            (std::vector<std::string>{"ptt on", fmt::format("CAT set_ptt(false): {}", refusal)}));
  rig.cat->ptt_error.reset();
  rig.advance(5s);
  EXPECT_EQ(rig.cat->ptt_reads, false);
  EXPECT_EQ(keying_view(rig.drain_events()),
            (std::vector<std::string>{"ptt off", "PTT released: the radio took PTT off when it was sent again"}));
}

// A serial radio whose reads go unanswered is told like a network radio whose link fell
// silent, 5 s after its last answer: the loss, the session's key released (only PTT off sent), and
// every 2 s that it is asked again; a command meanwhile is answered, not sent. Once it answers,
// the client is told, the radio's state read again and PTT off sent, whatever it says.
// The session keys the radio (which cannot say its transmit state), then the radio stops
// answering; what came before is drained.
void key_then_fall_silent(Rig& rig) {
  rig.cat->ptt_reads = false;
  rig.cat->ptt_follows_set = true;
  rig.send(cmd::SetPtt{true});
  rig.advance(1s);
  rig.drain_events();
  rig.cat->keying.clear();
  rig.cat->silent = true;
}

TEST(TraditionalRadioLink, ASilentSerialRadioIsToldAndMetAgainWhenItAnswers) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  key_then_fall_silent(rig);
  const auto went_silent = rig.clock.now();
  std::optional<base::Clock::duration> told;
  std::vector<RadioEvent> seen;
  for (int i = 0; i < 100 && !told; ++i) {
    rig.advance(50ms);
    for (auto& e : rig.drain_events()) {
      if (!told && std::holds_alternative<event::Error>(e)) told = rig.clock.now() - went_silent;
      seen.push_back(std::move(e));
    }
  }
  ASSERT_TRUE(told);
  // 5 s after its last answer, which came up to 200 ms before (a meter read), checked every 200 ms
  // (times on the rig's manual clock).
  EXPECT_GE(*told, 4800ms);
  EXPECT_LE(*told, 5300ms);
  rig.advance(4100ms);
  for (auto& e : rig.drain_events()) seen.push_back(std::move(e));
  EXPECT_EQ(keying_view(seen), (std::vector<std::string>{"CAT link lost: radio silent for 5 s", "ptt off",
                                                         "PTT released: the radio's link is lost; it is unkeyed when "
                                                         "it answers again"}));
  std::vector<std::uint32_t> attempts;
  for (const auto& e : seen)
    if (auto* r = std::get_if<event::Reconnecting>(&e)) {
      attempts.push_back(r->attempt);
      EXPECT_EQ(r->backoff_s, 2.0);
    }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3}));
  rig.send(cmd::SetRxFrequency{0, 7'100'000});
  EXPECT_EQ(error_texts(rig.drain_events()), std::vector<std::string>{"radio link down — SetRxFrequency not sent"});
  EXPECT_EQ(rig.cat->count("set_frequency") + rig.cat->count("lost set_frequency"), 0);
  EXPECT_TRUE(rig.cat->keying.empty()) << "nothing sent to the silent radio";

  // It answers again, still transmitting.
  rig.cat->silent = false;
  const auto reads = rig.cat->count("read_frequency");
  rig.advance(1s);
  const auto back = rig.drain_events();
  EXPECT_EQ(std::ranges::count_if(back, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }),
            1);
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
  EXPECT_EQ(rig.cat->ptt_reads, false);
  EXPECT_EQ(error_texts(back),
            std::vector<std::string>{"PTT released: the radio was still transmitting when its link came back"});
  EXPECT_GT(rig.cat->count("read_frequency"), reads) << "its state is read again";
  rig.send(cmd::SetRxFrequency{0, 7'100'000});
  EXPECT_EQ(rig.cat->frequency_hz, 7'100'000u);
}

// A keyed radio whose every answer starts coming 600 ms late (past the 500 ms limit): its reads
// time out, but its transport hears each answer. It is slow, not silent: the client is told
// once that it answers late, never that its link is lost, and the key stays on. Answering in
// time again, it is not met again (it never went).
TEST(TraditionalRadioLink, ARadioAnsweringLateIsToldSoAndKeepsItsKey) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  key_then_fall_silent(rig);
  rig.cat->answers_late = 600ms;
  rig.advance(8s);
  const auto late = error_texts(rig.drain_events());
  EXPECT_EQ(late, std::vector<std::string>{"CAT radio answers late: about 600 ms after each request, past the reply "
                                           "limit; what it reports is not shown until it answers in time"});
  EXPECT_TRUE(rig.cat->keying.empty()) << ::testing::PrintToString(rig.cat->keying);
  rig.send(cmd::SetRxFrequency{0, 7'100'000});
  for (const auto& text : error_texts(rig.drain_events()))
    EXPECT_FALSE(text.starts_with("radio link down")) << "a late radio is still sent what the client asks";

  rig.cat->silent = false;
  rig.advance(2s);
  const auto back = rig.drain_events();
  EXPECT_EQ(std::ranges::count_if(back, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }),
            0);
  EXPECT_TRUE(rig.cat->keying.empty()) << ::testing::PrintToString(rig.cat->keying);
}

// An operator transmitting at the radio itself while a remote client only listens: the serial
// radio falls silent for 7 s, or a network radio's link is lost for a while, and it comes back
// still transmitting. The key is the operator's: no PTT off goes to the radio, and the client,
// which never keyed, is told of the loss and the return but of no release.
TEST(TraditionalRadioLink, AFrontPanelKeyOutlivesASilenceOrALostLinkUntouched) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "link lost" : "radio silent");
    Rig rig;
    auto back = std::make_shared<FakeTransceiver>(cat::capabilities::ftdx10, rig.clock);
    back->ptt_reads = true;
    int opens = 0;
    if (network)
      rig.reopen = [&]() -> boost::asio::awaitable<std::shared_ptr<cat::Transceiver>> {
        co_return ++opens < 3 ? nullptr : back;  // away for two tries
      };
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.cat->ptt_reads = true;  // keyed at the front panel
    rig.advance(1500ms);
    EXPECT_EQ(keying_view(rig.drain_events()), std::vector<std::string>{"ptt on at the radio"});
    std::vector<RadioEvent> seen;
    if (network) {
      rig.cat->link.lose("control socket error: Connection refused");
      ASSERT_TRUE(rig.until([&] {
        rig.advance(100ms);
        for (auto& e : rig.drain_events()) seen.push_back(std::move(e));
        return std::ranges::any_of(seen, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); });
      }));
    } else {
      rig.cat->silent = true;
      rig.advance(7s);
      rig.cat->silent = false;
    }
    rig.advance(1500ms);
    for (auto& e : rig.drain_events()) seen.push_back(std::move(e));
    const auto& radio = network ? *back : *rig.cat;
    EXPECT_TRUE(radio.keying.empty()) << ::testing::PrintToString(radio.keying);
    EXPECT_EQ(radio.ptt_reads, true);
    for (const auto& text : error_texts(seen)) EXPECT_FALSE(text.starts_with("PTT released")) << text;
  }
}

// A serial radio that falls silent with the session's key down is written PTT off as it is
// told lost (it may still hear), and again when the session ends meanwhile: the radio may read
// it, and no one is left to unkey it when it answers.
TEST(TraditionalRadioLink, ASessionEndingWhileItsKeyedRadioIsSilentSendsPttOff) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  key_then_fall_silent(rig);
  rig.advance(6s);
  const auto told = error_texts(rig.drain_events());
  ASSERT_FALSE(told.empty());
  ASSERT_EQ(told.front(), "CAT link lost: radio silent for 5 s");
  const int written = rig.cat->count("lost set_ptt");
  EXPECT_GE(written, 1) << "PTT off written as the radio was told lost";
  rig.send(cmd::Stop{});
  EXPECT_TRUE(rig.until([&] {
    rig.advance(100ms);
    return rig.task.is_finished();
  }));
  EXPECT_GT(rig.cat->count("lost set_ptt"), written) << "PTT off written at the session's end";
}

// A CW key held on the CAT port's own line when its serial radio falls silent (RF in the shack
// stops it answering while it transmits) is lifted with the session's key: the line needs no
// answer, and its key-up, sent later, would be refused as the radio is silent.
TEST(TraditionalRadioLink, ACwKeyHeldWhenTheRadioFallsSilentIsLifted) {
  Rig rig;
  rig.options.cw_key_line = config::CwKeyLine::Rts;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.cat->ptt_reads = false;
  rig.send(cmd::SetPtt{true});
  rig.send(cmd::SetCwKey{true});
  ASSERT_EQ(rig.cat->keying.back(), "cw down");
  rig.cat->keying.clear();
  rig.cat->silent = true;
  rig.advance(6s);
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"cw up"});
  rig.send(cmd::SetCwKey{false});
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"cw up"}) << "refused while silent";
}

// A serial radio that still hears while its answers are lost (a busy radio, a stalling
// USB-serial bridge) is told lost after 5 s. From then on no key-down is written to it: one under
// way is not sent again, and the operator's are answered "not sent", once. Every PTT off is
// written, the last PTT it reads, so it is unkeyed while it still does not answer; the client
// is never shown keyed after its key was told released. Once it answers, PTT off again.
TEST(TraditionalRadioLink, ARadioHeldSilentThatMayHearGetsEveryPttOffAndNoKeyDown) {
  struct Case {
    const char* what;
    bool keyed;                               // keyed by the session when it falls silent
    std::optional<base::Clock::duration> key_at;  // a key-down this long after it fell silent
    int key_downs;                            // the key-downs it hears in all
  };
  const Case cases[] = {
      {"keyed when it falls silent", true, std::nullopt, 0},
      {"a key-down under way as it is told lost", false, 4750ms, 1},
  };
  const std::string released = "PTT released: the radio's link is lost; it is unkeyed when it answers again";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.cat->hears_while_silent = true;
    if (c.keyed) {
      key_then_fall_silent(rig);
    } else {
      rig.cat->ptt_reads = false;
      rig.cat->ptt_follows_set = true;
      rig.advance(1s);
      rig.drain_events();
      rig.cat->silent = true;
    }
    std::vector<RadioEvent> seen;
    const auto drain = [&] {
      for (auto& e : rig.drain_events()) seen.push_back(std::move(e));
    };
    if (c.key_at) {
      rig.advance(*c.key_at);
      rig.send(cmd::SetPtt{true});
    }
    const auto told_lost = [&] {
      return std::ranges::count(error_texts(seen), "CAT link lost: radio silent for 5 s") > 0;
    };
    for (int i = 0; i < 200 && !told_lost(); ++i) {
      rig.advance(50ms);
      drain();
    }
    ASSERT_TRUE(told_lost());
    // The operator lets go, then keys five times a second for a second, and lets go.
    rig.send(cmd::SetPtt{false});
    for (int tap = 0; tap < 5; ++tap) {
      rig.advance(100ms);
      rig.send(cmd::SetPtt{true});
      rig.advance(100ms);
      rig.send(cmd::SetPtt{false});
    }
    rig.advance(2s);
    drain();
    const auto& heard = rig.cat->keying;
    EXPECT_EQ(std::ranges::count(heard, "ptt on"), c.key_downs) << ::testing::PrintToString(heard);
    EXPECT_TRUE(!heard.empty() && heard.back() == "ptt off") << ::testing::PrintToString(heard);
    EXPECT_EQ(rig.cat->keyed, false) << "unkeyed while its answers are still lost";
    const auto texts = error_texts(seen);
    EXPECT_EQ(std::ranges::count(texts, "radio link down — SetPtt not sent"), 1) << ::testing::PrintToString(texts);
    const auto view = keying_view(seen);
    const auto release = std::ranges::find(view, released);
    ASSERT_NE(release, view.end()) << ::testing::PrintToString(view);
    EXPECT_EQ(std::find(release, view.end(), "ptt on"), view.end()) << ::testing::PrintToString(view);

    // It answers again: met again, and PTT off whatever it says.
    const auto written = heard.size();
    rig.cat->silent = false;
    rig.advance(1500ms);
    drain();
    EXPECT_TRUE(std::ranges::any_of(seen, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }));
    EXPECT_GT(heard.size(), written);
    EXPECT_TRUE(!heard.empty() && heard.back() == "ptt off") << ::testing::PrintToString(heard);
    EXPECT_EQ(rig.cat->keyed, false);
  }
}

// Keyed ten times a second on a radio that answers each PTT set slowly (400 ms), after a few of
// its poll answers went missing: no poll starts while the PTTs are asked back to back, but the
// radio answers every one of them, and is never taken for silent.
TEST(TraditionalRadioLink, ARadioKeyedFastThatAnswersEveryPttIsNotToldSilent) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.cat->ptt_reads = false;
  rig.cat->ptt_follows_set = true;
  rig.cat->ptt_delay = 400ms;
  rig.advance(1s);
  rig.cat->silent = true;  // a moment of lost answers: the polls under way go unanswered
  rig.advance(600ms);
  rig.cat->silent = false;
  rig.drain_events();
  std::vector<std::string> texts;
  for (int tap = 0; tap < 80; ++tap) {
    rig.send(cmd::SetPtt{tap % 2 == 0});
    rig.advance(50ms);
    for (auto& t : error_texts(rig.drain_events())) texts.push_back(std::move(t));
  }
  rig.advance(2s);
  for (auto& t : error_texts(rig.drain_events())) texts.push_back(std::move(t));
  EXPECT_TRUE(texts.empty()) << ::testing::PrintToString(texts);
  EXPECT_GT(std::ranges::count(rig.cat->keying, "ptt on"), 5) << "the keying reached the radio";
  EXPECT_EQ(rig.cat->keying.back(), "ptt off");
}

TEST(TraditionalRadioCommands, ForceDataModeSendsVoiceAsDataAndShowsItPlain) {
  Rig rig;
  rig.options.force_data_mode = true;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  rig.send(cmd::SetRxMode{0, Mode::USB});
  EXPECT_EQ(rig.cat->mode, (std::pair<cat::CatMode, bool>{cat::CatMode::Usb, true}));
  (void)rig.cat->events.send(cat::CatEvent{cat::CatEvent::Mode{cat::CatMode::Usb, true}});
  rig.clock.settle();
  EXPECT_EQ(rig.events_of<event::RxMode>().size(), 1u);
  // CW is never sent in a data variant.
  rig.send(cmd::SetRxMode{0, Mode::CWL});
  EXPECT_EQ(rig.cat->mode, (std::pair<cat::CatMode, bool>{cat::CatMode::CwR, false}));
}

TEST(TraditionalRadioCommands, LocalValuesAreClampedAndKeptWhenTheRadioCannotTakeThem) {
  Rig rig;  // the FTDX10 fake takes levels; the filter write is recorded
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();

  rig.send(cmd::SetSquelch{150});
  auto squelch = rig.events_of<event::Squelch>();
  ASSERT_EQ(squelch.size(), 1u);
  EXPECT_EQ(squelch[0].level, 100);

  // An empty pass band changes the local edges but asks nothing of the radio.
  const auto widths = rig.cat->filter_widths_set.size();
  rig.send(cmd::SetRxFilter{0, 2000, 1000});
  EXPECT_EQ(rig.cat->filter_widths_set.size(), widths);
  rig.send(cmd::SetRxFilter{0, 100, 2900});
  ASSERT_FALSE(rig.cat->filter_widths_set.empty());
  EXPECT_EQ(rig.cat->filter_widths_set.back(), 2800u);

  // TUNE twice keys once; PTT off during TUNE ends TUNE and tells both.
  rig.drain_events();
  rig.cat->keying.clear();
  rig.send(cmd::SetTune{true});
  rig.send(cmd::SetTune{true});
  EXPECT_EQ(rig.cat->keying, (std::vector<std::string>{"ptt on"}));
  rig.drain_events();
  rig.send(cmd::SetPtt{false});
  auto events = rig.drain_events();
  auto tune_off = std::ranges::find_if(events, [](const RadioEvent& e) {
    auto* t = std::get_if<event::Tune>(&e);
    return t && !t->on;
  });
  auto ptt_off = std::ranges::find_if(events, [](const RadioEvent& e) {
    auto* p = std::get_if<event::Ptt>(&e);
    return p && !p->on;
  });
  EXPECT_NE(tune_off, events.end());
  EXPECT_NE(ptt_off, events.end());
}

// ---- the main loop's polls -------------------------------------------------------------------

constexpr cat::LevelKind polled_levels[] = {cat::LevelKind::RfGain, cat::LevelKind::Squelch};
constexpr cat::MeterKind polled_meters[] = {cat::MeterKind::Signal, cat::MeterKind::Power};
constexpr Mode polled_modes[] = {Mode::LSB, Mode::USB};
// Reads RF gain and squelch (but cannot set RF gain), has an S-meter and a power meter, and
// does not push its frequency.
cat::CatCapabilities polled_caps() {
  cat::CatCapabilities c;
  c.name = "Polled";
  c.modes = polled_modes;
  c.readable_levels = polled_levels;
  c.meters = polled_meters;
  c.filter_readable = true;
  return c;
}
const cat::CatCapabilities polled_radio = polled_caps();

struct PollCounts {
  int smeter, power, frequency, rf_gain, squelch, filter;
  bool operator==(const PollCounts&) const = default;
};
PollCounts poll_counts(const FakeTransceiver& cat) {
  return {cat.count("read_smeter"), cat.count("read_meter1"),    cat.count("read_frequency"),
          cat.count("read_level1"), cat.count("read_level2"), cat.count("read_filter_bw_hz")};
}
PollCounts operator-(const PollCounts& a, const PollCounts& b) {
  return {a.smeter - b.smeter,   a.power - b.power,     a.frequency - b.frequency,
          a.rf_gain - b.rf_gain, a.squelch - b.squelch, a.filter - b.filter};
}

// Each timer drives its own kind of read: meter 200 ms, frequency 250 ms, RF gain 1 s, squelch
// and filter 2 s; while transmitting only the meters.
TEST(TraditionalRadioLoop, EachTimerPollsItsOwnReading) {
  Rig rig(polled_radio);
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.advance(1s, 10ms);
  auto before = poll_counts(*rig.cat);
  rig.advance(2s, 10ms);
  EXPECT_EQ(poll_counts(*rig.cat) - before, (PollCounts{10, 0, 8, 2, 1, 1}));

  rig.send(cmd::SetPtt{true});
  before = poll_counts(*rig.cat);
  rig.advance(2s, 10ms);
  EXPECT_EQ(poll_counts(*rig.cat) - before, (PollCounts{0, 10, 0, 0, 0, 0}));
}

// A polled level read before the client changed it is stale: it must not undo the change.
TEST(TraditionalRadioLoop, APollStartedBeforeALocalChangeIsDiscarded) {
  Rig rig(polled_radio);
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.advance(500ms, 10ms);
  rig.cat->delay = 300ms;
  rig.cat->level = 0.9f;
  // Both level polls start at the 2 s tick and answer 300 ms later; the client sets squelch
  // and RF gain in between. (The next RF gain poll, at 3 s, may rightly read 90 again.)
  rig.advance(1600ms, 10ms);
  rig.drain_events();
  rig.send(cmd::SetSquelch{20});
  rig.send(cmd::SetRfGain{37});
  rig.advance(800ms, 10ms);
  for (auto& e : rig.drain_events()) {
    if (auto* sq = std::get_if<event::Squelch>(&e)) {
      EXPECT_EQ(sq->level, 20);
    }
    if (auto* g = std::get_if<event::RfGain>(&e)) ADD_FAILURE() << "RfGain " << int(g->percent);
  }
  // RF gain is not settable on this radio: recorded locally all the same, nothing sent.
  EXPECT_TRUE(rig.cat->levels_set.empty());
}

// ---- the command table ----------------------------------------------------------------------

TEST(TraditionalRadioCommands, StateCommandsKeepWhatTheRadioOwns) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  const auto hz = rig.cat->frequency_hz;
  const int mode_sets = rig.cat->count("set_mode");

  // ApplyRxState: the radio keeps its frequency and mode; only the filter reaches it.
  RxState wanted;
  wanted.frequency = 3'500'000;
  wanted.mode = Mode::AM;
  wanted.filter_low = 200;
  wanted.filter_high = 2200;
  rig.send(cmd::ApplyRxState{0, wanted});
  EXPECT_EQ(rig.cat->frequency_hz, hz);
  EXPECT_EQ(rig.cat->count("set_mode"), mode_sets);
  ASSERT_FALSE(rig.cat->filter_widths_set.empty());
  EXPECT_EQ(rig.cat->filter_widths_set.back(), 2000u);
  auto rx_echo = rig.events_of<event::RxState>();
  ASSERT_EQ(rx_echo.size(), 1u);
  EXPECT_EQ(rx_echo[0].state.frequency, hz);
  EXPECT_NE(rx_echo[0].state.mode, Mode::AM);

  // ApplyTxState: drive goes out as a power level, PTT keys the radio and is reported.
  TxState tx;
  tx.drive = 51;
  tx.ptt = true;
  tx.tx_audio_gain_db = 30;  // the radio's own gain setting stays
  rig.send(cmd::ApplyTxState{tx});
  ASSERT_FALSE(rig.cat->levels_set.empty());
  EXPECT_EQ(rig.cat->levels_set.back(), (std::pair{cat::LevelKind::Power, 51 / 255.0f}));
  EXPECT_EQ(rig.cat->keying.back(), "ptt on");
  auto events = rig.drain_events();
  EXPECT_TRUE(std::ranges::any_of(events, [](const RadioEvent& e) {
    auto* p = std::get_if<event::Ptt>(&e);
    return p && p->on;
  }));

  // Clamps: microphone gain -20 dB is kept as -10 dB.
  rig.send(cmd::SetMicGain{-20});
  auto tx_echo = rig.events_of<event::TxState>();
  ASSERT_EQ(tx_echo.size(), 1u);
  EXPECT_EQ(tx_echo[0].state.mic_gain_db, -10);
  EXPECT_EQ(tx_echo[0].state.tx_audio_gain_db, 0);
}

TEST(TraditionalRadioCommands, VfoSwapWithoutASwapCommandWritesBothVfos) {
  Rig rig;
  rig.cat->frequency_hz = 7'000'000;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.send(cmd::SetVfoBFrequency{10'100'000});
  rig.drain_events();
  const int writes = rig.cat->count("set_frequency");
  rig.send(cmd::VfoSwap{});
  EXPECT_EQ(rig.cat->count("set_frequency") - writes, 2);  // A directly, B through its select
  auto frequencies = rig.events_of<event::RxFrequency>();
  ASSERT_EQ(frequencies.size(), 1u);
  EXPECT_EQ(frequencies[0].hz, 10'100'000u);
}

TEST(TraditionalRadioCommands, ReceiveDspCommandsOnlyLeaveATrace) {
  base::log::Capture log("trace");
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  const auto calls = rig.cat->calls;
  rig.send(cmd::SetNrMode{});
  rig.send(cmd::SetAgc{});
  EXPECT_EQ(log.count("TraditionalRadio: unmapped command (deferred to DSP): SetNrMode"), 1u);
  EXPECT_TRUE(log.contains("unmapped command (deferred to DSP): SetAgc"));
  // Nothing asked of the radio beyond its polls.
  for (const auto& [name, n] : rig.cat->calls)
    if (!name.starts_with("read_")) {
      EXPECT_EQ(n, calls.contains(name) ? calls.at(name) : 0) << name;
    }
}

// VOX and SWR protection are kept in the state, but this radio keys only from the client and
// never trips on its SWR: switching either on tells the client so, once per switching on
// (an ApplyTxState that leaves it on says nothing more), and keys nothing.
TEST(TraditionalRadioCommands, SettingsTheRadioCannotActOnAreToldWhenSwitchedOn) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  const auto calls = rig.cat->calls;
  rig.send(cmd::SetVoxThreshold{0.01});
  rig.send(cmd::SetVoxEnabled{true});
  TxState again;
  again.vox_enabled = true;
  rig.send(cmd::ApplyTxState{again});
  rig.send(cmd::SetVoxEnabled{true});
  again.swr_protect_enabled = true;
  rig.send(cmd::ApplyTxState{again});
  rig.send(cmd::SetVoxEnabled{false});
  rig.send(cmd::SetVoxEnabled{true});
  EXPECT_EQ(error_texts(rig.drain_events()),
            (std::vector<std::string>{"VOX is not available on this radio",
                                      "SWR protection is not available on this radio",
                                      "VOX is not available on this radio"}));
  const auto keyed = [](const auto& c) { return c.contains("set_ptt") ? c.at("set_ptt") : 0; };
  EXPECT_EQ(keyed(rig.cat->calls), keyed(calls));
}

// ---- the link to the radio -----------------------------------------------------------------

// A lost link is told with its cause. A radio that can be reopened is at once, then after
// 2 s, 4 s…; one lost while keyed (perhaps transmitting behind its server) every 500 ms, so
// that its PTT off follows its return closely. Nothing is sent meanwhile, and once it answers
// the client is told and gets its state.
TEST(TraditionalRadioLink, ALostLinkIsToldAndTheRadioReopenedWithBackOff) {
  using Waits = std::vector<std::pair<double, std::uint32_t>>;
  struct Case {
    bool keyed;
    std::vector<std::string> told;
    base::Clock::duration first, second;  // the waits before the second and third tries
  };
  const std::string lost = "CAT link lost: control socket error: Connection refused";
  const std::vector<Case> cases = {
      {false, {lost}, 2s, 4s},
      {true, {lost, "PTT released: the radio's link is lost; it is unkeyed when it answers again"}, 500ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyed);
    Rig rig;
    auto back = std::make_shared<FakeTransceiver>(cat::capabilities::ftdx10, rig.clock);
    back->frequency_hz = 3'600'000;
    int opens = 0;
    rig.reopen = [&]() -> boost::asio::awaitable<std::shared_ptr<cat::Transceiver>> {
      ++opens;
      co_return opens < 3 ? nullptr : back;  // the first two tries find nothing
    };
    rig.start();
    ASSERT_TRUE(rig.connected());
    if (c.keyed) rig.send(cmd::SetPtt{true});
    rig.drain_events();
    rig.cat->link.lose("control socket error: Connection refused");
    rig.clock.settle();
    auto events = rig.drain_events();
    EXPECT_EQ(error_texts(events), c.told);
    if (c.keyed) {
      auto ptt = std::ranges::find_if(events, [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
      ASSERT_NE(ptt, events.end());
      EXPECT_FALSE(std::get<event::Ptt>(*ptt).on);
    }
    auto waits = [&](const std::vector<RadioEvent>& list) {
      Waits out;
      for (const auto& e : list)
        if (auto* r = std::get_if<event::Reconnecting>(&e)) out.emplace_back(r->backoff_s, r->attempt);
      return out;
    };
    const auto seconds = [](base::Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(waits(events), (Waits{{seconds(c.first), 1}}));

    // Commands while the link is down reach no radio and echo nothing; the client is told, once
    // per command and loss.
    rig.send(cmd::SetRxFrequency{0, 3'601'000});
    rig.send(cmd::SetRxFrequency{0, 3'601'500});
    rig.send(cmd::SetPtt{true});
    rig.send(cmd::SetPtt{true});
    EXPECT_EQ(rig.cat->count("set_frequency"), 0);
    EXPECT_EQ(error_texts(rig.drain_events()), (std::vector<std::string>{"radio link down — SetRxFrequency not sent",
                                                                         "radio link down — SetPtt not sent"}));
    rig.advance(c.first - 100ms);
    EXPECT_EQ(opens, 1);
    rig.advance(200ms);
    EXPECT_EQ(opens, 2);
    events = rig.drain_events();
    EXPECT_TRUE(rig.events_of<event::RxFrequency>().empty());
    EXPECT_EQ(waits(events), (Waits{{seconds(c.second), 2}}));
    rig.advance(c.second - 200ms);
    EXPECT_EQ(opens, 2);
    // The reopened radio opens its audio on the card's thread: real time passes meanwhile.
    bool reconnected = false;
    ASSERT_TRUE(rig.until([&] {
      if (!reconnected) rig.advance(100ms);
      for (const auto& e : rig.drain_events())
        reconnected = reconnected || std::holds_alternative<event::Reconnected>(e);
      return reconnected;
    }));
    EXPECT_EQ(opens, 3);
    rig.send(cmd::SetRxFrequency{0, 3'602'000});
    EXPECT_EQ(back->frequency_hz, 3'602'000u);
    EXPECT_EQ(rig.events_of<event::RxFrequency>().back().hz, 3'602'000u);
    rig.send(cmd::Stop{});
    EXPECT_TRUE(rig.until([&] { return rig.task.is_finished(); }));
  }
}

// Stop while the radio is away ends the task at once; a radio that cannot be reopened (a
// serial one) ends its task with the link.
TEST(TraditionalRadioLink, TheTaskEndsOnStopWhileAwayOrWithALinkThatCannotBeReopened) {
  for (bool reopens : {true, false}) {
    SCOPED_TRACE(reopens);
    Rig rig;
    int opens = 0;
    if (reopens)
      rig.reopen = [&]() -> boost::asio::awaitable<std::shared_ptr<cat::Transceiver>> {
        ++opens;
        co_return nullptr;
      };
    rig.start();
    ASSERT_TRUE(rig.connected());
    rig.drain_events();
    rig.cat->link.lose("radio silent for 5 s");
    rig.clock.settle();
    EXPECT_EQ(error_texts(rig.drain_events()), std::vector<std::string>{"CAT link lost: radio silent for 5 s"});
    if (reopens) {
      rig.advance(2500ms);
      EXPECT_EQ(opens, 2);
      rig.send(cmd::Stop{});
    }
    EXPECT_TRUE(rig.until([&] { return rig.task.is_finished(); }));
  }
}

// A link that is up but carries no audio: the client is told it is the radio's audio.
TEST(TraditionalRadioLink, SilentRadioAudioIsToldToTheClient) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.drain_events();
  (void)rig.cat->events.send(cat::CatEvent{cat::CatEvent::AudioSilent{3}});
  rig.clock.settle();
  EXPECT_EQ(error_texts(rig.drain_events()),
            std::vector<std::string>{
                "no receive audio from the radio for 3 s although its link is up — check the radio's audio settings"});
}

// Microphone frames the session says are late (its client's connection holds them behind a
// lost packet) are not missing: however long they are held, the key stays, and the second
// counts from when they stop being late. Frames that may lag (the client's path lost packets a
// moment ago) count as silence only beyond that lag.
TEST(TraditionalRadioKeying, AVoiceKeyWhoseMicrophoneFramesAreLateIsKept) {
  Rig rig;
  rig.with_mic = true;
  rig.start();
  ASSERT_TRUE(rig.connected());
  rig.send(cmd::SetPtt{true});
  ASSERT_EQ(rig.cat->keyed, true);
  const std::vector<float> tick(480, 0.1f);
  for (int i = 0; i < 50; ++i) {
    (void)rig.mic->push(tick);
    rig.advance(10ms, 10ms);
  }
  rig.cat->keying.clear();
  rig.mic->set_delay({.late = true});
  rig.advance(3s, 10ms);
  EXPECT_TRUE(rig.cat->keying.empty()) << "kept while its frames are held back";
  rig.mic->set_delay({});
  rig.advance(900ms, 10ms);
  EXPECT_TRUE(rig.cat->keying.empty()) << "a whole second once they are no longer late";
  rig.advance(600ms, 10ms);
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});

  rig.send(cmd::SetPtt{true});
  ASSERT_EQ(rig.cat->keyed, true);
  for (int i = 0; i < 50; ++i) {
    (void)rig.mic->push(tick);
    rig.advance(10ms, 10ms);
  }
  rig.cat->keying.clear();
  rig.mic->set_delay({.may_lag = 3s});
  rig.advance(3900ms, 10ms);
  EXPECT_TRUE(rig.cat->keying.empty()) << "a second beyond what they may lag";
  rig.advance(600ms, 10ms);
  EXPECT_EQ(rig.cat->keying, std::vector<std::string>{"ptt off"});
}

}  // namespace
}  // namespace corvat::radio::traditional_radio_test
