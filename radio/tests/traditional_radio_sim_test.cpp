// The CAT radio's task against the Icom driver and a simulated IC-7300 on a pseudo-terminal,
// in real time: what a client asks reaches the radio's own settings, and a silent radio is
// reported after the real 2 s probe limit.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "corvat/cat/radios/yaesu.hpp"
#include "corvat/radio/band_gate.hpp"
#include "corvat/radio/composite_radio.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "common/band_rules.hpp"
#include "fake_transceiver.hpp"

namespace corvat::radio::traditional_radio_sim_test {
namespace {

using namespace std::chrono_literals;
using radio_messages::RadioCommand;
namespace cmd = radio_messages::cmd;
using Ready = std::expected<void, std::string>;
using TaskEnd = std::expected<void, TraditionalError>;
using testing::SimBytes;

struct SimRig {
  testing::Pty pty;
  testing::CivRadioSim sim{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true}};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::optional<base::Sender<RadioCommand>> commands;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> spectrum;
  std::optional<base::OneshotReceiver<Ready>> ready;
  base::JoinHandle<TaskEnd> task;
  // The session's microphone; nothing is pushed into it unless a test plays a talking client.
  std::optional<audio::MicBuffer> mic;
  std::shared_ptr<testing::FakeHost> sound_card = testing::sound_card_host();
  // The receive-only bands the radio's task judges with, as its session puts them in force.
  std::shared_ptr<BandGate> band_gate;

  SimRig() {
    testing::keep_icom_settings(sim);
    sim.attach(pty.master());
  }
  ~SimRig() {
    commands.reset();
    if (task && !task.is_finished()) task.abort();
    run_until([&] { return !task || task.is_finished(); }, 2s);
  }

  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    return done();
  }

  using Opened = std::shared_ptr<std::optional<std::shared_ptr<cat::Transceiver>>>;
  // How the driver is opened on a port: the IC-7300's unless a test opens another radio.
  boost::asio::awaitable<void> (*open)(std::string, Opened) = &SimRig::open_icom;

  // The driver on `port` (the pseudo-terminal's own path when none is given); with `reopens`
  // the task opens the port again when its link is lost.
  void start(config::TraditionalRadioOptions options, std::optional<std::string> port = std::nullopt,
             bool reopens = false) {
    const auto path = port.value_or(pty.slave_path());
    // The driver's own tasks (transceive events) run on the executor it is opened on.
    auto on_ours = std::make_shared<std::optional<std::shared_ptr<cat::Transceiver>>>();
    (void)base::spawn(io.get_executor(), open(path, on_ours));
    ASSERT_TRUE(run_until([&] { return on_ours->has_value(); }));
    ASSERT_TRUE(**on_ours);

    TraditionalRadio radio(**on_ours, std::move(options));
    radio.audio_host = sound_card;
    if (reopens)
      radio.reopen = [path]() -> boost::asio::awaitable<std::shared_ptr<cat::Transceiver>> {
        auto out = std::make_shared<std::optional<std::shared_ptr<cat::Transceiver>>>();
        co_await open_icom(path, out);
        co_return **out;
      };
    auto parts = audio::MicBuffer::create();
    mic.emplace(std::move(parts.writer));
    radio.mic_source = audio::mic::buffer_source(parts.reader);
    events = std::move(*radio.ends.events);
    spectrum = std::move(*radio.ends.spectrum);
    commands = radio.ends.commands;
    band_gate = radio.ends.band_gate;
    auto [ready_tx, ready_rx] = base::oneshot<Ready>();
    ready = std::move(ready_rx);
    task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
  }

  // An IC-7300 driver on `path`, or nullptr when the port cannot be opened.
  static boost::asio::awaitable<void> open_icom(std::string path,
                                                std::shared_ptr<std::optional<std::shared_ptr<cat::Transceiver>>> out) {
    auto rig = co_await cat::IcomStock::open(
        path, 19200, 0x94, cat::capabilities::ic7300, "IC-7300",
        [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
    *out = rig ? std::shared_ptr<cat::Transceiver>(std::move(*rig)) : nullptr;
  }
  // A NewCAT driver (cat::Ft991a, cat::Ftdx3000) on `path`, or nullptr when the port cannot be
  // opened.
  template <class Driver>
  static boost::asio::awaitable<void> open_newcat(std::string path, Opened out) {
    auto transport = co_await cat::KenwoodTransport::open(
        path, 38400, [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
    if (!transport) {
      *out = nullptr;
      co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    *out = std::make_shared<Driver>(Driver::newcat(executor, std::move(*transport)));
  }

  // Every event from now on, into `seen`, until `pred` holds of one of them (or `limit`).
  template <class Pred>
  bool saw(std::vector<RadioEvent>& seen, Pred pred, std::chrono::milliseconds limit = 5s) {
    return run_until(
        [&] {
          while (auto e = events->try_recv()) seen.push_back(std::move(*e));
          return std::ranges::any_of(seen, pred);
        },
        limit);
  }

  std::optional<Ready> wait_ready(std::chrono::milliseconds limit = 5s) {
    std::optional<Ready> got;
    run_until(
        [&] {
          if (auto r = ready->try_recv()) got = std::move(*r);
          return got.has_value();
        },
        limit);
    return got;
  }
  void send(RadioCommand command) {
    ASSERT_TRUE(commands->try_send(std::move(command)));
    run_until([] { return false; }, 300ms);
  }
  // Connected, and keyed by its client: the radio holds PTT on.
  void connect_and_key() {
    start({});
    auto ready = wait_ready();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready) << ready->error();
    send(cmd::SetPtt{true});
    ASSERT_EQ(sim.kept(0x1C, 0x00), (SimBytes{0x01}));
  }
};

TEST(TraditionalRadioOnIcomSim, FrequencyModeAndPttReachTheRadioAndStopUnkeysIt) {
  SimRig rig;
  config::TraditionalRadioOptions options;
  options.force_data_mode = true;
  rig.start(std::move(options));
  auto ready = rig.wait_ready();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();

  rig.send(cmd::SetRxFrequency{0, 14'250'000});
  EXPECT_EQ(rig.sim.frequency(), 14'250'000u);
  rig.send(cmd::SetRxMode{0, Mode::USB});
  EXPECT_EQ(rig.sim.kept(0x04, std::nullopt).at(0), 0x01);          // USB
  EXPECT_EQ(rig.sim.kept(0x1A, 0x06).at(0), 0x01);                   // with the data flag
  rig.send(cmd::SetPtt{true});
  EXPECT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{0x01}));
  rig.send(cmd::Stop{});
  ASSERT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
  EXPECT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{0x00}));
}

// A client gone while it held a voice PTT (its tab killed): no microphone audio comes, and the
// radio hears PTT off on its own port with no Stop from the session. The timing is the
// manual-clock test's; this is the real-time run on the wire.
TEST(TraditionalRadioOnIcomSim, AVoiceKeyWhoseClientWentQuietIsReleasedOnTheWire) {
  SimRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.connect_and_key());
  ASSERT_TRUE(rig.run_until([&] { return rig.sim.kept(0x1C, 0x00) == SimBytes{0x00}; }, 10s));
  // The words follow the PTT-off on the wire: the simulator may read the bytes before the
  // task has handed on the event.
  std::vector<std::string> errors;
  rig.run_until([&] {
    while (auto e = rig.events->try_recv())
      if (auto* error = std::get_if<event::Error>(&*e)) errors.push_back(error->text);
    return !errors.empty();
  });
  EXPECT_FALSE(rig.task.is_finished()) << "the session goes on; only the key is released";
  EXPECT_EQ(errors, std::vector<std::string>{"PTT released: no microphone audio from the client for 1 s"});
}

// A session releases only what it keyed. The operator keys at the radio's own front panel while
// the client listens: the session is told the key is the radio's, and neither its release (its
// client fell silent) nor its end sends PTT off. A key the session made itself is released on
// the wire, and the session goes on: its next key-down keys again.
TEST(TraditionalRadioOnIcomSim, ASessionReleasesOnlyWhatItKeyed) {
  struct Case {
    const char* what;
    bool front_panel;  // keyed at the radio, else by the session's PTT
    bool end;          // the session ends (Stop), else its transmitter is released
  };
  const Case cases[] = {
      {"front panel key, the session's release", true, false},
      {"front panel key, the session's end", true, true},
      {"the session's own key, its release", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig;
    rig.start({});
    auto ready = rig.wait_ready();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready) << ready->error();
    std::optional<event::Ptt> told;
    const auto keyed_report = [&] {
      while (auto e = rig.events->try_recv())
        if (auto* ptt = std::get_if<event::Ptt>(&*e)) told = *ptt;
      return told && told->on;
    };
    if (c.front_panel)
      rig.sim.set_kept(0x1C, 0x00, {0x01});
    else
      rig.send(cmd::SetPtt{true});
    ASSERT_TRUE(rig.run_until(keyed_report, 5s)) << "the key is reported";
    EXPECT_EQ(told->at_radio, c.front_panel) << "whose key it is";
    ASSERT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{0x01}));
    if (c.end) {
      rig.send(cmd::Stop{});
      ASSERT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
    } else {
      rig.send(cmd::ReleaseTransmitter{});
      rig.run_until([] { return false; }, 500ms);
      EXPECT_FALSE(rig.task.is_finished()) << "the session goes on";
    }
    EXPECT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{static_cast<std::uint8_t>(c.front_panel ? 0x01 : 0x00)}))
        << (c.front_panel ? "the operator's key stays" : "the session's key is released");
    if (c.front_panel || c.end) continue;
    told.reset();
    (void)keyed_report();
    ASSERT_TRUE(told);
    EXPECT_FALSE(told->on) << "the client is told";
    rig.send(cmd::SetPtt{true});
    EXPECT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{0x01})) << "a new key-down keys again";
  }
}

// The radio's USB cable pulled while keyed: the port's reads fail, and the task ends instead of
// streaming on with every poll failing, telling the client what happened.
TEST(TraditionalRadioOnIcomSim, AClosedPortEndsTheTaskWithTheCause) {
  SimRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.connect_and_key());

  rig.sim.detach();
  rig.pty.close_master();
  ASSERT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
  const auto end = rig.task.join_blocking();
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(end->error().to_string().starts_with("CAT link lost: CI-V serial ")) << end->error().to_string();
  std::vector<std::string> errors;
  while (auto e = rig.events->try_recv())
    if (auto* error = std::get_if<event::Error>(&*e)) errors.push_back(error->text);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], end->error().to_string());
}

// The USB cable pulled and plugged in again: the port comes back under the same name (here a
// symbolic link, as a udev rule gives), and the radio is reopened on it. Meanwhile the client
// knows the radio is reconnecting, and a line it sends is answered, not swallowed.
TEST(TraditionalRadioOnIcomSim, ARadioWhosePortComesBackIsReopened) {
  SimRig rig;
  const auto link = std::filesystem::temp_directory_path() / fmt::format("corvat-cat-{}", ::getpid());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(rig.pty.slave_path(), link);
  struct Unlink {
    std::filesystem::path path;
    ~Unlink() { std::filesystem::remove(path); }
  } unlink{link};
  rig.start({}, link.string(), true);
  auto ready = rig.wait_ready();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();

  rig.sim.detach();
  rig.pty.close_master();
  std::vector<RadioEvent> seen;
  auto saw = [&](auto pred) {
    return rig.run_until([&] {
      while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
      return std::ranges::any_of(seen, pred);
    });
  };
  ASSERT_TRUE(saw([](const RadioEvent& e) { return std::holds_alternative<event::Reconnecting>(e); }));
  rig.send(cmd::SetRxFrequency{0, 14'250'000});
  ASSERT_TRUE(saw([](const RadioEvent& e) {
    auto* error = std::get_if<event::Error>(&e);
    return error && error->text == "radio link down — SetRxFrequency not sent";
  }));

  testing::Pty replugged;
  testing::CivRadioSim radio({.address = 0x94, .echo = false, .frequency = 7'030'000, .transceive = true});
  testing::keep_icom_settings(radio);
  radio.attach(replugged.master());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(replugged.slave_path(), link);
  ASSERT_TRUE(saw([](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }));
  EXPECT_FALSE(rig.task.is_finished());
  rig.send(cmd::SetRxFrequency{0, 14'250'000});
  EXPECT_EQ(radio.frequency(), 14'250'000u);
  rig.send(cmd::Stop{});
  ASSERT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
  radio.detach();
}

bool is_error(const RadioEvent& e, std::string_view prefix) {
  auto* error = std::get_if<event::Error>(&e);
  return error && error->text.starts_with(prefix);
}

std::vector<std::string> texts(const std::vector<RadioEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* error = std::get_if<event::Error>(&e)) out.push_back(error->text);
  return out;
}

