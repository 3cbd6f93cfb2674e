// Opening registry radios: the readiness wait on the manual clock, and RTL-SDR and FLEX-1500
// radios brought up on the fake USB kernel.
#include "corvat/devices/open.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/flex1500/flex1500.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "corvat/testing/flex1500_sim.hpp"
#include "corvat/testing/icom_net_sim.hpp"
#include "corvat/testing/rtl_sim.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "simulated_ft991a.hpp"

namespace corvat::devices::open_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Radio { Ready, Fails, Drops, Silent };

struct Ended {
  std::shared_ptr<bool> flag;
  ~Ended() { *flag = true; }
};

// A radio task that reports as told and then runs until it is stopped.
asio::awaitable<void> radio_task(Radio behaviour, base::OneshotSender<Readiness> ready, std::shared_ptr<bool> ended,
                                 base::Clock& clock) {
  Ended guard{std::move(ended)};
  if (behaviour == Radio::Ready) (void)ready.send(Readiness{});
  if (behaviour == Radio::Fails) (void)ready.send(std::unexpected(std::string("no answer on CAT")));
  if (behaviour == Radio::Drops) {
    auto dropped = std::move(ready);
  }
  co_await clock.sleep_for(1h);
}

TEST(WaitReady, EachOutcomeAndTheTaskEndedBeforeTheError) {
  struct Case {
    Radio radio;
    std::string error;  // empty: ready
    base::Clock::duration took;
  };
  for (const Case& c : {Case{Radio::Ready, "", 0s}, Case{Radio::Fails, "FT-991A is not ready — no answer on CAT", 0s},
                        Case{Radio::Drops, "FT-991A stopped before it reported being ready", 0s},
                        Case{Radio::Silent, "FT-991A did not come up within 6s", 6s}}) {
    asio::io_context io;
    base::ManualClock clock(io);
    base::log::Capture capture;
    auto ended = std::make_shared<bool>(false);
    const auto start = clock.now();
    auto outcome = testing::run_with<std::string>(clock, io, [&]() -> asio::awaitable<std::string> {
      auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
      auto executor = co_await asio::this_coro::executor;
      auto task = base::spawn(executor, radio_task(c.radio, std::move(ready_tx), ended, clock));
      auto running = co_await open::wait_ready("FT-991A", std::move(ready_rx), std::move(task), clock);
      if (!running) {
        EXPECT_TRUE(*ended) << "the task still held the device when the error came back";
        co_return running.error();
      }
      EXPECT_FALSE(*ended);
      running->abort();
      (void)co_await running->join();
      co_return std::string();
    }());
    EXPECT_EQ(outcome, c.error);
    EXPECT_EQ(clock.now() - start, c.took) << c.error;
    if (!c.error.empty()) {
      EXPECT_TRUE(capture.contains(c.error));
    }
  }
}

// The same limit once in real time.
TEST(WaitReady, ASilentRadioIsGivenUpAfterSixRealSeconds) {
  auto ended = std::make_shared<bool>(false);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = testing::run_awaitable([&]() -> asio::awaitable<std::string> {
    auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor,
                            radio_task(Radio::Silent, std::move(ready_tx), ended, base::default_clock()));
    auto running = co_await open::wait_ready("IC-7300", std::move(ready_rx), std::move(task));
    co_return running ? std::string() : running.error();
  }());
  EXPECT_EQ(outcome, "IC-7300 did not come up within 6s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(*ended);
}

TEST(OpenRtl, AnUnnamedDongleComesUpAsRtlSdrNumberAndStreams) {
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  auto sim = std::make_shared<testing::Rtl2832Sim>(std::make_shared<testing::R82xxSim>(0x34));
  const auto id = kernel->add_device(testing::Rtl2832Sim::device_spec(), sim);
  config::RtlEntry entry;
  entry.id = "rtl0";
  entry.frequency = 144'800'000;
  entry.gain = 333;

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_rtl(entry);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) co_return;
    EXPECT_EQ(opened->name, "RTL-SDR #0");
    EXPECT_FALSE(opened->mic);
    // The capture thread asks for samples: eight transfers in flight.
    for (int i = 0; i < 200 && kernel->in_flight(id, 0x81) < 8; ++i) co_await base::default_clock().sleep_for(10ms);
    EXPECT_EQ(kernel->in_flight(id, 0x81), 8u);
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::Stop{}});
    auto ended = co_await opened->task.join_for(3s);
    EXPECT_TRUE(ended);
  }());
}

