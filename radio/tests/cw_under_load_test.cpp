// CW overs copied at the simulated radio beside six busy loops: a measurement, run by hand
// (disabled in CI: it takes two minutes and loads two cores on purpose).
//
//   build/test/bin/corvat_radio_tests --gtest_also_run_disabled_tests --gtest_filter='CwUnderLoad.*'
//
// The radio task runs on a lane of a runtime shaped as the proxy's (two runtime threads, the
// lane) with the Protocol 1 sender it starts; a task on the same lane keys the overs as the
// session's CW scheduler sends a straight-key client's changes (each at its target, carrying
// it), PTT released 20 ms after the last key-up. The proxy's threads are held to cores 0 and 1
// with six `yes` loops on the same cores; the simulated radio runs on the other cores at a
// real-time priority above the proxy's, as the hardware would run whatever the host does. Each over is judged twice: in the samples the radio got, and as the radio
// plays them (each packet from the kernel's receive stamp, an empty buffer playing silence).
// Copied means what a reader at 20 wpm hears: the same marks and spaces, each of its kind (a
// mark under two units a dit, a space under two units inside a letter, under five between
// letters). Run once with the lane at normal priority and once as the proxy runs it (it asks
// for real-time priority; as root it gets it).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/keyer/thread_priority.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "sim_device.hpp"

extern char** environ;

