// The CAT radio's task against the Icom driver and a simulated IC-7300 on a pseudo-terminal,
// in real time: what a client asks reaches the radio's own settings, and a silent radio is
// reported after the real 2 s probe limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "corvat/testing/serial_sim.hpp"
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
  std::optional<base::OneshotReceiver<Ready>> ready;
  base::JoinHandle<TaskEnd> task;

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

  void start(config::TraditionalRadioOptions options) {
    // The driver's own tasks (transceive events) run on the executor it is opened on.
    auto on_ours = std::make_shared<std::optional<std::expected<std::shared_ptr<cat::IcomStock>, cat::SerialError>>>();
    auto opener = [](std::string path, std::shared_ptr<std::optional<std::expected<std::shared_ptr<cat::IcomStock>,
                                                                                    cat::SerialError>>> out)
        -> boost::asio::awaitable<void> {
      *out = co_await cat::IcomStock::open(
          path, 19200, 0x94, cat::capabilities::ic7300, "IC-7300",
          [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
    };
    (void)base::spawn(io.get_executor(), opener(pty.slave_path(), on_ours));
    ASSERT_TRUE(run_until([&] { return on_ours->has_value(); }));
    ASSERT_TRUE(**on_ours);
    std::shared_ptr<cat::IcomStock> rig = ***on_ours;

    TraditionalRadio radio(rig, std::move(options));
    radio.audio_host = testing::sound_card_host();
    events = std::move(*radio.ends.events);
    commands = radio.ends.commands;
    auto [ready_tx, ready_rx] = base::oneshot<Ready>();
    ready = std::move(ready_rx);
    task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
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

// The radio's USB cable pulled while keyed: the port's reads fail, and the task ends instead of
// streaming on with every poll failing, telling the client what happened.
TEST(TraditionalRadioOnIcomSim, AClosedPortEndsTheTaskWithTheCause) {
  SimRig rig;
  rig.start({});
  auto ready = rig.wait_ready();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error();
  rig.send(cmd::SetPtt{true});
  ASSERT_EQ(rig.sim.kept(0x1C, 0x00), (SimBytes{0x01}));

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
  EXPECT_EQ(ready->error(), "radio not responding (CAT read timed out)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace corvat::radio::traditional_radio_sim_test