TEST(OpenFlex, TheRadioStartsOnTheConfiguredFrequency) {
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  auto sim = std::make_shared<testing::Flex1500Sim>();
  sim->attach(*kernel, kernel->add_device(testing::Flex1500Sim::device_spec(), sim));
  config::FlexEntry entry;
  entry.id = "flex";
  entry.name = "   ";
  entry.frequency = 7'074'000;
  entry.lo_offset_hz = 0;  // the radio is tuned to the frequency itself

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_flex(entry);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) co_return;
    EXPECT_EQ(opened->name, "FLEX-1500");
    EXPECT_TRUE(opened->mic);
    const auto word = flex1500::tuning_word(7'074'000);
    bool tuned = false;
    for (int i = 0; i < 300 && !tuned; ++i) {
      for (const auto& c : sim->commands())
        if (c.opcode == flex1500::opcode::rx_tune && c.first == word) tuned = true;
      if (!tuned) co_await base::default_clock().sleep_for(10ms);
    }
    EXPECT_TRUE(tuned);
    (void)co_await opened->ends.commands.send(radio_messages::RadioCommand{radio_messages::cmd::Stop{}});
    auto ended = co_await opened->task.join_for(3s);
    EXPECT_TRUE(ended);
  }());
}

// A FLEX-1500 that is not there fails its open with the reason, instead of giving the session
// a radio whose task has already ended.
TEST(OpenFlex, ARadioThatCannotConnectFailsTheOpenWithTheReason) {
  auto kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  config::FlexEntry entry;
  entry.id = "flex";

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_flex(entry);
    EXPECT_FALSE(opened);
    if (opened) co_return;
    EXPECT_TRUE(opened.error().starts_with("FLEX-1500 is not ready — ")) << opened.error();
    EXPECT_NE(opened.error().find("no FLEX-1500 found on USB"), std::string::npos) << opened.error();
  }());
}

asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) co_return true;
    co_await base::default_clock().sleep_for(20ms);
  }
  co_return done();
}

// A reloaded page: the old tab's session still holds the FT-991A, keyed (a TUNE carrier, which
// no microphone rule ends), its client silent, when the new tab's session opens it. The newer session owns the radio: the older one unkeys
// it, lets its port go and is told, and the radio opens for the newer one at once.
TEST(OpenCat, ANewerSessionTakesOverARadioHeldByAnOlderOne) {
  testing_rigs::SimulatedFt991a rig;
  auto& sim = rig.sim;
  const auto& entry = rig.entry;
  namespace cmd = radio_messages::cmd;
  const auto heard = [&](const std::string& command) {
    const auto got = sim.received();
    return std::ranges::count(got, command);
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto older = co_await open::open_cat(entry);
    EXPECT_TRUE(older) << (older ? "" : older.error());
    if (!older) co_return;
    auto older_events = older->ends.take_events();
    EXPECT_TRUE(older->ends.commands.try_send(cmd::SetTune{true}));
    auto awaited = co_await eventually([&] { return heard("TX1") == 1; }, 3000ms);
    EXPECT_TRUE(awaited);

    auto newer = co_await open::open_cat(entry);
    EXPECT_TRUE(newer) << (newer ? "" : newer.error());
    if (!newer) co_return;
    EXPECT_EQ(heard("TX0"), 1) << "the older session unkeyed the radio before letting it go";
    EXPECT_TRUE(older->task.is_finished());
    std::vector<std::string> told;
    while (auto e = older_events.try_recv())
      if (auto* error = std::get_if<radio::event::Error>(&*e)) told.push_back(error->text);
    EXPECT_EQ(told, std::vector<std::string>{"radio taken over by a newer session"});

    // The newer session has the radio.
    EXPECT_TRUE(newer->ends.commands.try_send(cmd::SetRxFrequency{0, 7'074'000}));
    auto awaited_2 = co_await eventually([&] { return heard("FA007074000") == 1; }, 3000ms);
    EXPECT_TRUE(awaited_2);
    EXPECT_TRUE(newer->ends.commands.try_send(cmd::Stop{}));
    co_await newer->task.join();
  }());
}

