#include "dsp_session.hpp"

#include <chrono>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "corvat/base/heap.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/wait.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "discovery/discovery.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/radio/radio.hpp"
#include "channel_sink.hpp"
#include "dsp_events.hpp"
#include "dsp_session_tasks.hpp"
#include "signaling/peer_session.hpp"

namespace corvat::proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace dsp {

asio::awaitable<bool> handle_text_command(DspSession& session, const std::shared_ptr<PeerSession>&,
                                          const std::string& line) {
  if (!session.tasks) co_return false;
  co_return co_await session.tasks->intake->handle_line(line);
}

asio::awaitable<void> handle_mic_frame(DspSession& session, const std::string& frame) {
  if (!session.tasks) co_return;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  handle_mic_frame(*session.tasks->mic, session.tasks->mic_writer, bytes);
  co_return;
}

// The shutdown's select sources, by position (named outside the coroutine, see StopOr).
struct ShutdownSources {
  static constexpr std::size_t joined = 0;
  static constexpr std::size_t grace_over = 1;
};

namespace {

// Sends `command` to the radio task, waiting at most the radio task's grace for room; false
// when the grace passed first.
asio::awaitable<bool> send_within_grace(const base::Sender<radio_messages::RadioCommand>& commands,
                                        radio_messages::RadioCommand command, base::Clock& clock) {
  base::Deadline grace = base::deadline_after(clock, radio_task_grace);
  auto sent = co_await base::select(commands.send_branch(std::move(command)), grace);
  co_return sent.index() != ShutdownSources::grace_over;
}

}  // namespace

void RadioLine::attach(const DspSession& session) {
  std::lock_guard lock(mutex_);
  commands_ = session.tasks ? session.tasks->command_tx : base::Sender<radio_messages::RadioCommand>();
  cw_ = session.tasks ? session.tasks->cw_tx : base::Sender<dsp::CwEvent>();
  stream_release_ = session.tasks ? session.tasks->stream_release : nullptr;
}

void RadioLine::detach() {
  std::lock_guard lock(mutex_);
  commands_ = base::Sender<radio_messages::RadioCommand>();
  cw_ = base::Sender<dsp::CwEvent>();
  stream_release_.reset();
}

void RadioLine::release_stream() const {
  const auto release = [&] {
    std::lock_guard lock(mutex_);
    return stream_release_;
  }();
  if (release) (void)release->release_now();
}

base::Sender<radio_messages::RadioCommand> RadioLine::current() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

asio::awaitable<void> RadioLine::release_transmitter(base::Clock& clock) const {
  // The radio's stream unkeys now, whatever its task is doing; the task then lets go itself.
  release_stream();
  const auto commands = current();
  // Never waited for: a scheduler whose queue is full holds lines the client sent before it fell
  // silent, and the release must not wait on them.
  auto cw = [&] {
    std::lock_guard lock(mutex_);
    return cw_;
  }();
  (void)cw.try_send(dsp::CwEvent::reset());
  auto release = radio_messages::RadioCommand{radio_messages::cmd::ReleaseTransmitter{}};
  auto sent = co_await send_within_grace(commands, std::move(release), clock);
  if (!sent)
    CORVAT_WARN(log_target, "DSP session: the radio task took no transmitter release within 3s");
}

asio::awaitable<void> RadioLine::stop(base::Clock& clock) const {
  release_stream();
  const auto commands = current();
  auto stop_command = radio_messages::RadioCommand{radio_messages::cmd::Stop{}};
  (void)co_await send_within_grace(commands, std::move(stop_command), clock);
}

asio::awaitable<void> shutdown(DspSession session) {
  CORVAT_DEBUG(log_target, "DSP session: shutting down");
  // One grace for the Stop and the radio task's end: a radio whose command queue is full
  // must not hold the shutdown, and with it the device and the hooks, without limit.
  base::Deadline grace = base::deadline_after(*session.clock, radio_task_grace);
  if (session.tasks) {
    // Unkeyed at once, not after whatever the radio task is still busy with.
    if (session.tasks->stream_release) (void)session.tasks->stream_release->release_now();
    auto stop_command = radio_messages::RadioCommand{radio_messages::cmd::Stop{}};
    (void)co_await base::select(session.tasks->command_tx.send_branch(std::move(stop_command)), grace);
  }
  if (session.radio_handle) {
    auto ended = co_await base::select(session.radio_handle.select_branch(), grace);
    if (ended.index() == ShutdownSources::grace_over) {
      // A radio task left running keeps the device: the next connect would open it a second
      // time beside it, and post_disconnect would run under it. Abort it and wait for it.
      CORVAT_WARN(log_target, "DSP session: Radio task did not exit within 3s");
      session.radio_handle.abort();
      (void)co_await session.radio_handle.join();
    } else if (std::get<ShutdownSources::joined>(ended)) {
      CORVAT_DEBUG(log_target, "DSP session: Radio task exited cleanly");
    } else {
      CORVAT_WARN(log_target, "DSP session: Radio task panicked: {}",
                  base::to_string(std::get<ShutdownSources::joined>(ended).error()));
    }
  }
  if (session.tasks) session.tasks->stop();
  if (session.hook_lease) co_await hooks::release(std::move(*session.hook_lease), *session.clock);
  // The radio task and the senders ran on a lane, and what they freed (the run loop's buffers,
  // the framers', the encoders') stays with that lane thread's heap: a heap keeps up to the
  // process's trim threshold of freed memory (8 MiB, for the WebRTC stack's churn). The next
  // connect leases the least loaded lane, often another one, so a session that connects again
  // and again would leave a radio task's worth resident on every lane it passed through. Given
  // back here (a millisecond or two, once a connect, off the lanes); what a sender frees after
  // this goes back at the next shutdown.
  base::trim_heap();
}

void KeptSettings::Settings::apply_to(radio::Radio& radio) const {
  const auto& now = radio.state;
  if (state.board != now.board || state.protocol != now.protocol || state.receivers.size() != now.receivers.size())
    return;
  radio.state = state;
  radio.volume = volume;
  radio.keyer = keyer;
}

void KeptSettings::keep(const config::Ipv4Address& address, const radio::Radio& radio) {
  Settings settings{radio.state, radio.volume, radio.keyer};
  // A key is the moment's, not a setting: the next task starts unkeyed, in the mode and at the
  // drive that TUNE stood in for.
  auto& tx = settings.state.tx;
  tx.ptt = false;
  if (tx.tune_enabled) {
    if (tx.original_mode) tx.mode = *tx.original_mode;
    if (tx.original_drive) tx.drive = *tx.original_drive;
    tx.tune_enabled = false;
  }
  tx.original_mode.reset();
  tx.original_drive.reset();
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first == address; });
  if (kept_.size() >= kept_radios) kept_.pop_front();
  kept_.emplace_back(address, std::move(settings));
}

