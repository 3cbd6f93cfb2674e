#include "dsp/dsp_session.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/protocol/protocol1_session.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "relay/relay.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "dsp/dsp_session_tasks.hpp"
#include "dsp/rx_only_bands.hpp"
#include "dsp_test_sink.hpp"
#include "signaling/peer_session.hpp"
#include "test_support.hpp"

namespace corvat::proxy::dsp_session_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dsp::test::RecordingSink;
using Bytes = std::vector<std::uint8_t>;

bool has_prefix(const std::vector<Bytes>& messages, const Bytes& prefix) {
  return std::ranges::any_of(messages, [&](const Bytes& m) { return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin()); });
}

// Waits in real time, up to `limit`, until `done` holds.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) co_return true;
    co_await base::default_clock().sleep_for(20ms);
  }
  co_return done();
}

// The RX1 frequency register of Protocol 1 (C0 0x04), big-endian Hz.
std::optional<std::uint64_t> rx1_frequency(const testing::RadioSim& sim) {
  const auto reg = sim.registers().by_address[2];
  if (!reg) return std::nullopt;
  return std::uint64_t{(*reg)[0]} << 24 | std::uint64_t{(*reg)[1]} << 16 | std::uint64_t{(*reg)[2]} << 8 | (*reg)[3];
}

// The transmit frequency register of Protocol 1 (C0 0x02), big-endian Hz.
std::optional<std::uint64_t> tx_frequency(const testing::RadioSim& sim) {
  const auto reg = sim.registers().by_address[1];
  if (!reg) return std::nullopt;
  return std::uint64_t{(*reg)[0]} << 24 | std::uint64_t{(*reg)[1]} << 16 | std::uint64_t{(*reg)[2]} << 8 | (*reg)[3];
}

asio::awaitable<std::optional<DspSession>> take_session(const Session& peer) {
  auto held = co_await peer->dsp_lock.lock();
  co_return std::exchange(peer->dsp, std::nullopt);
}

// A Hermes connect against the simulated radio: the session streams events and audio, takes
// a command through to the radio, and its shutdown ends the radio task, so a reconnect opens
// the radio afresh.
TEST(DspSessionSim, HermesConnectStreamsTakesCommandsAndReconnects) {
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.31.1"), 1024);
  auto started = testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  base::log::Capture capture;

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
    peer->dsp_mode.store(true);
    for (int round = 0; round < 2; ++round) {
      capture.clear();
      auto sink = std::make_shared<RecordingSink>();
      std::string line = "connect: 127.0.31.1:1024 ";
      std::function<bool()> open = [] { return true; };
      co_await relay::dsp_connect_to(peer, std::move(line), sink, std::move(open));
      EXPECT_TRUE(capture.contains("DSP session started for radio at 127.0.31.1")) << round;
      if (!peer->dsp) co_return;
      const Bytes connected{0xA3, 0x07, 0x01}, pcm{0xA0, 0x00};
      std::function<bool()> streams = [&] { return has_prefix(sink->messages, connected) && has_prefix(sink->messages, pcm); };
      const bool streaming = co_await eventually(streams, 5000ms);
      EXPECT_TRUE(streaming) << round;
      EXPECT_EQ(sink->messages.at(0), (Bytes{0xA3, 0x0E, 0x00}));

      const std::string tune = "rx:freq:7100000";
      const bool taken = co_await dsp::handle_text_command(*peer->dsp, peer, tune);
      EXPECT_TRUE(taken);
      std::function<bool()> tuned = [&] { return rx1_frequency(sim) == 7'100'000u; };
      const bool reached = co_await eventually(tuned, 3000ms);
      EXPECT_TRUE(reached) << rx1_frequency(sim).value_or(0);

      auto session = co_await take_session(peer);
      co_await dsp::shutdown(std::move(*session));
      EXPECT_TRUE(capture.contains("DSP session: Radio task exited cleanly")) << round;
      std::function<bool()> finished = [&] { return capture.contains("DSP session: Radio task finished"); };
      const bool task_ended = co_await eventually(finished, 1000ms);
      EXPECT_TRUE(task_ended);
      EXPECT_FALSE(capture.contains("did not exit"));
      // The senders end once the radio's queues close; nothing more arrives.
      co_await base::default_clock().sleep_for(200ms);
      const auto after = sink->messages.size();
      co_await base::default_clock().sleep_for(200ms);
      EXPECT_EQ(sink->messages.size(), after);
    }
  }());
}

// Connects on one session against the simulated radio, each shutting the previous radio down,
// then the last one's shutdown: the process is left with the threads and descriptors it had,
// and nothing of the sessions is unreachable. (Each connect waits out its 2 s discovery; the
// hundred connects run end to end in the session tests.)
TEST(DspSessionSim, ConnectsLeaveNoThreadDescriptorOrLeak) {
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.31.2"), 1024);
  config.record_limit = 2000;
  auto started = testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  base::log::Capture capture;
  auto connects = [&](int times) {
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
      peer->dsp_mode.store(true);
      for (int i = 0; i < times; ++i) {
        auto sink = std::make_shared<RecordingSink>();
        std::function<bool()> open = [] { return true; };
        std::string line = "connect:127.0.31.2";
        co_await relay::dsp_connect_to(peer, std::move(line), sink, std::move(open));
        EXPECT_TRUE(peer->dsp) << i;
        if (!peer->dsp) co_return;
      }
      auto session = co_await take_session(peer);
      co_await dsp::shutdown(std::move(*session));
    }());
  };
  // One round first: what the process makes once (FFT plans, pools) is in the baseline.
  connects(1);
  const auto baseline = test::steady_use(::getpid(), 3000ms);
  connects(5);
  const auto after = test::settled_use(::getpid(), baseline, 5000ms);
  EXPECT_EQ(capture.count("DSP session started for radio at 127.0.31.2"), 6u);
  EXPECT_EQ(capture.count("DSP session: Radio task exited cleanly"), 6u);
  EXPECT_EQ(after.fds, baseline.fds);
  EXPECT_EQ(after.threads, baseline.threads);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is above";