// The IC-7300 busy for a few seconds while its client presses PTT: the key-down and its retry
// wait in its buffer, and it keys when it reads them. Unanswered, the key-down is not known to
// have failed: the client is shown it keyed, and its release (here the radio's own, for a
// client that sends no microphone audio) follows it to the radio. Once it answers again the
// radio is unkeyed, for good, and the client told.
TEST(TraditionalRadioOnIcomSim, AKeyDownThatFailedWhileTheRadioWasBusyEndsUnkeyed) {
  SimRig rig;
  rig.start({});
  auto ready = rig.wait_ready();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();
  rig.run_until([] { return false; }, 300ms);
  while (rig.events->try_recv()) {
  }
  rig.sim.freeze(true);
  rig.sim.clear_received();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{true}));
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(rig.saw(seen, [](const RadioEvent& e) { return is_error(e, "CAT set_ptt(true): "); }, 10s));
  rig.sim.freeze(false);
  const auto thawed = std::chrono::steady_clock::now();
  // The PTT sets the radio read, in order (1: key-down, 0: PTT off).
  const auto ptt_sets = [&] {
    std::vector<int> out;
    for (const auto& f : rig.sim.received())
      if (f.size() == 8 && f[4] == 0x1C && f[5] == 0x00) out.push_back(f[6]);
    return out;
  };
  const auto keyed = [&] { return rig.sim.kept(0x1C, 0x00) == SimBytes{0x01}; };
  const std::vector<std::string> told = {"PTT released: the radio keyed late, after its key-down had failed",
                                         "PTT released: the radio was still transmitting when its link came back",
                                         "PTT released: no microphone audio from the client for 1 s"};
  const auto last_ptt = [&] {
    const auto p = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                        [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
    return p == seen.rend() ? std::optional<bool>{} : std::optional<bool>{std::get<event::Ptt>(*p).on};
  };
  std::optional<std::chrono::steady_clock::time_point> keyed_seen, unkeyed_at;
  const bool settled = rig.run_until(
      [&] {
        while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
        const auto sets = ptt_sets();
        if (keyed() && !keyed_seen) keyed_seen = std::chrono::steady_clock::now();
        if (!unkeyed_at && !sets.empty() && sets.back() == 0 && !keyed()) unkeyed_at = std::chrono::steady_clock::now();
        return unkeyed_at && last_ptt() == false && std::ranges::any_of(texts(seen), [&](const std::string& t) {
                 return std::ranges::find(told, t) != told.end();
               });
      },
      10s);
  EXPECT_TRUE(settled) << ::testing::PrintToString(texts(seen));
  // The key-down and its retry reached the radio, and a PTT off after them.
  const auto sets = ptt_sets();
  ASSERT_GE(sets.size(), 3u) << ::testing::PrintToString(sets);
  EXPECT_EQ(sets[0], 1);
  EXPECT_EQ(sets[1], 1);
  EXPECT_EQ(sets.back(), 0);
  // It stays unkeyed.
  rig.run_until([] { return false; }, 1500ms);
  EXPECT_FALSE(keyed());
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("frozen %lld ms; unkeyed %lld ms after the thaw%s\n", ms(thawed - frozen),
              unkeyed_at ? ms(*unkeyed_at - thawed) : -1LL, keyed_seen ? " (seen keyed meanwhile)" : "");
  const auto shown = std::ranges::find_if(seen, [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
  ASSERT_NE(shown, seen.end());
  EXPECT_TRUE(std::get<event::Ptt>(*shown).on) << "the key-down the radio left unanswered is shown as receive";
  EXPECT_EQ(last_ptt(), false) << "the radio unkeyed is shown transmitting";
}

// One of the simulated radios behind a session: the IC-7300 on CI-V or a NewCAT radio (the
// FT-991A unless named).
struct SimRadio {
  const char* name;
  bool icom;
  testing::NewcatSimModel newcat = testing::NewcatSimModel::Ft991a;
};
constexpr SimRadio sim_radios[] = {{"IC-7300", true}, {"FT-991A", false}};

// A session connected to `radio`, with what the radio read of PTT and whether it is keyed.
struct OnSimRadio {
  SimRadio radio;
  SimRig rig;
  testing::Pty pty;
  testing::DialectRadioSim yaesu{testing::newcat_dialect(radio.newcat)};

  explicit OnSimRadio(SimRadio radio, config::TraditionalRadioOptions options = {}) : radio(radio) {
    if (!radio.icom) {
      yaesu.attach(pty.master());
      rig.open = radio.newcat == testing::NewcatSimModel::Ftdx3000 ? &SimRig::open_newcat<cat::Ftdx3000>
                                                                   : &SimRig::open_newcat<cat::Ft991a>;
      rig.start(std::move(options), pty.slave_path());
    } else {
      rig.start(std::move(options));
    }
    auto ready = rig.wait_ready();
    EXPECT_TRUE(ready && *ready);
    rig.run_until([] { return false; }, 300ms);
  }
  ~OnSimRadio() {
    if (!radio.icom) yaesu.detach();
  }
  // Every frame the radio read, in order: PTT sets as "PTT 1" / "PTT 0", anything else as "poll".
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    if (radio.icom) {
      for (const auto& f : rig.sim.received())
        out.push_back(f.size() == 8 && f[4] == 0x1C && f[5] == 0x00 ? fmt::format("PTT {}", f[6]) : "poll");
    } else {
      for (const auto& f : yaesu.received())
        out.push_back(f == "TX1" ? "PTT 1" : f == "TX0" ? "PTT 0" : "poll");
    }
    return out;
  }
  bool keyed() const { return radio.icom ? rig.sim.kept(0x1C, 0x00) == SimBytes{0x01} : yaesu.value("TX") != "0"; }
  void reply_delay(std::chrono::milliseconds delay) {
    if (radio.icom)
      rig.sim.set_reply_delay(delay);
    else
      yaesu.set_reply_delay(delay);
  }
  // Hears and acts on everything, answers nothing.
  void deaf(bool on) {
    if (radio.icom)
      rig.sim.set_silent(on);
    else
      yaesu.set_silent(on);
  }
  // Runs the session until `done` (or `limit`), its events kept in `seen`, its spectrum let go
  // and, with `talking`, its client's microphone fed as it goes.
  template <class Pred>
  bool until(std::vector<RadioEvent>& seen, Pred done, std::chrono::milliseconds limit) {
    const std::vector<float> block(240, 0.1f);
    return rig.run_until(
        [&] {
          while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
          while (rig.spectrum->try_recv()) {
          }
          if (talking) (void)rig.mic->push(block);
          return done();
        },
        limit);
  }
  void run(std::vector<RadioEvent>& seen, std::chrono::milliseconds span) {
    until(seen, [] { return false; }, span);
  }
  // Keyed by TUNE, and run a moment on.
  void tune_on(std::vector<RadioEvent>& seen) {
    ASSERT_TRUE(rig.commands->try_send(cmd::SetTune{true}));
    ASSERT_TRUE(until(seen, [&] { return keyed(); }, 5s));
    run(seen, 300ms);
  }
  bool talking = false;
};

// Keying fast (10 taps a second for 2 s) on a radio that answers every frame 400 ms late: only
// the latest PTT asked for waits for the exchange under way, so the radio is never keyed after
// the operator's last release (a key-down queued behind a poll or a release is never written
// once superseded), the commands never back up behind the radio, and what reaches the radio
// after the last release is the release and nothing more.
TEST(TraditionalRadioOnSlowRadios, FastKeyingNeverBacksUpAndNoKeyDownFollowsTheLastRelease) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    auto& rig = on.rig;
    // The PTT frames the radio read so far, in order: 1 a key-down, 0 a release (reads left out).
    const auto ptt_sets = [&] {
      std::vector<int> out;
      for (const auto& f : on.frames())
        if (f != "poll") out.push_back(f == "PTT 1" ? 1 : 0);
      return out;
    };
    const auto keyed = [&] { return on.keyed(); };
    on.reply_delay(400ms);
    std::vector<RadioEvent> seen;
    const auto drain = [&] {
      while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
      while (rig.spectrum->try_recv()) {
      }
    };
    for (int tap = 0; tap < 20; ++tap) {
      ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{true}));
      rig.run_until([&] { drain(); return false; }, 50ms);
      ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{false}));
      rig.run_until([&] { drain(); return false; }, 50ms);
    }
    // The last release is handled before anything is counted: what the radio reads after it.
    rig.run_until([&] { drain(); return false; }, 5ms);
    const std::size_t before = ptt_sets().size();
    rig.run_until([&] { drain(); return false; }, 4s);
    const auto sets = ptt_sets();
    const std::vector<int> after(sets.begin() + static_cast<std::ptrdiff_t>(before), sets.end());
    std::printf("%s: %zu PTT sets read during 20 taps, then %s after the last release\n", radio.name, before,
                ::testing::PrintToString(after).c_str());
    EXPECT_LE(std::ranges::count(after, 1), 1) << "key-downs written after the operator let go";
    EXPECT_LE(after.size(), 3u) << "PTT frames still backed up behind the slow radio";
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back(), 0);
    EXPECT_FALSE(keyed());
    const auto last = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                           [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
    if (last != seen.rend()) {
      EXPECT_FALSE(std::get<event::Ptt>(*last).on) << "the client is left shown keyed";
    }
  }
}


// On a radio answering each frame 400 ms late, the polls of several kinds wait at its transport
// at any moment. A key-down goes to the radio next, after the one frame it is answering, not
// behind them (they took 1.4–2.5 s, and a tap lost the first seconds of its over).
TEST(TraditionalRadioOnSlowRadios, AKeyDownGoesAheadOfTheQueuedPolls) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    on.reply_delay(400ms);
    std::vector<RadioEvent> seen;
    on.run(seen, 2500ms);  // the polls back up behind the slow answers
    const auto before = on.frames().size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    const auto asked = std::chrono::steady_clock::now();
    const auto key_down = [&] { return std::ranges::count(on.frames(), "PTT 1") > 0; };
    ASSERT_TRUE(on.rig.run_until(key_down, 10s));
    const auto waited = std::chrono::steady_clock::now() - asked;
    const auto frames = on.frames();
    const auto at = std::ranges::find(frames, "PTT 1");
    const auto ahead = std::distance(frames.begin() + static_cast<std::ptrdiff_t>(before), at);
    std::printf("%s: key-down read %lld ms after it was asked, %td frames after the ask\n", radio.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()), ahead);
    EXPECT_LE(ahead, 1) << "polls written ahead of the key-down: " << ::testing::PrintToString(frames);
    ASSERT_TRUE(on.rig.run_until([&] { return on.keyed(); }, 5s));
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    EXPECT_TRUE(on.rig.run_until([&] { return !on.keyed(); }, 5s));
  }
}

// A keyed radio whose answers stop coming while it still hears is told lost after 5 s. What it
// reads from then on: PTT off, and the operator's releases, never a key-down (those are answered
// "not sent", once): it is unkeyed while its answers are still lost, and the client is never
// shown keyed again. When it answers again it is met again and left unkeyed. Keyed by a talking
// client's PTT on one radio, by TUNE on the other (the silence's timing is the manual-clock
// test's; these are its runs on the wire).
TEST(TraditionalRadioOnSlowRadios, ARadioThatHearsButIsNotHeardIsUnkeyedAndNeverKeyedAgain) {
  const std::string released = "PTT released: the radio's link is lost; it is unkeyed when it answers again";
  struct Case {
    SimRadio radio;
    bool tune;
  };
  for (const Case c : {Case{sim_radios[0], false}, Case{sim_radios[1], true}}) {
    const SimRadio radio = c.radio;
    const bool tune = c.tune;
    SCOPED_TRACE(fmt::format("{}, keyed by {}", radio.name, tune ? "TUNE" : "PTT"));
    OnSimRadio on(radio);
    on.talking = !tune;
    std::vector<RadioEvent> seen;
    const RadioCommand key = tune ? RadioCommand(cmd::SetTune{true}) : RadioCommand(cmd::SetPtt{true});
    ASSERT_TRUE(on.rig.commands->try_send(key));
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
    on.run(seen, 300ms);
    on.deaf(true);
    ASSERT_TRUE(on.until(seen, [&] { return std::ranges::count(texts(seen), released) > 0; }, 10s))
        << ::testing::PrintToString(texts(seen));
    const auto lost_at = on.frames().size();
    // The operator lets go, then taps five times a second for a second, and lets go.
    if (tune) {
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false}));
    }
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    on.run(seen, 200ms);
    for (int tap = 0; tap < 5; ++tap) {
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      on.run(seen, 100ms);
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
      on.run(seen, 100ms);
    }
    on.run(seen, 3s);
    const auto frames = on.frames();
    const std::vector<std::string> since(frames.begin() + static_cast<std::ptrdiff_t>(lost_at), frames.end());
    EXPECT_EQ(std::ranges::count(since, "PTT 1"), 0) << ::testing::PrintToString(since);
    const auto last_ptt = std::ranges::find_if(frames.rbegin(), frames.rend(),
                                               [](const std::string& f) { return f.starts_with("PTT"); });
    ASSERT_NE(last_ptt, frames.rend());
    EXPECT_EQ(*last_ptt, "PTT 0");
    EXPECT_FALSE(on.keyed()) << "keyed after the operator let go, its answers still lost";
    const auto told = texts(seen);
    EXPECT_EQ(std::ranges::count(told, "radio link down — SetPtt not sent"), 1) << ::testing::PrintToString(told);
    const auto release = std::ranges::find_if(seen, [&](const RadioEvent& e) { return is_error(e, released); });
    ASSERT_NE(release, seen.end());
    for (auto e = release; e != seen.end(); ++e) {
      if (auto* p = std::get_if<event::Ptt>(&*e)) {
        EXPECT_FALSE(p->on) << "shown keyed after the release was told";
      } else if (auto* t = std::get_if<event::Tune>(&*e)) {
        EXPECT_FALSE(t->on) << "shown tuning after the release was told";
      }
    }

    on.deaf(false);
    ASSERT_TRUE(
        on.until(seen, [&] { return std::ranges::any_of(seen, [](const RadioEvent& e) {
                               return std::holds_alternative<event::Reconnected>(e);
                             }); }, 5s));
    on.run(seen, 1s);
    EXPECT_FALSE(on.keyed());
    const auto all = on.frames();
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(lost_at), all.end(), "PTT 1"), 0);
  }
}

// A Yaesu radio answers no set: a silent one (switched off, or frozen) used to be shown the new
// frequency and transmitting. Now the frequency and PTT are read back, and the silence is told
// like the network radio's: a key-down it never answered counts as keyed until then, and is
// released with the silence; when the radio answers again it is met again, and left unkeyed.
TEST(TraditionalRadioOnYaesuSim, ASilentRadioIsNotShownTunedIsReleasedAndIsToldSilent) {
  SimRig rig;
  testing::Pty pty;
  testing::DialectRadioSim radio(testing::newcat_dialect(testing::NewcatSimModel::Ft991a));
  radio.attach(pty.master());
  rig.open = &SimRig::open_newcat<cat::Ft991a>;
  rig.start({}, pty.slave_path());
  auto ready = rig.wait_ready();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();
  rig.run_until([] { return false; }, 300ms);
  while (rig.events->try_recv()) {
  }
  radio.set_silent(true);
  const auto silent_from = std::chrono::steady_clock::now();
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(rig.commands->try_send(cmd::SetRxFrequency{0, 7'100'000}));
  // Its answer and read-back lost, the set is told once the radio is given up on (below), and
  // no frequency is shown until the radio says one: neither the one asked for, nor the one before
  // the set, which the radio may have left.
  ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{true}));
  ASSERT_TRUE(rig.saw(seen, [](const RadioEvent& e) { return is_error(e, "CAT set_ptt(true): "); }, 10s));
  ASSERT_TRUE(rig.saw(seen, [](const RadioEvent& e) { return is_error(e, "CAT link lost: radio silent for 5 s"); },
                      10s));
  const auto told_after = std::chrono::steady_clock::now() - silent_from;
  EXPECT_EQ(std::ranges::count_if(seen, [](const RadioEvent& e) { return is_error(e, "CAT set_frequency(7100000): "); }),
            1);
  ASSERT_TRUE(rig.saw(seen, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnecting>(e); }));
  for (const auto& e : seen) {
    if (auto* f = std::get_if<event::RxFrequency>(&e)) {
      ADD_FAILURE() << "shown tuned to " << f->hz << " while the radio said nothing";
    }
  }
  // The key-down it never answered counts as keyed until a release or the silence ends it (the
  // microphone rule may release it first: its PTT off then waits on the silent radio). Either
  // way the page is shown receive while the radio is still silent.
  const auto last_ptt = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                             [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
  ASSERT_NE(last_ptt, seen.rend());
  if (std::get<event::Ptt>(*last_ptt).on) {
    EXPECT_TRUE(rig.saw(
        seen, [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e) && !std::get<event::Ptt>(e).on; },
        5s))
        << "shown transmitting once the radio is given up";
  }

  radio.set_silent(false);
  ASSERT_TRUE(rig.saw(seen, [](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }));
  ASSERT_TRUE(rig.run_until([&] { return radio.value("TX") == "0"; }));
  rig.run_until([] { return false; }, 1s);
  EXPECT_EQ(radio.value("TX"), "0") << "the key-down it took silently is released";
  std::printf("silence told %lld ms after the radio fell silent\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told_after).count()));
  radio.detach();
}

