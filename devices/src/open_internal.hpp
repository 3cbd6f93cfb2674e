// What the registry openers share: taking a radio object's queue ends, the RTL-SDR dongle
// opening on the blocking pool and the RTL-SDR radio's settings.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/log.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/devices/open.hpp"
#include "corvat/devices/rtl.hpp"
#include "corvat/radio/rtl_radio.hpp"

namespace corvat::devices {

inline constexpr std::string_view open_log_target = "corvat_devices::open";

template <class T>
T take_slot(std::optional<T>& slot, const char* what) {
  if (!slot) base::detail::fatal(what);
  T taken = std::move(*slot);
  slot.reset();
  return taken;
}

// The radio's four receivers, each taken once, and a sender of its command queue.
template <class RadioObject>
void take_queues(RadioObject& radio, OpenedRadio& opened) {
  opened.spectrum_rx = take_slot(radio.spectrum_receiver, "spectrum");
  opened.monitor_rx = take_slot(radio.monitor_spectrum_receiver, "monitor");
  opened.tx_spectrum_rx = take_slot(radio.tx_spectrum_receiver, "tx spectrum");
  opened.events_rx = take_slot(radio.event_receiver, "events");
  opened.command_tx = radio.command_sender;
  if constexpr (requires { radio.spectrum_pool; }) opened.spectrum_pool = radio.spectrum_pool;
}


struct RtlOpenFailure {
  std::string text;
  bool panicked = false;  // the blocking job ended abnormally
};

// rtl::open_dongle on the blocking pool.
boost::asio::awaitable<std::expected<std::unique_ptr<rtl::RtlHandle>, RtlOpenFailure>> open_rtl_dongle(
    const config::RtlEntry& entry);

// Gain, frequency, -73 dB level offset, DC block, FM.
radio::RtlRadioSettings rtl_settings(const config::RtlEntry& entry);

}  // namespace corvat::devices
