/*
 * Starts, feeds and stops a peer's server-side DSP session. A connect line is resolved to a target
 * and taken through one locked sequence: pre-connect hook, shutdown of the previous session,
 * discovery and start of the radio, and last the store into the peer. The radio runs as its own
 * task and its queues feed the session's tasks, which also take the client's text lines and mic
 * frames. Shutdown ends the radio before those tasks and releases the hook lease last, so a
 * replaced session is fully gone before the next radio is opened.
 */
#include "dsp_session.hpp"

#include <chrono>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/wait.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "corvat/proxy/discovery.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/run_loop.hpp"
#include "dsp_session_tasks.hpp"
#include "peer_session.hpp"

namespace corvat::proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace dsp {

StreamSettingCells stream_cells(const std::shared_ptr<PeerSession>& peer) {
  // Handles to the peer's own values: a "proxy:config:" line reaches the running senders.
  return {Cell<bool>(peer, &peer->waterfall), Cell<std::uint32_t>(peer, &peer->spectrum_bins),
          Cell<std::uint32_t>(peer, &peer->spectrum_rate_hz), Cell<std::uint8_t>(peer, &peer->audio_codec),
          Cell<std::uint32_t>(peer, &peer->opus_bitrate)};
}

ReceiveModeCells mode_cells(const std::shared_ptr<PeerSession>& peer) {
  return {Cell<bool>(peer, &peer->cw_mode), Cell<std::int32_t>(peer, &peer->filter_low_hz),
          Cell<std::int32_t>(peer, &peer->filter_high_hz), Cell<std::uint32_t>(peer, &peer->cw_pitch_hz)};
}

// Returns false when the session has no tasks; otherwise the answer is whatever the intake says
// about the line.
asio::awaitable<bool> handle_text_command(DspSession& session, const std::shared_ptr<PeerSession>&,
                                          const std::string& line) {
  if (!session.tasks) co_return false;
  co_return co_await session.tasks->intake->handle_line(line);
}

asio::awaitable<void> handle_mic_frame(DspSession& session, const std::string& frame) {
  if (!session.tasks) co_return;
  // A view of the frame's own bytes, not a copy. The call below is the three-argument overload and
  // is not awaited, so the frame outlives its use there.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  handle_mic_frame(*session.tasks->mic, session.tasks->mic_writer, bytes);
  co_return;
}

// Takes the session by value, so the caller must already have moved it out of the peer. The order
// matters: Stop is queued, the radio task is awaited, the other tasks are stopped, and only then
// is the hook lease released.
asio::awaitable<void> shutdown(DspSession session) {
  CORVAT_DEBUG(log_target, "DSP session: shutting down");
  // One grace for the Stop and the radio task's end: a radio whose command queue is full
  // must not hold the shutdown, and with it the device and the hooks, without limit.
  base::Deadline grace = base::deadline_after(*session.clock, radio_task_grace);
  // Waits at most until the grace ends for room in the command queue. The same deadline serves the
  // wait for the radio task below, so time spent here is taken off that wait.
  if (session.tasks) {
    auto stop_command = radio_messages::RadioCommand{radio_messages::cmd::Stop{}};
    (void)co_await base::select(session.tasks->command_tx.send_branch(std::move(stop_command)), grace);
  }
  if (session.radio_handle) {
    // These names follow the order of the branches in the select below; swapping one without the
    // other would abort a radio that ended by itself.
    enum : std::size_t { joined, grace_over };
    auto ended = co_await base::select(session.radio_handle.select_branch(), grace);
    if (ended.index() == grace_over) {
      // A radio task left running keeps the device: the next connect would open it a second
      // time beside it, and post_disconnect would run under it. Abort it and wait for it.
      CORVAT_WARN(log_target, "DSP session: Radio task did not exit within 3s");
      session.radio_handle.abort();
      (void)co_await session.radio_handle.join();
    } else if (std::get<joined>(ended)) {
      CORVAT_DEBUG(log_target, "DSP session: Radio task exited cleanly");
    } else {
      CORVAT_WARN(log_target, "DSP session: Radio task panicked: {}", base::to_string(std::get<joined>(ended).error()));
    }
  }
  // Stopped only after the radio task has ended, because the Stop command above goes out through
  // the command sender these tasks hold.
  if (session.tasks) session.tasks->stop();
  if (session.hook_lease) co_await hooks::release(std::move(*session.hook_lease), *session.clock);
}

// Owns the radio in its own frame for the whole run, so the radio lives until the task ends. An
// error result is logged here and not passed on, so shutdown's join sees an ordinary end in that
// case.
asio::awaitable<void> radio_task(radio::Radio radio) {
  auto done = co_await radio::run(radio);
  if (!done) CORVAT_ERROR(log_target, "DSP session: Radio::run exited: {}", done.error().to_string());
  CORVAT_DEBUG(log_target, "DSP session: Radio task finished");
}

// Finds the radio at the address, connects its channels to the session's queues, and spawns its
// tasks. Returns none when discovery gets no answer; the hook lease is left to the caller, who
// attaches it to the returned session or releases it.
asio::awaitable<std::optional<DspSession>> connect_hermes(asio::ip::address_v4 address,
                                                          std::shared_ptr<MediaSink> sink,
                                                          StreamSettingCells settings, ReceiveModeCells mode,
                                                          base::Clock& clock) {
  CORVAT_INFO(log_target, "DSP session: discovering device at {}", address.to_string());
  const protocol::Timeout discovery_limit = 2s;
  auto found = co_await radio::discover_targeted(address, discovery_limit, clock);
  if (found.empty()) {
    CORVAT_WARN(log_target, "DSP session: no device found at {}", address.to_string());
    co_return std::nullopt;
  }
  // Discovery may return several answers; the first one is used.
  const auto device = found.front();
  const auto board = device.hw_type.to_string();
  CORVAT_INFO(log_target, "DSP session: found {} at {} ({} RX)", board, device.addr.address().to_string() + ":" +
                                                                         std::to_string(device.addr.port()),
              device.num_receivers);

  RadioQueues queues;
  // The radio's own bands are those configured for its MAC followed by those of the manual host at
  // its address. They are simply appended, so a band configured both ways appears twice.
  queues.rx_only_bands = discovery::rx_only_for_mac(device.mac);
  const auto by_address = discovery::rx_only_for_manual_host(config::Ipv4Address{address.to_bytes()});
  queues.rx_only_bands.insert(queues.rx_only_bands.end(), by_address.begin(), by_address.end());

  radio::Radio radio(device);
  // The radio gets the sending end and the session's queues the receiving end. The mic buffer
  // below runs the other way: the radio reads and the session writes.
  auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
  radio.audio_sink = std::move(audio_tx);
  queues.audio.emplace(std::move(audio_rx));
  queues.frame_pool = std::make_shared<radio::FramePool>();
  radio.set_frame_pool(queues.frame_pool);
  auto mic = audio::MicBuffer::create();
  radio.set_mic_source(std::move(mic.reader));
  queues.mic_writer.emplace(std::move(mic.writer));

  // Moving a value out of an optional leaves the optional engaged, so the explicit reset is what
  // marks the slot as taken. A slot found empty, for instance on a second take, is a fatal error.
  auto take = [](auto& slot, const char* what) {
    if (!slot) base::detail::fatal(std::string(what) + " not yet taken");
    auto taken = std::move(*slot);
    slot.reset();
    return taken;
  };
  queues.spectrum = take(radio.spectrum_receiver, "spectrum receiver");
  queues.monitor_spectrum = take(radio.monitor_spectrum_receiver, "monitor spectrum receiver");
  queues.tx_spectrum = take(radio.tx_spectrum_receiver, "tx spectrum receiver");
  queues.events = take(radio.event_receiver, "event receiver");
  // This and every other handle of the radio must be fetched before the radio is moved into its
  // task below.
  queues.command_tx = radio.command_sender;
  queues.spectrum_pool = radio.spectrum_pool;

  // The radio task and the senders on one lane: a block reaches its encoder and the data
  // channel by posts within one thread, not by waking another runtime thread for each.
  DspSession session;
  session.lane = base::Runtime::lease_lane();
  // Without a leased lane the tasks run on the executor of the calling coroutine. The lane is kept
  // in the session, next to the tasks that run on it.
  const auto executor = session.lane ? session.lane->executor() : co_await asio::this_coro::executor;
  session.label = board;
  session.clock = &clock;
  session.radio_handle = base::spawn(executor, radio_task(std::move(radio)));
  session.tasks = spawn_session_tasks(executor, std::move(queues), std::move(sink), std::move(settings),
                                      std::move(mode), clock);
  co_return std::optional<DspSession>(std::move(session));
}

}  // namespace dsp