// An FT-991A that stopped answering (deaf: it reads and acts on what it is sent, and says
// nothing), its session connected and its events and spectrum drained.
struct DeafYaesu {
  SimRig rig;
  testing::Pty pty;
  testing::DialectRadioSim radio{testing::newcat_dialect(testing::NewcatSimModel::Ft991a)};

  DeafYaesu() {
    radio.attach(pty.master());
    rig.open = &SimRig::open_newcat<cat::Ft991a>;
    rig.start({}, pty.slave_path());
    auto ready = rig.wait_ready();
    EXPECT_TRUE(ready && *ready);
    rig.run_until([] { return false; }, 500ms);
    drain();
    radio.set_silent(true);
    radio.clear_received();
  }
  ~DeafYaesu() { radio.detach(); }
  void drain() {
    while (rig.events->try_recv()) {
    }
    while (rig.spectrum->try_recv()) {
    }
  }
  // The PTT sets the radio read, in order ("TX1", "TX0"), and its reads ("TX").
  std::vector<std::string> ptt_frames() const {
    std::vector<std::string> out;
    for (const auto& f : radio.received())
      if (f.starts_with("TX")) out.push_back(f);
    return out;
  }
  // The first PTT set the radio read: a poll already under way when the key came may read
  // "TX" ahead of it.
  static std::string first_set(const std::vector<std::string>& frames) {
    const auto set = std::ranges::find_if(frames, [](const std::string& f) { return f != "TX"; });
    return set == frames.end() ? std::string{} : *set;
  }
};

// A key-down (here TUNE's) the radio leaves unanswered is asked beside the session: while the
// radio is asked (a write, a read-back, a retry and a read, 500 ms each), the client's other
// commands are answered and the sound card's audio keeps making spectrum. Not known to have
// failed (the radio hears, and keys), it counts as keyed: the client is shown TUNE on, and
// TUNE off unkeys the radio while it still answers nothing.
TEST(TraditionalRadioOnYaesuSim, AnUnansweredKeyDownHoldsUpNeitherCommandsNorSpectrumAndTuneOffUnkeysIt) {
  DeafYaesu deaf;
  auto& rig = deaf.rig;
  ASSERT_FALSE(rig.sound_card->inputs.empty());
  auto& card = *rig.sound_card->inputs.front();
  const std::vector<float> block(240, 0.1f);  // 5 ms at 48 kHz, fed each turn of the wait
  ASSERT_TRUE(rig.commands->try_send(cmd::SetTune{true}));
  ASSERT_TRUE(rig.commands->try_send(cmd::SetTxAudioGain{6.0}));
  // Until the radio's silence ends the key-down's exchange (told as its error), what the
  // client got: the command sent after it answered, and spectrum frames.
  std::vector<RadioEvent> seen;
  std::size_t frames = 0;
  bool gain_answered = false;
  bool failed = false;
  const auto key_down_failed = [](const RadioEvent& e) { return is_error(e, "CAT set_ptt(true): "); };
  rig.run_until(
      [&] {
        while (!failed) {
          auto e = rig.events->try_recv();
          if (!e) break;
          failed = key_down_failed(*e);
          if (failed) {
            seen.push_back(std::move(*e));
            return true;
          }
          if (auto* t = std::get_if<event::TxState>(&*e); t && t->state.tx_audio_gain_db == 6.0) gain_answered = true;
          seen.push_back(std::move(*e));
        }
        if (failed) return true;
        while (rig.spectrum->try_recv()) ++frames;
        card.deliver(block);
        return false;
      },
      10s);
  const auto asked = deaf.ptt_frames();
  std::printf("while a deaf radio was asked to key: gain answered %s, %zu spectrum frames; radio read %s\n",
              gain_answered ? "yes" : "no", frames, ::testing::PrintToString(asked).c_str());
  ASSERT_TRUE(failed) << ::testing::PrintToString(texts(seen));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(DeafYaesu::first_set(asked), "TX1") << "the key-down went to the radio";
  EXPECT_TRUE(gain_answered) << "a command sent after the key-down waited for the radio";
  EXPECT_GE(frames, 3u) << "the spectrum stopped while the radio was asked";
  // The radio keyed on the key-down it never answered: the client is shown what it asked.
  EXPECT_EQ(deaf.radio.value("TX"), "1");
  const auto last_tune = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                              [](const RadioEvent& e) { return std::holds_alternative<event::Tune>(e); });
  ASSERT_NE(last_tune, seen.rend());
  EXPECT_TRUE(std::get<event::Tune>(*last_tune).on) << "shown not tuning while the radio may transmit";
  // TUNE off, the radio still silent: PTT off reaches it, not only once its silence is told.
  deaf.radio.clear_received();
  ASSERT_TRUE(rig.commands->try_send(cmd::SetTune{false}));
  EXPECT_TRUE(rig.run_until(
      [&] {
        while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
        return deaf.radio.value("TX") == "0";
      },
      5s))
      << "TUNE off left the radio keyed; it read " << ::testing::PrintToString(deaf.ptt_frames());
  EXPECT_FALSE(std::ranges::any_of(seen, [](const RadioEvent& e) { return is_error(e, "CAT link lost"); }))
      << "TUNE off wrote nothing: the silence released the radio";
  // And when it answers again it stays unkeyed.
  deaf.radio.set_silent(false);
  rig.run_until([] { return false; }, 1500ms);
  EXPECT_EQ(deaf.radio.value("TX"), "0");
}

// The operator lets go 300 ms after a key-down the radio has not answered: the PTT off reaches
// the radio right behind the key-down's own frames (or in its place, when it still waited behind
// a poll), before any retry of it, and the radio ends unkeyed.
TEST(TraditionalRadioOnYaesuSim, AReleaseGoesAheadOfAnUnansweredKeyDown) {
  DeafYaesu deaf;
  auto& rig = deaf.rig;
  ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{true}));
  rig.run_until([] { return false; }, 300ms);
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{false}));
  const auto off_sent = [&] { return std::ranges::count(deaf.ptt_frames(), "TX0") > 0; };
  ASSERT_TRUE(rig.run_until(off_sent, 10s)) << ::testing::PrintToString(deaf.ptt_frames());
  const auto acted = std::chrono::steady_clock::now() - released;
  const auto frames = deaf.ptt_frames();
  std::printf("PTT off at the radio %lld ms after the release; frames %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(acted).count()),
              ::testing::PrintToString(frames).c_str());
  // The key-down went before it once at most: one still queued behind a poll of the deaf radio
  // when the release came is never written.
  const auto off = std::ranges::find(frames, "TX0");
  EXPECT_LE(std::count(frames.begin(), off, "TX1"), 1) << "a retry of the key-down went before the release";
  EXPECT_EQ(deaf.radio.value("TX"), "0");
  // It answers again: nothing keys it after that, and the client is left shown receive.
  deaf.radio.set_silent(false);
  std::vector<RadioEvent> seen;
  rig.saw(seen, [](const RadioEvent&) { return false; }, 2500ms);
  EXPECT_EQ(deaf.radio.value("TX"), "0");
  const auto all = deaf.ptt_frames();
  EXPECT_EQ(std::find(std::ranges::find(all, "TX0"), all.end(), "TX1"), all.end()) << ::testing::PrintToString(all);
  const auto last = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                         [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
  if (last != seen.rend()) {
    EXPECT_FALSE(std::get<event::Ptt>(*last).on);
  }
}

// The session ends while its key-down is still unanswered: the PTT off of its end goes to the
// radio behind the key-down's frames and before any retry, and nothing keys it after that. (On
// a busy host the key-down may still be queued behind a poll of the deaf radio when the session
// ends; it is then never written at all.)
TEST(TraditionalRadioOnYaesuSim, ASessionEndingDuringAnUnansweredKeyDownLeavesTheRadioUnkeyed) {
  DeafYaesu deaf;
  auto& rig = deaf.rig;
  ASSERT_TRUE(rig.commands->try_send(cmd::SetPtt{true}));
  rig.run_until([] { return false; }, 300ms);
  ASSERT_TRUE(rig.commands->try_send(cmd::Stop{}));
  ASSERT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }, 10s));
  deaf.radio.set_silent(false);
  rig.run_until([] { return false; }, 1s);
  const auto frames = deaf.ptt_frames();
  const auto off = std::ranges::find(frames, "TX0");
  ASSERT_NE(off, frames.end()) << ::testing::PrintToString(frames);
  EXPECT_LE(std::count(frames.begin(), off, "TX1"), 1) << ::testing::PrintToString(frames);
  EXPECT_EQ(std::find(off, frames.end(), "TX1"), frames.end()) << ::testing::PrintToString(frames);
  EXPECT_EQ(deaf.radio.value("TX"), "0");
}

// A radio that does not answer: the driver gives up first and the client is told why.
TEST(TraditionalRadioOnIcomSim, ASilentRadioIsReportedWithTheDriversReason) {
  SimRig rig;
  rig.sim.set_silent(true);
  rig.start({});
  auto ready = rig.wait_ready(6s);
  ASSERT_TRUE(ready);
  ASSERT_FALSE(*ready);
  EXPECT_TRUE(ready->error().starts_with("radio not responding (CAT read failed: ")) << ready->error();
}

// The real-time run of the probe's own 2 s limit, for a driver that hangs rather than timing out.
TEST(TraditionalRadioOnIcomSim, AHungDriverIsReportedAfterTwoSeconds) {
  boost::asio::io_context io;
  auto hung = std::make_shared<fake_transceiver::FakeTransceiver>(cat::capabilities::ic7300, base::default_clock());
  hung->frequency_silent = true;
  TraditionalRadio radio(hung, {});
  radio.audio_host = testing::sound_card_host();
  auto [ready_tx, ready_rx] = base::oneshot<Ready>();
  const auto start = std::chrono::steady_clock::now();
  auto task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
  std::optional<Ready> ready;
  while (!ready && std::chrono::steady_clock::now() - start < 6s) {
    io.run_for(5ms);
    io.restart();
    if (auto r = ready_rx.try_recv()) ready = std::move(*r);
  }
  ASSERT_TRUE(ready);
  ASSERT_FALSE(*ready);
  EXPECT_EQ(ready->error(), "radio not responding (CAT read timed out) — check that the configured model, baud rate "
                            "and (Icom, Xiegu) CI-V address match the radio's own settings");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}


// A connected session on the IC-7300 or the FT-991A simulator, its events and spectrum drained;
// the radio's answers can be made late, and its sound card fed. The IC-7300 announces nothing by
// itself (transceive off): what the page shows of it comes from what it answers.
struct SettingRig {
  SimRig rig;
  testing::Pty pty;
  testing::CivRadioSim civ{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = false}};
  testing::DialectRadioSim yaesu{testing::newcat_dialect(testing::NewcatSimModel::Ft991a)};
  bool icom;
  std::vector<RadioEvent> seen;  // since the last `drain`

  explicit SettingRig(bool icom) : icom(icom) {
    if (!icom) {
      yaesu.attach(pty.master());
      rig.open = &SimRig::open_newcat<cat::Ft991a>;
    } else {
      testing::keep_icom_settings(civ);
      civ.attach(pty.master());
    }
    rig.start({}, pty.slave_path());
    auto ready = rig.wait_ready();
    EXPECT_TRUE(ready && *ready);
    rig.run_until([] { return false; }, 500ms);
    drain();
  }
  ~SettingRig() {
    if (icom)
      civ.detach();
    else
      yaesu.detach();
  }
  testing::SerialSim& radio() { return icom ? static_cast<testing::SerialSim&>(civ) : yaesu; }
  void drain() {
    seen.clear();
    while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
    while (rig.spectrum->try_recv()) {
    }
  }
  // The last event of kind E seen, if any.
  template <class E>
  std::optional<E> last() const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (auto* e = std::get_if<E>(&*it)) return *e;
    return std::nullopt;
  }
  // Runs until an event satisfies `pred` (collected into `seen`), feeding the sound card 5 ms of
  // audio each turn; the spectrum frames taken in the turns after `counting` held and before the
  // one that saw the event.
  template <class Pred, class Counting>
  std::size_t run_feeding(Pred pred, std::chrono::milliseconds limit, bool& met, Counting counting) {
    auto& card = *rig.sound_card->inputs.front();
    const std::vector<float> block(240, 0.1f);
    std::size_t frames = 0;
    met = rig.run_until(
        [&] {
          const bool count = counting();
          while (auto e = rig.events->try_recv()) seen.push_back(std::move(*e));
          if (std::ranges::any_of(seen, pred)) return true;
          while (rig.spectrum->try_recv()) frames += count ? 1 : 0;
          card.deliver(block);
          return false;
        },
        limit);
    return frames;
  }
  template <class Pred>
  std::size_t run_feeding(Pred pred, std::chrono::milliseconds limit, bool& met) {
    return run_feeding(pred, limit, met, [] { return true; });
  }
  // Whether the radio has read a set (CI-V command `civ_cmd`, or the Kenwood-style `text`).
  bool received(std::uint8_t civ_cmd, const std::string& text) const {
    if (icom) return std::ranges::any_of(civ.received(), [&](const SimBytes& f) { return f.size() > 5 && f[4] == civ_cmd; });
    const auto read = yaesu.received();
    return std::ranges::find(read, text) != read.end();
  }
};

