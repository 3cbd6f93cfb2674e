// The CAT radio's task over the Icom network driver and the simulated network radio on a
// loopback address, in real time: what the client receives when the first request is lost,
// when the radio sends no audio, when it goes away or freezes, and when it comes back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/icom_net_open.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/icom_net_sim.hpp"

namespace corvat::radio::traditional_radio_net_test {
namespace {

using namespace std::chrono_literals;
using radio_messages::RadioCommand;
namespace cmd = radio_messages::cmd;
using Ready = std::expected<void, std::string>;
using TaskEnd = std::expected<void, TraditionalError>;

// A fixed port: a radio that comes back answers where it was.
testing::IcomNetSimConfig radio_at(const char* address, std::uint16_t port) {
  return {.address = address, .user = "u", .password = "p", .civ_addr = 0x94, .frequency = 3'600'000,
          .control_port = port};
}

struct NetRig {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  config::NetCfg net;
  std::optional<base::Sender<RadioCommand>> commands;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::OneshotReceiver<Ready>> ready;
  base::JoinHandle<TaskEnd> task;
  std::vector<RadioEvent> seen;  // every event so far, in order

  explicit NetRig(const testing::IcomNetSim& sim)
      : net{sim.address(), sim.control_port(), "u", "p"} {}
  ~NetRig() {
    commands.reset();
    if (task && !task.is_finished()) task.abort();
    run_until([&] { return !task || task.is_finished(); }, 2s);
  }

  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.run_for(5ms);
      if (events)
        while (auto e = events->try_recv()) seen.push_back(std::move(*e));
    }
    return done();
  }

  void start() {
    auto opened = std::make_shared<std::optional<std::shared_ptr<cat::Transceiver>>>();
    auto opener = [](config::NetCfg net,
                     std::shared_ptr<std::optional<std::shared_ptr<cat::Transceiver>>> out) -> boost::asio::awaitable<void> {
      *out = co_await cat::open_icom_net(std::move(net));
    };
    (void)base::spawn(io.get_executor(), opener(net, opened));
    ASSERT_TRUE(run_until([&] { return opened->has_value(); }));
    ASSERT_TRUE(**opened);
    TraditionalRadio radio(**opened, {});
    radio.reopen = [net = net] { return cat::open_icom_net(net); };
    events = std::move(*radio.ends.events);
    commands = radio.ends.commands;
    auto [ready_tx, ready_rx] = base::oneshot<Ready>();
    ready = std::move(ready_rx);
    task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
  }

