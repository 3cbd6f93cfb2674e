#include "traditional/setting_read_back.hpp"

#include "corvat/base/log.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

void UnknownSettings::mark(bool UnknownSettings::*which, base::Clock::time_point now) noexcept {
  if (!any()) {
    tries = 0;
    next_try = now + pace;
  }
  this->*which = true;
}

boost::asio::awaitable<SettingsRead> read_unknown_settings(std::shared_ptr<cat::Transceiver> cat,
                                                           UnknownSettings which, base::Clock::time_point started) {
  SettingsRead read;
  read.started = started;
  if (which.frequency) read.frequency = co_await cat->read_frequency();
  if (which.mode) read.mode = co_await cat->read_mode();
  if (which.split) read.split = co_await cat->read_split();
  if (which.vfos) {
    read.active_vfo = co_await cat->read_vfo();
    read.vfo_a = co_await cat->read_vfo_frequency(cat::Vfo::A);
    read.vfo_b = co_await cat->read_vfo_frequency(cat::Vfo::B);
  }
  co_return read;
}

namespace {

// Whether the setting is settled by `result`: answered, or failed in a way another read would
// not mend (the radio cannot say). Lost and garbled answers leave it unknown.
template <class T>
bool settles(const std::optional<cat::CatResult<T>>& result) {
  return result && (result->has_value() || !answer_lost(result->error()));
}

}  // namespace

// The text held for a setting now settled: told when the radio does not have the value asked.
static void tell_untold(RadioCore& r, std::optional<UnknownSettings::Untold>& untold, bool has_it) {
  if (untold && !has_it) r.send(event::Error{untold->text});
  untold.reset();
}

void give_up_unknown_settings(RadioCore& r) {
  auto& u = r.unknown;
  tell_untold(r, u.frequency_untold, false);
  tell_untold(r, u.mode_untold, false);
  tell_untold(r, u.split_untold, false);
  u.forget();
}

boost::asio::awaitable<void> conclude_settings_read(RadioCore& r, SettingsRead read) {
  auto& u = r.unknown;
  // A setting set here since the read began: its answer is older than that set, and is not shown.
  // It stays unknown when the set left it so; the next read, begun after the set, tells.
  if (r.asked.mode >= read.started) read.mode.reset();
  if (r.asked.split >= read.started) read.split.reset();
  if (r.asked.frequency >= read.started) {
    read.frequency.reset();
    read.active_vfo.reset();
    read.vfo_a.reset();
    read.vfo_b.reset();
  }
  if (u.frequency && settles(read.frequency)) {
    u.frequency = false;
    tell_untold(r, u.frequency_untold, *read.frequency && u.frequency_untold && **read.frequency == u.frequency_untold->frequency);
    if (*read.frequency) {
      // Shown whether or not it is the one believed before: the page kept the one its operator
      // asked for while it was not known.
      const bool shown = r.rx0().frequency == **read.frequency;
      const cat::CatEvent report{cat::CatEvent::Frequency{**read.frequency}};
      co_await apply_report(r, report);
      if (shown) {
        r.send(event::RxFrequency{0, **read.frequency});
        r.send_vfo_state();
      }
    }
  }
  if (u.vfos && settles(read.active_vfo) && settles(read.vfo_a) && settles(read.vfo_b)) {
    u.vfos = false;
    if (*read.active_vfo) r.state.vfo.active_vfo = **read.active_vfo;
    if (*read.vfo_a) r.state.vfo.vfo_a_hz = **read.vfo_a;
    if (*read.vfo_b) r.state.vfo.vfo_b_hz = **read.vfo_b;
    sync_vfo_frequency(r.state);
    r.send(event::RxFrequency{0, r.active_vfo_hz()});
    r.send_vfo_state();
  }
  if (u.split && settles(read.split)) {
    u.split = false;
    tell_untold(r, u.split_untold, *read.split && u.split_untold && **read.split == u.split_untold->split);
    if (*read.split && r.state.vfo.split != **read.split) {
      r.state.vfo.split = **read.split;
      r.send_vfo_state();
    }
  }
  if (u.mode && settles(read.mode)) {
    u.mode = false;
    tell_untold(r, u.mode_untold,
                *read.mode && u.mode_untold && mode_from_cat((*read.mode)->first, (*read.mode)->second) == u.mode_untold->mode);
    if (*read.mode) co_await r.take_radio_mode((*read.mode)->first, (*read.mode)->second);
  }
  if (!u.any()) {
    u.forget();
    co_return;
  }
  if (++u.tries == UnknownSettings::tries_limit) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: no answer to {} reads of a setting whose set went unanswered; "
                                  "{}", u.tries,
                u.tuning() ? "where the radio is tuned is read on until it answers" : "no longer asked");
    tell_untold(r, u.frequency_untold, false);
    tell_untold(r, u.mode_untold, false);
    tell_untold(r, u.split_untold, false);
    // Never taken as what it was before the set: the radio's gate would judge a key-down there.
    u.mode = false;
    if (!u.any()) {
      u.forget();
      co_return;
    }
  }
  u.next_try = r.clock->now() + UnknownSettings::pace;
}

}  // namespace corvat::radio::traditional
