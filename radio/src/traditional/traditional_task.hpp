// The CAT radio task's steps, one file each: connecting the radio (traditional_connect.cpp),
// applying its reports and poll results (traditional_reports.cpp), the main loop
// (traditional_main_loop.cpp), reopening a lost link (traditional_reopen.cpp) and the stop
// path (traditional_stop.cpp). `TraditionalRadio::run` (traditional_radio.cpp) runs them in
// order. Private to the radio library.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/link_loss.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "traditional/traditional_polls.hpp"
#include "traditional/traditional_radio_core.hpp"

namespace corvat::radio::traditional {

// A duration as the operator reads it in a log line ("20s", "1.5s").
std::string wait_text(base::Clock::duration d);

// ---- connect ------------------------------------------------------------------------------
// Powers the radio on when configured; true when it was switched on here.
boost::asio::awaitable<bool> power_on(RadioCore& r);
boost::asio::awaitable<void> power_off(RadioCore& r);
// The radio's network audio, else its sound card (retried for a while after a power-on).
boost::asio::awaitable<std::expected<AudioIo, std::string>> attach_audio(RadioCore& r, bool powered_on);
// The connect probe; the failure text the opener shows.
boost::asio::awaitable<std::expected<void, std::string>> probe_cat(RadioCore& r);
// Whether the radio is met for the first time or again after its link was lost: a key found
// at the radio is its operator's, unless the session's own key went with the loss (or the
// session it was taken from may have left it keyed): then it is no one's, and released.
enum class Meeting : std::uint8_t { First, Again };
boost::asio::awaitable<void> read_initial_state(RadioCore& r, Meeting meeting);
boost::asio::awaitable<void> choose_panadapter(RadioCore& r);
boost::asio::awaitable<void> set_up_cw_keying(RadioCore& r);
// The receive and transmit chains for the current modes.
void build_dsp(RadioCore& r);

// ---- reports and poll results --------------------------------------------------------------
boost::asio::awaitable<void> apply_report(RadioCore& r, const cat::CatEvent& report);
void apply_level(RadioCore& r, const LevelResult& result, bool squelch);
void apply_filter(RadioCore& r, const FilterResult& result);
// The radio's own transmit state as polled: taken when two reads in a row agree and no keying
// change was made here since the first began (a radio may still report the state it had).
boost::asio::awaitable<void> apply_ptt_read(RadioCore& r, const PttResult& result);

// ---- the loop -------------------------------------------------------------------------------
// "radio link down — <command> not sent": a command the radio cannot be sent now, answered.
std::string not_sent_text(const radio_messages::RadioCommand& command);
// Answers a command the radio cannot be sent now; each command once per loss of the link.
void tell_not_sent(RadioCore& r, const radio_messages::RadioCommand& command);
// The session's key released for a radio that cannot be reached, the client told in words when
// it was keyed; it is unkeyed when the radio answers again. A radio that `may_hear` (a serial
// radio gone silent) is sent PTT off meanwhile while the session's key may be on it; a key-down
// not yet answered is dropped for it, so none is written after the loss.
boost::asio::awaitable<void> release_key_for_lost_link(RadioCore& r, bool may_hear);
// Runs until Stop, the end of the radio's reports, or the loss of the CAT link, whose cause it
// returns.
boost::asio::awaitable<std::optional<std::string>> main_loop(RadioCore& r,
                                                             base::Receiver<radio_messages::RadioCommand>& commands,
                                                             base::BroadcastReceiver<cat::CatEvent>& reports);

// ---- a lost link ------------------------------------------------------------------------------
// Reopens the radio until it answers again; false when the session ended first. A radio lost
// while keyed (`keyed`) is retried at a short fixed period rather than the growing back-off,
// so that its PTT off reaches it soon after it is back.
boost::asio::awaitable<bool> reopen_link(RadioCore& r, base::Receiver<radio_messages::RadioCommand>& commands,
                                         base::BroadcastReceiver<cat::CatEvent>& reports, bool keyed);

// ---- stop -------------------------------------------------------------------------------------
// Armed for the task's whole life; disarmed by the ordinary stop path, which unkeys itself.
// An aborted task unkeys through it.
class UnkeyGuard {
 public:
  UnkeyGuard(RadioCore& core, boost::asio::any_io_executor executor) : core_(&core), executor_(std::move(executor)) {}
  UnkeyGuard(const UnkeyGuard&) = delete;
  UnkeyGuard& operator=(const UnkeyGuard&) = delete;
  ~UnkeyGuard();
  void disarm() { armed_ = false; }

 private:
  RadioCore* core_;
  boost::asio::any_io_executor executor_;
  bool armed_ = true;
};

// The key released, I/Q mode and the scope switched off; after a lost link only the session's
// key is released (and a separate keying port lifted), as nothing sent reaches the radio.
boost::asio::awaitable<void> teardown(RadioCore& r);
// How long after its takeover a session may still use the radio (finish an exchange, unkey it
// on its way out) before its link is given up regardless.
inline constexpr base::Clock::duration takeover_release_limit = std::chrono::seconds(1);
// Runs beside the task, for one link: once `taken` is set and the limit has passed without
// the task ending (`ended`), the link is given up. Whatever the task then waits on (a reply
// from a radio that stopped answering, the polls queued before it) fails at once, and the
// port is closed: a newer session never waits on this one for longer than the limit.
boost::asio::awaitable<void> cut_link_when_taken(base::StopFlag taken, base::StopFlag ended, cat::LinkLoss link,
                                                 base::Clock& clock);
// The teardown of a session a newer one took the radio from, then the link given up and the
// port closed at once (not after what is still queued for the radio), so the newer session
// opens a port nobody holds.
boost::asio::awaitable<void> teardown_and_let_go(RadioCore& r);

}  // namespace corvat::radio::traditional