std::optional<KeptSettings::Settings> KeptSettings::find(const config::Ipv4Address& address) const {
  std::lock_guard lock(mutex_);
  for (const auto& [kept_for, settings] : kept_)
    if (kept_for == address) return settings;
  return std::nullopt;
}

namespace {

// The lane's executor, or the caller's off a runtime with lanes.
asio::awaitable<asio::any_io_executor> session_executor(const std::optional<base::LaneLease>& lane) {
  if (lane) co_return lane->executor();
  co_return co_await asio::this_coro::executor;
}

}  // namespace

asio::awaitable<std::expected<DspSession, std::string>> connect_hermes(asio::ip::address_v4 address,
                                                          std::shared_ptr<MediaSink> sink,
                                                          std::shared_ptr<MediaStateCell> media, base::Clock& clock,
                                                          std::shared_ptr<KeptSettings> kept) {
  CORVAT_INFO(log_target, "DSP session: discovering device at {}", address.to_string());
  const protocol::Timeout discovery_limit = 2s;
  auto found = co_await radio::discover_targeted(address, discovery_limit, clock);
  if (found.empty()) {
    auto text = fmt::format("no device found at {}", address.to_string());
    CORVAT_WARN(log_target, "DSP session: {}", text);
    co_return std::unexpected(std::move(text));
  }
  const auto device = found.front();
  const auto board = device.hw_type.to_string();
  CORVAT_INFO(log_target, "DSP session: found {} at {} ({} RX)", board, device.addr.address().to_string() + ":" +
                                                                         std::to_string(device.addr.port()),
              device.num_receivers);

  const config::Ipv4Address radio_address{address.to_bytes()};
  const HermesRadio hermes{device.mac, radio_address};
  // Hidden, it is out of the listing, and a session running it ends (judge_change): a client
  // that connects again by its address is refused alike.
  if (discovery::is_hidden(device.mac)) {
    auto text = fmt::format("{} is hidden in the settings: it cannot be opened.", hermes_name(hermes));
    CORVAT_WARN(log_target, "DSP session: {}", text);
    co_return std::unexpected(std::move(text));
  }
  auto rx_only = hermes_rx_only_bands(hermes);
  radio::Radio radio(device);
  devices::RadioLeft left;
  if (kept) {
    if (const auto settings = kept->find(radio_address)) settings->apply_to(radio);
    left = [kept, radio_address](const radio::Radio& ended) { kept->keep(radio_address, ended); };
  }
  auto lane = base::Runtime::lease_lane();
  const auto executor = co_await session_executor(lane);
  devices::TaskLog log{log_target, "DSP session: Radio::run exited: ", "DSP session: Radio task finished"};
  auto started =
      devices::start_hermes(executor, std::move(radio), devices::Wiring::all(), std::move(log), std::move(left));
  auto in_force = session_rx_only_bands(rx_only);
  auto opened = devices::open::session_record(std::move(started), board, std::move(rx_only), std::move(in_force));
  auto session =
      co_await start_session(std::move(opened), std::move(lane), std::move(sink), std::move(media), clock, true);
  session->hermes = hermes;
  co_return std::move(*session);
}