  std::optional<Ready> wait_ready() {
    std::optional<Ready> got;
    run_until([&] {
      if (auto r = ready->try_recv()) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }
  // Started and connected (the radio reported ready).
  void connect() {
    start();
    auto ready = wait_ready();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready) << ready->error();
  }
  void send(RadioCommand command) {
    ASSERT_TRUE(commands->try_send(std::move(command)));
    run_until([] { return false; }, 200ms);
  }

  // The index of the first event from `from` on that `pred` accepts, waiting up to `limit`.
  template <class Pred>
  std::optional<std::size_t> wait_for(Pred pred, std::size_t from, std::chrono::milliseconds limit) {
    std::optional<std::size_t> at;
    run_until(
        [&] {
          for (std::size_t i = from; i < seen.size() && !at; ++i)
            if (pred(seen[i])) at = i;
          return at.has_value();
        },
        limit);
    return at;
  }
  std::optional<std::size_t> error_at(std::string_view prefix, std::size_t from, std::chrono::milliseconds limit) {
    return wait_for(
        [&](const RadioEvent& e) {
          auto* error = std::get_if<event::Error>(&e);
          return error && error->text.starts_with(prefix);
        },
        from, limit);
  }
  std::optional<std::size_t> reconnected_at(std::size_t from, std::chrono::milliseconds limit) {
    return wait_for([](const RadioEvent& e) { return std::holds_alternative<event::Reconnected>(e); }, from, limit);
  }
  std::vector<std::uint64_t> frequencies(std::size_t from, std::size_t to) const {
    std::vector<std::uint64_t> out;
    for (std::size_t i = from; i < to && i < seen.size(); ++i)
      if (auto* f = std::get_if<event::RxFrequency>(&seen[i])) out.push_back(f->hz);
    return out;
  }
};

// The first request is lost and read again within the probe's limit; a radio with no sound
// input is told as such; a radio that goes away is told with its cause, nothing asked
// meanwhile is echoed, and the radio is reopened once it is back, its state sent again.
TEST(TraditionalRadioOnIcomNetSim, ALostRequestSilentAudioAndARadioThatGoesAndComesBack) {
  auto config = radio_at("127.26.3.1", 50311);
  config.drop_civ = 1;
  config.send_audio = false;
  std::optional<testing::IcomNetSim> sim;
  sim.emplace(config);
  NetRig rig(*sim);
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  EXPECT_EQ(rig.frequencies(0, rig.seen.size()), std::vector<std::uint64_t>{3'600'000});

  ASSERT_TRUE(rig.error_at("no receive audio from the radio for 3 s although its link is up", 0, 5s));

  sim.reset();
  const auto lost = rig.error_at("CAT link lost: ", 0, 3s);
  ASSERT_TRUE(lost);
  const auto& text = std::get<event::Error>(rig.seen[*lost]).text;
  EXPECT_TRUE(text.ends_with("socket error: Connection refused")) << text;
  rig.send(cmd::SetRxFrequency{0, 3'601'000});

  config.drop_civ = 0;
  config.send_audio = true;
  sim.emplace(config);
  const auto back = rig.reconnected_at(*lost, 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(rig.frequencies(*lost, rig.seen.size()), std::vector<std::uint64_t>{3'600'000});
  rig.send(cmd::SetRxFrequency{0, 3'602'000});
  EXPECT_EQ(rig.frequencies(*back, rig.seen.size()).back(), 3'602'000u);
  // The set reached the radio that came back (3 602 000 Hz in BCD, least significant first).
  const std::vector<std::uint8_t> set{0xFE, 0xFE, 0x94, 0xE0, 0x05, 0x00, 0x20, 0x60, 0x03, 0x00, 0xFD};
  const auto frames = sim->civ_frames();
  EXPECT_NE(std::ranges::find(frames, set), frames.end());
}

// A radio that freezes is given up after 5 s of silence, told, and reopened once it answers.
TEST(TraditionalRadioOnIcomNetSim, AFrozenRadioIsToldAndReopenedWhenItAnswersAgain) {
  testing::IcomNetSim sim(radio_at("127.26.3.2", 50312));
  NetRig rig(sim);
  ASSERT_NO_FATAL_FAILURE(rig.connect());
  const auto from = rig.seen.size();
  sim.go_silent();
  const auto lost = rig.error_at("CAT link lost: ", from, 8s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<event::Error>(rig.seen[*lost]).text, "CAT link lost: radio silent for 5 s");
  sim.resume();
  ASSERT_TRUE(rig.reconnected_at(*lost, 10s));
  rig.send(cmd::Stop{});
  EXPECT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
}

// A radio keyed by its client whose link drops: the server behind it may keep its rig keyed
// through the loss (stopped and started again, or frozen and thawed). Once the link is back
// the radio is unkeyed, the client is told so in words, and nothing shows the client a key
// it did not press.
TEST(TraditionalRadioOnIcomNetSim, ARadioStillKeyedWhenItsLinkComesBackIsUnkeyed) {
  for (bool restarted : {true, false}) {
    SCOPED_TRACE(restarted ? "server stopped and started" : "server frozen and thawed");
    auto config = radio_at(restarted ? "127.26.3.3" : "127.26.3.4", restarted ? 50313 : 50314);
    std::optional<testing::IcomNetSim> sim;
    sim.emplace(config);
    NetRig rig(*sim);
    ASSERT_NO_FATAL_FAILURE(rig.connect());
    // Keyed by its client. A host loaded enough to starve the link for seconds may make the
    // link drop the key-down (the link's own silence rule, a fault of neither side): the
    // client keys again, as an operator would.
    bool keyed = false;
    for (int attempt = 0; attempt < 3 && !keyed; ++attempt) {
      rig.send(cmd::SetPtt{true});
      keyed = rig.run_until([&] { return sim->keyed(); }, 10s);
    }
    ASSERT_TRUE(keyed);
    const auto from = rig.seen.size();
    if (restarted) {
      sim.reset();
    } else {
      sim->go_silent();
    }
    const auto lost = rig.error_at("CAT link lost: ", from, 8s);
    ASSERT_TRUE(lost);
    // The server is away for a while, as a restarted one is: the session has tried it meanwhile.
    rig.run_until([] { return false; }, 2500ms);
    // A frozen server still hears what it cannot answer: the session's PTT off, written as its
    // link goes, may have reached the rig already. Otherwise the rig transmits until it is back.
    bool unkeyed_at_the_loss = false;
    if (restarted) {
      config.keyed = true;  // the rig behind the server never stopped transmitting
      sim.emplace(config);
    } else {
      unkeyed_at_the_loss = !sim->keyed();
      sim->resume();
    }
    const auto returned = std::chrono::steady_clock::now();
    const auto back = rig.reconnected_at(*lost, 15s);
    ASSERT_TRUE(back);
    // Judged by what the radio and the client get; a loaded host may take its time over it.
    EXPECT_TRUE(rig.run_until([&] { return !sim->keyed(); }, 15s)) << "the radio is unkeyed once it is back";
    if (unkeyed_at_the_loss) {
      std::printf("PTT off reached the radio as its link went\n");
    } else {
      std::printf("PTT off reached the radio %.2f s after its server was back\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count());
      EXPECT_TRUE(rig.error_at("PTT released: the radio was still transmitting when its link came back", *lost, 10s));
    }
    for (std::size_t i = *lost; i < rig.seen.size(); ++i) {
      if (auto* ptt = std::get_if<event::Ptt>(&rig.seen[i])) {
        EXPECT_FALSE(ptt->on) << "event " << i;
      }
    }
    rig.send(cmd::Stop{});
    EXPECT_TRUE(rig.run_until([&] { return rig.task.is_finished(); }));
  }
}

}  // namespace
}  // namespace corvat::radio::traditional_radio_net_test