namespace relay {
namespace {

constexpr std::string_view dsp_session_log_target = "corvat_proxy::relay";

// What a "connect:" line names: a device-registry radio (0.0.K.I) or a Hermes-class radio.
struct RegistryTarget {
  devices::DeviceKind kind;
  std::size_t index;
  std::string label;
};
struct HermesTarget {
  config::Ipv4Address address;
};
using ConnectTarget = std::variant<RegistryTarget, HermesTarget>;

// Returns a copy, or none when the index is past the end, so the result stays valid even if the
// list passed in was a temporary.
template <class T>
std::optional<T> element(const std::vector<T>& list, std::size_t index) {
  if (index >= list.size()) return std::nullopt;
  return list[index];
}

// Checks that the registry has an entry of this kind at the index and builds the label for logs
// and the session. Nothing is opened here, and the index is a position in the list as it stands
// now.
std::optional<RegistryTarget> registry_target(devices::DeviceKind kind, std::size_t index) {
  using devices::DeviceKind;
  switch (kind) {
    case DeviceKind::Composite: {
      auto entry = element(devices::registry::composites(), index);
      if (!entry) {
        CORVAT_WARN(dsp_session_log_target, "DSP connect: no composite radio at index {}", index);
        return std::nullopt;
      }
      return RegistryTarget{kind, index, fmt::format("composite radio #{} ({})", index, entry->display_name())};
    }
    case DeviceKind::Rtl: {
      auto entry = element(devices::registry::rtl_entries(), index);
      if (!entry) {
        CORVAT_WARN(dsp_session_log_target, "DSP connect: no RTL-SDR radio at index {}", index);
        return std::nullopt;
      }
      // A dongle without a name is labelled by its device index: entry 2 with device index 0
      // becomes "RTL-SDR radio #2 (#0)".
      return RegistryTarget{kind, index, fmt::format("RTL-SDR radio #{} ({})", index,
                                         entry->name ? *entry->name : fmt::format("#{}", entry->device_index))};
    }
    case DeviceKind::Flex: {
      if (!element(devices::registry::flex_entries(), index)) {
        CORVAT_WARN(dsp_session_log_target, "DSP connect: no FLEX-1500 radio at index {}", index);
        return std::nullopt;
      }
      return RegistryTarget{kind, index, fmt::format("radio at 0.0.3.{}", index)};
    }
    case DeviceKind::Cat: {
      auto entry = element(devices::registry::cat_entries(), index);
      if (!entry) {
        CORVAT_WARN(dsp_session_log_target, "DSP connect: no traditional radio at index {}", index);
        return std::nullopt;
      }
      return RegistryTarget{kind, index,
                            fmt::format("traditional radio #{} ({})", index, entry->display_name())};
    }
  }
  // Reached when the kind matches no case, which is possible because the caller casts it from a
  // raw octet.
  return std::nullopt;
}

// Reads the target after "connect:"; logs why a target is refused.
std::optional<ConnectTarget> resolve_target(std::string_view line) {
  constexpr std::string_view prefix = "connect:";
  if (!line.starts_with(prefix)) return std::nullopt;
  const auto target = config::persist::trim(line.substr(prefix.size()));
  auto host = target.substr(0, target.find(':'));
  const auto octets = host.size() <= 15 ? base::parse_ipv4(host) : std::nullopt;
  if (octets && (*octets)[0] == 0 && (*octets)[1] == 0 && (*octets)[2] <= 3) {
    auto registry = registry_target(static_cast<devices::DeviceKind>((*octets)[2]), (*octets)[3]);
    if (!registry) return std::nullopt;
    return ConnectTarget(std::move(*registry));
  }
  if (!octets) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: invalid IP '{}'", target);
    return std::nullopt;
  }
  const config::Ipv4Address ip{*octets};
  // Checked before any hook runs or discovery is sent, so a refused address causes no activity
  // towards it.
  if (!discovery::is_radio_address(ip)) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: rejecting non-local IP {} (not a configured manual host)", ip.to_string());
    return std::nullopt;
  }
  return ConnectTarget(HermesTarget{ip});
}