asio::awaitable<std::optional<DspSession>> start_session(devices::OpenedRadio opened,
                                                         std::optional<base::LaneLease> lane,
                                                         std::shared_ptr<MediaSink> sink,
                                                         std::shared_ptr<MediaStateCell> media, base::Clock& clock,
                                                         bool radio_places_keys) {
  RadioQueues queues;
  queues.radio_places_keys = radio_places_keys;
  queues.rx_only_bands = std::move(opened.rx_only_bands);
  queues.command_tx = std::move(opened.ends.commands);
  queues.events = opened.ends.take_events();
  queues.frame_pool = std::move(opened.frame_pool);
  queues.spectrum = opened.ends.take_spectrum();
  queues.monitor_spectrum = opened.ends.take_monitor_spectrum();
  queues.tx_spectrum = opened.ends.take_tx_spectrum();
  queues.audio = std::move(opened.ends.audio);
  queues.mic_writer = std::move(opened.mic);
  queues.spectrum_pool = std::move(opened.spectrum_pool);
  queues.stream_release = opened.ends.stream_release;
  queues.band_gate = opened.ends.band_gate;
  queues.tuning = opened.ends.tuning;

  // The senders on the radio task's lane: a block reaches its encoder and the data channel by
  // posts within one thread, not by waking another runtime thread for each.
  DspSession session;
  const auto executor = co_await session_executor(lane);
  session.lane = std::move(lane);
  session.label = std::move(opened.name);
  session.clock = &clock;
  session.radio_handle = std::move(opened.task);
  session.tasks = spawn_session_tasks(executor, std::move(queues), std::move(sink), std::move(media), clock);
  co_return std::optional<DspSession>(std::move(session));
}

