// What a CAT radio reports by itself (frequency, mode, PTT, scope rows, silent audio) and
// what the polls read back (squelch, RF gain, filter width), applied to the mirrored state.
#include <type_traits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/radio/filters.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

// The radio's own transmit state goes through the keying; everything else is applied here.
boost::asio::awaitable<void> apply_report(RadioCore& r, const cat::CatEvent& report) {
  if (auto* ptt = std::get_if<cat::CatEvent::Ptt>(&report.value)) {
    const auto keying = r.keying.radio_reported(ptt->on);
    co_await r.apply_keying(keying);
    co_return;
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, cat::CatEvent::Frequency>) {
          // The radio said what it has: a frequency left unknown by a lost set is known.
          r.unknown.frequency = false;
          if (traditional::apply_frequency_report(r.state, v.hz)) {
            r.send(event::RxFrequency{0, v.hz});
            r.send_vfo_state();
          }
        } else if constexpr (std::is_same_v<V, cat::CatEvent::Mode>) {
          if (auto shown = traditional::apply_mode_report(r.state, r.pending_mode, {r.options.force_data_mode},
                                                          v.mode, v.data))
            r.send(event::RxMode{0, *shown});
        } else if constexpr (std::is_same_v<V, cat::CatEvent::Ptt>) {
          // Taken above.
        } else if constexpr (std::is_same_v<V, cat::CatEvent::Scope>) {
          if (!r.scope_active) return;
          if (auto frame = traditional::scope_frame(v)) (void)r.spectrum.try_send(std::move(*frame));
        } else if constexpr (std::is_same_v<V, cat::CatEvent::AudioSilent>) {
          // The link logs it; the operator hears nothing and is told that it is the radio's audio.
          r.send(event::Error{fmt::format(
              "no receive audio from the radio for {} s although its link is up — check the radio's audio settings",
              v.seconds)});
        }
      },
      report.value);
}

boost::asio::awaitable<void> apply_ptt_read(RadioCore& r, const PttResult& result) {
  // No poll starts while a PTT is asked: this read began before it and says nothing of it (a
  // PTT off owed and sent again on its word would cut the key-down under way). The exchange's
  // own outcome decides.
  if (r.ptt_exchange) co_return;
  const auto now = r.clock->now();
  if (r.keying.owes_release() || r.keying.take_late_key(result.on, now)) {
    // The radio answers: PTT off goes to it (a single read is enough, as it is only ever sent
    // to a radio that should be receiving), until it reads unkeyed.
    const auto step = r.keying.read_while_owed(result.on, result.started >= r.keying_changed_at, now);
    if (!step.empty()) co_await r.apply_keying(step);
    co_return;
  }
  if (result.started < r.keying_changed_at || result.on == r.keying.keyed()) {
    r.ptt_read_pending.reset();
    co_return;
  }
  if (!r.ptt_read_pending || r.ptt_read_pending->on != result.on) {
    r.ptt_read_pending = result;
    co_return;
  }
  // The client is told in words when a key of its own (PTT, TUNE, a clip) ended at the radio.
  const bool released = !result.on && r.keying.keyed_by() != CatKeyedBy::Radio;
  const auto keying = r.keying.radio_reported(result.on);
  co_await r.apply_keying(keying);
  if (released) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: the radio stopped transmitting by itself");
    r.send(event::Error{"PTT released: the radio stopped transmitting by itself"});
  } else {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: {} at the radio", result.on ? "keyed" : "unkeyed");
  }
}

void apply_level(RadioCore& r, const traditional::LevelResult& result, bool squelch) {
  auto& known = squelch ? r.squelch_pct : r.rf_gain_pct;
  const auto& changed = squelch ? r.squelch_changed_at : r.rf_gain_changed_at;
  if (!traditional::accept_polled(changed, result.started, known, result.percent)) return;
  known = result.percent;
  if (squelch)
    r.send(event::Squelch{result.percent});
  else
    r.send(event::RfGain{result.percent});
}

void apply_filter(RadioCore& r, const traditional::FilterResult& result) {
  if (result.hz == 0) return;
  if (!traditional::accept_polled(r.filter_changed_at, result.started, r.filter_width_hz, result.hz)) return;
  r.filter_width_hz = result.hz;
  auto [low, high] = passband_from_width(r.rx0().mode, static_cast<std::int32_t>(result.hz),
                                         static_cast<std::int32_t>(r.rx0().click_tune_offset));
  r.rx0().filter_low = r.state.tx.filter_low = low;
  r.rx0().filter_high = r.state.tx.filter_high = high;
  r.send(event::RxFilter{0, low, high});
  CORVAT_INFO(radio_log_target, "TraditionalRadio: filter changed at the radio: {} Hz", result.hz);
}

}  // namespace corvat::radio::traditional
