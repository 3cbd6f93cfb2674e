// How a CAT radio's state reaches the session: the mode mapping between the radio's CAT
// modes and the client's, the capability record and filter ladders built from the model's
// static description, and the rules that turn the radio's own reports into state changes.
//
//   Mode m = traditional::mode_from_cat(CatMode::Usb, true);      // DIGU
//   auto caps = traditional::capability_record(rig.capabilities(), RxAudioSource::Radio);
//   if (auto shown = mirror.mode_report(report, data)) send_event(events, event::RxMode{0, *shown});
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::traditional {

using radio_messages::RxAudioSource;

// Sends without waiting: a full or closed event queue drops the event, so a slow session
// never holds up the radio.
inline void send_event(base::Sender<RadioEvent>& events, RadioEvent event) { (void)events.try_send(std::move(event)); }

// The client mode of a radio's mode report. The radio's own data-USB code reads as USB.
Mode mode_from_cat(cat::CatMode mode, bool data) noexcept;

// The CAT mode (and data flag) a client mode is asked of the radio as, for filter ladders.
std::pair<cat::CatMode, bool> cat_mode_for(Mode mode) noexcept;

// A CAT level 0..1 in percent: round(clamp(v, 0, 1) * 100).
std::uint8_t level_percent(float level) noexcept;

// The capability record a CAT radio offers its client: the model's modes, two of its VFO
// flags as the client expects them, RF gain and squelch when settable, receive audio from
// the radio itself.
Capabilities capability_record(const cat::CatCapabilities& caps, RxAudioSource source);

// The selectable filter widths per client mode, in the model's mode order; modes without a
// ladder are left out, and an I/Q receive path (filtered here, not in the radio) has none.
event::FilterLadders filter_ladders(const cat::Transceiver& cat, RxAudioSource source);

// The transmitter state as an event, with the origin of the change (none at connect).
event::TxState tx_state_event(const TxState& tx, std::optional<radio_messages::ChangeOrigin> origin);

// Receiver 0 and the transmitter follow the active VFO.
void sync_vfo_frequency(RadioState& state) noexcept;

// The reports a CAT radio makes of itself (pushed or polled), applied to the mirrored state.
// Each returns what the client must be told; nothing when the report changes nothing.
struct ReportRules {
  // Data modes are shown as plain LSB/USB when the radio is driven in data mode for voice.
  bool force_data_mode = false;
};

// A frequency report: receiver 0, the transmitter and the active VFO take it.
bool apply_frequency_report(RadioState& state, std::uint64_t hz) noexcept;

// A mode report. `pending` is the mode this proxy last asked the radio for: the radio's echo
// of it is not news (the client already has it), and any other mode ends the wait for it.
std::optional<Mode> apply_mode_report(RadioState& state, std::optional<Mode>& pending, ReportRules rules,
                                      cat::CatMode mode, bool data) noexcept;

// A polled RF gain or squelch (percent) or filter width: taken unless the setting was changed
// here after the poll started (the radio may not have applied it yet when it answered), or
// it is the value already known.
template <class V>
bool accept_polled(std::optional<base::Clock::time_point> changed_at, base::Clock::time_point poll_started,
                   const std::optional<V>& known, V value) noexcept {
  if (changed_at && *changed_at > poll_started) return false;
  return !(known && *known == value);
}

}  // namespace corvat::radio::traditional