// The bands a radio is opened with are in its own gate from the moment the opener hands it
// over: a key-down sent before any session put bands in force is judged by them.
TEST(OpenCat, TheRadioJudgesKeyDownsByTheBandsItWasOpenedWith) {
  testing_rigs::SimulatedFt991a rig;
  namespace cmd = radio_messages::cmd;
  const auto heard = [&](const std::string& command) { return std::ranges::count(rig.sim.received(), command); };
  const config::BandList bands = {{7'155'000, 7'200'000}};
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened = co_await open::open_cat(rig.entry, base::default_clock(), bands);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) co_return;
    EXPECT_EQ(opened->ends.band_gate->bands(), bands);
    EXPECT_TRUE(opened->ends.commands.try_send(cmd::SetRxFrequency{0, 7'160'000}));
    EXPECT_TRUE(opened->ends.commands.try_send(cmd::SetTune{true}));
    // A set after the key-down: once the radio has it, the key-down was taken (or refused).
    EXPECT_TRUE(opened->ends.commands.try_send(cmd::SetRxFrequency{0, 7'165'000}));
    auto marked = co_await eventually([&] { return heard("FA007165000") == 1; }, 3000ms);
    EXPECT_TRUE(marked);
    EXPECT_EQ(heard("TX1"), 0) << "keyed inside the band";
    EXPECT_TRUE(opened->ends.commands.try_send(cmd::Stop{}));
    co_await opened->task.join();
  }());
}

std::vector<std::string> errors_told(base::Receiver<radio::RadioEvent>& events) {
  std::vector<std::string> told;
  while (auto e = events.try_recv())
    if (auto* error = std::get_if<radio::event::Error>(&*e)) told.push_back(error->text);
  return told;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An IC-7300 on `port`, ALSA's null devices as its sound card.
config::TraditionalCfg ic7300_on(const std::string& port) {
  config::TraditionalCfg entry;
  entry.id = "ic7300";
  entry.model = config::CatModel::Ic7300;
  entry.port = port;
  entry.audio_in = "null";
  entry.audio_out = "null";
  return entry;
}

// A simulated IC-7300 answering on a pseudo-terminal of its own.
struct SimulatedIc7300 {
  testing::Pty pty;
  testing::CivRadioSim sim{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true}};
  SimulatedIc7300() {
    testing::keep_icom_settings(sim);
    sim.attach(pty.master());
  }
};