#endif
}

// Notes, under a lock, the kind of each message and the thread that sent it.
class ThreadNotingSink final : public dsp::MediaSink {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    if (!message.empty()) kinds_.insert(message[0]);
    threads_.insert(std::this_thread::get_id());
    names_.insert(name);
    co_return std::expected<void, std::string>{};
  }
  bool has_kinds(std::initializer_list<std::uint8_t> wanted) const {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(wanted, [&](std::uint8_t kind) { return kinds_.contains(kind); });
  }
  std::pair<std::size_t, std::set<std::string>> threads() const {
    std::lock_guard lock(mutex_);
    return {threads_.size(), names_};
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint8_t> kinds_;
  std::set<std::thread::id> threads_;
  std::set<std::string> names_;
};

// On a runtime with lanes a session's radio task, encoders and senders share one lane: its
// events, audio and spectrum rows all leave from that lane's one thread, and the shutdown
// still ends the radio task cleanly.
TEST(DspSessionSim, OnARuntimeWithLanesTheSessionStreamsFromOneLane) {
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.31.3"), 1024);
  auto started = testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  base::log::Capture capture;
  auto runtime = base::Runtime::build(2, 2);
  ASSERT_TRUE(runtime);
  auto sink = std::make_shared<ThreadNotingSink>();
  auto ran = (*runtime)->block_on([](std::shared_ptr<ThreadNotingSink> sink) -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
    peer->dsp_mode.store(true);
    std::function<bool()> open = [] { return true; };
    co_await relay::dsp_connect_to(peer, "connect:127.0.31.3", sink, std::move(open));
    if (!peer->dsp) co_return false;
    std::function<bool()> streams = [&] { return sink->has_kinds({0xA0, 0xA1, 0xA3}); };
    const bool streaming = co_await eventually(streams, 5000ms);
    auto session = co_await take_session(peer);
    co_await dsp::shutdown(std::move(*session));
    co_return streaming;
  }(sink));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran) << "no audio, spectrum and event messages within 5 s";
  const auto [threads, names] = sink->threads();
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(names, std::set<std::string>{"corvat-lane"});
  EXPECT_TRUE(capture.contains("DSP session: Radio task exited cleanly"));
}

// Targets refused before anything is opened.
TEST(DspSessionConnect, RefusedTargetsLogTheirReason) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"connect:0.0.2.9", "DSP connect: no RTL-SDR radio at index 9"},
      {"connect:0.0.1.0:0", "DSP connect: no composite radio at index 0"},
      {"connect:0.0.3.0", "DSP connect: no FLEX-1500 radio at index 0"},
      {"connect:0.0.0.4", "DSP connect: no traditional radio at index 4"},
      {"connect:0.0.7.1", "DSP connect: rejecting non-local IP 0.0.7.1 (not a configured manual host)"},
      {"connect:8.8.8.8:1024", "DSP connect: rejecting non-local IP 8.8.8.8 (not a configured manual host)"},
      {"connect:  radio.local:1024 ", "DSP connect: invalid IP 'radio.local:1024'"},
  };
  for (const auto& [line, text] : cases) {
    base::log::Capture capture;
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
    auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
      auto sink = std::make_shared<RecordingSink>();
      std::function<bool()> open = [] { return true; };
      co_await relay::dsp_connect_to(peer, line, sink, std::move(open));
      EXPECT_FALSE(peer->dsp.has_value()) << line;
      EXPECT_TRUE(sink->messages.empty()) << line;
    }());
    EXPECT_TRUE(capture.contains(text)) << line;
    EXPECT_FALSE(capture.contains("DSP session: discovering")) << line;
  }
}

// Set when a stuck task's frame is gone (it ended, by abort).
struct GoneFlag {
  std::shared_ptr<bool> gone;
  explicit GoneFlag(std::shared_ptr<bool> g) : gone(std::move(g)) {}
  GoneFlag(GoneFlag&&) noexcept = default;
  ~GoneFlag() {
    if (gone) *gone = true;
  }
};

asio::awaitable<void> ignores_stop(base::Receiver<int> rx, [[maybe_unused]] GoneFlag flag) { (void)co_await rx.recv(); }

// A session whose radio task waits on a queue that never delivers (and takes no Stop).
DspSession stuck_session(asio::io_context& io, base::Clock& clock, base::Receiver<int> never,
                         const std::shared_ptr<bool>& gone) {
  DspSession session;
  session.clock = &clock;
  session.radio_handle = base::spawn(io.get_executor(), ignores_stop(std::move(never), GoneFlag(gone)));
  return session;
}