// A radio busy for a while answers 600 ms late (past the 500 ms limit): it takes the frequency or
// mode set, its answer and the read-back's come late. While the setting waits on it, receive
// audio keeps making spectrum (the loop does not wait); the radio is waited for as long as its
// answers show it needs, and the page shows what it has while it still answers late. Nothing
// polls a CI-V radio's frequency or any radio's mode: without these reads the old value stayed
// shown. The radio took the set: the client is never told it timed out.
TEST(TraditionalRadioOnLateRadios, ASetOnARadioAnsweringLateIsShownAsTheRadioHasItWhileAudioFlows) {
  struct Case {
    const char* name;
    bool icom;
    RadioCommand command;
    std::uint8_t civ_set;  // the set as the radio reads it: its CI-V command, or its text
    std::string text_set;
    std::function<bool(const RadioEvent&)> shown;   // the page shows the radio's new value
    std::function<bool(SettingRig&)> radio_has;     // the radio took the set
  };
  const auto shows_hz = [](std::uint64_t hz) {
    return [hz](const RadioEvent& e) {
      auto* f = std::get_if<event::RxFrequency>(&e);
      return f && f->hz == hz;
    };
  };
  const auto shows_mode = [](Mode m) {
    return [m](const RadioEvent& e) {
      auto* f = std::get_if<event::RxMode>(&e);
      return f && f->mode == m;
    };
  };
  const std::vector<Case> cases = {
      {"IC-7300 frequency", true, cmd::SetRxFrequency{0, 7'100'000}, 0x05, "", shows_hz(7'100'000),
       [](SettingRig& s) { return s.civ.frequency() == 7'100'000; }},
      {"IC-7300 mode", true, cmd::SetRxMode{0, Mode::CWU}, 0x06, "", shows_mode(Mode::CWU),
       [](SettingRig& s) { return s.civ.kept(0x04, std::nullopt).at(0) == 0x03; }},
      {"FT-991A mode", false, cmd::SetRxMode{0, Mode::CWU}, 0, "MD03", shows_mode(Mode::CWU),
       [](SettingRig& s) { return s.yaesu.value("MD0") == "3"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingRig s(c.icom);
    s.radio().set_reply_delay(600ms);
    ASSERT_TRUE(s.rig.commands->try_send(c.command));
    // From the radio's reading the set until the page shows the new value: the spectrum made
    // meanwhile. The radio answers late all along.
    bool shown = false;
    const auto set_read = [&] { return s.received(c.civ_set, c.text_set); };
    const auto frames = s.run_feeding(c.shown, 8s, shown, set_read);
    std::printf("%s: %zu spectrum frames while the set waited; told %s\n", c.name, frames,
                ::testing::PrintToString(texts(s.seen)).c_str());
    EXPECT_TRUE(shown) << "the page kept the old value: " << ::testing::PrintToString(texts(s.seen));
    EXPECT_GE(frames, 3u) << "receive audio stopped while the setting waited on the radio";
    EXPECT_TRUE(c.radio_has(s)) << "the radio took the set";
    // The page is told nothing more once the radio answers in time again.
    s.radio().set_reply_delay(0ms);
    bool told = false;
    (void)s.run_feeding([](const RadioEvent& e) { return is_error(e, "CAT set_"); }, 1500ms, told);
    EXPECT_FALSE(std::ranges::any_of(s.seen, [](const RadioEvent& e) { return is_error(e, "CAT set_"); }))
        << ::testing::PrintToString(texts(s.seen));
  }
}

// A VFO set whose answer and read-back both go unanswered (a radio that hears but does not
// answer for a while): the client is told, the radio task keeps running, and once the radio
// answers again the next set of that VFO is taken and shown. The read-back of the active VFO (a
// VFO A set) and of the other one (a VFO B set, A=B) each used to abort the process when it
// timed out. (A silent radio rather than a late one: a late answer can still be taken for the
// next request's.)
TEST(TraditionalRadioOnLateRadios, AVfoSetWhoseReadBackIsLostIsToldAndTheRadioRunsOn) {
  struct Case {
    const char* name;
    bool icom;
    RadioCommand command;
    std::string told;  // the text's beginning
    RadioCommand then;
    std::function<bool(const radio::VfoState&)> then_shown;
  };
  const auto b_is = [](std::uint64_t hz) { return [hz](const radio::VfoState& v) { return v.vfo_b_hz == hz; }; };
  const auto a_is = [](std::uint64_t hz) { return [hz](const radio::VfoState& v) { return v.vfo_a_hz == hz; }; };
  const std::vector<Case> cases = {
      {"IC-7300 VFO B", true, cmd::SetVfoBFrequency{7'202'000}, "CAT set VFO B frequency 7202000: ",
       cmd::SetVfoBFrequency{7'203'000}, b_is(7'203'000)},
      {"IC-7300 VFO A", true, cmd::SetVfoAFrequency{7'102'000}, "CAT set VFO A frequency 7102000: ",
       cmd::SetVfoAFrequency{7'103'000}, a_is(7'103'000)},
      {"IC-7300 A=B", true, cmd::VfoEqualize{}, "CAT set VFO B frequency 7074000: ", cmd::SetVfoBFrequency{7'203'000},
       b_is(7'203'000)},
      {"FT-991A VFO B", false, cmd::SetVfoBFrequency{7'202'000}, "CAT set VFO B frequency 7202000: ",
       cmd::SetVfoBFrequency{7'203'000}, b_is(7'203'000)},
      {"FT-991A VFO A", false, cmd::SetVfoAFrequency{7'102'000}, "CAT set VFO A frequency 7102000: ",
       cmd::SetVfoAFrequency{7'103'000}, a_is(7'103'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingRig s(c.icom);
    const auto silent = [&](bool on) {
      if (c.icom)
        s.civ.set_silent(on);
      else
        s.yaesu.set_silent(on);
    };
    silent(true);
    ASSERT_TRUE(s.rig.commands->try_send(c.command));
    bool told = false;
    (void)s.run_feeding([&](const RadioEvent& e) { return is_error(e, c.told); }, 10s, told);
    silent(false);
    ASSERT_TRUE(told) << ::testing::PrintToString(texts(s.seen));
    s.rig.run_until([&] { return false; }, 1500ms);
    ASSERT_FALSE(s.rig.task.is_finished()) << "the radio task ended on a lost read-back";
    s.drain();
    ASSERT_TRUE(s.rig.commands->try_send(c.then));
    bool shown = false;
    (void)s.run_feeding(
        [&](const RadioEvent& e) {
          auto* v = std::get_if<event::VfoState>(&e);
          return v && c.then_shown(v->vfo);
        },
        8s, shown);
    EXPECT_TRUE(shown) << "the next set was not shown: " << ::testing::PrintToString(texts(s.seen));
  }
}

// What a radio refused, or never heard, is shown as the radio has it, with the refusal told: split
// and VFO B on the IC-7300 (it answers NAK) and the FT-991A (it answers no set: a set it never
// heard reads back as it was), the FT-991A's mode, and its "?;" to a frequency it refused, which
// comes in front of the read-back's answer.
TEST(TraditionalRadioSettings, WhatTheRadioRefusedOrNeverHeardIsShownAsItHasIt) {
  struct Case {
    const char* name;
    bool icom;
    std::function<void(SettingRig&)> fault;
    RadioCommand command;
    std::string told;  // the text's beginning
    std::function<void(SettingRig&, const radio::VfoState& before)> check;
  };
  const SimBytes nak = {0xFE, 0xFE, 0xE0, 0x94, 0xFA, 0xFD};
  const auto split_off = [](SettingRig& s, const radio::VfoState&) {
    const auto vfo = s.last<event::VfoState>();
    ASSERT_TRUE(vfo);
    EXPECT_FALSE(vfo->vfo.split) << "shown split while the radio is simplex";
  };
  const auto b_as_before = [](SettingRig& s, const radio::VfoState& before) {
    const auto vfo = s.last<event::VfoState>();
    ASSERT_TRUE(vfo);
    EXPECT_EQ(vfo->vfo.vfo_b_hz, before.vfo_b_hz) << "shown VFO B where the radio does not have it";
  };
  const std::vector<Case> cases = {
      {"IC-7300 split refused", true, [&](SettingRig& s) { s.civ.script(0x0F, 0x01, nak); },
       cmd::ToggleSplit{true}, "CAT set_split(true): radio returned NAK",
       [&](SettingRig& s, const radio::VfoState& before) {
         split_off(s, before);
         EXPECT_EQ(s.civ.kept(0x0F, std::nullopt), (SimBytes{0x00}));
       }},
      {"FT-991A split never heard", false, [](SettingRig& s) { s.yaesu.script("FT3", ""); }, cmd::ToggleSplit{true},
       "CAT set_split(true): radio refused the command: it reads back as it was",
       [&](SettingRig& s, const radio::VfoState& before) {
         split_off(s, before);
         EXPECT_EQ(s.yaesu.value("FT"), "2");
       }},
      {"IC-7300 VFO B refused", true, [&](SettingRig& s) { s.civ.script(0x25, 0x01, nak); },
       cmd::SetVfoBFrequency{7'202'000}, "CAT set VFO B frequency 7202000: radio returned NAK", b_as_before},
      {"FT-991A VFO B never heard", false, [](SettingRig& s) { s.yaesu.script("FB007202000", ""); },
       cmd::SetVfoBFrequency{7'202'000}, "CAT set VFO B frequency 7202000: radio refused the command",
       [&](SettingRig& s, const radio::VfoState& before) {
         b_as_before(s, before);
         EXPECT_EQ(s.yaesu.value("FB"), "007074000");
       }},
      {"FT-991A mode never heard", false, [](SettingRig& s) { s.yaesu.script("MD03", ""); },
       cmd::SetRxMode{0, Mode::CWU}, "CAT set_mode(",
       [](SettingRig& s, const radio::VfoState&) {
         const auto mode = s.last<event::RxMode>();
         ASSERT_TRUE(mode);
         EXPECT_EQ(mode->mode, Mode::USB) << "shown a mode the radio does not have";
         EXPECT_EQ(s.yaesu.value("MD0"), "2");
       }},
      {"FT-991A frequency refused with ?;", false,
       [](SettingRig& s) {
         s.yaesu.script("FA007100000", "?;");
         s.yaesu.answer_late("FA007100000");
       },
       cmd::SetRxFrequency{0, 7'100'000},
       "CAT set_frequency(7100000): radio refused the command: it answered \"?;\"",
       [](SettingRig& s, const radio::VfoState&) {
         const auto hz = s.last<event::RxFrequency>();
         ASSERT_TRUE(hz);
         EXPECT_EQ(hz->hz, 14'074'000u) << "shown a frequency the radio refused";
         EXPECT_EQ(s.yaesu.value("FA"), "014074000");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingRig s(c.icom);
    s.rig.send(cmd::SetActiveVfo{Vfo::A});  // the VFOs as shown now
    s.drain();
    s.rig.send(cmd::SetActiveVfo{Vfo::A});
    const auto shown = s.last<event::VfoState>();
    ASSERT_TRUE(shown);
    const radio::VfoState before = shown->vfo;
    s.drain();
    c.fault(s);
    ASSERT_TRUE(s.rig.commands->try_send(c.command));
    bool told = false;
    (void)s.run_feeding([&](const RadioEvent& e) { return is_error(e, c.told); }, 5s, told);
    s.rig.run_until([&] { return false; }, 300ms);
    while (auto e = s.rig.events->try_recv()) s.seen.push_back(std::move(*e));
    EXPECT_TRUE(told) << ::testing::PrintToString(texts(s.seen));
    c.check(s, before);
  }
}

// An IC-7300 whose squelch set is answered 800 ms late (past the wait), and whose refusal of the
// frequency set that follows comes 400 ms late: the squelch's late FB reaches the proxy while it
// waits for the frequency set's answer, and is not that answer. The page is told the refusal
// and shown the frequency the radio stays on.
TEST(TraditionalRadioSettings, ALateAcknowledgementIsNotTakenForTheRefusedFrequencySetBehindIt) {
  SettingRig s(true);
  s.rig.send(cmd::SetRxFrequency{0, 7'100'000});
  bool met = false;
  (void)s.run_feeding(
      [](const RadioEvent& e) {
        auto* f = std::get_if<event::RxFrequency>(&e);
        return f && f->hz == 7'100'000;
      },
      5s, met);
  ASSERT_TRUE(met);
  ASSERT_EQ(s.civ.frequency(), 7'100'000u);
  s.rig.run_until([] { return false; }, 500ms);
  s.drain();
  s.civ.script(0x05, std::nullopt, {0xFE, 0xFE, 0xE0, 0x94, 0xFA, 0xFD});
  s.civ.answer_next_late(0x14, 0x03, 800ms);
  s.civ.answer_next_late(0x05, std::nullopt, 400ms);
  ASSERT_TRUE(s.rig.commands->try_send(cmd::SetSquelch{30}));
  ASSERT_TRUE(s.rig.commands->try_send(cmd::SetRxFrequency{0, 7'155'000}));
  bool told = false;
  (void)s.run_feeding([](const RadioEvent& e) { return is_error(e, "CAT set_frequency(7155000): radio returned NAK"); },
                      8s, told);
  s.rig.run_until([] { return false; }, 2s);
  while (auto e = s.rig.events->try_recv()) s.seen.push_back(std::move(*e));
  EXPECT_TRUE(told) << "the refusal is not told: " << ::testing::PrintToString(texts(s.seen));
  EXPECT_EQ(s.civ.frequency(), 7'100'000u);
  const auto hz = s.last<event::RxFrequency>();
  ASSERT_TRUE(hz);
  EXPECT_EQ(hz->hz, 7'100'000u) << "shown a frequency the radio refused";
  EXPECT_NE(s.civ.kept(0x14, 0x03), (SimBytes{0x01, 0x28})) << "the squelch set did not reach the radio";
}

// What the radio read, in order: PTT sets as "PTT 1" / "PTT 0", frequency sets as "FREQ <hz>",
// anything else as "poll".
std::vector<std::string> wire_labels(const OnSimRadio& on) {
  std::vector<std::string> out;
  if (on.radio.icom) {
    for (const auto& f : on.rig.sim.received()) {
      if (f.size() == 8 && f[4] == 0x1C && f[5] == 0x00) {
        out.push_back(fmt::format("PTT {}", f[6]));
      } else if (f.size() == 11 && (f[4] == 0x05 || f[4] == 0x00)) {
        std::uint64_t hz = 0;
        for (int i = 9; i >= 5; --i) hz = hz * 100 + (f[i] >> 4) * 10 + (f[i] & 0x0F);
        out.push_back(fmt::format("FREQ {}", hz));
      } else {
        out.push_back("poll");
      }
    }
  } else {
    for (const auto& f : on.yaesu.received()) {
      if (f == "TX1" || f == "TX0")
        out.push_back(fmt::format("PTT {}", f[2]));
      else if (f.starts_with("FA") && f.size() > 2)
        out.push_back(fmt::format("FREQ {}", std::stoull(f.substr(2))));
      else
        out.push_back("poll");
    }
  }
  return out;
}

std::uint64_t radio_frequency(const OnSimRadio& on) {
  return on.radio.icom ? on.rig.sim.frequency() : std::stoull(on.yaesu.value("FA"));
}

// A frequency knob turned on the page: 12 steps of 100 Hz in 0.55 s. Returns the last step.
std::uint64_t turn_knob(OnSimRadio& on, std::vector<RadioEvent>& seen) {
  const std::uint64_t start = on.radio.icom ? 7'074'000 : 14'074'000;
  std::uint64_t hz = start;
  for (int step = 1; step <= 12; ++step) {
    hz = start + static_cast<std::uint64_t>(step) * 100;
    EXPECT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, hz}));
    if (step < 12) on.run(seen, 50ms);
  }
  return hz;
}

// TUNE keyed, then the radio answers every frame 400 ms late (inside the limit): whether it keyed.
bool tuned_on_a_slow_radio(OnSimRadio& on, std::vector<RadioEvent>& seen) {
  if (!on.rig.commands->try_send(cmd::SetTune{true}) || !on.until(seen, [&] { return on.keyed(); }, 5s)) return false;
  on.reply_delay(400ms);
  on.run(seen, 600ms);
  return true;
}

std::vector<std::string> frames_since(const OnSimRadio& on, std::size_t from) {
  const auto all = wire_labels(on);
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::size_t count_prefix(const std::vector<std::string>& frames, std::string_view prefix) {
  return static_cast<std::size_t>(std::ranges::count_if(frames, [&](const std::string& f) { return f.starts_with(prefix); }));
}

// A release asked when the radio had read `asked` frames reached it next: after at most the
// exchange already on the line.
void expect_released_next(const OnSimRadio& on, std::size_t asked) {
  const auto after = frames_since(on, asked);
  const auto off = std::ranges::find(after, "PTT 0");
  ASSERT_NE(off, after.end()) << ::testing::PrintToString(after);
  EXPECT_LE(std::distance(after.begin(), off), 1)
      << "frames the radio read between the release's ask and its PTT off: " << ::testing::PrintToString(after);
}

// TUNE keyed, a frequency knob turned on a radio that answers every frame 400 ms late (inside
// the limit), TUNE released at once: the radio reads PTT off next, after at most the exchange
// already on the line, not behind the knob's sets (the carrier stayed on 13-22 s). The knob's
// steps that waited come to one set of where it stopped, so the radio ends on the knob's last
// frequency and the page shows it, unkeyed. Released by TUNE off, or by a whole transmit state
// with TUNE and PTT off (its unkey went behind the knob's sets).
TEST(TraditionalRadioReleaseFirst, ATuneReleaseGoesAheadOfAKnobsSetsWhichComeToItsLastStep) {
  const std::pair<const char*, RadioCommand> releases[] = {
      {"TUNE off", cmd::SetTune{false}},
      {"a whole transmit state unkeyed", cmd::ApplyTxState{}},
  };
  for (const auto& [released_by, release] : releases) {
    for (const SimRadio radio : sim_radios) {
      SCOPED_TRACE(fmt::format("{}, released by {}", radio.name, released_by));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      std::vector<RadioEvent> seen;
      ASSERT_TRUE(tuned_on_a_slow_radio(on, seen));
      const auto knob_from = wire_labels(on).size();
      const auto last = turn_knob(on, seen);
      const auto asked = wire_labels(on).size();
      ASSERT_TRUE(on.rig.commands->try_send(release));
      ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 30s));
      const auto after = frames_since(on, asked);
      const auto off = std::ranges::find(after, "PTT 0");
      ASSERT_NE(off, after.end());
      EXPECT_LE(std::distance(after.begin(), off), 1)
          << "frames the radio read between the release's ask and its PTT off: " << ::testing::PrintToString(after);
      ASSERT_TRUE(on.until(seen, [&] { return radio_frequency(on) == last; }, 10s))
          << "the radio did not end on the knob's last step: " << radio_frequency(on);
      const auto shows_last = [&](const RadioEvent& e) {
        auto* f = std::get_if<event::RxFrequency>(&e);
        return f && f->hz == last;
      };
      EXPECT_TRUE(on.until(seen, [&] { return std::ranges::any_of(seen, shows_last); }, 10s));
      on.run(seen, 1s);
      const auto knob = frames_since(on, knob_from);
      std::printf("%s: after the release's ask %s; the knob's 12 steps read as %zu sets\n", radio.name,
                  ::testing::PrintToString(std::vector<std::string>(after.begin(), std::min(after.end(), after.begin() + 4)))
                      .c_str(),
                  count_prefix(knob, "FREQ"));
      EXPECT_LT(count_prefix(knob, "FREQ"), 6u) << "each step of the knob went to the radio: " << ::testing::PrintToString(knob);
      EXPECT_EQ(count_prefix(knob, "PTT 1"), 0u) << ::testing::PrintToString(knob);
      EXPECT_FALSE(on.keyed());
      const auto shown = std::ranges::find_if(seen.rbegin(), seen.rend(), [](const RadioEvent& e) {
        return std::holds_alternative<event::RxFrequency>(e);
      });
      ASSERT_NE(shown, seen.rend());
      std::vector<std::uint64_t> shown_hz;
      for (const auto& e : seen)
        if (auto* f = std::get_if<event::RxFrequency>(&e)) shown_hz.push_back(f->hz);
      EXPECT_EQ(std::get<event::RxFrequency>(*shown).hz, last)
          << "shown " << ::testing::PrintToString(shown_hz) << " after " << ::testing::PrintToString(knob) << "; told "
          << ::testing::PrintToString(texts(seen));
      const auto tune = std::ranges::find_if(seen.rbegin(), seen.rend(), [](const RadioEvent& e) {
        return std::holds_alternative<event::Tune>(e);
      });
      ASSERT_NE(tune, seen.rend());
      EXPECT_FALSE(std::get<event::Tune>(*tune).on) << "the page is left shown tuning";
    }
  }
}

// A key-down asked after a knob on a slow radio goes on the air on the knob's last frequency,
// never ahead of a set asked before it, and without waiting for every step to be sent first.
TEST(TraditionalRadioReleaseFirst, AKeyDownAfterAKnobKeysOnItsLastStepAfterOneSet) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    on.talking = true;
    std::vector<RadioEvent> seen;
    on.reply_delay(400ms);
    on.run(seen, 600ms);
    const auto from = wire_labels(on).size();
    const auto last = turn_knob(on, seen);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 30s));
    const auto frames = frames_since(on, from);
    const auto key = std::ranges::find(frames, "PTT 1");
    ASSERT_NE(key, frames.end());
    const std::vector<std::string> before(frames.begin(), key);
    const auto set_last = std::ranges::find_if(before.rbegin(), before.rend(),
                                               [](const std::string& f) { return f.starts_with("FREQ"); });
    ASSERT_NE(set_last, before.rend()) << ::testing::PrintToString(frames);
    EXPECT_EQ(*set_last, fmt::format("FREQ {}", last)) << "keyed before the knob's last step was set";
    EXPECT_EQ(radio_frequency(on), last);
    EXPECT_LT(count_prefix(before, "FREQ"), 6u) << "each step of the knob went ahead of the key-down: "
                                                << ::testing::PrintToString(before);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
    EXPECT_EQ(count_prefix(frames_since(on, from + before.size() + 1), "FREQ"), 0u) << "a set written after the key-down";
  }
}