// The USB cable pulled and plugged in again: the radio is back under its udev name, on a new
// device node, and the session that held it has reopened it there. A page reloaded now is a
// newer session on the same radio: it takes the radio over rather than being told the port is
// in use, and the older session is told.
TEST(OpenCat, ANewerSessionTakesOverARadioReopenedOnANewDeviceNode) {
  testing::TempDir dir("corvat-replug");
  const auto name = dir / "usb-Icom_IC-7300-if00";
  auto first = std::make_unique<SimulatedIc7300>();
  std::filesystem::create_symlink(first->pty.slave_path(), name);
  const auto entry = ic7300_on(name.string());
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto older = co_await open::open_cat(entry);
    EXPECT_TRUE(older) << (older ? "" : older.error());
    if (!older) co_return;
    auto older_events = older->ends.take_events();
    std::vector<radio::RadioEvent> seen;
    const auto saw = [&](auto pred) {
      while (auto e = older_events.try_recv()) seen.push_back(std::move(*e));
      return std::ranges::any_of(seen, pred);
    };

    first->sim.detach();
    first->pty.close_master();
    SimulatedIc7300 second;
    std::filesystem::remove(name);
    std::filesystem::create_symlink(second.pty.slave_path(), name);
    const auto reconnected = [](const radio::RadioEvent& e) { return std::holds_alternative<radio::event::Reconnected>(e); };
    auto awaited = co_await eventually([&] { return saw(reconnected); }, 10000ms);
    EXPECT_TRUE(awaited);
    first.reset();

    auto newer = co_await open::open_cat(entry);
    EXPECT_TRUE(newer) << (newer ? "" : newer.error());
    if (!newer) co_return;
    const auto taken = [](const radio::RadioEvent& e) {
      auto* error = std::get_if<radio::event::Error>(&e);
      return error && error->text == "radio taken over by a newer session";
    };
    EXPECT_TRUE(saw(taken)) << "the older session is not told";
    EXPECT_TRUE(older->task.is_finished());
    EXPECT_TRUE(newer->ends.commands.try_send(radio_messages::cmd::SetRxFrequency{0, 14'074'000}));
    auto awaited_2 = co_await eventually([&] { return second.sim.frequency() == 14'074'000u; }, 3000ms);
    EXPECT_TRUE(awaited_2);
    EXPECT_TRUE(newer->ends.commands.try_send(radio_messages::cmd::Stop{}));
    co_await newer->task.join();
  }());
}

// A page reloaded on a network radio: the old tab's session still holds it, keyed. The newer
// session owns the radio: the older is told at once and ends, unkeying on its way out, before
// the newer one connects; nothing of the older's teardown can then land in the newer's over.
TEST(OpenCat, ANewerSessionTakesOverANetworkRadioAndTheOlderIsToldAtOnce) {
  testing::IcomNetSim sim({.address = "127.26.5.1", .user = "u", .password = "p", .civ_addr = 0x94});
  config::TraditionalCfg entry;
  entry.id = "icom-lan";
  entry.model = config::CatModel::IcomNet;
  entry.port = sim.address();
  entry.net = config::NetCfg{sim.address(), sim.control_port(), "u", "p"};
  entry.rf_gain_poll = false;
  namespace cmd = radio_messages::cmd;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto older = co_await open::open_cat(entry);
    EXPECT_TRUE(older) << (older ? "" : older.error());
    if (!older) co_return;
    auto older_events = older->ends.take_events();
    EXPECT_TRUE(older->ends.commands.try_send(cmd::SetPtt{true}));
    auto awaited = co_await eventually([&] { return sim.keyed(); }, 10000ms);
    EXPECT_TRUE(awaited);

    const auto start = std::chrono::steady_clock::now();
    auto newer = co_await open::open_cat(entry);
    std::printf("network radio taken over: the newer session ready after %.2f s\n", seconds_since(start));
    EXPECT_TRUE(newer) << (newer ? "" : newer.error());
    if (!newer) co_return;
    EXPECT_TRUE(older->task.is_finished()) << "the older session still runs beside the newer one";
    // Told once. A host loaded enough to hold the link up for seconds may add what that cost
    // the older session (its link's silence, a release cut short): the product's words for the
    // host's delay, not a fault of the takeover.
    const auto told = errors_told(older_events);
    EXPECT_EQ(std::ranges::count(told, "radio taken over by a newer session"), 1) << ::testing::PrintToString(told);
    EXPECT_FALSE(sim.keyed()) << "the older session unkeyed the radio on its way out";

    EXPECT_TRUE(newer->ends.commands.try_send(cmd::SetPtt{true}));
    auto awaited_2 = co_await eventually([&] { return sim.keyed(); }, 10000ms);
    EXPECT_TRUE(awaited_2);
    EXPECT_TRUE(newer->ends.commands.try_send(cmd::Stop{}));
    co_await newer->task.join();
  }());
}