asio::awaitable<void> shut_down(DspSession session, std::shared_ptr<bool> done) {
  co_await dsp::shutdown(std::move(session));
  *done = true;
}

// A radio task that ignores Stop is aborted after its grace, and has ended when the shutdown
// returns: the next connect never finds the device still held.
TEST(DspSessionShutdown, StuckRadioTaskIsAbortedAfterItsGrace) {
  asio::io_context io;
  base::ManualClock clock(io);
  base::log::Capture capture;
  auto [keep, never] = base::channel<int>(1);
  auto gone = std::make_shared<bool>(false), finished = std::make_shared<bool>(false);
  const auto start = clock.now();
  testing::run_with<void>(clock, io, shut_down(stuck_session(io, clock, std::move(never), gone), finished));
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(clock.now() - start, dsp::radio_task_grace);
  EXPECT_EQ(capture.count("DSP session: Radio task did not exit within 3s"), 1u);
  EXPECT_FALSE(capture.contains("exited cleanly"));
}

TEST(DspSessionShutdown, StuckRadioTaskIsAbortedAfterThreeRealSeconds) {
  asio::io_context io;
  base::log::Capture capture;
  auto [keep, never] = base::channel<int>(1);
  auto gone = std::make_shared<bool>(false), finished = std::make_shared<bool>(false);
  const auto start = std::chrono::steady_clock::now();
  testing::Spawned<void> spawned(io, shut_down(stuck_session(io, base::default_clock(), std::move(never), gone), finished));
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(*gone);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(capture.contains("DSP session: Radio task did not exit within 3s"));
}

// A radio task that takes nothing from its full command queue: the Stop finds no room. The
// session's end still stops it within the grace, aborts it and waits for it, and only then
// runs post_disconnect: the hook never runs beside a radio task that holds the device.
TEST(DspSessionShutdown, AFullCommandQueueIsAbortedWithinTheGraceBeforePostDisconnect) {
  testing::TempDir dir;
  const auto ran = dir / "post_disconnect";
  HookLease lease;
  lease.id = "full-queue";
  lease.env = hooks::radio_env(lease.id, std::nullopt, "hermes");
  lease.post_disconnect = "touch " + ran.string();
  base::log::Capture capture;
  auto hook_ran_first = std::make_shared<bool>(false);
  auto gone = std::make_shared<bool>(false);
  std::chrono::steady_clock::duration took{};
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [commands, held] = base::channel<radio_messages::RadioCommand>(1);
    EXPECT_TRUE(commands.try_send(radio_messages::RadioCommand{radio_messages::cmd::SetPtt{false}}));
    auto [keep, never] = base::channel<int>(1);
    auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
    auto acquired = co_await hooks::acquire_lease(lease);
    EXPECT_TRUE(acquired);
    DspSession session;
    session.tasks = std::make_shared<dsp::SessionTasks>(executor, audio::MicBuffer::create().writer);
    session.tasks->command_tx = commands;
    // The task's frame goes when it ends; it notes whether post_disconnect had run by then.
    struct Watch {
      std::filesystem::path hook;
      std::shared_ptr<bool> gone, hook_ran_first;
      GoneFlag flag;
      Watch(std::filesystem::path h, std::shared_ptr<bool> g, std::shared_ptr<bool> first)
          : hook(std::move(h)), gone(g), hook_ran_first(std::move(first)), flag(std::move(g)) {}
      Watch(Watch&&) noexcept = default;
      ~Watch() {
        if (hook_ran_first) *hook_ran_first = std::filesystem::exists(hook);
      }
    };
    session.radio_handle = base::spawn(executor, [](base::Receiver<int> rx, Watch) -> asio::awaitable<void> {
      (void)co_await rx.recv();
    }(std::move(never), Watch(ran, gone, hook_ran_first)));
    session.hook_lease = std::move(*acquired);
    peer->dsp = std::move(session);
    const auto start = std::chrono::steady_clock::now();
    co_await relay::release_session(peer);
    took = std::chrono::steady_clock::now() - start;
  }());
  EXPECT_TRUE(*gone) << "the radio task was left running";
  EXPECT_FALSE(*hook_ran_first) << "post_disconnect ran while the radio task was alive";
  EXPECT_TRUE(std::filesystem::exists(ran));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s) << "the Stop waited for room in the radio's queue";
  EXPECT_TRUE(capture.contains("DSP session: Radio task did not exit within 3s"));
  EXPECT_FALSE(capture.contains("session DSP shutdown exceeded"));
}

// What a session's client receives, each receive-audio message stamped with how many packets
// the simulated radio had sent when it arrived: the stream's own cadence, not a wall clock.
class StampingSink final : public dsp::MediaSink {
 public:
  struct Audio {
    std::uint64_t packet;
    std::uint16_t samples;
  };
  explicit StampingSink(const testing::RadioSim& sim) : sim_(sim) {}
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (message.size() >= 6 && message[0] == 0xA0)
      audio_.push_back({sim_.packets_sent(), static_cast<std::uint16_t>(message[4] | message[5] << 8)});
    else
      others_.emplace_back(message.begin(), message.end());
    co_return std::expected<void, std::string>{};
  }
  std::vector<Audio> audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
  }
  std::vector<Bytes> others() const {
    std::lock_guard lock(mutex_);
    return others_;
  }
  // Audio samples that arrived while the radio's packet count was in [from, to).
  std::uint64_t samples_between(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t n = 0;
    for (const auto& a : audio())
      if (a.packet >= from && a.packet < to) n += a.samples;
    return n;
  }

 private:
  const testing::RadioSim& sim_;
  mutable std::mutex mutex_;
  std::vector<Audio> audio_;
  std::vector<Bytes> others_;
};