// The session ends (Stop, as a SIGTERM or a closed page sends it) while a keyed radio answering
// 400 ms late still has a knob's sets waiting: PTT off is the next frame it reads, and the task
// ends unkeyed (it used to wait behind every set, past the shutdown's 3 s grace).
TEST(TraditionalRadioReleaseFirst, AStopWithSettingsWaitingUnkeysTheRadioFirst) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(tuned_on_a_slow_radio(on, seen));
    (void)turn_knob(on, seen);
    on.run(seen, 150ms);
    const auto asked = wire_labels(on).size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::Stop{}));
    ASSERT_TRUE(on.until(seen, [&] { return on.rig.task.is_finished(); }, 30s));
    expect_released_next(on, asked);
    EXPECT_FALSE(on.keyed());
  }
}

// A radio task its session can wait for no longer is aborted (the shutdown's grace ran out), and
// the process may end right after. TUNE keyed, a knob's sets waiting, the radio hearing but not
// answering: the PTT off is written at once, not after the exchange on the line, so it reaches
// the radio though nothing more of the runtime runs after the abort but what is ready now.
TEST(TraditionalRadioReleaseFirst, AnAbortedTaskWritesItsUnkeyAtOnce) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{true}));
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
    on.deaf(true);
    (void)turn_knob(on, seen);
    on.run(seen, 150ms);
    ASSERT_TRUE(on.keyed());
    on.rig.task.abort();
    // Only what is ready runs now: no timer passes, no answer comes (the radio is deaf).
    for (int round = 0; round < 20; ++round) {
      on.rig.io.poll();
      std::this_thread::sleep_for(1ms);
    }
    // The radio's own thread reads what was written meanwhile.
    for (int wait = 0; wait < 200 && on.keyed(); ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(on.keyed()) << "the radio is left keyed by an aborted task: " << ::testing::PrintToString(wire_labels(on));
    on.deaf(false);
  }
}

bool told(const std::vector<RadioEvent>& seen, std::string_view prefix) {
  return std::ranges::any_of(seen, [&](const RadioEvent& e) { return is_error(e, prefix); });
}

// TUNE released on a radio answering 400 ms late: the keying counts the radio unkeyed at once,
// but its PTT off waits at the port for the exchange on the line (a setting, or a poll). A stop
// in that moment (a SIGTERM, a hang-up, a closed tab right after an over) used to end the task
// at once with nothing keyed to release, and the process with it: the PTT off was never
// written. The task ends only once the radio has read it.
TEST(TraditionalRadioReleaseFirst, AStopWhileAReleaseWaitsAtThePortEndsTheTaskOnlyOnceItIsWritten) {
  for (const bool setting_on_the_line : {true, false}) {
    for (const SimRadio radio : sim_radios) {
      SCOPED_TRACE(fmt::format("{}, {} on the line", radio.name, setting_on_the_line ? "a setting" : "a poll"));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      std::vector<RadioEvent> seen;
      ASSERT_TRUE(tuned_on_a_slow_radio(on, seen));
      if (setting_on_the_line) {
        ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, radio_frequency(on) + 500}));
        on.run(seen, 50ms);
      }
      const auto asked = wire_labels(on).size();
      // The exchange on the line is answered only once the stop is sent: the release waits at
      // the port behind it until then.
      on.deaf(true);
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false}));
      on.run(seen, 60ms);
      ASSERT_TRUE(on.rig.commands->try_send(cmd::Stop{}));
      const auto at_stop = frames_since(on, asked);
      ASSERT_EQ(std::ranges::find(at_stop, "PTT 0"), at_stop.end())
          << "the radio read the release before the stop came: " << ::testing::PrintToString(at_stop);
      on.deaf(false);
      ASSERT_TRUE(on.until(seen, [&] { return on.rig.task.is_finished(); }, 10s));
      // What the radio had read when the task ended (the process may end right after).
      const auto at_end = frames_since(on, asked);
      const bool keyed_at_end = on.keyed();
      EXPECT_NE(std::ranges::find(at_end, "PTT 0"), at_end.end())
          << "the task ended before the radio read PTT off: " << ::testing::PrintToString(at_end);
      EXPECT_FALSE(keyed_at_end);
    }
  }
}

// The knob and a noise-reduction slider moved together on a radio answering 400 ms late, then
// TUNE off: the slider asks a CAT radio nothing, so it neither waits nor keeps the knob's sets
// apart; the release is the next frame the radio reads and the radio ends on the knob's last
// step (the 80 commands held the release 18-29 s behind them).
TEST(TraditionalRadioReleaseFirst, ASliderThatAsksTheRadioNothingNeverHoldsTheKnobsSetsOrARelease) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(tuned_on_a_slow_radio(on, seen));
    const auto knob_from = wire_labels(on).size();
    const std::uint64_t start = radio_frequency(on);
    std::uint64_t last = start;
    for (int step = 1; step <= 40; ++step) {
      last = start + static_cast<std::uint64_t>(step) * 50;
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, last}));
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetNrReduction{0, step / 40.0}));
      on.run(seen, 25ms);
    }
    const auto asked = wire_labels(on).size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false}));
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 30s));
    expect_released_next(on, asked);
    ASSERT_TRUE(on.until(seen, [&] { return radio_frequency(on) == last; }, 10s));
    on.run(seen, 1s);
    // However slowly the steps came, what waits once the last is asked is that step, beside the
    // set already on its way: the sets came together (kept apart, each would follow).
    EXPECT_LE(count_prefix(frames_since(on, asked), "FREQ"), 2u)
        << ::testing::PrintToString(frames_since(on, knob_from));
  }
}

// A client sends more than the task can hold of commands that cannot come together (each
// frequency set followed by a VFO copy, which reads the frequency it copies), filling both the
// task's queue and the session's channel to it; then TUNE off. The release still finds room,
// is the next frame the radio reads, and once the radio answers in time again it works through
// the backlog and ends on the last frequency asked.
TEST(TraditionalRadioReleaseFirst, AReleaseFindsRoomAndGoesAheadOfABacklogThatFillsEveryQueue) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(tuned_on_a_slow_radio(on, seen));
    const std::uint64_t start = radio_frequency(on);
    std::uint64_t last = start;
    std::size_t sent = 0;
    // As fast as the task takes them, until it takes no more.
    for (int round = 0; round < 20; ++round) {
      bool full = false;
      while (!full) {
        const std::uint64_t hz = start + static_cast<std::uint64_t>(sent / 2 + 1) * 10;
        const RadioCommand next = sent % 2 == 0 ? RadioCommand(cmd::SetRxFrequency{0, hz}) : RadioCommand(cmd::VfoEqualize{});
        full = !on.rig.commands->try_send(next);
        if (full) break;
        if (sent % 2 == 0) last = hz;
        ++sent;
      }
      on.run(seen, 20ms);
    }
    ASSERT_GE(sent, 256u + 64u);
    const auto asked = wire_labels(on).size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false})) << "the release found no room behind the backlog";
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 10s));
    expect_released_next(on, asked);
    on.reply_delay(0ms);
    EXPECT_TRUE(on.until(seen, [&] { return radio_frequency(on) == last; }, 60s))
        << "the radio did not end on the last frequency asked: " << radio_frequency(on) << " for " << last;
  }
}

// PTT pressed 100 ms after one frequency set on a radio answering 400 ms late, the polls backed
// up behind the slow answers: the key-down follows the set by the set's own exchange and no
// more. The polls queued ahead of the set are given up as the key-down comes (each answered
// late, they held it 2.3 s).
TEST(TraditionalRadioOnSlowRadios, AKeyDownAfterASetFollowsThatSetAndNoPolls) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    on.talking = true;
    std::vector<RadioEvent> seen;
    on.reply_delay(400ms);
    on.run(seen, 2500ms);  // the polls back up behind the slow answers
    const auto from = wire_labels(on).size();
    const std::uint64_t hz = radio_frequency(on) + 500;
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, hz}));
    on.run(seen, 100ms);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 10s));
    const auto waited = std::chrono::steady_clock::now() - pressed;
    const auto frames = frames_since(on, from);
    const auto key = std::ranges::find(frames, "PTT 1");
    ASSERT_NE(key, frames.end());
    const std::vector<std::string> before(frames.begin(), key);
    std::printf("%s: keyed %lld ms after the press; the radio read %s before the key-down\n", radio.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                ::testing::PrintToString(before).c_str());
    EXPECT_EQ(count_prefix(before, "FREQ"), 1u) << ::testing::PrintToString(before);
    EXPECT_EQ(radio_frequency(on), hz);
    // The exchange on the line when the set was asked, one more that may have gone before the
    // key-down came, and the set's own read-back where the radio's driver reads one.
    EXPECT_LE(count_prefix(before, "poll"), radio.icom ? 2u : 3u) << ::testing::PrintToString(before);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
  }
}