namespace {

// `in_force`: the bands the session judges by, in the radio's gate from the start. A composite
// learns its transmitter's only once its opener has found that radio.
asio::awaitable<devices::OpenResult> open_registry(RegistryEntry entry, base::Clock& clock, config::BandList in_force) {
  namespace open = devices::open;
  if (auto* composite = std::get_if<config::CompositeEntry>(&entry)) {
    open::TransmitterBands transmitter_bands = [](const config::RoleSource& transmitter) {
      return session_rx_only_bands(role_rx_only_bands(transmitter));
    };
    co_return co_await open::open_composite(std::move(*composite), discovery::manual_host_ips(), clock,
                                            std::move(transmitter_bands));
  }
  if (auto* cat = std::get_if<config::TraditionalCfg>(&entry))
    co_return co_await open::open_cat(std::move(*cat), clock, std::move(in_force));
  if (auto* flex = std::get_if<config::FlexEntry>(&entry))
    co_return co_await open::open_flex(std::move(*flex), clock, std::move(in_force));
  co_return co_await open::open_rtl(std::get<config::RtlEntry>(std::move(entry)), clock, std::move(in_force));
}

}  // namespace

asio::awaitable<std::expected<DspSession, std::string>> connect_registry(RegistryEntry entry,
                                                                         std::shared_ptr<MediaSink> sink,
                                                                         std::shared_ptr<MediaStateCell> media,
                                                                         base::Clock& clock) {
  // A composite keys in the bands of the radio that transmits for it (its opener knows none).
  auto own_bands = registry_rx_only_bands(entry);
  auto in_force = session_rx_only_bands(own_bands);
  // The opener runs on the session's lane, so the radio's task and everything it starts
  // (capture, polls, child radios) land there too.
  auto lane = base::Runtime::lease_lane();
  devices::OpenResult opened = std::unexpected(std::string());
  if (lane) {
    auto joined =
        co_await base::spawn(lane->executor(), open_registry(std::move(entry), clock, std::move(in_force))).join();
    if (joined)
      opened = std::move(*joined);
    else
      opened = std::unexpected(fmt::format("radio opener ended: {}", base::to_string(joined.error())));
  } else {
    opened = co_await open_registry(std::move(entry), clock, std::move(in_force));
  }
  if (!opened) {
    CORVAT_ERROR(log_target, "DSP session: {}", opened.error());
    co_return std::unexpected(std::move(opened.error()));
  }
  // A composite's transmitter keys in the bands of the radio its role resolved to, whichever way
  // the role names it (an openHPSDR radio by its address has bands set by its MAC, and the other
  // way round).
  std::optional<HermesRadio> transmitter;
  if (opened->transmitter) {
    own_bands = role_rx_only_bands(*opened->transmitter);
    transmitter = hermes_radio_of(*opened->transmitter);
  }
  opened->rx_only_bands = std::move(own_bands);
  auto session =
      co_await start_session(std::move(*opened), std::move(lane), std::move(sink), std::move(media), clock);
  session->transmitter = transmitter;
  co_return std::move(*session);
}

}  // namespace dsp