// Waits in real time until the radio has sent `count` more packets than `from` (false when it
// stopped streaming for 5 s).
asio::awaitable<bool> radio_sends(const testing::RadioSim& sim, std::uint64_t from, std::uint64_t count) {
  std::function<bool()> sent = [&] { return sim.packets_sent() >= from + count; };
  co_return co_await eventually(sent, 5000ms);
}

// A reloaded page: the new tab's session starts on the radio while the old tab's session waits
// out its consent time-out, and then the old one ends. The newer session owns the radio's
// stream: the older one's client is told so, and its end neither stops nor unkeys the radio;
// the newer session's audio goes on at the radio's pace.
TEST(DspSessionSim, ANewerSessionKeepsTheRadiosStreamWhenTheOlderOneEnds) {
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.31.7"), 1024);
  config.record_limit = 20000;
  auto started = testing::RadioSim::start(config);
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const auto connect = [&](const Session& peer, std::shared_ptr<StampingSink> sink) -> asio::awaitable<bool> {
      peer->dsp_mode.store(true);
      std::function<bool()> open = [] { return true; };
      co_await relay::dsp_connect_to(peer, "connect:127.0.31.7", sink, std::move(open));
      std::function<bool()> audio = [sink] { return sink->audio().size() > 10; };
      if (!peer->dsp) co_return false;
      co_return co_await eventually(audio, 5000ms);
    };
    auto older = std::make_shared<PeerSession>(executor, base::default_clock());
    auto older_sink = std::make_shared<StampingSink>(sim);
    auto awaited = co_await connect(older, older_sink);
    EXPECT_TRUE(awaited);
    auto newer = std::make_shared<PeerSession>(executor, base::default_clock());
    auto newer_sink = std::make_shared<StampingSink>(sim);
    auto awaited_2 = co_await connect(newer, newer_sink);
    EXPECT_TRUE(awaited_2);
    const auto newer_start = sim.received().size();

    // The older session's client is told, in the operator's words.
    Bytes taken{0xA3, 19};
    const std::string_view text = "radio taken over by a newer session";
    taken.insert(taken.end(), text.begin(), text.end());
    std::function<bool()> told = [&] { return std::ranges::count(older_sink->others(), taken) == 1; };
    auto awaited_3 = co_await eventually(told, 3000ms);
    EXPECT_TRUE(awaited_3);

    // The newer session's audio per radio packet while both sessions live.
    const auto before = sim.packets_sent();
    auto awaited_4 = co_await radio_sends(sim, before, 400);
    EXPECT_TRUE(awaited_4);
    const double per_packet = static_cast<double>(newer_sink->samples_between(before, before + 400)) / 400;
    EXPECT_GT(per_packet, 0.0);

    // The older session ends, as its close or its keepalive time-out ends it.
    const auto ended_at = sim.packets_sent();
    co_await relay::release_session(older);
    const bool streams_on = co_await radio_sends(sim, ended_at, 800);
    EXPECT_TRUE(streams_on) << "the radio stopped streaming at the older session's end";
    EXPECT_TRUE(sim.streaming());
    const auto seen = sim.received();
    for (std::size_t i = std::min(newer_start, seen.size()); i < seen.size(); ++i)
      EXPECT_FALSE(seen[i].bytes.size() == 64 && seen[i].bytes[3] == 0x00) << "a Stop reached the radio";
    // The newer client hears the radio's stream throughout: at the same pace as before, and no
    // gap between two audio messages longer than a second of the stream (381 packets at 48 kHz).
    // The fault this guards against silenced the newer client for ten seconds; an idle host
    // shows gaps of 30 to 50 ms here, a host loaded twice over up to about 350 ms.
    // A loaded host runs the newer session's DSP behind the radio: wait until its audio has
    // caught up with the end of the window (the fault silenced it for ten seconds).
    std::function<bool()> caught_up = [&] {
      const auto audio = newer_sink->audio();
      return !audio.empty() && audio.back().packet >= ended_at + 800;
    };
    auto awaited_5 = co_await eventually(caught_up, 10'000ms);
    EXPECT_TRUE(awaited_5) << "the newer session's audio stopped";
    const double after = static_cast<double>(newer_sink->samples_between(ended_at, ended_at + 800)) / 800;
    // A loaded host's DSP drops blocks to keep its latency; an idle one keeps the same pace.
    EXPECT_GT(after, 0.5 * per_packet) << "audio samples per radio packet, before " << per_packet;
    std::uint64_t longest = 0, last = ended_at;
    for (const auto& a : newer_sink->audio()) {
      if (a.packet < ended_at || a.packet > ended_at + 800) continue;
      longest = std::max(longest, a.packet - last);
      last = a.packet;
    }
    longest = std::max(longest, ended_at + 800 - last);
    const auto gap_ms = static_cast<int>(static_cast<double>(longest) * 2.625);
    RecordProperty("longest_audio_gap_ms", gap_ms);
    std::cerr << "newer session after the older one's end: longest audio gap " << longest << " radio packets ("
              << gap_ms << " ms of stream), " << after << " audio samples per packet (before: " << per_packet << ")\n";
    EXPECT_LT(longest, 381u) << "radio packets between two audio messages of the newer session";

    auto session = co_await take_session(newer);
    if (session) co_await dsp::shutdown(std::move(*session));
    std::function<bool()> stopped = [&] { return !sim.streaming(); };
    auto awaited_6 = co_await eventually(stopped, 2000ms);
    EXPECT_TRUE(awaited_6) << "the owner's end stops the radio";
  }());
}

