// Settings a CAT radio takes and keeps in its transmit state but that nothing in this radio
// acts on. Whenever a command switches one on, the client is told, instead of finding out on
// the air. One row per setting: its flag and what the client reads.
//
//   for (auto text : switched_on_unavailable(before, after)) send(event::Error{std::string(text)});
#pragma once

#include <string_view>
#include <vector>

#include "corvat/radio-messages/states.hpp"

namespace corvat::radio::detail {

struct UnavailableSetting {
  bool radio_messages::TxState::*flag;
  std::string_view text;
};

// This radio keys only from the client's PTT, the CAT line and the CW key (no microphone
// detector keys it), and it reads the SWR meter without tripping on it.
inline constexpr UnavailableSetting unavailable_settings[] = {
    {&radio_messages::TxState::vox_enabled, "VOX is not available on this radio"},
    {&radio_messages::TxState::swr_protect_enabled, "SWR protection is not available on this radio"},
};

// The texts of the settings that went from off to on.
inline std::vector<std::string_view> switched_on_unavailable(const radio_messages::TxState& before,
                                                             const radio_messages::TxState& after) {
  std::vector<std::string_view> told;
  for (const auto& s : unavailable_settings)
    if (!(before.*s.flag) && after.*s.flag) told.push_back(s.text);
  return told;
}

}  // namespace corvat::radio::detail