// A key-down waiting behind a knob's sets when its session lets go (the on-air watch no longer
// hears the client, or the operator let go first): it is never written, and the client is told
// its over never went out (it was dropped untold).
TEST(TraditionalRadioReleaseFirst, AKeyDownReleasedWhileItWaitsIsNeverWrittenAndIsTold) {
  const std::pair<const char*, RadioCommand> releases[] = {
      {"the session's release", cmd::ReleaseTransmitter{}},
      {"the operator's PTT off", cmd::SetPtt{false}},
  };
  for (const auto& [released_by, release] : releases) {
    for (const SimRadio radio : sim_radios) {
      SCOPED_TRACE(fmt::format("{}, released by {}", radio.name, released_by));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      std::vector<RadioEvent> seen;
      on.reply_delay(400ms);
      on.run(seen, 600ms);
      const auto from = wire_labels(on).size();
      (void)turn_knob(on, seen);
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      on.run(seen, 100ms);
      ASSERT_TRUE(on.rig.commands->try_send(release));
      on.reply_delay(0ms);
      on.run(seen, 3s);
      EXPECT_EQ(count_prefix(frames_since(on, from), "PTT 1"), 0u) << ::testing::PrintToString(frames_since(on, from));
      EXPECT_FALSE(on.keyed());
      EXPECT_TRUE(told(seen, "SetPtt not sent")) << ::testing::PrintToString(texts(seen));
    }
  }
}

// In CW, an element's key-up ends that element only. A frequency set on a radio answering 400 ms
// late, then PTT and a straight-keyed "AE" while the set is under way: the PTT keys the radio
// after the set (the first key-up used to drop it: the over never keyed), and the elements keyed
// while the radio was busy are left out whole and told. Where no key line is configured, CW keys
// nothing whether the radio is busy or not: the client is told that once, and no element is told
// as left out for the busy radio (it heard both, as if the others had gone out).
TEST(TraditionalRadioOnSlowRadios, ACwKeyUpEndsItsElementOnlyAndTheOverKeysAfterTheSet) {
  struct Case {
    const char* what;
    std::optional<config::CwKeyLine> line;
    std::string cw_told;  // every text of CW begins so
    bool once;            // and there is one (else the busy radio's sums, however it parts them)
  };
  const Case cases[] = {
      {"a key line", config::CwKeyLine::Rts, "CW: elements left out: ", false},
      {"no key line", std::nullopt, "CW not sent: no CW key line is configured for this radio (cw_key_line)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SimRadio radio = sim_radios[0];
    config::TraditionalRadioOptions options;
    options.cw_key_line = c.line;
    OnSimRadio on(radio, options);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    on.reply_delay(400ms);
    on.run(seen, 600ms);
    const auto from = wire_labels(on).size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, radio_frequency(on) + 500}));
    on.run(seen, 30ms);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    // A (dit dah) and E (dit) at 20 wpm.
    for (const auto held : {60ms, 180ms, 60ms}) {
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetCwKey{true}));
      on.run(seen, held);
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetCwKey{false}));
      on.run(seen, 60ms);
    }
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s))
        << "the over never keyed: " << ::testing::PrintToString(frames_since(on, from));
    EXPECT_TRUE(on.until(seen, [&] { return told(seen, c.cw_told); }, 2s)) << ::testing::PrintToString(texts(seen));
    // Whatever else comes of the over is told by then.
    on.reply_delay(0ms);
    on.run(seen, 1s);
    std::vector<std::string> cw_told;
    for (auto& text : texts(seen)) {
      if (text.starts_with("CW")) cw_told.push_back(text);
    }
    for (const auto& text : cw_told) EXPECT_TRUE(text.starts_with(c.cw_told)) << text;
    if (c.once) {
      EXPECT_EQ(cw_told.size(), 1u) << ::testing::PrintToString(cw_told);
    }
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
  }
}

// An on-air playback of the voice keyer stopped while a knob's sets wait on a radio answering
// 400 ms late: the stop is a release, and PTT off is the next frame the radio reads.
TEST(TraditionalRadioReleaseFirst, AnOnAirPlaybacksStopGoesAheadOfTheSetsWaiting) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(on.rig.commands->try_send(cmd::LoadTxLoopBuffer{std::vector<float>(48'000, 0.1f), 48'000}));
    ASSERT_TRUE(on.rig.commands->try_send(cmd::TxLoopPlayStart{true, true}));
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
    on.reply_delay(400ms);
    on.run(seen, 600ms);
    (void)turn_knob(on, seen);
    const auto asked = wire_labels(on).size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::TxLoopPlayStop{}));
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 30s));
    expect_released_next(on, asked);
    on.reply_delay(0ms);
    on.run(seen, 500ms);
  }
}

// A radio answering every frame 300 ms late (slow, but inside the 500 ms limit) has several polls
// waiting at its port at any time. A read's limit counts from its write, not from its tick, so
// what is changed at the radio's own front panel is shown: the FT-991A's frequency (it does not
// announce it), the IC-7300's key (it was shown receiving while it transmitted).
TEST(TraditionalRadioOnSlowRadios, WhatIsChangedAtTheRadioIsShownWhenItAnswersInTime) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    on.reply_delay(300ms);
    on.run(seen, 1500ms);
    seen.clear();
    std::function<bool(const RadioEvent&)> shown;
    if (radio.icom) {
      on.rig.sim.set_kept(0x1C, 0x00, {0x01});
      shown = [](const RadioEvent& e) {
        auto* p = std::get_if<event::Ptt>(&e);
        return p && p->on;
      };
    } else {
      on.yaesu.set_value("FA", "014100000");
      shown = [](const RadioEvent& e) {
        auto* f = std::get_if<event::RxFrequency>(&e);
        return f && f->hz == 14'100'000;
      };
    }
    EXPECT_TRUE(on.until(seen, [&] { return std::ranges::any_of(seen, shown); }, 8s))
        << "the change at the radio is never shown";
    if (radio.icom) on.rig.sim.set_kept(0x1C, 0x00, {0x00});
    on.reply_delay(0ms);
    on.run(seen, 500ms);
  }
}

// A recording started and stopped while a setting waits on a slow radio (the start waits behind
// it, as it may end a playback on the air): the stop follows the start, so the recording ends
// where the operator stopped it and comes back, rather than running on to its limit.
TEST(TraditionalRadioOnSlowRadios, ARecordingStoppedWhileItsStartWaitsEndsWhenStopped) {
  OnSimRadio on(sim_radios[0]);
  if (::testing::Test::HasFailure()) return;
  on.talking = true;
  std::vector<RadioEvent> seen;
  on.reply_delay(400ms);
  on.run(seen, 500ms);
  ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, 7'080'000}));
  ASSERT_TRUE(on.rig.commands->try_send(cmd::TxLoopRecordStart{5.0f}));
  ASSERT_TRUE(on.rig.commands->try_send(cmd::TxLoopRecordStop{}));
  const auto recorded = [&] {
    return std::ranges::any_of(seen,
                               [](const RadioEvent& e) { return std::holds_alternative<event::TxLoopRecorded>(e); });
  };
  EXPECT_TRUE(on.until(seen, recorded, 3s)) << "the recording never came back: it runs on to its limit";
  on.run(seen, 300ms);
  const auto status = std::ranges::find_if(seen.rbegin(), seen.rend(), [](const RadioEvent& e) {
    return std::holds_alternative<event::TxLoopStatus>(e);
  });
  ASSERT_NE(status, seen.rend());
  EXPECT_FALSE(std::get<event::TxLoopStatus>(*status).recording);
  EXPECT_EQ(radio_frequency(on), 7'080'000u);
}

// ---- receive-only bands, judged where the radio takes the key ----------------------------

// A receive-only band 81-126 kHz above where the simulated radio starts (7.155-7.200 MHz on the
// IC-7300, 14.155-14.200 MHz on the FT-991A), put in force as a session does.
struct BandOnSim {
  std::uint64_t base;
  std::uint64_t low() const { return base + 81'000; }
  std::uint64_t into() const { return base + 86'000; }     // 7.160 MHz on the IC-7300
  std::uint64_t outside() const { return base + 76'000; }  // 7.150 MHz
};

BandOnSim band_on(OnSimRadio& on) {
  const BandOnSim band{on.radio.icom ? 7'074'000u : 14'074'000u};
  (void)on.rig.band_gate->replace({{band.low(), band.base + 126'000}});
  return band;
}

// The radio read PTT off and its exchange ended (it read two more frames after it: a driver
// may read the key back within the release's own exchange): the release no longer holds the
// radio on the air.
bool released(OnSimRadio& on, std::vector<RadioEvent>& seen) {
  return on.until(
      seen,
      [&] {
        const auto frames = wire_labels(on);
        const auto off = std::ranges::find(frames.rbegin(), frames.rend(), "PTT 0");
        return !on.keyed() && off != frames.rend() && std::distance(frames.rbegin(), off) >= 2;
      },
      5s);
}

// Keyed by PTT outside the band.
void key_outside(OnSimRadio& on, const BandOnSim& band, std::vector<RadioEvent>& seen) {
  on.rig.send(cmd::SetRxFrequency{0, band.outside()});
  ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
  ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
}

bool shows_error(const std::vector<RadioEvent>& seen, std::string_view text) {
  return std::ranges::any_of(texts(seen), [&](const std::string& t) { return t == text; });
}

// The last PTT or TUNE state the client was told (on: keyed), or none.
std::optional<bool> last_key_told(const std::vector<RadioEvent>& seen) {
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (const auto* ptt = std::get_if<event::Ptt>(&*it)) return ptt->on;
    if (const auto* tune = std::get_if<event::Tune>(&*it)) return tune->on;
  }
  return std::nullopt;
}

// A set into the band and a key-down in the same moment (a spot clicked then the space bar, a
// macro that tunes and keys) or a little after it, on a healthy line and on lines answering 150
// and 400 ms late: the key-down waits behind the set and is judged where the radio takes it, on
// the frequency the set left: refused (logged), never written. The same two outside the band
// key the radio (on a healthy line; a late one only takes longer).
TEST(TraditionalRadioBands, AKeyDownRightBehindASetIntoABandNeverKeysTheRadio) {
  struct KeyDown {
    const char* name;
    RadioCommand down;
    RadioCommand up;
    std::chrono::milliseconds late;
    std::chrono::milliseconds after_the_set;
  };
  radio_messages::TxState whole;
  whole.ptt = true;
  const KeyDown key_downs[] = {
      {"PTT", cmd::SetPtt{true}, cmd::SetPtt{false}, 0ms, 0ms},
      {"PTT", cmd::SetPtt{true}, cmd::SetPtt{false}, 400ms, 100ms},
      {"TUNE", cmd::SetTune{true}, cmd::SetTune{false}, 150ms, 0ms},
      {"a whole transmit state", cmd::ApplyTxState{whole}, cmd::SetPtt{false}, 0ms, 0ms},
  };
  for (const SimRadio radio : sim_radios) {
    for (const auto& k : key_downs) {
      SCOPED_TRACE(fmt::format("{}: {} {} ms after the set, on a line {} ms late", radio.name, k.name,
                               k.after_the_set.count(), k.late.count()));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      on.talking = true;
      const auto band = band_on(on);
      std::vector<RadioEvent> seen;
      on.reply_delay(k.late);
      on.run(seen, 600ms);
      base::log::Capture capture;
      const auto from = wire_labels(on).size();
      seen.clear();  // what the client is told from here on
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, band.into()}));
      if (k.after_the_set > 0ms) on.run(seen, k.after_the_set);
      ASSERT_TRUE(on.rig.commands->try_send(k.down));
      ASSERT_TRUE(on.until(seen, [&] { return radio_frequency(on) == band.into(); }, 10s));
      on.run(seen, 1s + 2 * k.late);
      const auto frames = frames_since(on, from);
      EXPECT_EQ(count_prefix(frames, "PTT 1"), 0u) << "keyed inside the band: " << ::testing::PrintToString(frames);
      EXPECT_FALSE(on.keyed());
      EXPECT_EQ(last_key_told(seen), std::optional<bool>(false))
          << "the client is not told its refused key-down is not keyed: its page and on-air watch wait on";
      EXPECT_TRUE(capture.contains(fmt::format("refused — {} Hz is in a receive-only band", band.into())));
      if (k.down.holds<cmd::SetPtt>()) {
        EXPECT_TRUE(capture.contains(fmt::format("TraditionalRadio: PTT refused — {} Hz is in a receive-only band",
                                                 band.into())));
      }
      if (k.late > 0ms) continue;
      // Outside the band the same two key the radio, on the frequency set.
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, band.outside()}));
      ASSERT_TRUE(on.rig.commands->try_send(k.down));
      EXPECT_TRUE(on.until(seen, [&] { return on.keyed(); }, 10s));
      EXPECT_EQ(radio_frequency(on), band.outside());
      ASSERT_TRUE(on.rig.commands->try_send(k.up));
      EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 10s));
    }
  }
}

// A set whose answer is lost, and the read of the frequency after it too (a lossy line): the
// radio may have taken it, into the band or not. A key-down right behind it is refused until a
// read says where the radio is (the page is told the key is not keyed); once known outside
// the band, the same key-down keys the radio.
TEST(TraditionalRadioBands, AKeyDownWhileTheFrequencyIsUnknownAfterALostSetNeverKeysTheRadio) {
  struct Case {
    const char* name;
    std::uint64_t (BandOnSim::*set)() const;
    bool keys_once_known;
  };
  const Case cases[] = {
      {"a set into the band", &BandOnSim::into, false},
      {"a set outside it", &BandOnSim::outside, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnSimRadio on(sim_radios[0]);
    if (::testing::Test::HasFailure()) return;
    on.talking = true;
    const auto band = band_on(on);
    const auto hz = (band.*c.set)();
    std::vector<RadioEvent> seen;
    on.run(seen, 0ms);
    seen.clear();  // what the client is told from here on
    const auto from = wire_labels(on).size();
    // The set's acknowledgement and the read after it are lost; a poll may take the second read's
    // loss first, so two reads lose theirs.
    on.rig.sim.lose_next(0x05, std::nullopt);
    on.rig.sim.lose_next(0x03, std::nullopt);
    on.rig.sim.lose_next(0x03, std::nullopt);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, hz}));
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    ASSERT_TRUE(on.until(seen, [&] { return on.rig.sim.lost() >= 2 && last_key_told(seen).has_value(); }, 10s))
        << "the key-down was never judged: " << ::testing::PrintToString(texts(seen));
    on.run(seen, 300ms);
    EXPECT_EQ(radio_frequency(on), hz) << "the radio took the set";
    EXPECT_EQ(count_prefix(frames_since(on, from), "PTT 1"), 0u)
        << "keyed where the frequency was not known: " << ::testing::PrintToString(frames_since(on, from));
    EXPECT_FALSE(on.keyed());
    EXPECT_EQ(last_key_told(seen), std::optional<bool>(false));
    // Read again, the frequency is shown; where it is outside the band, the radio keys.
    ASSERT_TRUE(on.until(
        seen,
        [&] {
          return std::ranges::any_of(seen, [&](const RadioEvent& e) {
            const auto* f = std::get_if<event::RxFrequency>(&e);
            return f && f->rx == 0 && f->hz == hz;
          });
        },
        10s))
        << "the frequency the radio took is never shown";
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    on.until(seen, [&] { return on.keyed(); }, 3s);
    EXPECT_EQ(on.keyed(), c.keys_once_known);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
  }
}