// The simulated radio at `address`, keeping a record of what it gets.
std::expected<std::unique_ptr<testing::RadioSim>, std::string> recording_sim(const std::string& address) {
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 1024);
  config.record_limit = 20000;
  return testing::RadioSim::start(config);
}

// A session in DSP mode connected to the radio at `address`, streaming to `sink`.
asio::awaitable<Session> dsp_peer_on(const std::string& address, std::shared_ptr<dsp::MediaSink> sink) {
  const auto executor = co_await asio::this_coro::executor;
  auto peer = std::make_shared<PeerSession>(executor, base::default_clock());
  peer->dsp_mode.store(true);
  std::function<bool()> open = [] { return true; };
  co_await relay::dsp_connect_to(peer, "connect:" + address, std::move(sink), std::move(open));
  co_return peer;
}

// The release a silent client's on-air watch makes unkeys the radio and leaves the session as it
// was: its radio streams on, and the client's next key-down on the same session keys the radio
// again, no "connect:" needed. Judged at the simulated radio by its MOX bit.
TEST(DspSessionSim, AReleasedTransmitterKeysAgainOnTheClientsNextKeyDown) {
  auto started = recording_sim("127.0.31.8");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto sink = std::make_shared<StampingSink>(sim);
    auto peer = co_await dsp_peer_on("127.0.31.8", sink);
    std::function<bool()> audio = [sink] { return sink->audio().size() > 10; };
    bool heard = false;
    if (peer->dsp) heard = co_await eventually(audio, 5000ms);
    EXPECT_TRUE(heard);
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !sim.registers().mox; };

    co_await relay::handle_control_text(peer, "ptt:on");
    auto awaited = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited) << "keyed";
    co_await relay::release_transmitter(peer);
    auto awaited_2 = co_await eventually(unkeyed, 5000ms);
    EXPECT_TRUE(awaited_2) << "released";
    EXPECT_FALSE(peer->closed.load()) << "the session goes on";
    const auto streaming_at = sim.packets_sent();
    auto awaited_3 = co_await radio_sends(sim, streaming_at, 200);
    EXPECT_TRUE(awaited_3) << "the radio streams on";

    co_await relay::handle_control_text(peer, "ptt:on");
    auto awaited_4 = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited_4) << "the next key-down keys again";
    co_await relay::handle_control_text(peer, "ptt:off");
    auto awaited_5 = co_await eventually(unkeyed, 5000ms);
    EXPECT_TRUE(awaited_5);
    co_await relay::release_session(peer);
  }());
}

// "Tune and call": the receiver inside a receive-only band, a set out of it and the key-down sent
// together (a macro). The key-down reaches the radio behind the set and keys it there, on the
// frequency the set leaves, every time; the session does not refuse it for the frequency the set
// replaces. The same two the other way (a set into the band with the key-down) never key it.
// Judged at the simulated radio by its MOX bit and the transmit frequency it took.
TEST(DspSessionSim, ASetOutOfABandSentWithTheKeyDownKeysOnTheFrequencyItLeaves) {
  struct Bands {
    Bands() { rx_only::set_rx_only_bands({{7'100'000, 7'200'000}}); }
    ~Bands() { rx_only::set_rx_only_bands({}); }
  } bands;
  auto started = recording_sim("127.0.31.15");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto sink = std::make_shared<RecordingSink>();
    auto peer = co_await dsp_peer_on("127.0.31.15", sink);
    EXPECT_TRUE(peer->dsp.has_value());
    if (!peer->dsp) co_return;
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !sim.registers().mox; };
    const auto tuned_to = [&](std::uint64_t hz) -> asio::awaitable<bool> {
      std::function<bool()> there = [&sim, hz] { return rx1_frequency(sim) == hz && tx_frequency(sim) == hz; };
      co_return co_await eventually(there, 5000ms);
    };
    for (int press = 1; press <= 5; ++press) {
      SCOPED_TRACE(press);
      co_await relay::handle_control_text(peer, "rx:freq:7150000");
      auto in_band = co_await tuned_to(7'150'000);
      EXPECT_TRUE(in_band);
      // The radio's report of 7.150 MHz reaches the session before the macro is pressed.
      co_await base::default_clock().sleep_for(100ms);
      sim.clear_received();
      co_await relay::handle_control_text(peer, "rx:freq:7099000");
      co_await relay::handle_control_text(peer, "ptt:on");
      auto on_air = co_await eventually(keyed, 5000ms);
      EXPECT_TRUE(on_air) << "refused for the frequency the set replaced";
      EXPECT_EQ(tx_frequency(sim), std::optional<std::uint64_t>(7'099'000));
      co_await relay::handle_control_text(peer, "ptt:off");
      auto off_air = co_await eventually(unkeyed, 5000ms);
      EXPECT_TRUE(off_air);
      // Back into the band with the key-down: refused; the set after it marks when the key-down
      // was judged at the radio.
      sim.clear_received();
      co_await relay::handle_control_text(peer, "rx:freq:7150000");
      co_await relay::handle_control_text(peer, "ptt:on");
      co_await relay::handle_control_text(peer, "rx:freq:7151000");
      auto marked = co_await tuned_to(7'151'000);
      EXPECT_TRUE(marked);
      co_await base::default_clock().sleep_for(100ms);
      const auto datagrams = sim.received();
      EXPECT_EQ(std::ranges::count_if(datagrams, testing::keyed), 0) << "keyed inside the band";
      co_await relay::handle_control_text(peer, "ptt:off");
      if (::testing::Test::HasFailure()) break;
    }
    co_await relay::release_session(peer);
  }());
}

