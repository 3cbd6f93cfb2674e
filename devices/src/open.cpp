/*
 * Opens a single RTL-SDR, FLEX-1500 or CAT radio for a session. Each opener starts the radio's
 * task, packs its streams into a record with session_record, which also puts the bands in force,
 * and then waits in once_ready until the task reports how it came up. For RTL-SDR and CAT the
 * report comes with the started radio; for the FLEX-1500 it comes from a wrapper around the link.
 * A failure comes back as text, and a task that was already started is stopped and joined before
 * the opener returns.
 */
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
#include "corvat/config/ids.hpp"
#include "corvat/devices/flex.hpp"
#include "corvat/radio/radio.hpp"
#include "open_internal.hpp"

namespace corvat::devices {

namespace asio = boost::asio;

namespace {

// The record once its task reported ready.
asio::awaitable<OpenResult> once_ready(OpenedRadio opened, base::OneshotReceiver<Readiness> ready, base::Clock& clock) {
  // The task handle leaves the record for the wait and returns only on success. On failure
  // wait_ready has already joined the task, and the rest of the record is dropped here.
  auto running = co_await open::wait_ready(opened.name, std::move(ready), std::move(opened.task), clock);
  if (!running) co_return std::unexpected(std::move(running.error()));
  opened.task = std::move(*running);
  co_return opened;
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
    // Later connects find this empty and simply pass the inner result through. The field is
    // mutable because connect is const.
    if (ready_) {
      Readiness readiness;
      // A readiness left at its default means success. The opener gets the error as text, while
      // the radio core still gets the error itself below.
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
  // Follows the pseudo address: 3 in the third byte, zero elsewhere.
  device.mac = {0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  device.protocol = protocol::ProtocolVersion::P1;
  device.firmware_version = 0;
  device.num_receivers = 1;
  device.status = 0;
  return device;
}

}  // namespace

namespace open {

OpenedRadio session_record(StartedRadio started, std::string name, config::BandList rx_only_bands,
                           config::BandList in_force) {
  // Done before the record, and with it the command end, reaches the caller. A radio without a
  // gate skips this, and the list is dropped.
  if (started.ends.band_gate) (void)started.ends.band_gate->replace(std::move(in_force));
  OpenedRadio opened;
  opened.name = std::move(name);
  opened.rx_only_bands = std::move(rx_only_bands);
  opened.ends = std::move(started.ends);
  opened.mic = std::move(started.mic);
  opened.frame_pool = std::move(started.frame_pool);
  opened.spectrum_pool = std::move(started.spectrum_pool);
  opened.task = std::move(started.task);
  return opened;
}

asio::awaitable<std::expected<base::JoinHandle<void>, std::string>> wait_ready(std::string name,
                                                                               base::OneshotReceiver<Readiness> ready,
                                                                               base::JoinHandle<void> task,
                                                                               base::Clock& clock) {
  // Two levels of result: the outer says whether a report arrived at all, the inner what it said.
  // A radio "Shack" reporting the error "no device" gives "Shack is not ready — no device";
  // silence until the timeout and a sender that went away each get their own text.
  auto report = co_await ready.recv_for(ready_timeout, clock);
  if (report && *report) co_return std::move(task);
  std::string message;
  if (report)
    message = fmt::format("{} is not ready — {}", name, report->error());
  else if (report.error() == base::ChannelError::timed_out)
    message = fmt::format("{} did not come up within {}", name, ready_timeout);
  else
    message = fmt::format("{} stopped before it reported being ready", name);
  // Logged before the join, so the cause is on record while the task is still ending.
  CORVAT_ERROR(open_log_target, "{}", message);
  // The task owns the device: it must be gone before the next attempt opens it again.
  task.abort();
  (void)co_await task.join();
  co_return std::unexpected(std::move(message));
}

asio::awaitable<OpenResult> open_rtl(config::RtlEntry entry, base::Clock& clock, config::BandList in_force) {
  CORVAT_INFO(open_log_target, "opening RTL-SDR '{}'", entry.id);
  TaskLog log{open_log_target, "RTL-SDR run exited: ", "RTL-SDR task finished"};
  // A receiver: the session gets no microphone.
  Wiring wiring = Wiring::all();
  wiring.mic = false;
  auto started = co_await start_rtl(entry, wiring, std::move(log));
  if (!started) {
    // A panic during the open is marked as such in the text; an ordinary failure passes its cause
    // on unchanged.
    if (started.error().panicked) co_return std::unexpected(fmt::format("RTL-SDR open task panicked: {}", started.error().cause));
    co_return std::unexpected(std::move(started.error().cause));
  }
  // Taken out before session_record consumes the started radio, which does not carry it over. This
  // relies on start_rtl setting it on success.
  auto ready = std::move(*started->ready);
  auto opened = session_record(std::move(*started), entry.display_name(), entry.rx_only_bands, std::move(in_force));
  co_return co_await once_ready(std::move(opened), std::move(ready), clock);
}

asio::awaitable<OpenResult> open_flex(config::FlexEntry entry, base::Clock& clock, config::BandList in_force) {
  // A view into entry.name, so the entry must stay unmoved while it is used. It only decides
  // whether a name exists: blanks alone give "FLEX-1500", but " Shack " is kept with its spaces.
  const auto trimmed_name = entry.name ? base::trim(*entry.name) : std::string_view();
  CORVAT_INFO(open_log_target, "opening FLEX-1500 '{}'", entry.id);
  radio::Radio radio(flex_pseudo_device(), clock);
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  // The link must be in place before the radio moves into its task. The wrapper owns the sending
  // end, so a task that ends without connecting drops it, and the wait ends early instead of
  // running to the timeout.
  radio.link = std::make_unique<ReportsFirstConnect>(std::make_unique<Flex1500Link>(entry), std::move(ready_tx));
  // The radio starts on the configured frequency: the first command its task sees.
  auto seeded = radio.ends.commands.try_send(
      radio_messages::RadioCommand{radio_messages::cmd::SetRxFrequency{0, entry.frequency}});
  // Not fatal: the open goes on without the configured frequency having been queued.
  if (!seeded) CORVAT_WARN(open_log_target, "FLEX-1500: could not seed frequency: {}", base::to_string(seeded.error()));
  TaskLog log{open_log_target, "FLEX-1500: Radio::run exited: ", "FLEX-1500 task finished"};
  const auto executor = co_await asio::this_coro::executor;
  // Returns a started radio with no error to check, so a failed connect shows up only through
  // ready_rx.
  auto started = start_hermes(executor, std::move(radio), Wiring::all(), std::move(log));
  auto opened = session_record(std::move(started), trimmed_name.empty() ? std::string("FLEX-1500") : *entry.name,
                               entry.rx_only_bands, std::move(in_force));
  co_return co_await once_ready(std::move(opened), std::move(ready_rx), clock);
}

asio::awaitable<OpenResult> open_cat(config::TraditionalCfg entry, base::Clock& clock, config::BandList in_force) {
  TaskLog log{open_log_target, "CAT radio run exited: ", "CAT radio task finished"};
  auto started = co_await start_cat(entry, Wiring::all(), std::move(log), clock, true);
  if (!started) {
    // With net set the text names the host alone; otherwise it names the model, the port and the
    // cause.
    if (entry.net) co_return std::unexpected(fmt::format("could not reach the Icom network radio at {}", entry.net->host));
    co_return std::unexpected(
        fmt::format("could not open {} on {}: {}", entry.model.label(), entry.port.string(), started.error().cause));
  }
  // As for the RTL-SDR, taken out before the started radio is consumed.
  auto ready = std::move(*started->ready);
  auto opened = session_record(std::move(*started), entry.display_name(), entry.rx_only_bands, std::move(in_force));
  co_return co_await once_ready(std::move(opened), std::move(ready), clock);
}

}  // namespace open

}  // namespace corvat::devices
