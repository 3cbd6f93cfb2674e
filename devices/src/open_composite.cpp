// The composite opener: every distinct radio behind the roles once (an openHPSDR radio found
// first, whichever way a role names it), each started as its own task, then the composite's
// orchestrator over their streams.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/devices/start.hpp"
#include "corvat/radio/composite_radio.hpp"
#include "corvat/radio/discovery.hpp"
#include "corvat/radio/radio.hpp"
#include "open_internal.hpp"

namespace corvat::devices {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long one discovery of a Hermes child listens for answers.
constexpr protocol::Timeout composite_discovery_limit = 2s;

// What the opener keeps of one started child.
struct StartedChild {
  std::string name;
  radio::RoleFlags roles;
  StartedRadio radio;
};

// The streams gathered from the children by role.
struct GatheredStreams {
  std::optional<base::Receiver<std::vector<float>>> audio;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> spectrum;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> monitor;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> tx_spectrum;
  std::optional<audio::MicBuffer> mic;
};

// The ends a child's roles need; receivers of roles it does not serve stay in it.
Wiring wiring_of(const config::CompositeChild& child) {
  return Wiring{.audio = child.rx_audio, .spectrum = child.spectrum, .transmit_rows = child.tx, .mic = child.tx};
}

// A started child's streams into the composite's, by its roles.
void gather(StartedRadio& started, const config::CompositeChild& child, GatheredStreams& streams) {
  if (child.rx_audio) streams.audio = std::move(started.ends.audio);
  if (child.spectrum) streams.spectrum = started.ends.take_spectrum();
  if (child.tx) {
    streams.monitor = started.ends.take_monitor_spectrum();
    streams.tx_spectrum = started.ends.take_tx_spectrum();
    streams.mic = std::move(started.mic);
  }
}

radio::RoleFlags flags_of(const config::CompositeChild& child) {
  return radio::RoleFlags{child.tx, child.rx_audio, child.spectrum, child.control};
}

asio::awaitable<void> orchestrator_task(radio::CompositeRadio radio) {
  auto done = co_await radio::CompositeRadio::run(std::move(radio));
  if (!done) CORVAT_ERROR(open_log_target, "composite orchestrator exited: {}", done.error());
}

using ChildResult = std::expected<StartedChild, std::string>;

asio::awaitable<ChildResult> start_cat_child(const config::TraditionalCfg& entry, const config::CompositeChild& child,
                                             GatheredStreams& streams, base::Clock& clock) {
  const auto name = entry.display_name();
  TaskLog log{open_log_target, fmt::format("composite: CAT child '{}' run exited: ", base::loggable(name)), ""};
  auto started = co_await start_cat(entry, wiring_of(child), std::move(log), clock);
  if (!started) co_return std::unexpected(fmt::format("composite: could not open '{}': {}", name, started.error().cause));
  gather(*started, child, streams);
  co_return StartedChild{name, flags_of(child), std::move(*started)};
}

asio::awaitable<ChildResult> start_rtl_child(const config::RtlEntry& entry, const config::CompositeChild& child,
                                             GatheredStreams& streams) {
  const auto name = entry.display_name();
  TaskLog log{open_log_target, fmt::format("composite: RTL-SDR child '{}' run exited: ", base::loggable(name)), ""};
  auto started = co_await start_rtl(entry, wiring_of(child), std::move(log));
  if (!started) {
    if (started.error().panicked)
      co_return std::unexpected(fmt::format("RTL-SDR child '{}' open task panicked: {}", name, started.error().cause));
    co_return std::unexpected(fmt::format("RTL-SDR child '{}': {}", name, started.error().cause));
  }
  gather(*started, child, streams);
  co_return StartedChild{name, flags_of(child), std::move(*started)};
}

// The radio by its MAC: broadcast discovery and one targeted discovery per manual host, the
// first match wins and the searches still running are dropped.
asio::awaitable<std::optional<protocol::DiscoveredDevice>> find_by_mac(const config::MacAddress& mac,
                                                                      const std::vector<config::Ipv4Address>& hosts,
                                                                      base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  base::TaskSet<std::vector<protocol::DiscoveredDevice>> searches(executor);
  searches.spawn(radio::discover_all(composite_discovery_limit, clock));
  for (const auto& host : hosts)
    searches.spawn(radio::discover_targeted(asio::ip::address_v4(host.octets), composite_discovery_limit, clock));
  for (;;) {
    auto done = co_await searches.join_next();
    if (!done) break;
    if (!*done) continue;
    for (const auto& device : **done) {
      if (device.mac.bytes == mac.bytes) {
        searches.abort_all();
        co_return device;
      }
    }
  }
  co_return std::nullopt;
}

// A child that could not be started, named by the composite and the roles it was to fill:
// "composite 'Shack': its RX audio and spectrum radio: RTL-SDR child 'RTL-SDR #0': can't open …".
std::string composite_child_failure(std::string_view composite, const config::CompositeChild& child,
                                    std::string_view error) {
  std::vector<std::string_view> roles;
  if (child.tx) roles.push_back("transmit");
  if (child.rx_audio) roles.push_back("RX audio");
  if (child.spectrum) roles.push_back("spectrum");
  if (error.starts_with("composite: ")) error.remove_prefix(std::string_view("composite: ").size());
  return fmt::format("composite '{}': its {} radio: {}", composite, fmt::join(roles, " and "), error);
}

// The openHPSDR radio behind a role: at its address, or searched for by its MAC.
asio::awaitable<std::expected<protocol::DiscoveredDevice, std::string>> find_hermes(
    const config::RoleSource::Hermes& source, const std::vector<config::Ipv4Address>& hosts, base::Clock& clock) {
  if (source.addr) {
    auto answered = co_await radio::discover_targeted(asio::ip::address_v4(source.addr->octets),
                                                      composite_discovery_limit, clock);
    if (answered.empty())
      co_return std::unexpected(fmt::format("Hermes source '{}' not found at {}", source.name, source.addr->to_string()));
    co_return answered.front();
  }
  if (source.mac) {
    auto found = co_await find_by_mac(*source.mac, hosts, clock);
    if (!found)
      co_return std::unexpected(
          fmt::format("Hermes source '{}' (by MAC) not found on the LAN or any configured host", source.name));
    co_return *found;
  }
  co_return std::unexpected(fmt::format("Hermes source '{}' has neither address nor MAC", source.name));
}

// One distinct radio of the composite as it will be opened: an openHPSDR radio with the device
// its discovery answered.
struct PlannedChild {
  config::CompositeChild child;
  std::optional<protocol::DiscoveredDevice> device;
};

asio::awaitable<ChildResult> start_hermes_child(const PlannedChild& planned, GatheredStreams& streams,
                                                base::Clock& clock) {
  const auto& source = std::get<config::RoleSource::Hermes>(planned.child.source.source);
  radio::Radio radio(*planned.device, clock);
  TaskLog log{open_log_target, fmt::format("composite: Hermes child '{}' run exited: ", base::loggable(source.name)), ""};
  const auto executor = co_await asio::this_coro::executor;
  auto started = start_hermes(executor, std::move(radio), wiring_of(planned.child), std::move(log));
  gather(started, planned.child, streams);
  co_return StartedChild{source.name, flags_of(planned.child), std::move(started)};
}

std::string roles_of(const config::CompositeChild& child) {
  std::vector<std::string_view> roles;
  if (child.tx) roles.push_back("tx");
  if (child.rx_audio) roles.push_back("rx_audio");
  if (child.spectrum) roles.push_back("spectrum");
  return fmt::format("{}", fmt::join(roles, " and "));
}

// Whether `key` names the openHPSDR radio `source` by either of its names, its MAC or its address.
bool names_radio(std::string_view key, const config::RoleSource::Hermes& source) {
  return (source.mac && key == "hermes-mac:" + source.mac->hex()) ||
         (source.addr && key == "hermes-addr:" + source.addr->to_string());
}

// Roles that name one openHPSDR radio two ways (by its MAC and by its address) are that one
// radio, known only once discovery answered: they become one child carrying all their roles,
// opened once (two streams to one radio would each key it in turn). One MAC answering at two
// addresses is two radios that cannot be told apart, or one radio reached two ways: refused,
// as is one radio left both transmitting and drawing the panadapter for another receiver.
std::expected<void, std::string> merge_one_radio(std::string_view composite, std::vector<PlannedChild>& plan,
                                                 std::string_view control_key) {
  const auto hermes_of = [](PlannedChild& p) { return std::get_if<config::RoleSource::Hermes>(&p.child.source.source); };
  for (auto& p : plan)
    if (const auto* h = hermes_of(p); h && names_radio(control_key, *h)) p.child.control = true;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    for (std::size_t j = i + 1; j < plan.size();) {
      if (!plan[i].device || !plan[j].device || plan[i].device->mac != plan[j].device->mac) {
        ++j;
        continue;
      }
      auto& first = plan[i].child;
      const auto& second = plan[j].child;
      if (plan[i].device->addr != plan[j].device->addr)
        return std::unexpected(fmt::format(
            "composite '{}': its {} radio '{}' and its {} radio '{}' answer with one MAC, {}, at {} and {}: they "
            "cannot be told apart as one radio or two. Name the radio the same way in both roles.",
            composite, roles_of(first), hermes_of(plan[i])->name, roles_of(second), hermes_of(plan[j])->name,
            plan[i].device->mac.to_string(), plan[i].device->addr.address().to_string(),
            plan[j].device->addr.address().to_string()));
      const auto one_radio = fmt::format("its {} radio '{}' and its {} radio '{}' are one radio ({} at {})",
                                         roles_of(first), hermes_of(plan[i])->name, roles_of(second),
                                         hermes_of(plan[j])->name, plan[i].device->mac.to_string(),
                                         plan[i].device->addr.address().to_string());
      const bool tx = first.tx || second.tx, rx_audio = first.rx_audio || second.rx_audio;
      const bool spectrum = first.spectrum || second.spectrum;
      if (tx && spectrum && !rx_audio)
        return std::unexpected(fmt::format(
            "composite '{}': {} while rx_audio is a different radio — a single VFO can't serve both the TX frequency "
            "and an independent panadapter. Use a dedicated spectrum source.",
            composite, one_radio));
      CORVAT_INFO(open_log_target, "composite '{}': {}, opened once", base::loggable(composite), base::loggable(one_radio));
      first.tx = tx;
      first.rx_audio = rx_audio;
      first.spectrum = spectrum;
      first.control = first.control || second.control;
      plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  return {};
}

// Every openHPSDR role found before any child opens, each role's source then naming its radio
// both ways (the address it answered at and its MAC), and the roles of one radio merged.
asio::awaitable<std::expected<std::vector<PlannedChild>, std::string>> plan_children(
    const config::CompositeEntry& entry, std::string_view name, const std::vector<config::Ipv4Address>& hosts,
    base::Clock& clock) {
  std::vector<config::CompositeChild> children;
  config::CompositeChild::add_or_merge(children, entry.tx, entry.control_key, true, false, false);
  config::CompositeChild::add_or_merge(children, entry.rx_audio, entry.control_key, false, true, false);
  config::CompositeChild::add_or_merge(children, entry.spectrum, entry.control_key, false, false, true);
  std::vector<PlannedChild> plan;
  for (auto& child : children) {
    PlannedChild planned{std::move(child), std::nullopt};
    if (auto* hermes = std::get_if<config::RoleSource::Hermes>(&planned.child.source.source)) {
      auto found = co_await find_hermes(*hermes, hosts, clock);
      if (!found) co_return std::unexpected(composite_child_failure(name, planned.child, found.error()));
      hermes->mac = found->mac;
      hermes->addr = config::Ipv4Address{found->addr.address().to_v4().to_bytes()};
      planned.device = std::move(*found);
    }
    plan.push_back(std::move(planned));
  }
  auto merged = merge_one_radio(name, plan, entry.control_key);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  co_return plan;
}

// Every child's device is released before the composite's failure comes back.
asio::awaitable<void> stop_children(std::vector<StartedChild>& children) {
  for (auto& c : children) c.radio.task.abort();
  for (auto& c : children) (void)co_await c.radio.task.join();
}

}  // namespace

namespace open {

asio::awaitable<OpenResult> open_composite(config::CompositeEntry entry, std::vector<config::Ipv4Address> manual_hosts,
                                           base::Clock& clock, TransmitterBands in_force) {
  const auto name = entry.display_name();
  CORVAT_INFO(open_log_target, "opening composite radio '{}'", base::loggable(name));
  auto planned = co_await plan_children(entry, name, manual_hosts, clock);
  if (!planned) {
    CORVAT_ERROR(open_log_target, "{}", planned.error());
    co_return std::unexpected(std::move(planned.error()));
  }
  const auto plan = std::move(*planned);

  GatheredStreams streams;
  std::vector<StartedChild> children;
  std::optional<config::RoleSource> transmitter;
  for (const auto& planned_child : plan) {
    const auto& child = planned_child.child;
    ChildResult started = std::unexpected(std::string());
    if (const auto* cat = std::get_if<config::RoleSource::Cat>(&child.source.source))
      started = co_await start_cat_child(cat->entry, child, streams, clock);
    else if (const auto* rtl = std::get_if<config::RoleSource::Rtl>(&child.source.source))
      started = co_await start_rtl_child(rtl->entry, child, streams);
    else
      started = co_await start_hermes_child(planned_child, streams, clock);
    if (!started) {
      co_await stop_children(children);
      auto message = composite_child_failure(name, child, started.error());
      CORVAT_ERROR(open_log_target, "{}", message);
      co_return std::unexpected(std::move(message));
    }
    if (child.tx) {
      transmitter = child.source;
      // In the transmitter's gate before anything can reach it (see open.hpp).
      if (started->radio.ends.band_gate && in_force) (void)started->radio.ends.band_gate->replace(in_force(child.source));
    }
    children.push_back(std::move(*started));
  }

  for (auto& child : children) {
    if (!child.radio.ready) continue;
    auto report = co_await child.radio.ready->recv_for(ready_timeout, clock);
    if (report && *report) continue;
    std::string why;
    if (report)
      why = fmt::format("child '{}' is not ready — {}", child.name, report->error());
    else if (report.error() == base::ChannelError::timed_out)
      why = fmt::format("timed out waiting for child '{}'", child.name);
    else
      why = fmt::format("child '{}' ended before signalling ready", child.name);
    auto message = fmt::format("composite '{}': {}", name, why);
    CORVAT_ERROR(open_log_target, "{}", message);
    co_await stop_children(children);
    co_return std::unexpected(std::move(message));
  }

  if (!streams.audio || !streams.spectrum || !streams.monitor || !streams.tx_spectrum || !streams.mic) {
    co_await stop_children(children);
    co_return std::unexpected(fmt::format("composite '{}': role assembly produced an incomplete stream set", name));
  }

  std::vector<radio::ChildLink> links;
  std::vector<base::JoinHandle<void>> tasks;
  // The session's release unkeys the transmitting child's stream directly, as it would the
  // child's own session (an openHPSDR child offers its stream; others offer nothing).
  std::shared_ptr<protocol::StreamRelease> tx_release;
  // The bands the session puts in force are judged where the transmitting child takes its
  // key-downs and retunes, after the sets the composite sent it before them.
  std::shared_ptr<radio::BandGate> tx_gate;
  for (auto& child : children) {
    if (!child.roles.tx || tx_release) continue;
    tx_release = child.radio.ends.stream_release;
    tx_gate = child.radio.ends.band_gate;
  }
  for (auto& child : children) {
    links.push_back(radio::ChildLink{child.name, std::move(child.radio.ends.commands), child.radio.ends.take_events(),
                                     child.roles});
    tasks.push_back(std::move(child.radio.task));
  }
  radio::CompositeRadio composite(std::move(links),
                                  radio::RoleStreams{std::move(*streams.audio), std::move(*streams.spectrum),
                                                     std::move(*streams.monitor), std::move(*streams.tx_spectrum)},
                                  radio::CompositeSettings::of(entry), clock);
  composite.child_tasks = std::move(tasks);

  if (tx_release) composite.ends.stream_release = std::move(tx_release);
  if (tx_gate) composite.ends.band_gate = std::move(tx_gate);
  OpenedRadio opened;
  opened.name = name;
  opened.transmitter = std::move(transmitter);
  opened.ends = composite.ends.take();
  composite.audio_sink = radio::open_audio(opened.ends);
  opened.mic = std::move(streams.mic);
  opened.frame_pool = std::make_shared<radio::FramePool>();
  auto executor = co_await asio::this_coro::executor;
  opened.task = base::spawn(executor, orchestrator_task(std::move(composite)));
  co_return opened;
}

}  // namespace open
}  // namespace corvat::devices
