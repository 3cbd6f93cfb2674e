// Opening a registry radio for a client session: start it with every end (`start.hpp`), wait
// until it reports ready, and hand the session the radio's ends in one record.
//
//   auto opened = co_await open::open_rtl(*registry::rtl_entry(1));
//   if (!opened) ... opened.error() ...                   // the text the operator sees
//   auto events = opened->ends.take_events();             // each receiver once
//   ... opened->task.join() after a Stop on opened->ends.commands
//
// A radio task owns its radio object and with it the device; an opener that gives up aborts
// the task and waits for its end, so the device is free again when the error comes back.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/start.hpp"
#include "corvat/radio/ends.hpp"

namespace corvat::devices {

// What every opener hands to the session.
struct OpenedRadio {
  std::string name;
  config::BandList rx_only_bands;
  // A composite's transmitting radio as its roles resolved it: an openHPSDR radio named both
  // ways, by the address it answered at and by its MAC, whichever way the composite wrote it.
  std::optional<config::RoleSource> transmitter;
  // Every end, the receive audio among them.
  radio::RadioEnds ends;
  // Where the client's microphone goes; none for a radio that cannot transmit.
  std::optional<audio::MicBuffer> mic;
  std::shared_ptr<radio::FramePool> frame_pool;
  // Where spectrum rows' bins go back to once sent; none for a radio that makes its rows anew.
  std::shared_ptr<radio::FramePool> spectrum_pool;
  base::JoinHandle<void> task;
};

using OpenResult = std::expected<OpenedRadio, std::string>;

namespace open {

// The session's record of a radio started with every end (`Wiring::all()`); its readiness,
// if it has one, is the caller's to wait for. `in_force`: the receive-only bands put in the
// radio's gate at once, before anyone holds its command sender (see the openers below).
OpenedRadio session_record(StartedRadio started, std::string name, config::BandList rx_only_bands,
                           config::BandList in_force = {});

// Every opener takes `in_force`, the receive-only bands its session will judge by (the
// station's and the radio's own; a composite's are its transmitter's), and puts them in the
// radio's gate before it hands the radio over: the radio's own check is never empty while the
// session starts. The session replaces them as the settings change.

// How long a CAT, RTL-SDR or FLEX-1500 radio may take to report ready.
inline constexpr std::chrono::seconds ready_timeout{6};

// The task handle once the task reported ready. Otherwise the task is aborted and joined
// and the reason comes back: "<name> did not come up within 6s", "<name> stopped before it
// reported being ready", "<name> is not ready — <its error>".
boost::asio::awaitable<std::expected<base::JoinHandle<void>, std::string>> wait_ready(
    std::string name, base::OneshotReceiver<Readiness> ready, base::JoinHandle<void> task,
    base::Clock& clock = base::default_clock());

// The dongle is opened on the blocking pool; no microphone.
boost::asio::awaitable<OpenResult> open_rtl(config::RtlEntry entry, base::Clock& clock = base::default_clock(),
                                            config::BandList in_force = {});

// Returns once the radio task has connected (the task opens the USB device), or with the
// texts of `wait_ready` when it did not: "FLEX-1500 is not ready — <the connect error>".
boost::asio::awaitable<OpenResult> open_flex(config::FlexEntry entry, base::Clock& clock = base::default_clock(),
                                             config::BandList in_force = {});

// The transceiver is opened (five attempts on a serial port), wrapped in a traditional
// radio, and waited for: "could not open FT-991A (CAT) on /dev/ttyUSB0: <why>" when no
// attempt got through (a missing port, a port another session or program holds).
boost::asio::awaitable<OpenResult> open_cat(config::TraditionalCfg entry, base::Clock& clock = base::default_clock(),
                                            config::BandList in_force = {});

// The bands a composite's transmitting radio is judged by, given that radio as its role resolved
// it (see `OpenedRadio::transmitter`): known only once discovery has answered for it.
using TransmitterBands = std::function<config::BandList(const config::RoleSource& transmitter)>;

// Every distinct radio behind the composite's roles once, then the composite over them;
// `manual_hosts` are searched for a Hermes child known by its MAC. Every openHPSDR role is found
// before any child opens, so roles that name one radio two ways (its MAC and its address) open
// it once; one MAC answering at two addresses is refused, naming both roles, as is one radio so
// found to transmit and show the spectrum while another radio receives.
boost::asio::awaitable<OpenResult> open_composite(config::CompositeEntry entry,
                                                  std::vector<config::Ipv4Address> manual_hosts,
                                                  base::Clock& clock = base::default_clock(),
                                                  TransmitterBands in_force = {});

}  // namespace open

}  // namespace corvat::devices
