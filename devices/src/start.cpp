// Starting each radio kind: one path per kind for the session's openers and the composite's.
#include "corvat/devices/start.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/port_claim.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/cat/icom_net_open.hpp"
#include "corvat/devices/cat.hpp"
#include "corvat/devices/rtl.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/rtl_radio.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "open_internal.hpp"

namespace corvat::devices {

namespace asio = boost::asio;

namespace {

std::string started_error_text(const radio::RadioError& e) { return e.to_string(); }
std::string started_error_text(const radio::TraditionalError& e) { return e.to_string(); }
std::string started_error_text(const std::error_code& e) { return e.message(); }

template <class Error>
void log_task_end(const TaskLog& log, const std::expected<void, Error>& done) {
  namespace log_ = base::log;
  if (!done && log_::enabled(log.target, log_::Level::error))
    log_::write(log.target, log_::Level::error, log.exited + started_error_text(done.error()));
  if (!log.finished.empty() && log_::enabled(log.target, log_::Level::debug))
    log_::write(log.target, log_::Level::debug, log.finished);
}

asio::awaitable<void> rtl_radio_task(radio::RtlSdrRadio radio, base::OneshotSender<Readiness> ready, TaskLog log) {
  auto done = co_await radio::RtlSdrRadio::run(std::move(radio), std::move(ready));
  log_task_end(log, done);
}

asio::awaitable<void> cat_radio_task(radio::TraditionalRadio radio, base::OneshotSender<Readiness> ready, TaskLog log) {
  auto done = co_await radio::TraditionalRadio::run(std::move(radio), std::move(ready));
  log_task_end(log, done);
}

asio::awaitable<void> hermes_radio_task(radio::Radio radio, TaskLog log, RadioLeft left) {
  auto done = co_await radio::Radio::run(radio);
  log_task_end(log, done);
  if (left) left(radio);
}

// The ends `wiring` asks for, the same for every radio kind: the receivers not asked for
// stay with the radio object.
template <class RadioObject>
StartedRadio take_wired_ends(RadioObject& radio, const Wiring& wiring) {
  StartedRadio started;
  started.ends = radio.ends.share();
  started.ends.events = radio.ends.take_events();
  if (wiring.spectrum) started.ends.spectrum = radio.ends.take_spectrum();
  if (wiring.transmit_rows) {
    started.ends.monitor_spectrum = radio.ends.take_monitor_spectrum();
    started.ends.tx_spectrum = radio.ends.take_tx_spectrum();
  }
  if (wiring.audio) {
    radio.audio_sink = radio::open_audio(started.ends);
    started.frame_pool = std::make_shared<radio::FramePool>();
    radio.frame_pool = started.frame_pool;
  }
  started.spectrum_pool = radio.spectrum_pool;
  return started;
}

// Gain, frequency, -73 dB level offset, DC block, FM.
radio::RtlRadioSettings rtl_radio_settings(const config::RtlEntry& entry) {
  return radio::RtlRadioSettings{.gain_tenths_db = entry.gain,
                                 .frequency = entry.frequency,
                                 .level_offset_db = -73.0,
                                 .dc_block = entry.dc_block,
                                 .mode = radio::Mode::FM};
}

// rtl::open_dongle on the blocking pool.
asio::awaitable<std::expected<std::unique_ptr<rtl::RtlHandle>, StartFailure>> open_rtl_dongle(
    const config::RtlEntry& entry) {
  try {
    auto job = [&entry] { return rtl::open_dongle(entry); };
    auto dongle = co_await base::run_blocking(std::move(job));
    if (!dongle) co_return std::unexpected(StartFailure{std::move(dongle.error()), false});
    co_return std::move(*dongle);
  } catch (const std::exception& e) {
    co_return std::unexpected(StartFailure{e.what(), true});
  }
}

// How long a newer session waits for the older one to unkey the radio and let its port go.
constexpr std::chrono::seconds port_handover_limit{3};

// Waits until every session that held the radio has let it go (its radio task ended), or the
// limit passed; the open that follows says why when the radio is still held. Each earlier
// holder is waited for, not only the one this claim displaced: one that was itself still
// waiting may give up before the one holding the port lets go.
asio::awaitable<void> wait_for_radio(std::vector<base::StopFlag> earlier, std::string radio, base::Clock& clock) {
  CORVAT_INFO(open_log_target, "CAT: {} is held by an older session of this proxy — taking it over", radio);
  base::Deadline limit(clock, clock.now() + port_handover_limit);
  for (const auto& holder : earlier) {
    auto next = co_await base::select(holder.select_branch(), limit);
    if (next.index() == 0) continue;
    CORVAT_WARN(open_log_target, "CAT: the older session on {} did not let the radio go within {}", radio,
                port_handover_limit);
    co_return;
  }
}

// The serial radio opened again after its port went away; nothing while it is still missing.
// The claim follows the port to the device node it has now: a replug can bring the same udev
// name back on a new node, which another entry may name directly.
asio::awaitable<std::shared_ptr<cat::Transceiver>> reopen_serial(config::TraditionalCfg entry, base::Clock& clock,
                                                                std::weak_ptr<const cat::PortClaim> claim) {
  CatOpenOptions options{.clock = &clock};
  auto rig = co_await open_transceiver(entry, std::move(options));
  if (!rig) co_return nullptr;
  if (auto held = claim.lock()) cat::follow_port(*held, entry.port.string());
  co_return std::move(*rig);
}

}  // namespace

asio::awaitable<StartResult> start_cat(config::TraditionalCfg entry, Wiring wiring, TaskLog log, base::Clock& clock,
                                       bool reopen) {
  // The newest session owns a radio, on a serial port or the network: an older one holding it
  // lets it go.
  auto claimed = entry.net ? cat::claim_network_radio(entry.net->host, entry.net->control_port)
                           : cat::claim_port(entry.port.string());
  std::shared_ptr<const cat::PortClaim> claim = std::move(claimed.claim);
  if (!claimed.earlier.empty()) co_await wait_for_radio(std::move(claimed.earlier), entry.port.string(), clock);
  CatOpenOptions options{.clock = &clock};
  auto rig = co_await open_transceiver(entry, std::move(options));
  if (!rig) co_return std::unexpected(StartFailure{std::move(rig.error())});
  CORVAT_INFO(open_log_target, "opening CAT radio: {}", (*rig)->capabilities().name);
  radio::TraditionalRadio radio(std::move(*rig), entry.radio_options());
  radio.clock = &clock;
  radio.port_claim = std::move(claim);
  // A radio whose link drops is reopened while the session lives: a network radio when it
  // answers again, a serial one when its port is back (a re-plugged cable keeps its name).
  if (reopen && entry.net)
    radio.reopen = [net = *entry.net, clock = &clock] { return cat::open_icom_net(net, *clock); };
  else if (reopen)
    radio.reopen = [entry, clock = &clock, held = std::weak_ptr<const cat::PortClaim>(radio.port_claim)] {
      return reopen_serial(entry, *clock, held);
    };
  auto started = take_wired_ends(radio, wiring);
  if (wiring.mic) {
    auto mic = audio::MicBuffer::create();
    radio.mic_source = audio::mic::buffer_source(std::move(mic.reader));
    started.mic.emplace(std::move(mic.writer));
  }
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  started.ready = std::move(ready_rx);
  const auto executor = co_await asio::this_coro::executor;
  started.task = base::spawn(executor, cat_radio_task(std::move(radio), std::move(ready_tx), std::move(log)));
  co_return started;
}

asio::awaitable<StartResult> start_rtl(config::RtlEntry entry, Wiring wiring, TaskLog log) {
  auto dongle = co_await open_rtl_dongle(entry);
  if (!dongle) co_return std::unexpected(std::move(dongle.error()));
  radio::RtlSdrRadio radio(std::move(*dongle), rtl_radio_settings(entry));
  auto started = take_wired_ends(radio, wiring);
  if (wiring.mic) {
    // A receiver has no microphone: the writer is kept for the driver, nothing reads it.
    auto mic = audio::MicBuffer::create();
    started.mic.emplace(std::move(mic.writer));
  }
  auto [ready_tx, ready_rx] = base::oneshot<Readiness>();
  started.ready = std::move(ready_rx);
  const auto executor = co_await asio::this_coro::executor;
  started.task = base::spawn(executor, rtl_radio_task(std::move(radio), std::move(ready_tx), std::move(log)));
  co_return started;
}

StartedRadio start_hermes(const asio::any_io_executor& executor, radio::Radio radio, Wiring wiring, TaskLog log,
                          RadioLeft left) {
  auto started = take_wired_ends(radio, wiring);
  if (wiring.mic) {
    auto mic = audio::MicBuffer::create();
    radio.set_mic_source(std::move(mic.reader));
    started.mic.emplace(std::move(mic.writer));
  }
  started.task = base::spawn(executor, hermes_radio_task(std::move(radio), std::move(log), std::move(left)));
  return started;
}

}  // namespace corvat::devices
