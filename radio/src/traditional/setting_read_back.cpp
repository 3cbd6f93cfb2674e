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
                                                           UnknownSettings which) {
  SettingsRead read;
  if (which.frequency) read.frequency = co_await cat->read_frequency();
  if (which.mode) read.mode = co_await cat->read_mode();
  if (which.split) read.split = co_await cat->read_split();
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

boost::asio::awaitable<void> conclude_settings_read(RadioCore& r, SettingsRead read) {
  auto& u = r.unknown;
  if (u.frequency && settles(read.frequency)) {
    u.frequency = false;
    if (*read.frequency) {
      const cat::CatEvent report{cat::CatEvent::Frequency{**read.frequency}};
      co_await apply_report(r, report);
    }
  }
  if (u.split && settles(read.split)) {
    u.split = false;
    if (*read.split && r.state.vfo.split != **read.split) {
      r.state.vfo.split = **read.split;
      r.send_vfo_state();
    }
  }
  if (u.mode && settles(read.mode)) {
    u.mode = false;
    if (*read.mode) co_await r.take_radio_mode((*read.mode)->first, (*read.mode)->second);
  }
  if (!u.any()) {
    u.forget();
    co_return;
  }
  if (++u.tries >= UnknownSettings::tries_limit) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: no answer to {} reads of a setting whose set went unanswered; "
                                  "no longer asked", u.tries);
    u.forget();
    co_return;
  }
  u.next_try = r.clock->now() + UnknownSettings::pace;
}

}  // namespace corvat::radio::traditional