namespace corvat::radio::cw_under_load_test {
namespace {

namespace asio = boost::asio;
namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;

constexpr double unit_ms = 60.0;  // 20 wpm
constexpr double rate = 48'000.0;

// The marks and spaces of "CQ DE TEST" in units: positive a mark, negative a space.
std::vector<int> over_units() {
  const char* letters[] = {"-.-.", "--.-", " ", "-..", ".", " ", "-", ".", "...", "-"};
  std::vector<int> out;
  for (const char* l : letters) {
    if (l[0] == ' ') {
      out.back() = -7;
      continue;
    }
    for (const char* e = l; *e != '\0'; ++e) {
      out.push_back(*e == '-' ? 3 : 1);
      out.push_back(-1);
    }
    out.back() = -3;
  }
  out.pop_back();
  return out;
}

// What a reader makes of an element `ms` long: 1 or 3 for marks, -1, -3 or -7 for spaces.
int heard_as(bool mark, double ms) {
  const double units = ms / unit_ms;
  if (mark) return units < 2.0 ? 1 : 3;
  return units < 2.0 ? -1 : units < 5.0 ? -3 : -7;
}

struct Element {
  bool mark;
  double ms;
};

// Marks and spaces of a played signal: `level` per sample, `at` its instant in ms.
std::vector<Element> elements(const std::vector<double>& level, const std::vector<double>& at) {
  double peak = 0.0;
  for (double v : level) peak = std::max(peak, v);
  std::vector<Element> out;
  std::optional<double> mark_from, space_from;
  for (std::size_t k = 0; k < level.size(); ++k) {
    const bool on = level[k] >= peak / 2;
    if (on && !mark_from) {
      if (space_from) out.push_back({false, at[k] - *space_from});
      mark_from = at[k];
      space_from.reset();
    } else if (!on && mark_from) {
      out.push_back({true, at[k] - *mark_from});
      mark_from.reset();
      space_from = at[k];
    }
  }
  return out;
}

struct Packet {
  double arrived_ms;
  std::vector<double> level;  // 126 transmit magnitudes
};

// The keyed data packets of each transmission (a run with MOX set), from the wire format.
std::vector<std::vector<Packet>> keyed_runs(const std::vector<testing::SimDatagram>& all) {
  std::vector<std::vector<Packet>> runs;
  bool in_run = false;
  for (const auto& d : all) {
    if (d.bytes.size() != 1032 || d.bytes[0] != 0xEF || d.bytes[1] != 0xFE || d.bytes[2] != 0x01) continue;
    if ((d.bytes[11] & 0x01) == 0) {
      in_run = false;
      continue;
    }
    if (!in_run) runs.emplace_back();
    in_run = true;
    Packet p;
    // CORVAT_CW_LOAD_BY_READ: by when the simulator's thread read it (a check on the stamps).
    p.arrived_ms = std::getenv("CORVAT_CW_LOAD_BY_READ") != nullptr
                       ? std::chrono::duration<double, std::milli>(d.at.time_since_epoch()).count()
                       : std::chrono::duration<double, std::milli>(d.arrived.time_since_epoch()).count();
    for (const std::size_t sub : {std::size_t{8}, std::size_t{520}})
      for (std::size_t k = 0; k < 63; ++k) {
        const std::uint8_t* s = d.bytes.data() + sub + 8 + 8 * k + 4;
        const double i = static_cast<std::int16_t>(s[0] << 8 | s[1]);
        const double q = static_cast<std::int16_t>(s[2] << 8 | s[3]);
        p.level.push_back(std::hypot(i, q) / 32767.0);
      }
    runs.back().push_back(std::move(p));
  }
  return runs;
}

struct Judged {
  bool copied_in_samples = false;
  bool copied_as_played = false;
  double worst_mark_error_ms = 0.0;    // as played, against the keyed length
  double worst_space_error_ms = 0.0;
  double dry_ms = 0.0;                 // the radio's buffer empty inside the over, in all
  double worst_dry_ms = 0.0;           // the longest of those
  double deepest_ms = 0.0;             // the most the radio's buffer held
};

bool copied(const std::vector<Element>& got, const std::vector<int>& keyed) {
  if (got.size() != keyed.size()) return false;
  for (std::size_t k = 0; k < got.size(); ++k)
    if (heard_as(got[k].mark, got[k].ms) != keyed[k]) return false;
  return true;
}

Judged judge(const std::vector<Packet>& run, const std::vector<int>& keyed) {
  Judged j;
  std::vector<double> level, in_samples, as_played;
  double play_end = 0.0;
  bool started = false;
  for (const auto& p : run) {
    double start = p.arrived_ms;
    if (started && start > play_end) {
      // Dry: silence until this packet came. Inside the over only (after its first mark).
      const double dry = start - play_end;
      j.dry_ms += dry;
      j.worst_dry_ms = std::max(j.worst_dry_ms, dry);
    }
    if (started) start = std::max(start, play_end);
    j.deepest_ms = std::max(j.deepest_ms, started ? play_end - p.arrived_ms : 0.0);
    started = true;
    for (std::size_t k = 0; k < p.level.size(); ++k) {
      level.push_back(p.level[k]);
      in_samples.push_back(static_cast<double>(in_samples.size()) * 1000.0 / rate);
      as_played.push_back(start + static_cast<double>(k) * 1000.0 / rate);
    }
    play_end = start + static_cast<double>(p.level.size()) * 1000.0 / rate;
  }
  // A gap in the played stream is silence: a sample after one starts a new stretch.
  std::vector<double> played_level;
  std::vector<double> played_at;
  for (std::size_t k = 0; k < level.size(); ++k) {
    if (k > 0 && as_played[k] - as_played[k - 1] > 1.5 * 1000.0 / rate) {
      played_level.push_back(0.0);
      played_at.push_back(as_played[k - 1] + 1000.0 / rate);
    }
    played_level.push_back(level[k]);
    played_at.push_back(as_played[k]);
  }
  const auto sampled = elements(level, in_samples);
  const auto played = elements(played_level, played_at);
  j.copied_in_samples = copied(sampled, keyed);
  j.copied_as_played = copied(played, keyed);
  if (played.size() == keyed.size()) {
    for (std::size_t k = 0; k < keyed.size(); ++k) {
      const double error = std::abs(played[k].ms - std::abs(keyed[k]) * unit_ms);
      double& worst = played[k].mark ? j.worst_mark_error_ms : j.worst_space_error_ms;
      worst = std::max(worst, error);
    }
  } else {
    j.worst_mark_error_ms = j.worst_space_error_ms = -1.0;  // elements split or merged
  }
  return j;
}

// Keys one over as the session's CW scheduler sends a client's changes: each at its target,
// carrying it; PTT on ahead of the lead, off 20 ms after the last key-up.
asio::awaitable<void> key_over(base::Sender<RadioCommand> commands, std::vector<int> units) {
  auto& clock = base::default_clock();
  (void)co_await commands.send(cmd::SetPtt{true});
  co_await clock.sleep_for(50ms);
  auto at = clock.now();
  for (const int u : units) {
    co_await clock.sleep_until(at);
    (void)co_await commands.send(cmd::SetCwKey{u > 0, at});
    at += std::chrono::milliseconds(static_cast<int>(std::abs(u) * unit_ms));
  }
  co_await clock.sleep_until(at);
  (void)co_await commands.send(cmd::SetCwKey{false, at});
  co_await clock.sleep_for(20ms);
  (void)co_await commands.send(cmd::SetPtt{false});
  co_await clock.sleep_for(400ms);
}

asio::awaitable<bool> run_overs(Radio& radio, base::Receiver<RadioEvent>& events, int overs) {
  auto executor = co_await asio::this_coro::executor;
  auto task = base::spawn(executor, Radio::run(radio));
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return false;
    if (std::holds_alternative<event::Connected>(*e)) break;
  }
  auto commands = radio.ends.commands;
  (void)co_await commands.send(cmd::SetRxMode{0, Mode::CWU});
  co_await base::default_clock().sleep_for(300ms);
  // The events are not read meanwhile: a full queue only drops them.
  for (int i = 0; i < overs; ++i) co_await key_over(commands, over_units());
  (void)co_await commands.send(cmd::Stop{});
  auto awaited = co_await task.join();
  co_return static_cast<bool>(std::move(awaited));
}

asio::awaitable<bool> on_a_lane(Radio& radio, base::Receiver<RadioEvent>& events, int overs) {
  auto lane = base::Runtime::lease_lane();
  if (!lane) co_return false;
  auto joined = co_await base::spawn(lane->executor(), run_overs(radio, events, overs)).join();
  co_return joined && *joined;
}

std::vector<pid_t> own_threads() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return out;
}