namespace relay {
namespace {

constexpr std::string_view dsp_session_log_target = "corvat_proxy::relay";

// What a "connect:" line names: a device-registry radio (0.0.K.I, with a copy of its entry)
// or a Hermes-class radio.
struct RegistryTarget {
  dsp::RegistryEntry entry;
  config::Ipv4Address address;  // the synthetic 0.0.K.I
  std::string label;
};
struct HermesTarget {
  config::Ipv4Address address;
};
using ConnectTarget = std::variant<RegistryTarget, HermesTarget>;

std::optional<RegistryTarget> registry_target(devices::registry::DeviceAddr addr, config::Ipv4Address address) {
  using devices::DeviceKind;
  namespace registry = devices::registry;
  const auto index = addr.index;
  switch (addr.kind) {
    case DeviceKind::Composite:
      if (auto entry = registry::composite_entry(index)) {
        auto label = fmt::format("composite radio #{} ({})", index, entry->display_name());
        return RegistryTarget{std::move(*entry), address, std::move(label)};
      }
      CORVAT_WARN(dsp_session_log_target, "DSP connect: no composite radio at index {}", index);
      return std::nullopt;
    case DeviceKind::Rtl:
      if (auto entry = registry::rtl_entry(index)) {
        auto label = fmt::format("RTL-SDR radio #{} ({})", index,
                                 entry->name ? *entry->name : fmt::format("#{}", entry->device_index));
        return RegistryTarget{std::move(*entry), address, std::move(label)};
      }
      CORVAT_WARN(dsp_session_log_target, "DSP connect: no RTL-SDR radio at index {}", index);
      return std::nullopt;
    case DeviceKind::Flex:
      if (auto entry = registry::flex_entry(index))
        return RegistryTarget{std::move(*entry), address, fmt::format("radio at {}", address.to_string())};
      CORVAT_WARN(dsp_session_log_target, "DSP connect: no FLEX-1500 radio at index {}", index);
      return std::nullopt;
    case DeviceKind::Cat:
      if (auto entry = registry::cat_entry(index)) {
        auto label = fmt::format("traditional radio #{} ({})", index, entry->model.label());
        return RegistryTarget{std::move(*entry), address, std::move(label)};
      }
      CORVAT_WARN(dsp_session_log_target, "DSP connect: no traditional radio at index {}", index);
      return std::nullopt;
  }
  return std::nullopt;
}

// The radio's hooks: a CAT entry's own, a composite none, any other radio those configured
// for its address.
std::optional<HookTarget> hook_target(const ConnectTarget& target) {
  if (const auto* hermes = std::get_if<HermesTarget>(&target)) return discovery::hermes_hook_target(hermes->address);
  const auto& registry = std::get<RegistryTarget>(target);
  if (std::holds_alternative<config::CompositeEntry>(registry.entry)) return std::nullopt;
  if (const auto* cat = std::get_if<config::TraditionalCfg>(&registry.entry)) {
    // Counted on where the radio is reached, not on its id: the id may come from its name, and
    // a rename leaves the radio, its sessions and the hooks' bracket around them as they are.
    return HookTarget{cat->id,
                      "cat:" + cat->port.string(),
                      hooks::radio_env(cat->id, cat->name, std::string(cat->model.config_name())),
                      cat->pre_connect,
                      cat->post_disconnect,
                      cat->hook_timeout_secs};
  }
  return discovery::hermes_hook_target(registry.address);
}

// Reads the target after "connect:"; logs why a target is refused.
std::optional<ConnectTarget> resolve_target(std::string_view line) {
  constexpr std::string_view prefix = "connect:";
  if (!line.starts_with(prefix)) return std::nullopt;
  const auto target = base::trim(line.substr(prefix.size()));
  auto host = target.substr(0, target.find(':'));
  const auto octets = host.size() <= 15 ? base::parse_ipv4(host) : std::nullopt;
  const auto device = octets ? devices::registry::decode_device_addr(*octets) : std::nullopt;
  if (device) {
    auto registry = registry_target(*device, config::Ipv4Address{*octets});
    if (!registry) return std::nullopt;
    return ConnectTarget(std::move(*registry));
  }
  if (!octets) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: invalid IP '{}'", target);
    return std::nullopt;
  }
  const config::Ipv4Address ip{*octets};
  if (!discovery::is_radio_address(ip)) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: rejecting non-local IP {} (not a configured manual host)", ip.to_string());
    return std::nullopt;
  }
  return ConnectTarget(HermesTarget{ip});
}

