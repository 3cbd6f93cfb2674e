#include "corvat/devices/open.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/text.hpp"
#include "corvat/cat/icom_net_open.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/cat.hpp"
#include "corvat/devices/flex.hpp"
#include "corvat/devices/rtl.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/rtl_radio.hpp"
#include "corvat/radio/run_loop.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "open_internal.hpp"

namespace corvat::devices {

namespace asio = boost::asio;

namespace {

// The record for the session of a CAT or RTL-SDR radio: its audio queue (the sending end
// installed in the radio) and the frame pool the session's audio sender gives spent blocks
// back through.
template <class RadioObject>
OpenedRadio session_ends(RadioObject& radio, std::string name, const config::BandList& rx_only_bands) {
  OpenedRadio opened;
  opened.name = std::move(name);
  opened.rx_only_bands = rx_only_bands;
  auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
  radio.audio_sender = std::move(audio_tx);
  opened.audio_rx = std::move(audio_rx);
  opened.frame_pool = std::make_shared<radio::FramePool>();
  radio.frame_pool = opened.frame_pool;
  return opened;
}

// The record once its task reported ready.
asio::awaitable<OpenResult> once_ready(OpenedRadio opened, base::OneshotReceiver<Readiness> ready,
                                       base::JoinHandle<void> task, base::Clock& clock) {
  auto running = co_await open::wait_ready(opened.name, std::move(ready), std::move(task), clock);
  if (!running) co_return std::unexpected(std::move(running.error()));
  opened.task = std::move(*running);
  co_return opened;
}

asio::awaitable<void> rtl_task(radio::RtlSdrRadio radio, base::OneshotSender<Readiness> ready) {
  auto done = co_await radio::RtlSdrRadio::run_loop(std::move(radio), std::move(ready));
  if (!done) CORVAT_ERROR(open_log_target, "RTL-SDR run exited: {}", done.error().message());
  CORVAT_DEBUG(open_log_target, "RTL-SDR task finished");
}

asio::awaitable<void> cat_task(radio::TraditionalRadio radio, base::OneshotSender<Readiness> ready) {
  auto done = co_await radio::TraditionalRadio::run_loop(std::move(radio), std::move(ready));
  if (!done) CORVAT_ERROR(open_log_target, "CAT radio run exited: {}", done.error().to_string());
  CORVAT_DEBUG(open_log_target, "CAT radio task finished");
}

asio::awaitable<void> flex_task(radio::Radio radio) {
  auto done = co_await radio::run(radio);
  if (!done) CORVAT_ERROR(open_log_target, "FLEX-1500: Radio::run exited: {}", done.error().to_string());
  CORVAT_DEBUG(open_log_target, "FLEX-1500 task finished");
}

// A link that tells its opener how its first connect went: the radio core reports a failed
// connect only by ending its task, and an opener that did not wait for it would start a
// session on a radio that never came up.
class ReportsFirstConnect final : public radio::RadioLink {
 public:
  ReportsFirstConnect(std::unique_ptr<radio::RadioLink> inner, base::OneshotSender<Readiness> ready)
      : inner_(std::move(inner)), ready_(std::move(ready)) {}

  asio::awaitable<std::expected<radio::LinkStreams, radio::RadioError>> connect(
      const protocol::DiscoveredDevice& device, const radio::RadioState& state) const override {
    auto connected = co_await inner_->connect(device, state);
    if (ready_) {
      Readiness readiness;
      if (!connected) readiness = std::unexpected(connected.error().to_string());
      (void)ready_->send(std::move(readiness));
      ready_.reset();
    }
    co_return connected;
  }
  void adjust_capabilities(radio::Capabilities& capabilities) const override {
    inner_->adjust_capabilities(capabilities);
  }
  std::vector<std::uint32_t> supported_sample_rates() const override { return inner_->supported_sample_rates(); }
  asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(asio::ip::udp::endpoint last_address,
                                                                       protocol::MacAddress mac) const override {
    return inner_->reconnect(last_address, mac);
  }