// The takeover of a radio that stopped answering: its session's polls are queued on the port,
// each waiting out its reply limit. Told it was taken over, the session lets the port go at
// once, and the newer session opens it rather than being told the port is in use. The radio is
// keyed by TUNE, which no microphone rule releases while the test waits (a voice key with no
// microphone audio is let go after a second, which a busy host can reach before the radio
// reports it keyed).
TEST(OpenCat, ASessionTakenOverLetsTheSilentRadiosPortGoAtOnce) {
  SimulatedIc7300 rig;
  auto& sim = rig.sim;
  const auto entry = ic7300_on(rig.pty.slave_path());
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto older = co_await open::open_cat(entry);
    EXPECT_TRUE(older) << (older ? "" : older.error());
    if (!older) co_return;
    auto older_events = older->ends.take_events();
    EXPECT_TRUE(older->ends.commands.try_send(radio_messages::cmd::SetTune{true}));
    auto awaited = co_await eventually([&] { return sim.kept(0x1C, 0x00) == testing::SimBytes{0x01}; }, 3000ms);
    EXPECT_TRUE(awaited);
    sim.set_silent(true);
    co_await base::default_clock().sleep_for(1500ms);  // the polls pile up on the port

    const auto start = std::chrono::steady_clock::now();
    auto executor = co_await asio::this_coro::executor;
    auto opening = base::spawn(executor, open::open_cat(entry));
    auto awaited_2 = co_await eventually([&] { return older->task.is_finished(); }, 10000ms);
    EXPECT_TRUE(awaited_2);
    std::printf("silent radio taken over: the older session let go after %.2f s\n", seconds_since(start));
    std::vector<std::string> told;
    std::optional<bool> shown_keyed;
    while (auto e = older_events.try_recv()) {
      if (auto* error = std::get_if<radio::event::Error>(&*e)) told.push_back(error->text);
      if (auto* ptt = std::get_if<radio::event::Ptt>(&*e)) shown_keyed = ptt->on;
      if (auto* tune = std::get_if<radio::event::Tune>(&*e)) shown_keyed = tune->on;
    }
    EXPECT_TRUE(std::ranges::count(told, "radio taken over by a newer session") == 1) << ::testing::PrintToString(told);
    EXPECT_EQ(shown_keyed, std::optional<bool>(false)) << "the displaced client is left shown transmitting";
    sim.set_silent(false);
    auto newer = co_await opening.join();
    EXPECT_TRUE(newer && *newer) << (newer && !*newer ? newer->error() : "");
    if (!newer || !*newer) co_return;
    EXPECT_TRUE((*newer)->ends.commands.try_send(radio_messages::cmd::Stop{}));
    co_await (*newer)->task.join();
  }());
}


// A radio whose session's key-down waits for it, seen from the wire: it can stop reading for a
// while (busy, or frozen), and it says what PTT sets it read, in order, and whether it
// transmits.
struct FreezingRadio {
  const char* name;
  testing::Pty pty;
  std::unique_ptr<testing::SerialSim> sim;
  config::TraditionalCfg entry;
  std::function<std::vector<int>()> ptt_sets;  // 1: a key-down, 0: PTT off
  std::function<bool()> keyed;
};

std::unique_ptr<FreezingRadio> freezing_kenwood(const char* name, config::CatModel model, testing::SimDialect dialect,
                                                std::string ptt) {
  auto radio = std::make_unique<FreezingRadio>();
  radio->name = name;
  auto sim = std::make_unique<testing::DialectRadioSim>(dialect);
  auto* dialect_sim = sim.get();
  radio->ptt_sets = [dialect_sim, ptt] {
    std::vector<int> sets;
    for (const auto& command : dialect_sim->received())
      if (command.size() == ptt.size() + 1 && command.starts_with(ptt)) sets.push_back(command.back() == '1');
    return sets;
  };
  radio->keyed = [dialect_sim, ptt] { return dialect_sim->value(ptt) == "1"; };
  radio->sim = std::move(sim);
  radio->entry.id = name;
  radio->entry.model = model;
  return radio;
}