// Takes the session's lock and holds it until `wake` sends or goes, as a handler does that waits
// on a client whose path is down; `holding` is set once it holds it.
asio::awaitable<void> hold_lock(Session peer, base::Receiver<int> wake, std::shared_ptr<std::atomic<bool>> holding) {
  auto held = co_await peer->dsp_lock.lock();
  holding->store(true);
  (void)co_await wake.recv();
  holding->store(false);
}

// The transmitter's release and the session's end reach the radio while a handler holds the
// session's lock, waiting on a client whose path is down: the radio is unkeyed, and at the end
// stopped, without waiting for the handler. Judged at the simulated radio.
TEST(DspSessionSim, TheReleaseAndTheEndReachTheRadioWhileAHandlerHoldsTheSessionsLock) {
  auto started = recording_sim("127.0.31.9");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto sink = std::make_shared<StampingSink>(sim);
    auto peer = co_await dsp_peer_on("127.0.31.9", sink);
    const auto executor = co_await asio::this_coro::executor;
    EXPECT_TRUE(peer->dsp);
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !sim.registers().mox; };
    auto holding = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> held = [holding] { return holding->load(); };
    std::function<bool()> let_go = [holding] { return !holding->load(); };

    // TUNE: a key no microphone rule lets go of on its own.
    const std::string tune = R"(cmd:{"SetTune": true})";
    co_await relay::handle_control_text(peer, tune);
    auto awaited = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited) << "keyed";
    co_await base::default_clock().sleep_for(1500ms);
    EXPECT_TRUE(sim.registers().mox) << "keyed until released";
    {
      auto [wake, asleep] = base::channel<int>(1);
      asio::co_spawn(executor, hold_lock(peer, std::move(asleep), holding), asio::detached);
      auto awaited = co_await eventually(held, 5000ms);
      EXPECT_TRUE(awaited);
      asio::co_spawn(executor, relay::release_transmitter(peer), asio::detached);
      auto awaited_2 = co_await eventually(unkeyed, 5000ms);
      EXPECT_TRUE(awaited_2) << "the release waited for the handler";
    }
    auto awaited_3 = co_await eventually(let_go, 5000ms);
    EXPECT_TRUE(awaited_3);

    co_await relay::handle_control_text(peer, tune);
    auto awaited_4 = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited_4) << "keyed again";
    co_await base::default_clock().sleep_for(1500ms);
    EXPECT_TRUE(sim.registers().mox) << "keyed until the session's end";
    auto [wake, asleep] = base::channel<int>(1);
    asio::co_spawn(executor, hold_lock(peer, std::move(asleep), holding), asio::detached);
    auto awaited_5 = co_await eventually(held, 5000ms);
    EXPECT_TRUE(awaited_5);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor, relay::release_session(peer), [ended](std::exception_ptr) { ended->store(true); });
    auto awaited_6 = co_await eventually(unkeyed, 5000ms);
    EXPECT_TRUE(awaited_6) << "the session's end waited for the handler";
    std::function<bool()> stopped = [&] { return !sim.streaming(); };
    auto awaited_7 = co_await eventually(stopped, 5000ms);
    EXPECT_TRUE(awaited_7) << "the radio was not stopped";
    // The handler's end lets the session's end finish: the DSP session is taken out and shut down.
    wake = base::Sender<int>();
    std::function<bool()> finished = [ended] { return ended->load(); };
    auto awaited_8 = co_await eventually(finished, 10000ms);
    EXPECT_TRUE(awaited_8);
    EXPECT_FALSE(peer->dsp);
  }());
}


// A media channel whose association has no room from its `open`-th message on (its client's
// path gone): every later send waits until `room` is stopped, as the channel's own wait does.
class StalledSink final : public dsp::MediaSink {
 public:
  explicit StalledSink(std::size_t open) : open_(open) {}
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t>) override {
    if (sent_.fetch_add(1) >= open_) co_await base::select(room.select_branch());
    co_return std::expected<void, std::string>{};
  }
  std::size_t attempts() const { return sent_.load(); }
  base::StopFlag room;

 private:
  const std::size_t open_;
  std::atomic<std::size_t> sent_{0};
};