// The connect lock is held to the end, so two connects of one peer cannot interleave their hooks,
// shutdowns and starts. Each early return after the lease is taken has to release it, directly or
// through shutdown.
asio::awaitable<void> connect_resolved(std::shared_ptr<PeerSession> session, ConnectTarget target,
                                       std::shared_ptr<dsp::MediaSink> sink, std::function<bool()> sink_open) {
  auto connecting = co_await session->connect_lock.lock();
  const auto* hermes = std::get_if<HermesTarget>(&target);
  std::optional<HookLease> lease;
  if (hermes) {
    // Registry radios other than CAT entries carry no hooks; CAT entries are not opened here.
    auto target_hooks = discovery::hermes_hook_target(hermes->address);
    if (target_hooks && target_hooks->has_commands()) {
      // Runs before the previous session is touched, so when the hook fails the connect ends here
      // and the running session carries on.
      auto acquired = co_await hooks::acquire_lease(std::move(*target_hooks), session->clock);
      if (!acquired) {
        CORVAT_ERROR(dsp_session_log_target, "DSP connect: pre_connect hook for radio '{}' failed: {} — aborting connect",
                     hermes->address.to_string(), acquired.error().to_string());
        co_return;
      }
      lease = std::move(*acquired);
    }
  }
  // Set before the old session is shut down, and put back to false on both failure paths below.
  session->registry_radio->store(!hermes);

  std::optional<DspSession> previous;
  {
    auto held = co_await session->dsp_lock.lock();
    // The session is moved out under the lock but shut down after the lock is released, since
    // shutdown can last the whole grace. Meanwhile others who take the lock find no session. The
    // exchange also empties the optional, which a plain move would leave engaged.
    previous = std::exchange(session->dsp, std::nullopt);
  }
  if (previous) co_await dsp::shutdown(std::move(*previous));

  std::optional<DspSession> started;
  std::string label;
  if (hermes) {
    label = "radio at " + hermes->address.to_string();
    const asio::ip::address_v4 address(hermes->address.octets);
    auto settings = dsp::stream_cells(session);
    auto mode = dsp::mode_cells(session);
    started = co_await dsp::connect_hermes(address, sink, std::move(settings), std::move(mode), session->clock);
  } else {
    const auto& registry = std::get<RegistryTarget>(target);
    label = registry.label;
    CORVAT_ERROR(dsp::log_target, "DSP session: {} radios are not opened for server-side DSP in this build",
                 devices::kind_tag(registry.kind));
  }

  if (!started) {
    session->registry_radio->store(false);
    // No session exists to carry the lease yet, so it must be released here by hand.
    if (lease) co_await hooks::release(std::move(*lease), session->clock);
    CORVAT_WARN(dsp_session_log_target, "DSP session failed to start for {}", label);
    co_return;
  }
  // Replaces the board name connect_hermes put there. Once the lease is attached on the next line,
  // shutdown is what releases it.
  started->label = label;
  started->hook_lease = std::move(lease);
  // Hooks, the old session's shutdown and discovery can take seconds, during which the channel may
  // have closed. Asking before the session is stored keeps a radio from being left running for a
  // client that has gone.
  if (!sink_open() || session->closed.load()) {
    CORVAT_WARN(dsp_session_log_target, "DSP session built but media DC closed during start — shutting down");
    co_await dsp::shutdown(std::move(*started));
    session->registry_radio->store(false);
    co_return;
  }
  // The session becomes visible to the peer only here, fully started and with its label and lease
  // in place.
  auto held = co_await session->dsp_lock.lock();
  session->dsp = std::move(started);
  CORVAT_INFO(dsp_session_log_target, "DSP session started for {}", label);
}

