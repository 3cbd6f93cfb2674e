// The settings a CAT radio may or may not have: a set whose answer was lost, and whose
// read-back went unanswered too. They are read again beside the main loop, paced, until the
// radio answers, and the page is shown what it answers (the operator would otherwise transmit
// where the page does not say). Private to the radio library.
//
//   r.unknown.mark(&UnknownSettings::frequency, now);         // the set and its read-back lost
//   // once r.unknown.next_try has passed, beside the loop:
//   auto read = co_await read_unknown_settings(cat, r.unknown);
//   co_await conclude_settings_read(r, std::move(read));        // shown, and no longer unknown
//
// These reads are not polls: the polls keep their own rates, and a setting the radio answered
// (a read-back, a report of its own) is not read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::radio::traditional {

struct RadioCore;

// Which settings are unknown, and when they are read again.
struct UnknownSettings {
  bool frequency = false;
  bool mode = false;
  bool split = false;
  // The VFO selected and both VFOs' frequencies: a VFO switch, a swap or a set of the VFO not
  // selected whose answer and read-back were lost may have moved what the radio receives or
  // transmits on.
  bool vfos = false;
  // What the client is told of a set whose answer was lost, with the value it asked for: held
  // until a read says whether the radio has that value. Nothing is told when it has (a knob on a
  // radio whose answers are lost took every step, and was told "timed out" for each), the text
  // once when it has not, or when the radio is never heard again about it.
  struct Untold {
    std::string text;
    std::uint64_t frequency = 0;
    radio_messages::Mode mode{};
    bool split = false;
  };
  std::optional<Untold> frequency_untold;
  std::optional<Untold> mode_untold;
  std::optional<Untold> split_untold;
  // Reads asked so far since the first unknown setting, and when the next may begin.
  std::uint32_t tries = 0;
  base::Clock::time_point next_try{};

  // One read a second: a radio busy for a while is not flooded while it catches up.
  static constexpr base::Clock::duration pace = std::chrono::seconds(1);
  // After this many reads of a radio that hears but never answers in time, what was held for
  // the client is told and a mode is no longer asked; where the radio is tuned stays unknown
  // and is read on at the pace until it answers (the loop's silence rule gives up sooner on one
  // that says nothing at all).
  static constexpr std::uint32_t tries_limit = 30;

  bool any() const noexcept { return frequency || mode || split || vfos; }
  // The radio may receive or transmit elsewhere than it is believed to: no key-down is judged
  // on what it was believed to have before.
  bool tuning() const noexcept { return frequency || split || vfos; }
  // Marks one more setting unknown; the first read follows a pace after the lost read-back.
  void mark(bool UnknownSettings::*which, base::Clock::time_point now) noexcept;
  // Nothing is unknown any more (answered, or the link declared lost).
  void forget() noexcept { *this = {}; }
};

// When each setting such a read may show was last asked of the radio here. A read begun before
// then answers what the radio had before that set: it is not shown over it (the set's own answer,
// or a read begun after it, tells), as the receive-only gate and the operator go by what is shown.
struct SettingsAsked {
  base::Clock::time_point frequency{};
  base::Clock::time_point mode{};
  base::Clock::time_point split{};
};

// What one read of the unknown settings got: each asked setting's answer or failure.
struct SettingsRead {
  base::Clock::time_point started{};
  std::optional<cat::CatResult<std::uint64_t>> frequency;
  std::optional<cat::CatResult<std::pair<cat::CatMode, bool>>> mode;
  std::optional<cat::CatResult<bool>> split;
  std::optional<cat::CatResult<cat::Vfo>> active_vfo;
  std::optional<cat::CatResult<std::uint64_t>> vfo_a;
  std::optional<cat::CatResult<std::uint64_t>> vfo_b;
};

// Reads the settings `which` names, one after the other. The task owns the driver it talks
// to: the radio task may let go of it first.
boost::asio::awaitable<SettingsRead> read_unknown_settings(std::shared_ptr<cat::Transceiver> cat,
                                                           UnknownSettings which, base::Clock::time_point started);

// What a read answered is shown and no longer unknown; a read the radio did not answer (or
// answered garbled) stays unknown and is asked again a pace later, until the limit. Runs as a
// step beside the loop: a mode taken sets the radio's pass band for it.
boost::asio::awaitable<void> conclude_settings_read(RadioCore& r, SettingsRead read);
// The radio is not asked any more (declared silent): the texts held for its unknown settings are
// told, as it never said it took them, and nothing is unknown any more.
void give_up_unknown_settings(RadioCore& r);

}  // namespace corvat::radio::traditional