// A radio answering every frame 600 ms late (past the wait) is retuned from 7.150 to 7.160 MHz
// (on the FT-991A: 14.150 to 14.160) and its operator presses PTT right after, again every half
// second while it is not keyed. With a receive-only band far away, the retune holds the key back
// only until the radio answers: the key-down waits for the set's late answer and keys on the new
// frequency, and no press is refused meanwhile (each was refused while the late answers were
// dropped). With the new frequency inside a band, nothing ever keys it there, and the page is
// shown the frequency the radio took once it says it.
TEST(TraditionalRadioBands, ARetuneOnALateRadioHoldsAKeyDownBackOnlyUntilItsFrequencyIsKnown) {
  struct Case {
    const char* name;
    bool far;
  };
  const Case cases[] = {{"band far away", true}, {"band around the new frequency", false}};
  for (const SimRadio radio : sim_radios) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", radio.name, c.name));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      on.talking = true;
      const BandOnSim band{radio.icom ? 7'074'000u : 14'074'000u};
      const std::uint64_t low = c.far ? band.base + 6'926'000 : band.low();
      (void)on.rig.band_gate->replace({{low, low + (c.far ? 100'000 : 10'000)}});
      std::vector<RadioEvent> seen;
      on.rig.send(cmd::SetRxFrequency{0, band.outside()});
      ASSERT_TRUE(on.until(seen, [&] { return radio_frequency(on) == band.outside(); }, 5s));
      on.reply_delay(600ms);
      on.run(seen, 2s);  // the polls fall late
      seen.clear();
      const auto from = wire_labels(on).size();
      const auto retuned = std::chrono::steady_clock::now();
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, band.into()}));
      on.run(seen, 100ms);
      std::optional<std::chrono::steady_clock::duration> keyed_after, shown_after;
      const auto shown = [&] {
        return std::ranges::any_of(seen, [&](const RadioEvent& e) {
          const auto* f = std::get_if<event::RxFrequency>(&e);
          return f && f->rx == 0 && f->hz == band.into();
        });
      };
      auto pressed = std::chrono::steady_clock::now();
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      on.until(
          seen,
          [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!shown_after && shown()) shown_after = now - retuned;
            if (on.keyed()) {
              keyed_after = now - retuned;
              return true;
            }
            if (now - pressed > 500ms) {
              pressed = now;
              (void)on.rig.commands->try_send(cmd::SetPtt{true});
            }
            return false;
          },
          c.far ? 15s : 6s);
      if (!c.far && !shown_after) {
        on.until(seen, shown, 10s);
        if (shown()) shown_after = std::chrono::steady_clock::now() - retuned;
      }
      const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
      if (c.far) {
        ASSERT_TRUE(keyed_after.has_value()) << "never keyed: " << ::testing::PrintToString(texts(seen));
        std::printf("%s: keyed %lld ms after the retune\n", radio.name, ms(*keyed_after));
        const auto refused = std::ranges::count_if(
            seen, [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e) && !std::get<event::Ptt>(e).on; });
        EXPECT_EQ(refused, 0) << "presses refused before the radio's answer was taken: "
                              << ::testing::PrintToString(texts(seen));
        EXPECT_EQ(radio_frequency(on), band.into());
      } else {
        EXPECT_FALSE(keyed_after.has_value()) << "keyed inside the band";
        const auto frames = frames_since(on, from);
        EXPECT_EQ(count_prefix(frames, "PTT 1"), 0u) << ::testing::PrintToString(frames);
        ASSERT_TRUE(shown_after.has_value()) << "the frequency the radio took is never shown";
        std::printf("%s: shown %lld ms after the retune\n", radio.name, ms(*shown_after));
        EXPECT_EQ(last_key_told(seen), std::optional<bool>(false));
      }
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
      EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
      on.reply_delay(0ms);
      on.run(seen, 1s);
    }
  }
}

// A VFO switch, an A/B swap or a VFO B set in split whose answers and read-backs are all lost (the
// radio hears and acts, its answers never come back): the radio may now receive or transmit in the
// band. A key-down right behind it is refused, never written, and the page is told why (where the
// radio is tuned is not known). Once the radio answers again its VFOs are read and shown, and a
// key-down is judged on them: refused for the band, logged.
TEST(TraditionalRadioBands, AKeyDownAfterALostVfoSwitchSwapOrSplitSetIsRefusedUntilTheVfosAreRead) {
  struct Case {
    const char* name;
    std::function<RadioCommand(const BandOnSim&)> answered;  // first, with its answers
    std::function<RadioCommand(const BandOnSim&)> lost;      // then, every answer lost
    // Whether the simulator moves its VFOs for it, so that they are read back and judged (it
    // keeps a VFO switch and a swap without acting on them).
    bool moves;
  };
  const auto b_into = [](const BandOnSim& b) { return RadioCommand(cmd::SetVfoBFrequency{b.into()}); };
  const Case cases[] = {
      {"VFO B selected, in the band", b_into,
       [](const BandOnSim&) { return RadioCommand(cmd::SetActiveVfo{Vfo::B}); }, false},
      {"VFO B swapped in from the band", b_into, [](const BandOnSim&) { return RadioCommand(cmd::VfoSwap{}); },
       false},
      {"VFO B set into the band in split", [](const BandOnSim&) { return RadioCommand(cmd::ToggleSplit{true}); },
       b_into, true},
  };
  const auto refused_unknown = detail::unknown_frequency_refusal_text("PTT");
  // The IC-7300 acknowledges each of them (a NewCAT radio's sets have no answer to lose).
  const SimRadio radio = sim_radios[0];
  {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", radio.name, c.name));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      on.talking = true;
      const auto band = band_on(on);
      std::vector<RadioEvent> seen;
      on.rig.send(cmd::SetRxFrequency{0, band.outside()});
      on.rig.send(c.answered(band));
      on.run(seen, 300ms);
      seen.clear();  // what the client is told from here on
      const auto from = wire_labels(on).size();
      on.deaf(true);
      ASSERT_TRUE(on.rig.commands->try_send(c.lost(band)));
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      ASSERT_TRUE(on.until(seen, [&] { return last_key_told(seen).has_value(); }, 10s))
          << "the key-down was never judged: " << ::testing::PrintToString(texts(seen));
      on.deaf(false);
      EXPECT_EQ(count_prefix(frames_since(on, from), "PTT 1"), 0u)
          << "keyed on VFOs not known: " << ::testing::PrintToString(frames_since(on, from));
      EXPECT_FALSE(on.keyed());
      EXPECT_EQ(last_key_told(seen), std::optional<bool>(false));
      EXPECT_TRUE(shows_error(seen, refused_unknown)) << ::testing::PrintToString(texts(seen));
      if (!c.moves) continue;
      // The radio answers again: its VFOs are read and shown, and judged.
      ASSERT_TRUE(on.until(
          seen,
          [&] {
            return std::ranges::any_of(seen, [&](const RadioEvent& e) {
              const auto* v = std::get_if<event::VfoState>(&e);
              return v && (v->vfo.rx_frequency() == band.into() || v->vfo.tx_frequency() == band.into());
            });
          },
          10s))
          << "the VFOs the radio has are never shown";
      base::log::Capture capture;
      seen.clear();
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      ASSERT_TRUE(on.until(seen, [&] { return last_key_told(seen).has_value(); }, 5s));
      EXPECT_EQ(count_prefix(frames_since(on, from), "PTT 1"), 0u);
      EXPECT_FALSE(on.keyed());
      EXPECT_TRUE(capture.contains(refusal_text("TraditionalRadio: PTT", band.into())));
      EXPECT_FALSE(shows_error(seen, refusal_text("PTT", band.into()))) << "a band's refusal is logged, not told";
    }
  }
}

// Keyed on 7.150 MHz, the knob turned to 7.160 MHz in steps of 2 kHz: the steps outside the band
// reach the radio, the first one into it and every one after it do not while it transmits, and
// the page is told why (once, not at each step) and shown where the radio stays. The over goes
// on outside the band, and once unkeyed the knob tunes into it.
TEST(TraditionalRadioBands, AKnobTurnedIntoABandWhileKeyedStopsAtItsEdge) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    on.talking = true;
    const auto band = band_on(on);
    std::vector<RadioEvent> seen;
    ASSERT_NO_FATAL_FAILURE(key_outside(on, band, seen));
    const auto from = wire_labels(on).size();
    for (std::uint64_t hz = band.outside() + 2'000; hz <= band.into(); hz += 2'000) {
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, hz}));
      on.run(seen, 50ms);
    }
    on.run(seen, 1s);
    const auto last_outside = band.outside() + 4'000;
    const auto frames = frames_since(on, from);
    EXPECT_EQ(radio_frequency(on), last_outside) << ::testing::PrintToString(frames);
    for (const auto& f : frames) {
      if (!f.starts_with("FREQ ")) continue;
      EXPECT_LT(std::stoull(f.substr(5)), band.low()) << "tuned into the band keyed";
    }
    EXPECT_TRUE(on.keyed()) << "the over outside the band goes on";
    const auto retold = retune_refusal_text(band.low() + 1'000);
    EXPECT_EQ(std::ranges::count(texts(seen), retold), 1)
        << "told at each step: " << ::testing::PrintToString(texts(seen));
    const auto shown = std::ranges::find_if(seen.rbegin(), seen.rend(), [](const RadioEvent& e) {
      auto* f = std::get_if<event::RxFrequency>(&e);
      return f && f->rx == 0;
    });
    ASSERT_NE(shown, seen.rend());
    EXPECT_EQ(std::get<event::RxFrequency>(*shown).hz, last_outside) << "the page shown the band";
    // The client hears that the radio is done with every set it was sent (the one before the over
    // and the knob's five steps), those refused and those folded into them too: its table of
    // frequencies asked and not yet reported holds none of them.
    const auto done = std::ranges::find_if(seen.rbegin(), seen.rend(), [](const RadioEvent& e) {
      return std::holds_alternative<event::TuningDone>(e);
    });
    ASSERT_NE(done, seen.rend()) << "never told the radio is done with the knob's sets";
    EXPECT_EQ(std::get<event::TuningDone>(*done).count, 6u);
    EXPECT_LT(done - seen.rbegin(), shown - seen.rbegin()) << "told before the frequency the radio keeps";
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    ASSERT_TRUE(released(on, seen));
    on.rig.send(cmd::SetRxFrequency{0, band.into()});
    EXPECT_TRUE(on.until(seen, [&] { return radio_frequency(on) == band.into(); }, 5s)) << "receives in the band";
  }
}

// Keyed outside the band, the operator lets go, and the radio refuses the PTT off (it goes on
// transmitting) or its answers are lost (it may have): while the release is owed and retried, a
// set into the band is not made, and the page is told why.
TEST(TraditionalRadioBands, ARetuneWhileAReleaseIsNotConfirmedIsNotMade) {
  const SimBytes nak = {0xFE, 0xFE, 0xE0, 0x94, 0xFA, 0xFD};
  struct Case {
    const char* name;
    std::function<void(OnSimRadio&)> release_fails;
  };
  const Case cases[] = {
      {"PTT off refused", [&](OnSimRadio& on) { on.rig.sim.script(0x1C, 0x00, nak); }},
      // Every answer lost from the release on: its retries are not confirmed either.
      {"PTT off's answers lost", [](OnSimRadio& on) { on.deaf(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnSimRadio on(sim_radios[0]);
    if (::testing::Test::HasFailure()) return;
    on.talking = true;
    const auto band = band_on(on);
    std::vector<RadioEvent> seen;
    ASSERT_NO_FATAL_FAILURE(key_outside(on, band, seen));
    const auto from = wire_labels(on).size();
    c.release_fails(on);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    // The release's exchange ends (refused, or unanswered past its limit) before the set comes.
    ASSERT_TRUE(on.until(seen, [&] { return count_prefix(frames_since(on, from), "PTT 0") > 0; }, 5s));
    on.run(seen, 1500ms);
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, band.into()}));
    on.run(seen, 1s);
    EXPECT_EQ(radio_frequency(on), band.outside()) << ::testing::PrintToString(frames_since(on, from));
    EXPECT_TRUE(shows_error(seen, retune_refusal_text(band.into()))) << ::testing::PrintToString(texts(seen));
  }
}

// A retune into the band right behind the PTT off (the operator lets go and clicks a spot in
// it), on a healthy line and on one answering 400 ms late: the set waits for the release's
// exchange, reaches a radio that took the release, and is made, nothing refused. It was judged
// while the PTT off was still on its way and refused "while transmitting".
TEST(TraditionalRadioBands, ARetuneRightBehindAReleaseIsMadeOnceTheRadioHasTakenIt) {
  for (const SimRadio radio : sim_radios) {
    for (const auto delay : {0ms, 400ms}) {
      SCOPED_TRACE(fmt::format("{}, answers {} ms late", radio.name, delay.count()));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      on.talking = true;
      const auto band = band_on(on);
      std::vector<RadioEvent> seen;
      ASSERT_NO_FATAL_FAILURE(key_outside(on, band, seen));
      on.reply_delay(delay);
      const auto from = wire_labels(on).size();
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetRxFrequency{0, band.into()}));
      EXPECT_TRUE(on.until(seen, [&] { return radio_frequency(on) == band.into(); }, 5s))
          << ::testing::PrintToString(frames_since(on, from)) << ::testing::PrintToString(texts(seen));
      EXPECT_FALSE(on.keyed());
      EXPECT_FALSE(shows_error(seen, retune_refusal_text(band.into()))) << ::testing::PrintToString(texts(seen));
      const auto frames = frames_since(on, from);
      const auto off = std::ranges::find(frames, "PTT 0");
      const auto set = std::ranges::find(frames, fmt::format("FREQ {}", band.into()));
      EXPECT_LT(off, set) << "the release goes first: " << ::testing::PrintToString(frames);
    }
  }
}

// The VFOs moved while keyed so that the radio would listen or transmit in the band (VFO A set
// into it; split or a swap onto VFO B, set into it beforehand): nothing of it reaches the radio
// while it transmits, the page is told, and the same command once unkeyed does reach it.
TEST(TraditionalRadioBands, VfoChangesIntoABandWhileKeyedAreNotMade) {
  struct Change {
    const char* name;
    bool b_in_band;
    std::function<RadioCommand(const BandOnSim&)> command;
    // What the radio holds of the VFOs this change moves.
    std::function<std::string(const OnSimRadio&)> held;
  };
  const auto frequency_held = [](const OnSimRadio& on) { return std::to_string(radio_frequency(on)); };
  const Change changes[] = {
      {"VFO A set into the band", false, [](const BandOnSim& b) { return RadioCommand(cmd::SetVfoAFrequency{b.into()}); },
       frequency_held},
      {"split onto VFO B in the band", true, [](const BandOnSim&) { return RadioCommand(cmd::ToggleSplit{true}); },
       [](const OnSimRadio& on) {
         return on.radio.icom ? ::testing::PrintToString(on.rig.sim.kept(0x0F, std::nullopt)) : on.yaesu.value("FT");
       }},
      {"VFO B swapped in from the band", true, [](const BandOnSim&) { return RadioCommand(cmd::VfoSwap{}); },
       [](const OnSimRadio& on) {
         return on.radio.icom ? ::testing::PrintToString(on.rig.sim.kept(0x07, std::nullopt)) : on.yaesu.value("FA");
       }},
  };
  for (const SimRadio radio : sim_radios) {
    for (const auto& c : changes) {
      SCOPED_TRACE(fmt::format("{}: {}", radio.name, c.name));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      on.talking = true;
      const auto band = band_on(on);
      std::vector<RadioEvent> seen;
      on.rig.send(cmd::SetRxFrequency{0, band.outside()});
      // Listening and transmitting on A outside the band: B may lie in it.
      if (c.b_in_band) on.rig.send(cmd::SetVfoBFrequency{band.into()});
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
      ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
      const auto before = c.held(on);
      ASSERT_TRUE(on.rig.commands->try_send(c.command(band)));
      on.run(seen, 1s);
      EXPECT_EQ(c.held(on), before) << "the radio was moved while it transmitted";
      EXPECT_TRUE(on.keyed());
      EXPECT_TRUE(shows_error(seen, retune_refusal_text(band.into()))) << ::testing::PrintToString(texts(seen));
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
      ASSERT_TRUE(released(on, seen));
      ASSERT_TRUE(on.rig.commands->try_send(c.command(band)));
      EXPECT_TRUE(on.until(seen, [&] { return c.held(on) != before; }, 5s)) << "unkeyed, the change is made";
    }
  }
}