 private:
  std::unique_ptr<radio::RadioLink> inner_;
  // Spent by the first connect; the connect runs on the radio's own task.
  mutable std::optional<base::OneshotSender<Readiness>> ready_;
};

// The FLEX-1500 to the radio core: one pseudo device at 0.0.3.0 (only the first configured
// FLEX-1500 is ever opened, so the address does not carry an index).
protocol::DiscoveredDevice flex_pseudo_device() {
  protocol::DiscoveredDevice device;
  device.addr = asio::ip::udp::endpoint(asio::ip::make_address_v4("0.0.3.0"), 0);
  device.hw_type = protocol::HwType::unknown(0);
  device.mac = {0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  device.protocol = protocol::ProtocolVersion::P1;
  device.firmware_version = 0;
  device.num_receivers = 1;
  device.status = 0;
  return device;
}

}  // namespace

radio::RtlRadioSettings rtl_settings(const config::RtlEntry& entry) {
  return radio::RtlRadioSettings{.gain_tenths_db = entry.gain,
                                 .frequency = entry.frequency,
                                 .level_offset_db = -73.0,
                                 .dc_block = entry.dc_block,
                                 .mode = radio::Mode::FM};
}

asio::awaitable<std::expected<std::unique_ptr<rtl::RtlHandle>, RtlOpenFailure>> open_rtl_dongle(
    const config::RtlEntry& entry) {
  try {
    auto job = [&entry] { return rtl::open_dongle(entry); };
    auto dongle = co_await base::run_blocking(std::move(job));
    if (!dongle) co_return std::unexpected(RtlOpenFailure{std::move(dongle.error()), false});
    co_return std::move(*dongle);
  } catch (const std::exception& e) {
    co_return std::unexpected(RtlOpenFailure{e.what(), true});
  }
}

base::Receiver<spectrum::SpectrumFrame> OpenedRadio::take_spectrum() {
  return take_slot(spectrum_rx, "spectrum receiver not yet taken");
}
base::Receiver<spectrum::SpectrumFrame> OpenedRadio::take_monitor() {
  return take_slot(monitor_rx, "monitor spectrum receiver not yet taken");
}
base::Receiver<spectrum::SpectrumFrame> OpenedRadio::take_tx_spectrum() {
  return take_slot(tx_spectrum_rx, "tx spectrum receiver not yet taken");
}
base::Receiver<radio::RadioEvent> OpenedRadio::take_events() {
  return take_slot(events_rx, "event receiver not yet taken");
}

namespace open {

OpenedRadio radio_core_ends(radio::Radio& radio, std::string name, config::BandList rx_only_bands) {
  OpenedRadio opened;
  opened.name = std::move(name);
  opened.rx_only_bands = std::move(rx_only_bands);
  auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
  radio.audio_sink = std::move(audio_tx);
  opened.audio_rx = std::move(audio_rx);
  opened.frame_pool = std::make_shared<radio::FramePool>();
  radio.set_frame_pool(opened.frame_pool);
  auto mic = audio::MicBuffer::create();
  radio.set_mic_source(std::move(mic.reader));
  opened.mic.emplace(std::move(mic.writer));
  take_queues(radio, opened);
  return opened;
}

asio::awaitable<std::expected<base::JoinHandle<void>, std::string>> wait_ready(std::string name,
                                                                               base::OneshotReceiver<Readiness> ready,
                                                                               base::JoinHandle<void> task,
                                                                               base::Clock& clock) {
  auto report = co_await ready.recv_for(ready_timeout, clock);
  if (report && *report) co_return std::move(task);
  std::string message;
  if (report)
    message = fmt::format("{} is not ready — {}", name, report->error());
  else if (report.error() == base::ChannelError::timed_out)
    message = fmt::format("{} did not come up within {}", name, ready_timeout);
  else
    message = fmt::format("{} stopped before it reported being ready", name);
  CORVAT_ERROR(open_log_target, "{}", message);
  // The task owns the device: it must be gone before the next attempt opens it again.
  task.abort();
  (void)co_await task.join();
  co_return std::unexpected(std::move(message));
}

asio::awaitable<OpenResult> open_rtl(config::RtlEntry entry, base::Clock& clock) {
  CORVAT_INFO(open_log_target, "opening RTL-SDR '{}'", entry.id);
  auto dongle = co_await open_rtl_dongle(entry);
  if (!dongle) {
    if (dongle.error().panicked) co_return std::unexpected(fmt::format("RTL-SDR open task panicked: {}", dongle.error().text));
    co_return std::unexpected(std::move(dongle.error().text));
  }
  radio::RtlSdrRadio radio(std::move(*dongle), rtl_settings(entry));
  auto opened = session_ends(radio, entry.display_name(), entry.rx_only_bands);
  take_queues(radio, opened);
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  auto task = base::spawn(co_await asio::this_coro::executor, rtl_task(std::move(radio), std::move(ready_tx)));
  co_return co_await once_ready(std::move(opened), std::move(ready_rx), std::move(task), clock);
}

asio::awaitable<OpenResult> open_flex(config::FlexEntry entry, base::Clock& clock) {
  const auto trimmed_name = entry.name ? base::trim(*entry.name) : std::string_view();
  CORVAT_INFO(open_log_target, "opening FLEX-1500 '{}'", entry.id);
  radio::Radio radio(flex_pseudo_device(), clock);
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  radio.link = std::make_unique<ReportsFirstConnect>(std::make_unique<Flex1500Link>(entry), std::move(ready_tx));
  auto opened = open::radio_core_ends(radio, trimmed_name.empty() ? std::string("FLEX-1500") : *entry.name,
                                      entry.rx_only_bands);
  // The radio starts on the configured frequency: the first command its task sees.
  auto seeded = radio.command_sender.try_send(
      radio_messages::RadioCommand{radio_messages::cmd::SetRxFrequency{0, entry.frequency}});
  if (!seeded) CORVAT_WARN(open_log_target, "FLEX-1500: could not seed frequency: {}", base::to_string(seeded.error()));
  auto task = base::spawn(co_await asio::this_coro::executor, flex_task(std::move(radio)));
  co_return co_await once_ready(std::move(opened), std::move(ready_rx), std::move(task), clock);
}

asio::awaitable<OpenResult> open_cat(config::TraditionalCfg entry, base::Clock& clock) {
  CatOpenOptions options{.clock = &clock};
  auto rig = co_await open_transceiver(entry, std::move(options));
  if (!rig) {
    if (entry.net) co_return std::unexpected(fmt::format("could not reach the Icom network radio at {}", entry.net->host));
    co_return std::unexpected(fmt::format("could not open {} on {}", entry.model.label(), entry.port.string()));
  }
  CORVAT_INFO(open_log_target, "opening CAT radio: {}", rig->capabilities().name);
  radio::TraditionalRadio radio(std::move(rig), entry.radio_options());
  radio.clock = &clock;
  // A network radio whose link drops is reopened while the session lives; a serial one ends.
  if (entry.net)
    radio.reopen = [net = *entry.net, clock = &clock] { return cat::open_icom_net(net, *clock); };
  auto opened = session_ends(radio, entry.display_name(), entry.rx_only_bands);
  auto mic = audio::MicBuffer::create();
  mic::install_buffer_source(radio, std::move(mic.reader));
  opened.mic.emplace(std::move(mic.writer));
  take_queues(radio, opened);
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  auto task = base::spawn(co_await asio::this_coro::executor, cat_task(std::move(radio), std::move(ready_tx)));
  co_return co_await once_ready(std::move(opened), std::move(ready_rx), std::move(task), clock);
}

}  // namespace open

namespace mic {

void install_buffer_source(radio::TraditionalRadio& radio, audio::MicReader reader) {
  radio.mic_source = audio::mic::buffer_source(std::move(reader));
}

}  // namespace mic
}  // namespace corvat::devices