std::unique_ptr<FreezingRadio> freezing_ic7300() {
  auto radio = std::make_unique<FreezingRadio>();
  radio->name = "IC-7300";
  auto sim = std::make_unique<testing::CivRadioSim>(
      testing::CivRadioSim::Config{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
  testing::keep_icom_settings(*sim);
  auto* civ = sim.get();
  radio->ptt_sets = [civ] {
    std::vector<int> sets;
    for (const auto& f : civ->received())
      if (f.size() == 8 && f[4] == 0x1C && f[5] == 0x00) sets.push_back(f[6]);
    return sets;
  };
  radio->keyed = [civ] { return civ->kept(0x1C, 0x00) == testing::SimBytes{0x01}; };
  radio->sim = std::move(sim);
  radio->entry.id = "ic7300";
  radio->entry.model = config::CatModel::Ic7300;
  return radio;
}

// A reloaded page while the older session's key-down waits for a radio that stopped reading
// for a moment (its polls and the key-down queued, or the key-down written and unanswered):
// the newer session takes the radio over and the older one is cut off a second later. Whatever
// the radio reads once it reads again, the last PTT the older session leaves it is PTT off, and
// the newer session does not take a key it finds for the operator's: the radio ends unkeyed,
// keyed by no one, and the newer client is never shown it transmitting.
TEST(OpenCat, ATakeoverWhileAKeyDownWaitsForAFrozenRadioLeavesItUnkeyed) {
  std::vector<std::unique_ptr<FreezingRadio>> radios;
  radios.push_back(freezing_kenwood("FTDX3000", config::CatModel::Ftdx3000,
                                    testing::newcat_dialect(testing::NewcatSimModel::Ftdx3000), "TX"));
  radios.push_back(freezing_kenwood("QMX", config::CatModel::Qmx, testing::qmx_dialect(), "TQ"));
  radios.push_back(freezing_ic7300());
  namespace cmd = radio_messages::cmd;
  for (auto& radio : radios) {
    SCOPED_TRACE(radio->name);
    radio->sim->attach(radio->pty.master());
    auto& entry = radio->entry;
    entry.port = radio->pty.slave_path();
    entry.audio_in = "null";
    entry.audio_out = "null";
    entry.rf_gain_poll = false;
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto older = co_await open::open_cat(entry);
      EXPECT_TRUE(older) << (older ? "" : older.error());
      if (!older) co_return;
      co_await base::default_clock().sleep_for(300ms);
      radio->sim->freeze(true);
      // TUNE, which no microphone rule lets go while the test waits.
      EXPECT_TRUE(older->ends.commands.try_send(cmd::SetTune{true}));
      co_await base::default_clock().sleep_for(300ms);
      auto executor = co_await asio::this_coro::executor;
      auto opening = base::spawn(executor, open::open_cat(entry));
      auto awaited = co_await eventually([&] { return older->task.is_finished(); }, 10000ms);
      EXPECT_TRUE(awaited);
      radio->sim->freeze(false);
      auto newer = co_await opening.join();
      EXPECT_TRUE(newer && *newer) << (newer && !*newer ? newer->error() : "");
      if (!newer || !*newer) co_return;
      auto newer_events = (*newer)->ends.take_events();
      co_await base::default_clock().sleep_for(1500ms);
      const auto sets = radio->ptt_sets();
      std::printf("%s taken over while its key-down waited: PTT sets read %s, %s\n", radio->name,
                  ::testing::PrintToString(sets).c_str(), radio->keyed() ? "transmitting" : "unkeyed");
      EXPECT_FALSE(radio->keyed()) << "PTT sets read: " << ::testing::PrintToString(sets);
      if (!sets.empty()) {
        EXPECT_EQ(sets.back(), 0) << ::testing::PrintToString(sets);
      }
      while (auto e = newer_events.try_recv()) {
        if (auto* ptt = std::get_if<radio::event::Ptt>(&*e)) {
          EXPECT_FALSE(ptt->on) << "the newer client shown keyed";
        }
      }
      EXPECT_TRUE((*newer)->ends.commands.try_send(cmd::Stop{}));
      co_await (*newer)->task.join();
      EXPECT_FALSE(radio->keyed());
    }());
  }
}

}  // namespace
}  // namespace corvat::devices::open_test