// The simulator stands for the hardware, which no load on the host slows: its threads (those
// started since `before`) run at a real-time priority above the proxy's.
void raise_new_threads(const std::vector<pid_t>& before) {
  sched_param param{};
  param.sched_priority = 10;
  for (const pid_t tid : own_threads())
    if (std::ranges::find(before, tid) == before.end()) (void)::sched_setscheduler(tid, SCHED_FIFO, &param);
}

bool pin_to(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// `count` `yes` loops on cores 0 and 1, each ending by itself after `seconds` at the latest.
struct BusyLoops {
  std::vector<pid_t> pids;
  BusyLoops(int count, int seconds) {
    const std::string limit = std::to_string(seconds);
    for (int i = 0; i < count; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      const char* argv[] = {"taskset", "-c", "0,1", "timeout", limit.c_str(), "yes", nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "taskset", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
        pids.push_back(pid);
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

TEST(CwUnderLoad, DISABLED_OversCopiedAtTheRadioBesideSixBusyLoops) {
  base::log::set_filter("error");
  // CORVAT_CW_LOAD_LOOPS: how many busy loops (6; 0 for the quiet host's figures).
  const char* loops_env = std::getenv("CORVAT_CW_LOAD_LOOPS");
  const int busy = loops_env != nullptr ? std::atoi(loops_env) : 6;
  constexpr int overs = 16;
  // CORVAT_CW_LOAD_ONLY_REALTIME: the second run alone.
  const bool only_realtime = std::getenv("CORVAT_CW_LOAD_ONLY_REALTIME") != nullptr;
  for (const bool realtime : {false, true}) {
    if (only_realtime && !realtime) continue;
    SCOPED_TRACE(realtime ? "lane asks for real-time priority" : "lane at normal priority");
    // The simulator, standing for the hardware, runs on the cores the proxy and the loops leave.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(pin_to({2, 3, 4, 5, 6, 7}));
    const char* ip = realtime ? "127.0.22.61" : "127.0.22.60";
    const auto before = own_threads();
    auto started = test::start_sim_device(ip);
    ASSERT_TRUE(started);
    raise_new_threads(before);
    ASSERT_TRUE(pin_to({0, 1}));
    Radio radio(started->device);
    auto events = std::move(*radio.ends.events);
    radio.ends.events.reset();
    // As the proxy ranks its lanes: receive work, raised while the radio on it transmits.
    namespace priority = keyer::thread_priority;
    base::ThreadSetup setup;
    if (realtime) {
      setup.lane = [] { priority::raise_current(priority::Rank::receive); };
      setup.lane_transmitting = [](bool on) {
        priority::set_current_rank(on ? priority::Rank::transmit : priority::Rank::receive);
      };
    }
    auto runtime = base::Runtime::build(2, 1, setup);
    ASSERT_TRUE(runtime);
    bool ran = false;
    {
      BusyLoops loops(busy, 120);
      const auto result = (*runtime)->block_on(on_a_lane(radio, events, overs));
      ran = result && *result;
    }
    runtime->reset();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(ran);
    started->sim->catch_up(5s);
    const auto runs = keyed_runs(started->sim->received());
    int in_samples = 0, as_played = 0;
    double worst_dry = 0.0, worst_mark = 0.0, worst_space = 0.0, deepest = 0.0;
    int split = 0;
    for (const auto& run : runs) {
      const auto j = judge(run, over_units());
      if (std::getenv("CORVAT_CW_LOAD_EACH") != nullptr)
        std::printf("  over: samples %d played %d, mark error %.1f ms, space error %.1f ms, dry %.1f ms (longest %.1f), held %.1f ms\n",
                    j.copied_in_samples, j.copied_as_played, j.worst_mark_error_ms, j.worst_space_error_ms, j.dry_ms,
                    j.worst_dry_ms, j.deepest_ms);
      in_samples += j.copied_in_samples;
      as_played += j.copied_as_played;
      worst_dry = std::max(worst_dry, j.worst_dry_ms);
      deepest = std::max(deepest, j.deepest_ms);
      if (j.worst_mark_error_ms < 0) {
        ++split;
      } else {
        worst_mark = std::max(worst_mark, j.worst_mark_error_ms);
        worst_space = std::max(worst_space, j.worst_space_error_ms);
      }
    }
    std::printf(
        "[%s, %d busy loops] overs %zu: copied in the samples %d, as played %d; split or merged as played %d; "
        "worst mark error %.1f ms, worst space error %.1f ms (overs not split); radio buffer dry at most %.1f ms, "
        "held at most %.1f ms\n",
        realtime ? "real-time lane" : "normal lane", busy, runs.size(), in_samples, as_played, split, worst_mark, worst_space,
        worst_dry, deepest);
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(overs));
  }
}

}  // namespace
}  // namespace corvat::radio::cw_under_load_test
