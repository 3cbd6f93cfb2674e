// Transmit meters from the radio's status words, and SWR protection.
#include <algorithm>
#include <cmath>

#include "corvat/base/log.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio {

namespace {

constexpr std::string_view meters_log_target = "corvat_radio::radio";

// The forward/reverse ADC word that reads 5 W on a 5 W radio; power goes with its square.
constexpr double full_scale_word = 3800.0;
constexpr double full_scale_watts = 5.0;
constexpr double exciter_scale = 800.0;
constexpr double hold_ms = 500.0;
constexpr double decay = 0.04;
constexpr double snapshot_ms = 200.0;
// Below this forward power the SWR reading is noise and the meter shows 1.0.
constexpr double swr_meter_min_w = 0.25;
// Below this forward power protection never acts.
constexpr double protect_min_w = 0.5;
// Reflection capped so the reading stays finite: 39 at most from the raw words.
constexpr double max_reflection = 0.95;

double swr_of(double reflection) { return std::clamp((1.0 + reflection) / (1.0 - reflection), 1.0, 99.0); }

// Takes a new extreme at once and holds it; otherwise decays toward the reading.
void update(HeldMeter& m, double v, double t, bool minimum) {
  const bool takes = minimum ? v <= m.value : v >= m.value;
  if (takes) {
    m.value = v;
    m.hold_set = true;
    m.until_ms = t + hold_ms;
  } else if (!(m.hold_set && m.until_ms > t)) {
    m.value += (v - m.value) * decay;
  }
}

double watts(std::uint16_t word) {
  const double ratio = word / full_scale_word;
  return ratio * ratio * full_scale_watts;
}

}  // namespace

bool Radio::process_link_status(const protocol::LinkStatus& status, double mic_level_db, double out_level_db,
                                double alc_gain_db) {
  const double t = elapsed_ms();

  double swr_now = 1.0;
  if (status.fwd_power != 0)
    swr_now = swr_of(std::min(static_cast<double>(status.rev_power) / status.fwd_power, max_reflection));
  const double fwd_w = watts(status.fwd_power);
  const double rev_w = watts(status.rev_power);

  update(meters.fwd_w, fwd_w, t, false);
  update(meters.rev_w, rev_w, t, false);
  update(meters.out_level_db, out_level_db, t, false);
  update(meters.alc_gain_db, alc_gain_db, t, true);
  update(meters.mic_level_db, mic_level_db, t, false);
  meters.exciter = 0.3 * meters.exciter + 0.7 * (status.exciter_power / exciter_scale);
  update(meters.swr, fwd_w > swr_meter_min_w ? swr_now : 1.0, t, false);

  // Published at most every 200 ms, with the SWR of the held powers so the two agree.
  if (!(meters.snapshot_set && t - meters.snapshot_at_ms < snapshot_ms)) {
    auto& s = meters.snapshot;
    s = {meters.fwd_w.value,        meters.rev_w.value,        meters.swr.value, meters.out_level_db.value,
         meters.alc_gain_db.value, meters.mic_level_db.value, meters.exciter};
    s.swr = s.fwd_w > 0 ? swr_of(std::min(std::sqrt(std::max(s.rev_w / s.fwd_w, 0.0)), max_reflection)) : 1.0;
    meters.snapshot_set = true;
    meters.snapshot_at_ms = t;
  }

  const TxState& tx = state.tx;
  bool cut = false;
  if (!tx.ptt || !tx.swr_protect_enabled) {
    swr_trip_since_ms.reset();
    swr_tripped = false;
  } else if (swr_tripped) {
    cut = true;
  } else if (fwd_w <= protect_min_w) {
    swr_trip_since_ms.reset();
  } else if (swr_now > tx.swr_protect_threshold) {
    if (!swr_trip_since_ms) swr_trip_since_ms = t;
    const double elapsed = std::clamp(t - *swr_trip_since_ms, 0.0, 4294967295.0);
    if (static_cast<std::uint32_t>(elapsed) >= tx.swr_protect_dwell_ms) {
      send_event(event::SwrTrip{swr_now, tx.swr_protect_threshold});
      CORVAT_WARN(meters_log_target, "[SWR PROTECT] SWR={:.1f} > {:.1f} for ≥{} ms — cutting TX", swr_now,
                  tx.swr_protect_threshold, tx.swr_protect_dwell_ms);
      swr_tripped = true;
      cut = true;
    }
  } else if (!(meters.snapshot.swr > tx.swr_protect_threshold)) {
    // A momentary dip keeps the dwell running while the published SWR is still high.
    swr_trip_since_ms.reset();
  }

  send_event(meters.snapshot);
  send_event(event::LinkStatus{status});
  return cut;
}

bool Radio::queue_swr_cut() {
  return command_sender.try_send(radio_messages::cmd::SetPtt{false}).has_value();
}

}  // namespace corvat::radio