asio::awaitable<void> connect_resolved(std::shared_ptr<PeerSession> session, ConnectTarget target,
                                       std::shared_ptr<dsp::MediaSink> sink, std::function<bool()> sink_open) {
  auto connecting = co_await session->connect_lock.lock();
  const auto* hermes = std::get_if<HermesTarget>(&target);
  std::optional<HookLease> lease;
  if (auto target_hooks = hook_target(target)) {
    if (target_hooks->has_commands()) {
      const auto radio_id = target_hooks->id;
      auto acquired = co_await hooks::acquire_lease(std::move(*target_hooks), session->clock);
      if (!acquired) {
        CORVAT_ERROR(dsp_session_log_target, "DSP connect: pre_connect hook for radio '{}' failed: {} — aborting connect",
                     radio_id, acquired.error().to_string());
        co_return;
      }
      lease = std::move(*acquired);
    }
  }
  if (hermes)
    session->registry_radio->clear();
  else
    session->registry_radio->hold(std::get<RegistryTarget>(target).entry);

  std::optional<DspSession> previous;
  {
    auto held = co_await session->dsp_lock.lock();
    previous = std::exchange(session->dsp, std::nullopt);
    session->radio_line.detach();
  }
  if (previous) {
    co_await dsp::shutdown(std::move(*previous));
    session->media->apply(dsp::RadioGone{});
  }

  std::expected<DspSession, std::string> started = std::unexpected(std::string());
  std::string label;
  if (hermes) {
    label = "radio at " + hermes->address.to_string();
    const asio::ip::address_v4 address(hermes->address.octets);
    started = co_await dsp::connect_hermes(address, sink, session->media, session->clock, session->kept_settings);
  } else {
    auto& registry = std::get<RegistryTarget>(target);
    label = registry.label;
    started = co_await dsp::connect_registry(std::move(registry.entry), sink, session->media, session->clock);
  }

  if (!started) {
    session->registry_radio->clear();
    if (lease) co_await hooks::release(std::move(*lease), session->clock);
    CORVAT_WARN(dsp_session_log_target, "DSP session failed to start for {}", label);
    // The operator learns why rather than waiting on a radio that never streams.
    co_await dsp::send_error(*sink, started.error());
    co_return;
  }
  started->label = label;
  started->hook_lease = std::move(lease);
  if (!sink_open() || session->closed.load()) {
    CORVAT_WARN(dsp_session_log_target, "DSP session built but media DC closed during start — shutting down");
    co_await dsp::shutdown(std::move(*started));
    session->registry_radio->clear();
    co_return;
  }
  if (started->hermes) session->registry_radio->hold(*started->hermes);
  if (started->transmitter) session->registry_radio->hold_transmitter(*started->transmitter);
  if (started->tasks) session->registry_radio->attach(started->tasks->gate);
  // A change put in force while the radio opened reaches this session too: the bands now in
  // force go into its gate, or it ends as the change's other sessions did.
  if (auto why = dsp::judge_change(*session->registry_radio, dsp::RegistryLists::current())) {
    CORVAT_WARN(dsp_session_log_target, "DSP session for {} ended as it started: {}", label, *why);
    co_await dsp::shutdown(std::move(*started));
    session->registry_radio->clear();
    co_await dsp::send_error(*sink, std::move(*why));
    co_return;
  }
  auto held = co_await session->dsp_lock.lock();
  session->dsp = std::move(*started);
  session->radio_line.attach(*session->dsp);
  CORVAT_INFO(dsp_session_log_target, "DSP session started for {}", label);
}

}  // namespace

asio::awaitable<void> dsp_connect(std::shared_ptr<PeerSession> session, std::string line) {
  auto target = resolve_target(line);
  if (!target) co_return;
  const auto* media = session->media_dc.get();
  if (!media) {
    CORVAT_WARN(dsp_session_log_target, "DSP connect: media channel not ready yet, aborting");
    co_return;
  }
  auto sink = std::make_shared<dsp::ChannelSink>(*media);
  std::function<bool()> open = [sink] { return sink->open(); };
  co_await connect_resolved(std::move(session), std::move(*target), sink, std::move(open));
}

asio::awaitable<void> dsp_connect_to(std::shared_ptr<PeerSession> session, std::string line,
                                     std::shared_ptr<dsp::MediaSink> sink, std::function<bool()> sink_open) {
  auto target = resolve_target(line);
  if (!target) co_return;
  co_await connect_resolved(std::move(session), std::move(*target), std::move(sink), std::move(sink_open));
}

}  // namespace relay
}  // namespace corvat::proxy