// The media data channel as the senders see it.
class ChannelSink final : public dsp::MediaSink {
 public:
  explicit ChannelSink(webrtc::DataChannel channel) : channel_(std::move(channel)) {}
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    // Straight from the sender's buffer while the association has room (every message of a
    // steady stream); a copy waits for room only when it has none, or before the open.
    auto now = channel_.try_send(message);
    // There are three outcomes: an error ends the send, true means the message was accepted, and
    // false leads to the waiting send below. That one needs its own copy, as the span only refers
    // to the sender's buffer.
    if (!now) co_return std::unexpected(now.error().text());
    if (*now) co_return std::expected<void, std::string>{};
    auto bytes = webrtc::Message::bytes(message);
    auto sent = co_await channel_.send(std::move(bytes));
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return std::expected<void, std::string>{};
  }
  bool open() const { return channel_.state() == webrtc::ChannelState::open; }

 private:
  webrtc::DataChannel channel_;
};

}  // namespace

// Resolves the line before looking at the media channel, so a bad target is logged as such even
// when the channel is not ready.
asio::awaitable<void> dsp_connect(std::shared_ptr<PeerSession> session, std::string line) {
  auto target = resolve_target(line);
  if (!target) co_return;
  const auto* media = session->media_dc.get();
  if (!media) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: media channel not ready yet, aborting");
    co_return;
  }
  auto sink = std::make_shared<ChannelSink>(*media);
  // The function shares ownership of the sink, so it can still be asked after the long start.
  std::function<bool()> open = [sink] { return sink->open(); };
  co_await connect_resolved(std::move(session), std::move(*target), sink, std::move(open));
}

// Takes the same path with a sink supplied by the caller; sink_open is asked once, after the radio
// has started.
asio::awaitable<void> dsp_connect_to(std::shared_ptr<PeerSession> session, std::string line,
                                     std::shared_ptr<dsp::MediaSink> sink, std::function<bool()> sink_open) {
  auto target = resolve_target(line);
  if (!target) co_return;
  co_await connect_resolved(std::move(session), std::move(*target), std::move(sink), std::move(sink_open));
}

}  // namespace relay
}  // namespace corvat::proxy