// A session whose media channel stops taking messages (its client's path cut, the association
// full) with the radio keyed: the senders wait for room, the radio task does not wait for them.
// The release unkeys the radio, the radio's datagrams go on being read (its stream is never
// lost), and the session's end unkeys and stops it. On a runtime with lanes, as the proxy runs
// it; judged at the simulated radio.
TEST(DspSessionSim, SendersWaitingOnAFullChannelHoldNeitherTheRadioNorItsRelease) {
  auto started = recording_sim("127.0.31.10");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  base::log::Capture capture;
  auto runtime = base::Runtime::build(2, 2);
  ASSERT_TRUE(runtime);
  auto sink = std::make_shared<StalledSink>(200);
  auto ran = (*runtime)->block_on([](std::shared_ptr<StalledSink> sink, testing::RadioSim& sim) -> asio::awaitable<void> {
    auto peer = co_await dsp_peer_on("127.0.31.10", sink);
    EXPECT_TRUE(peer->dsp);
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !sim.registers().mox; };
    // Every sender has one message waiting for room.
    std::function<bool()> stalled = [&] { return sink->attempts() >= 204; };
    co_await relay::handle_control_text(peer, "proxy:config: codec=pcm, waterfall=on, bins=1024, rate=10");
    // TUNE: a key no microphone rule lets go of on its own.
    const std::string tune = R"(cmd:{"SetTune": true})";
    co_await relay::handle_control_text(peer, tune);
    auto awaited = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited) << "keyed";
    auto awaited_2 = co_await eventually(stalled, 10000ms);
    EXPECT_TRUE(awaited_2) << sink->attempts() << " sends";
    co_await base::default_clock().sleep_for(1500ms);
    EXPECT_TRUE(sim.registers().mox) << "keyed until released";
    co_await relay::release_transmitter(peer);
    auto awaited_3 = co_await eventually(unkeyed, 5000ms);
    EXPECT_TRUE(awaited_3) << "the release waited for the channel";
    co_await relay::handle_control_text(peer, tune);
    auto awaited_4 = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited_4) << "keyed again";
    co_await relay::release_session(peer);
    std::function<bool()> stopped = [&] { return !sim.streaming() && !sim.registers().mox; };
    auto awaited_5 = co_await eventually(stopped, 5000ms);
    EXPECT_TRUE(awaited_5) << "the session's end waited for the channel";
    sink->room.stop();
  }(sink, sim));
  ASSERT_TRUE(ran);
  EXPECT_EQ(capture.count("connection lost"), 0u);
  EXPECT_EQ(capture.count("did not exit within"), 0u);
}

// A session whose radio task is held (it takes no command: its queue never has room) while the
// radio it drives is keyed: the transmitter's release and the session's end still unkey the radio
// at once, through the radio's stream, without waiting out the task's grace. Judged by the MOX
// bit of the packets the simulated radio gets.
TEST(DspSessionSim, TheReleaseAndTheEndUnkeyTheRadioWhileItsTaskIsHeld) {
  for (const bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "the session's end" : "the transmitter's release");
    auto started = recording_sim(ending ? "127.0.31.13" : "127.0.31.12");
    ASSERT_TRUE(started) << started.error();
    auto& sim = **started;
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      protocol::DiscoveredDevice device;
      device.addr = sim.endpoint();
      device.hw_type = protocol::HwType::HermesLite;
      device.mac = protocol::MacAddress{sim.config().mac};
      auto opened = co_await protocol::protocol1::Protocol1Session::connect(device);
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      auto iq = opened->rx_iq_stream(0);
      auto tx = opened->tx_iq_sink();
      auto stream = opened->command_sender();
      auto awaited = co_await opened->start();
      EXPECT_TRUE(awaited);
      auto awaited_2 = co_await opened->send_initial_registers();
      EXPECT_TRUE(awaited_2);
      auto streaming = base::spawn(executor, protocol::protocol1::Protocol1Session::run(std::move(*opened)));
      (void)co_await stream.send(protocol::command::SetPtt{true});
      std::vector<protocol::IqSample> carrier(96'000, protocol::IqSample{0.5, 0.0});
      (void)tx.push(carrier);
      std::function<bool()> keyed = [&] { return sim.registers().mox; };
      auto awaited_3 = co_await eventually(keyed, 5000ms);
      EXPECT_TRUE(awaited_3) << "keyed";

      // The session, its radio task held: a command queue that never has room.
      auto [commands, held] = base::channel<radio_messages::RadioCommand>(1);
      EXPECT_TRUE(commands.try_send(radio_messages::RadioCommand{radio_messages::cmd::SetPtt{true}}));
      // The session's own time stands still: its wait for the held task never runs out while the
      // radio is judged, however slow the host.
      base::ManualClock session_clock;
      auto peer = std::make_shared<PeerSession>(executor, session_clock);
      DspSession session;
      session.clock = &session_clock;
      session.tasks = std::make_shared<dsp::SessionTasks>(executor, audio::MicBuffer::create().writer);
      session.tasks->command_tx = commands;
      session.tasks->stream_release = std::make_shared<protocol::StreamRelease>();
      session.tasks->stream_release->offer(stream);
      peer->dsp = std::move(session);
      peer->radio_line.attach(*peer->dsp);

      sim.clear_received();
      auto done = std::make_shared<std::atomic<bool>>(false);
      if (ending)
        asio::co_spawn(executor, peer->radio_line.stop(session_clock), [done](std::exception_ptr) { done->store(true); });
      else
        asio::co_spawn(executor, relay::release_transmitter(peer), [done](std::exception_ptr) { done->store(true); });
      std::function<bool()> cleared = [&] {
        const auto all = sim.received();
        return std::ranges::any_of(all, [](const auto& d) { return testing::is_data(d) && !testing::keyed(d); });
      };
      auto awaited_4 = co_await eventually(cleared, 5000ms);
      EXPECT_TRUE(awaited_4) << "MOX waited for the held task";
      EXPECT_FALSE(done->load()) << "the wait for the held task ended";
      // The held task's queued key-down (sent to the link as it would send it) keys nothing.
      (void)co_await stream.send(protocol::command::SetPtt{true});
      co_await base::default_clock().sleep_for(200ms);
      const auto all = sim.received();
      const auto first_clear = std::ranges::find_if(all, [](const auto& d) { return testing::is_data(d) && !testing::keyed(d); });
      EXPECT_TRUE(std::none_of(first_clear, all.end(), testing::keyed))
          << "keyed again after the release";
      session_clock.advance(dsp::radio_task_grace);
      std::function<bool()> finished = [done] { return done->load(); };
      auto awaited_5 = co_await eventually(finished, 10000ms);
      EXPECT_TRUE(awaited_5);
      peer->radio_line.detach();
      (void)co_await stream.send(protocol::command::Stop{});
      (void)co_await streaming.join();
      (void)held;
      (void)iq;
    }());
  }
}