// The radio's answer to a read of its transmit state is lost while TUNE is on, and the operator
// lets go at once: the release's own answer (the IC-7300's acknowledgement, the FT-991A's read
// back of "TX") is its own, not the lost one's. The radio reads one PTT off, and the page is
// shown TUNE off and never told that the release timed out.
TEST(TraditionalRadioOnSimRadios, AReleaseAfterALostAnswerIsTakenOnItsOwnAnswer) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_NO_FATAL_FAILURE(on.tune_on(seen));
    const auto lost = [&] { return radio.icom ? on.rig.sim.lost() : on.yaesu.lost(); };
    if (radio.icom)
      on.rig.sim.lose_next(0x1C, 0x00);
    else
      on.yaesu.lose_next("TX");
    ASSERT_TRUE(on.until(seen, [&] { return lost() == 1; }, 5s)) << "the transmit state is polled";
    const auto before = on.frames().size();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false}));
    ASSERT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s));
    on.run(seen, 3s);
    const auto frames = on.frames();
    const std::vector<std::string> since(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end());
    EXPECT_EQ(std::ranges::count(since, "PTT 0"), 1) << ::testing::PrintToString(since);
    EXPECT_EQ(std::ranges::count(since, "PTT 1"), 0) << ::testing::PrintToString(since);
    EXPECT_EQ(texts(seen), std::vector<std::string>{}) << "told nothing but the key's state";
    const auto tune = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                           [](const RadioEvent& e) { return std::holds_alternative<event::Tune>(e); });
    ASSERT_NE(tune, seen.rend());
    EXPECT_FALSE(std::get<event::Tune>(*tune).on);
  }
}

// A radio answering every frame 600 ms late (past the 500 ms limit), keyed by TUNE before it
// fell late and after: it is waited for as long as its answers show it needs, so it is never
// told lost or silent, its key-down is taken and shown, it stays keyed until the operator lets
// go, and TUNE off unkeys it while it still answers late (before, the key-down asked of a late
// radio counted as failed, and TUNE off wrote nothing: it transmitted on for 20 s).
TEST(TraditionalRadioOnSlowRadios, ARadioAnsweringLateIsWaitedForKeyedAndReleased) {
  const auto last_tune = [](const std::vector<RadioEvent>& seen) {
    const auto t = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                        [](const RadioEvent& e) { return std::holds_alternative<event::Tune>(e); });
    return t == seen.rend() ? std::optional<bool>{} : std::optional<bool>{std::get<event::Tune>(*t).on};
  };
  for (const bool keyed_first : {true, false}) {
    for (const SimRadio radio : sim_radios) {
      SCOPED_TRACE(fmt::format("{}, {}", radio.name, keyed_first ? "keyed, then late" : "late, then keyed"));
      OnSimRadio on(radio);
      if (::testing::Test::HasFailure()) return;
      std::vector<RadioEvent> seen;
      if (keyed_first) {
        ASSERT_NO_FATAL_FAILURE(on.tune_on(seen));
      }
      seen.clear();
      on.reply_delay(600ms);
      if (!keyed_first) {
        ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{true}));
        ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
      }
      on.run(seen, 4s);
      EXPECT_TRUE(on.keyed());
      EXPECT_EQ(last_tune(seen).value_or(keyed_first), true) << "shown not tuning while the radio transmits";
      EXPECT_EQ(texts(seen), std::vector<std::string>{}) << "told more than the key's state";
      const auto before = on.frames().size();
      ASSERT_TRUE(on.rig.commands->try_send(cmd::SetTune{false}));
      EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 5s)) << "TUNE off left the late radio keyed";
      on.run(seen, 2s);
      EXPECT_FALSE(on.keyed());
      EXPECT_EQ(last_tune(seen), false);
      const auto frames = on.frames();
      EXPECT_EQ(std::count(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(), "PTT 1"), 0);
      on.reply_delay(0ms);
    }
  }
}

// A radio whose answers fall 600 ms late just as its client lets go: PTT off is the first
// exchange answered late, so the wait has not grown yet and the answer comes after it. The
// radio unkeys when it reads the release; once it answers, the page is shown receive within
// an exchange, and it is never shown keyed again nor told that the release failed or that it
// was taken when sent again, for as long as the line stays slow.
TEST(TraditionalRadioOnSlowRadios, AReleaseAnsweredLateOnItsFirstLateExchangeIsShownTaken) {
  for (const SimRadio radio : sim_radios) {
    SCOPED_TRACE(radio.name);
    OnSimRadio on(radio);
    if (::testing::Test::HasFailure()) return;
    std::vector<RadioEvent> seen;
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{true}));
    ASSERT_TRUE(on.until(seen, [&] { return on.keyed(); }, 5s));
    on.run(seen, 500ms);
    seen.clear();
    on.reply_delay(600ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(on.rig.commands->try_send(cmd::SetPtt{false}));
    EXPECT_TRUE(on.until(seen, [&] { return !on.keyed(); }, 2s)) << "the release never reached the radio";
    const auto shown_keyed = [&] {
      const auto p = std::ranges::find_if(seen.rbegin(), seen.rend(),
                                          [](const RadioEvent& e) { return std::holds_alternative<event::Ptt>(e); });
      return p != seen.rend() && std::get<event::Ptt>(*p).on;
    };
    // Shown as the radio has it, every moment from one exchange after its answer on.
    std::optional<std::chrono::steady_clock::duration> keyed_shown_at;
    const auto watch = [&] {
      if (shown_keyed() && std::chrono::steady_clock::now() - sent > 1800ms && !keyed_shown_at)
        keyed_shown_at = std::chrono::steady_clock::now() - sent;
      return false;
    };
    on.until(seen, watch, 6s);
    EXPECT_FALSE(on.keyed());
    EXPECT_FALSE(keyed_shown_at.has_value())
        << "shown keyed "
        << std::chrono::duration_cast<std::chrono::milliseconds>(keyed_shown_at.value_or(0s)).count()
        << " ms after the release the radio took";
    EXPECT_FALSE(std::ranges::any_of(seen, [](const RadioEvent& e) {
      auto* p = std::get_if<event::Ptt>(&e);
      return p && p->on;
    })) << "shown keyed after the release";
    EXPECT_EQ(texts(seen), std::vector<std::string>{}) << "told the release failed or was taken again";
    const auto frames = on.frames();
    EXPECT_EQ(std::ranges::count(frames, "PTT 1"), 1) << ::testing::PrintToString(frames);
    on.reply_delay(0ms);
    on.run(seen, 500ms);
  }
}

// An FTDX3000 answering every frame 300 ms late (in time, but slow: its polls queue at its port)
// is keyed at its own front panel. The key is shown once two reads of its transmit state agree
// (a single stray read changes nothing), and those reads do not wait behind the polls queued:
// the radio reads no more than six frames (under 2 s of its answers) before the page is shown
// the key. Before, the transmit state came round every eleven frames, over 3 s.
TEST(TraditionalRadioOnSlowRadios, AKeyAtAnFtdx3000sFrontPanelIsShownWithinTwoSecondsOfItsAnswers) {
  OnSimRadio on({"FTDX3000", false, testing::NewcatSimModel::Ftdx3000});
  if (::testing::Test::HasFailure()) return;
  on.reply_delay(300ms);
  std::vector<RadioEvent> seen;
  on.run(seen, 2500ms);  // the polls back up behind the slow answers
  seen.clear();
  on.yaesu.clear_received();
  on.yaesu.set_value("TX", "1");
  const auto shown = [&] {
    return std::ranges::any_of(seen, [](const RadioEvent& e) {
      auto* p = std::get_if<event::Ptt>(&e);
      return p && p->on && p->at_radio;
    });
  };
  ASSERT_TRUE(on.until(seen, shown, 15s)) << "the key at the radio is never shown";
  const auto read = on.yaesu.received();
  std::printf("shown after the radio read %zu frames (%td reads of its transmit state)\n", read.size(),
              std::ranges::count(read, "TX"));
  EXPECT_LE(read.size(), 6u) << ::testing::PrintToString(read);
  on.yaesu.set_value("TX", "0");
  on.reply_delay(0ms);
  on.run(seen, 300ms);
}

// ---- a composite over the simulated IC-7300 -----------------------------------------------------

// A composite whose one radio, the simulated IC-7300, serves every role, driven as a page drives
// it: its commands, its events kept in `seen`, its spectrum let go.
struct CompositeOnIcomSim {
  OnSimRadio on{sim_radios[0]};
  base::Sender<RadioCommand> commands;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> spectrum;
  base::JoinHandle<std::expected<void, std::string>> task;

  CompositeOnIcomSim() {
    std::vector<ChildLink> links;
    links.push_back(ChildLink{"IC-7300", *on.rig.commands, std::move(*on.rig.events),
                              RoleFlags{.tx = true, .rx_audio = true, .spectrum = true, .control = true}});
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(1);
    auto [monitor_tx, monitor_rx] = base::channel<spectrum::SpectrumFrame>(1);
    auto [tx_rows_tx, tx_rows_rx] = base::channel<spectrum::SpectrumFrame>(1);
    CompositeRadio composite(
        std::move(links),
        RoleStreams{std::move(audio_rx), std::move(*on.rig.spectrum), std::move(monitor_rx), std::move(tx_rows_rx)},
        {});
    commands = composite.ends.commands;
    events.emplace(std::move(*composite.ends.events));
    spectrum.emplace(std::move(*composite.ends.spectrum));
    task = base::spawn(on.rig.io.get_executor(), CompositeRadio::run(std::move(composite)));
  }
  ~CompositeOnIcomSim() {
    commands = {};
    on.rig.run_until([&] { return task.is_finished(); }, 3s);
  }
  template <class Pred>
  bool until(std::vector<RadioEvent>& seen, Pred done, std::chrono::milliseconds limit) {
    return on.rig.run_until(
        [&] {
          while (auto e = events->try_recv()) seen.push_back(std::move(*e));
          while (spectrum->try_recv()) {
          }
          return done();
        },
        limit);
  }
  // Every frame the radio read: PTT as "PTT 1" / "PTT 0", a set of either VFO as "VFO", a
  // split set as "SPLIT", anything else as "poll".
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : on.rig.sim.received()) {
      if (f.size() == 8 && f[4] == 0x1C && f[5] == 0x00)
        out.push_back(fmt::format("PTT {}", f[6]));
      else if ((f.size() == 12 && f[4] == 0x25) || (f.size() == 11 && f[4] == 0x05))
        out.push_back("VFO");
      else if (f.size() == 7 && f[4] == 0x0F)
        out.push_back("SPLIT");
      else
        out.push_back("poll");
    }
    return out;
  }
  // VFO A is the one selected, VFO B the other.
  std::uint64_t vfo_a_hz() const { return on.rig.sim.frequency(); }
  std::uint64_t vfo_b_hz() const {
    const auto bcd = on.rig.sim.kept(0x25, 0x01);
    std::uint64_t hz = 0;
    for (auto it = bcd.rbegin(); it != bcd.rend(); ++it) hz = hz * 100 + (*it >> 4) * 10 + (*it & 0x0F);
    return hz;
  }
};

// TUNE keyed through a composite over a radio that answers every frame 400 ms late, a knob of
// 100 steps in 2.5 s, then TUNE off: the radio reads PTT off next, after at most the exchange
// already on the line (each step had cost three exchanges, split among them, and the release
// waited behind minutes of them), and both VFOs end on the knob's last step after a handful of
// sets; split, never changed, is not sent again.
TEST(CompositeOnSlowCatRadio, ATuneReleaseGoesAheadOfAKnobWhoseSetsComeToItsLastStep) {
  CompositeOnIcomSim c;
  if (::testing::Test::HasFailure()) return;
  std::vector<RadioEvent> seen;
  ASSERT_TRUE(c.commands.try_send(cmd::SetTune{true}));
  ASSERT_TRUE(c.until(seen, [&] { return c.on.keyed(); }, 5s));
  c.on.reply_delay(400ms);
  c.until(seen, [] { return false; }, 600ms);
  const auto knob_from = c.frames().size();
  std::uint64_t last = 0;
  for (int step = 1; step <= 100; ++step) {
    last = 7'074'000 + static_cast<std::uint64_t>(step) * 10;
    ASSERT_TRUE(c.commands.try_send(cmd::SetRxFrequency{0, last}));
    c.until(seen, [] { return false; }, 25ms);
  }
  const auto asked = c.frames().size();
  ASSERT_TRUE(c.commands.try_send(cmd::SetTune{false}));
  ASSERT_TRUE(c.until(seen, [&] { return !c.on.keyed(); }, 5s)) << "TUNE off never reached the radio";
  const auto all = c.frames();
  const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(asked), all.end());
  const auto off = std::ranges::find(after, "PTT 0");
  ASSERT_NE(off, after.end());
  EXPECT_LE(std::distance(after.begin(), off), 1)
      << "frames the radio read between the release's ask and its PTT off: " << ::testing::PrintToString(after);
  EXPECT_TRUE(c.until(seen, [&] { return c.vfo_a_hz() == last && c.vfo_b_hz() == last; }, 10s))
      << "the radio did not end on the knob's last step: " << c.vfo_a_hz() << ", " << c.vfo_b_hz();
  const auto frames = c.frames();
  const std::vector<std::string> knob(frames.begin() + static_cast<std::ptrdiff_t>(knob_from), frames.end());
  EXPECT_LT(std::ranges::count(knob, "VFO"), 20) << ::testing::PrintToString(knob);
  EXPECT_LE(std::ranges::count(knob, "SPLIT"), 1) << ::testing::PrintToString(knob);
  EXPECT_EQ(std::ranges::count(knob, "PTT 1"), 0) << ::testing::PrintToString(knob);
}

}  // namespace
}  // namespace corvat::radio::traditional_radio_sim_test
