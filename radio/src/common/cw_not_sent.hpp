// CW from the client that keys nothing at this radio (a CAT radio without a key line, an
// openHPSDR radio keyed without PTT), for every radio kind. The client keys an element at a
// time, several a second: it is told once a session why, never at every element.
//
//   detail::CwNotSent cw_not_sent;
//   if (auto text = cw_not_sent.once(why)) send(event::Error{std::move(*text)});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvat::radio::detail {

class CwNotSent {
 public:
  // The text the client is told, "CW not sent: {why}", the first time only.
  std::optional<std::string> once(std::string_view why) {
    if (told_) return std::nullopt;
    told_ = true;
    return fmt::format("CW not sent: {}", why);
  }

 private:
  bool told_ = false;
};

// Why a straight key from the client keys nothing at an openHPSDR radio: its transmitter is keyed
// by PTT (or TUNE, or the proxy's own keyer), and the key lines shape the carrier inside it.
inline constexpr std::string_view cw_without_ptt =
    "the key changes key this radio only while PTT is on (ptt:on); the transmitter stayed in receive";

}  // namespace corvat::radio::detail