// A session connected as a client connects offers its radio's stream to its releases: the
// stream's release alone unkeys the radio, the client's key-downs that reach the radio task
// before the task's own release are refused, and after it the next key-down keys the radio
// again. Judged at the simulated radio by its MOX bit.
TEST(DspSessionSim, AConnectedSessionsReleaseReachesTheRadiosStreamDirectly) {
  auto started = recording_sim("127.0.31.14");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto sink = std::make_shared<RecordingSink>();
    auto peer = co_await dsp_peer_on("127.0.31.14", sink);
    EXPECT_TRUE(peer->dsp && peer->dsp->tasks && peer->dsp->tasks->stream_release);
    if (!peer->dsp || !peer->dsp->tasks || !peer->dsp->tasks->stream_release) co_return;
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    std::function<bool()> unkeyed = [&] { return !sim.registers().mox; };
    // TUNE: a key no microphone rule lets go of on its own.
    const std::string tune_on = R"(cmd:{"SetTune": true})", tune_off = R"(cmd:{"SetTune": false})";
    co_await relay::handle_control_text(peer, tune_on);
    auto awaited = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited) << "keyed";
    EXPECT_TRUE(peer->dsp->tasks->stream_release->release_now());
    auto awaited_2 = co_await eventually(unkeyed, 5000ms);
    EXPECT_TRUE(awaited_2) << "the stream's release alone";
    for (const auto& line : {tune_off, tune_on}) co_await relay::handle_control_text(peer, line);
    co_await base::default_clock().sleep_for(500ms);
    EXPECT_FALSE(sim.registers().mox) << "keyed before the radio task let go";
    // The radio task's own release, as the session's release asks for it after the stream's.
    auto release = radio_messages::RadioCommand{radio_messages::cmd::ReleaseTransmitter{}};
    (void)co_await peer->dsp->tasks->command_tx.send(std::move(release));
    co_await relay::handle_control_text(peer, tune_on);
    auto awaited_3 = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited_3) << "the next key-down after the task's release";
    co_await relay::release_session(peer);
  }());
}

// A session's radio task that cannot end in its grace is aborted (its shutdown's last resort):
// its radio, keyed, still gets a packet with MOX clear and a Stop, not the last key streamed on
// by a transmit stream nobody drives. Judged at the simulated radio.
TEST(DspSessionSim, AKeyedRadioWhoseTaskIsAbortedIsUnkeyedAndStopped) {
  auto started = recording_sim("127.0.31.11");
  ASSERT_TRUE(started) << started.error();
  auto& sim = **started;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto sink = std::make_shared<RecordingSink>();
    auto peer = co_await dsp_peer_on("127.0.31.11", sink);
    EXPECT_TRUE(peer->dsp);
    std::function<bool()> keyed = [&] { return sim.registers().mox; };
    const std::string tune = R"(cmd:{"SetTune": true})";
    co_await relay::handle_control_text(peer, tune);
    auto awaited = co_await eventually(keyed, 5000ms);
    EXPECT_TRUE(awaited) << "keyed";
    auto session = co_await take_session(peer);
    if (!session) co_return;
    peer->radio_line.detach();
    session->radio_handle.abort();
    (void)co_await session->radio_handle.join();
    std::function<bool()> stopped = [&] {
      const auto all = sim.received();
      return !all.empty() && all.back().bytes.size() == 64 && all.back().bytes[3] == 0x00;
    };
    auto awaited_2 = co_await eventually(stopped, 5000ms);
    EXPECT_TRUE(awaited_2) << "the radio's stream goes on without its task";
    const auto all = sim.received();
    const auto last_data = std::find_if(all.rbegin(), all.rend(), testing::is_data);
    EXPECT_NE(last_data, all.rend());
    if (last_data != all.rend()) {
      EXPECT_FALSE(testing::keyed(*last_data)) << "the last packet the radio got keys it";
    }
    if (session->tasks) session->tasks->stop();
  }());
}

}  // namespace
}  // namespace corvat::proxy::dsp_session_test
