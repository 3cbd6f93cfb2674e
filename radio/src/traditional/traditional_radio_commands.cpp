// What each client command does to a CAT radio. The radio owns its frequency, mode and
// squelch: a command changes the mirrored state, asks the radio for what it can do itself and
// tells the client; receive DSP commands have nothing here to act on (the radio demodulates).
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "corvat/base/log.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/tuning.hpp"
#include "traditional/traditional_events.hpp"
#include "common/band_rules.hpp"
#include "common/mode_rules.hpp"
#include "traditional/traditional_radio_core.hpp"
#include "traditional/unavailable_settings.hpp"

namespace corvat::radio::traditional {

namespace cmd = radio_messages::cmd;
using boost::asio::awaitable;

namespace {

const char* vfo_letter(Vfo v) { return v == Vfo::B ? "B" : "A"; }

bool is_unsupported(const cat::CatError& e) { return e.kind() == cat::CatError::Kind::Unsupported; }

// The CAT mode a client mode is sent as. With force_data_mode voice goes out in the radio's
// data variant (its audio input is then the USB sound card on most rigs); CW, SPEC and TUNE
// never do.
std::pair<cat::CatMode, bool> cat_mode_sent(Mode mode, bool force_data) {
  auto [code, data] = cat_mode_for(mode);
  const bool exempt = radio_messages::is_cw(mode) || mode == Mode::SPEC || mode == Mode::TUNE;
  if (force_data && !exempt) data = true;
  return {code, data};
}

// The transmit state as the transmit chain sees it: the whole record but for what the chain
// never reads (tuning, keying, drive, the gains and the monitor applied around it, the SWR
// guard, the origin). A field added to the record later counts as the chain's until it is
// named here: a needless rebuild, never a change the chain misses.
TxState chain_view(TxState tx) {
  tx.frequency = 0;
  tx.mode = Mode::LSB;  // a mode change rebuilds the chain on its own
  tx.drive = 0;
  tx.mic_gain_db = 0;
  tx.tx_audio_gain_db = 0;
  tx.ptt = false;
  tx.tune_enabled = false;
  tx.tune_power = 0;
  tx.original_mode.reset();
  tx.original_drive.reset();
  tx.swr_protect_enabled = false;
  tx.swr_protect_threshold = 0;
  tx.swr_protect_dwell_ms = 0;
  tx.monitor_enabled = false;
  tx.monitor_volume_pct = 0;
  tx.origin.reset();
  return tx;
}

bool tx_chain_differs(const TxState& a, const TxState& b) { return chain_view(a) != chain_view(b); }

struct TraditionalCommands {
  RadioCore& r;

  bool rx_exists(std::uint64_t rx) const { return rx < r.state.receivers.size(); }
  TxState& tx() { return r.state.tx; }

  awaitable<void> operator()(const cmd::ApplyRxState& c) {
    if (!rx_exists(c.rx)) co_return;
    auto& rx = r.state.receivers[c.rx];
    const auto old_low = rx.filter_low;
    const auto old_high = rx.filter_high;
    detail::take_rx_state_keeping_tuning(rx, c.state);
    if (c.rx == 0 && (rx.filter_low != old_low || rx.filter_high != old_high))
      co_await r.push_rx_filter(rx.mode, rx.filter_low, rx.filter_high);
  }
  awaitable<void> operator()(const cmd::ApplyTxState& c) {
    const TxState old = tx();
    TxState next = c.value;
    next.frequency = old.frequency;
    next.mode = old.mode;
    next.tx_audio_gain_db = old.tx_audio_gain_db;
    // PTT and TUNE are the keying's: a change asked for here keys, unkeys, starts or stops the
    // carrier like the commands that ask for it alone.
    next.ptt = old.ptt;
    next.tune_enabled = old.tune_enabled;
    tx() = next;
    if (next.drive != old.drive) co_await r.push_drive(next.drive);
    const auto keying = r.keying.whole_state(c.value.ptt, c.value.tune_enabled);
    co_await r.apply_keying(keying);
  }
  // The echo follows what the radio took: a refused or lost set leaves the mirrored state as it
  // was, shows the client the radio's value again and tells it why.
  awaitable<void> operator()(const cmd::SetRxFrequency& c) {
    if (!rx_exists(c.rx)) co_return;
    if (c.rx == 0) {
      r.asked.frequency = r.clock->now();
      r.unknown.frequency_untold.reset();  // this set's outcome is what the client hears now
    }
    auto s = co_await r.cat->set_frequency(c.freq);
    if (!s) {
      const auto text = fmt::format("CAT set_frequency({}): {}", c.freq, s.error());
      CORVAT_WARN(radio_log_target, "{}", text);
      // No answer, or a garbled one: the radio may have taken it. What it has is read back and
      // shown, as the operator would otherwise transmit on a frequency the page does not show.
      std::optional<std::uint64_t> has;
      if (c.rx == 0 && answer_lost(s.error())) {
        auto f = co_await r.cat->read_frequency();
        if (f) {
          has = *f;
        } else {
          CORVAT_DEBUG(radio_log_target, "TraditionalRadio: read frequency after a set unanswered: {}", f.error());
          if (answer_lost(f.error())) r.unknown.mark(&UnknownSettings::frequency, r.clock->now());
        }
      }
      if (has && *has == c.freq) {
        take_frequency(c.rx, c.freq);
        co_return;
      }
      if (!has && r.unknown.frequency) {
        // Read again until the radio answers: shown and told then, and told only if it does not
        // have it. The frequency before the set is not shown meanwhile: the radio may have left it.
        r.unknown.frequency_untold = UnknownSettings::Untold{.text = text, .frequency = c.freq};
        co_return;
      }
      if (has) take_frequency(c.rx, *has);
      else r.send(event::RxFrequency{c.rx, r.state.receivers[c.rx].frequency});
      r.send(event::Error{text});
      co_return;
    }
    take_frequency(c.rx, c.freq);
  }
  // The radio has `hz` on receiver `rx`: mirrored and shown.
  void take_frequency(std::uint64_t rx, std::uint64_t hz) {
    if (rx == 0) r.active_vfo_hz() = hz;
    r.state.receivers[rx].frequency = hz;
    tx().frequency = hz;
    r.send(event::RxFrequency{rx, hz});
    if (rx == 0) r.send_vfo_state();
  }
  awaitable<void> operator()(const cmd::SetRxMode& c) {
    if (!rx_exists(c.rx)) co_return;
    if (c.rx == 0) {
      r.asked.mode = r.clock->now();
      r.unknown.mode_untold.reset();  // this set's outcome is what the client hears now
    }
    auto s = co_await r.set_cat_mode(c.mode);
    if (!s) {
      // No answer, or a garbled one: the radio may have taken the mode; it is read back.
      std::optional<Mode> has;
      if (c.rx == 0 && answer_lost(s.error())) {
        auto m = co_await r.cat->read_mode();
        if (m) {
          has = mode_from_cat(m->first, m->second);
        } else {
          CORVAT_DEBUG(radio_log_target, "TraditionalRadio: read mode after a set unanswered: {}", m.error());
          if (answer_lost(m.error())) r.unknown.mark(&UnknownSettings::mode, r.clock->now());
        }
      }
      const auto text = fmt::format("CAT set_mode({}): {}", radio_messages::to_string(c.mode), s.error());
      if (has && *has == c.mode) {
        // Taken: as if it had been answered.
        co_await r.take_mode(c.rx, c.mode);
        co_return;
      }
      if (has && *has != r.state.receivers[c.rx].mode) {
        // Neither the mode asked for nor the one shown (the radio's own mapping of it).
        co_await r.take_mode(c.rx, *has);
        r.send(event::Error{text});
        co_return;
      }
      // The mode and its pass band as they still are: whoever took the pass band of the mode
      // asked for is shown the one in force.
      const auto& rx = r.state.receivers[c.rx];
      r.send(event::RxMode{c.rx, rx.mode});
      r.send(event::RxFilter{c.rx, rx.filter_low, rx.filter_high});
      if (!has && r.unknown.mode) {
        // Read again until the radio answers: told then, and only if it does not have it.
        r.unknown.mode_untold = UnknownSettings::Untold{.text = text, .mode = c.mode};
        co_return;
      }
      r.send(event::Error{text});
      co_return;
    }
    co_await r.take_mode(c.rx, c.mode);
  }
  awaitable<void> set_filter(std::uint64_t index, std::int32_t low, std::int32_t high) {
    if (!rx_exists(index)) co_return;
    auto& rx = r.state.receivers[index];
    rx.filter_low = low;
    rx.filter_high = high;
    if (index == 0) co_await r.push_rx_filter(rx.mode, low, high);
  }
  awaitable<void> operator()(const cmd::SetRxFilter& c) { return set_filter(c.rx, c.low, c.high); }
  awaitable<void> operator()(const cmd::SetRxFilterCustom& c) { return set_filter(c.rx, c.low, c.high); }
  awaitable<void> operator()(const cmd::SetRxFilterPreset&) { co_return; }

  // A playing transmit loop and TUNE end before PTT changes.
  awaitable<void> operator()(const cmd::SetPtt& c) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: SetPtt({})", c.value);
    const auto keying = r.keying.ptt(c.value);
    co_await r.apply_keying(keying);
  }
  awaitable<void> operator()(const cmd::SetCwKey& c) {
    if (c.value) r.tell_cw_off();
    co_await r.set_cw_key(c.value);
  }
  // The radio's own keyer is not driven from here: keyer text reaches the air only as key
  // changes (the client's keyer), which need a key line.
  awaitable<void> operator()(const cmd::SendCwMacro&) {
    r.tell_cw_off();
    co_return;
  }
  awaitable<void> operator()(const cmd::SendCwText&) {
    r.tell_cw_off();
    co_return;
  }
  // The session's release: its CW key lifted and what it keyed unkeyed; a key made at the radio
  // itself stays.
  awaitable<void> operator()(const cmd::ReleaseTransmitter&) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: transmitter released for the session");
    co_await r.set_cw_key(false);
    if (r.keying.session_keyed()) co_await r.apply_keying(r.keying.release());
  }
  // A mode the radio did not take leaves the one it has, and the client is told why.
  awaitable<void> operator()(const cmd::SetTxMode& c) {
    r.asked.mode = r.clock->now();
    auto s = co_await r.set_cat_mode(c.value);
    if (s)
      tx().mode = c.value;
    else
      r.send(event::Error{fmt::format("CAT set_mode({}): {}", radio_messages::to_string(c.value), s.error())});
  }
  awaitable<void> operator()(const cmd::SetTxDrive& c) {
    tx().drive = c.value;
    co_await r.push_drive(c.value);
  }
  awaitable<void> operator()(const cmd::SetTxAudioGain& c) {
    tx().tx_audio_gain_db = clamp_gain_db(c.value);
    r.tx_audio_gain = gain_of_db(tx().tx_audio_gain_db);
    CORVAT_INFO(radio_log_target, "TraditionalRadio: TX audio gain = {} dB", tx().tx_audio_gain_db);
    r.send(tx_state_event(tx(), std::nullopt));
    co_return;
  }
  awaitable<void> operator()(const cmd::SetMicGain& c) {
    tx().mic_gain_db = std::isnan(c.value) ? tx().mic_gain_db : std::clamp(c.value, -10.0, 40.0);
    co_return;
  }
  awaitable<void> operator()(const cmd::SetMicAutoGain& c) {
    tx().mic_auto_gain = c.value;
    co_return;
  }
  awaitable<void> operator()(const cmd::SetVolume& c) {
    if (!std::isnan(c.value)) r.volume = static_cast<float>(std::clamp(c.value, 0.0, 4.0));
    co_return;
  }
  awaitable<void> operator()(const cmd::SetRxAudioSource& c) {
    RxAudioSource source = c.value;
    if (source == RxAudioSource::IqDsp) {
      CORVAT_WARN(radio_log_target,
                  "TraditionalRadio: IqDsp requested but no --iq-source device is configured — staying on Radio "
                  "passthrough. Pass `--iq-source <name>` to enable wideband IQ.");
      source = RxAudioSource::Radio;
    }
    r.rx_source = source;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: RX audio source = {}",
                source == RxAudioSource::IqDsp ? "IqDsp" : "Radio");
    if (r.caps().has_iq_mode && !tx().ptt) {
      const bool on = source == RxAudioSource::IqDsp;
      auto s = co_await r.cat->set_iq_mode(on);
      if (s)
        CORVAT_INFO(radio_log_target, "TraditionalRadio: radio IQ mode -> {}", on ? "on" : "off");
      else
        CORVAT_WARN(radio_log_target, "TraditionalRadio: set_iq_mode({}) failed: {}", on, s.error());
    }
    r.send_capabilities();
  }
  awaitable<void> operator()(const cmd::SetClientTxDsp& c) {
    r.client_tx_dsp = c.value;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: client TX DSP = {} (server bypass {})", c.value,
                c.value ? "on" : "off");
    co_return;
  }
  awaitable<void> operator()(const cmd::StartIqCalibration&) {
    r.iq_calibration_requested = true;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: IQ calibration requested");
    co_return;
  }
  awaitable<void> operator()(const cmd::ResetIqCalibration&) {
    r.iq_cal_re = r.iq_cal_im = 0;
    r.send(event::IqCalibration{0, 0});
    CORVAT_INFO(radio_log_target, "TraditionalRadio: IQ calibration reset");
    co_return;
  }
  awaitable<void> operator()(const cmd::SetTxFilter& c) {
    tx().filter_low = c.low;
    tx().filter_high = c.high;
    co_return;
  }
  awaitable<void> operator()(const cmd::SetCwPitch& c) {
    for (auto& rx : r.state.receivers) rx.cw_pitch = c.value;
    auto s = co_await r.cat->set_cw_pitch_hz(c.value);
    if (!s && !is_unsupported(s.error()))
      CORVAT_WARN(radio_log_target, "TraditionalRadio: set_cw_pitch_hz({}): {}", c.value, s.error());
    CORVAT_INFO(radio_log_target, "TraditionalRadio: CW pitch = {} Hz", c.value);
  }
  awaitable<void> operator()(const cmd::SetCwRiseTimeMs& c) {
    tx().cw_rise_time_ms = c.value;
    co_return;
  }
  awaitable<void> operator()(const cmd::SetTune& c) {
    const auto keying = r.keying.tune(c.value);
    if (!keying.cat_ptt) co_return;  // already so
    co_await r.apply_keying(keying);
    if (c.value)
      CORVAT_INFO(radio_log_target, "TraditionalRadio: TUNE start ({} Hz tone at {}%)", 1000, tx().tune_power);
    else
      CORVAT_INFO(radio_log_target, "TraditionalRadio: TUNE stop");
  }
  awaitable<void> operator()(const cmd::SetTunePower& c) {
    tx().tune_power = detail::tune_power_percent(c.value);
    r.send(event::TunePower{tx().tune_power});
    co_return;
  }
  awaitable<void> operator()(const cmd::SetCessb& c) { return set_tx(&TxState::cessb_enabled, c.value); }
  awaitable<void> operator()(const cmd::SetCompressorThreshold& c) {
    return set_tx(&TxState::compressor_threshold_db, c.value);
  }
  awaitable<void> operator()(const cmd::SetCompressorRatio& c) { return set_tx(&TxState::compressor_ratio, c.value); }
  awaitable<void> operator()(const cmd::SetCompressorEnabled& c) {
    return set_tx(&TxState::compressor_enabled, c.value);
  }
  awaitable<void> operator()(const cmd::SetCompressorMode& c) { return set_tx(&TxState::compressor_mode, c.value); }
  awaitable<void> operator()(const cmd::SetSpectralCompressorSettings& c) {
    return set_tx(&TxState::spectral_compressor, c.value);
  }
  awaitable<void> operator()(const cmd::SetSampleRate& c) {
    if (r.caps().scope_spans_hz.empty()) co_return;
    auto s = co_await r.cat->set_scope_span(c.value);
    if (!s)
      CORVAT_WARN(radio_log_target, "set scope span {} Hz: {}", c.value, s.error());
  }
  awaitable<void> operator()(const cmd::SetRfGain& c) {
    const auto p = std::min<std::uint8_t>(c.value, 100);
    if (cat::CatCapabilities::lists(r.caps().settable_levels, cat::LevelKind::RfGain)) {
      auto s = co_await r.cat->set_level(cat::LevelKind::RfGain, p / 100.0f);
      if (!s)
        CORVAT_WARN(radio_log_target, "CAT set_level(RfGain, {}): {}", p / 100.0f, s.error());
    }
    r.rf_gain_pct = p;
    r.rf_gain_changed_at = r.clock->now();
  }
  awaitable<void> operator()(const cmd::SetSquelch& c) {
    const auto q = std::min<std::uint8_t>(c.value, 100);
    for (auto& rx : r.state.receivers) {
      rx.squelch_level = q / 100.0;
      rx.squelch_enabled = q != 0;
    }
    if (cat::CatCapabilities::lists(r.caps().settable_levels, cat::LevelKind::Squelch)) {
      auto s = co_await r.cat->set_level(cat::LevelKind::Squelch, q / 100.0f);
      if (!s)
        CORVAT_WARN(radio_log_target, "CAT set_level(Squelch, {}): {}", q / 100.0f, s.error());
    }
    r.squelch_pct = q;
    r.squelch_changed_at = r.clock->now();
    r.send(event::Squelch{q});
  }
  awaitable<void> operator()(const cmd::SetVoxEnabled& c) { return set_tx(&TxState::vox_enabled, c.value); }
  awaitable<void> operator()(const cmd::SetVoxThreshold& c) { return set_tx(&TxState::vox_threshold, c.value); }
  awaitable<void> operator()(const cmd::SetVoxHangMs& c) { return set_tx(&TxState::vox_delay_ms, c.value); }
  awaitable<void> operator()(const cmd::SetEqEnabled& c) { return set_tx(&TxState::eq_enabled, c.value); }
  awaitable<void> operator()(const cmd::SetEqGains& c) {
    tx().eq_low_db = c.low_db;
    tx().eq_mid_db = c.mid_db;
    tx().eq_high_db = c.high_db;
    co_return;
  }
  awaitable<void> operator()(const cmd::SetLevelerEnabled& c) { return set_tx(&TxState::leveler_enabled, c.value); }
  awaitable<void> operator()(const cmd::SetLevelerTarget& c) { return set_tx(&TxState::leveler_target_db, c.value); }
  awaitable<void> operator()(const cmd::SetLevelerMaxGain& c) {
    return set_tx(&TxState::leveler_max_gain_db, c.value);
  }
  awaitable<void> operator()(const cmd::SetMonitorEnabled& c) { return set_tx(&TxState::monitor_enabled, c.value); }
  awaitable<void> operator()(const cmd::SetMonitorVolume& c) {
    if (!std::isnan(c.value)) tx().monitor_volume_pct = std::clamp(c.value, 0.0f, 100.0f);
    co_return;
  }

  // ---- VFOs ----
  // What the radio has is shown: the VFO it reads back; unread, the one asked for when it took
  // it, else the one before, with the radio's refusal told.
  awaitable<void> operator()(const cmd::SetActiveVfo& c) {
    if (r.state.vfo.active_vfo == c.value) {
      r.send_vfo_state();
      co_return;
    }
    const Vfo before = r.state.vfo.active_vfo;
    r.asked.frequency = r.clock->now();
    auto s = co_await r.cat->set_vfo(c.value);
    if (!s) CORVAT_WARN(radio_log_target, "TraditionalRadio: set_vfo({}): {}", vfo_letter(c.value), s.error());
    auto v = co_await r.cat->read_vfo();
    // Unanswered, the switch may have been made whatever the read says: a driver that cannot ask
    // the radio which VFO it uses answers with the one it last set.
    if (!s && answer_lost(s.error()) && (!v || *v != c.value)) may_have_moved(c);
    if (v)
      r.state.vfo.active_vfo = *v;
    else
      r.state.vfo.active_vfo = s ? c.value : before;
    if (!s && r.state.vfo.active_vfo != c.value)
      r.send(event::Error{fmt::format("CAT set_vfo({}): {}", vfo_letter(c.value), s.error())});
    auto f = co_await r.cat->read_frequency();
    if (f)
      r.active_vfo_hz() = *f;
    else
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: read freq after VFO switch: {}", f.error());
    sync_and_report();
  }
  // Split as the radio has it: taken, refused (as it was, the refusal told), or unanswered
  // (read back; unread, as it was and read again until the radio answers).
  awaitable<void> operator()(const cmd::ToggleSplit& c) {
    r.asked.split = r.clock->now();
    auto s = co_await r.cat->set_split(c.value);
    if (s) {
      r.state.vfo.split = c.value;
      r.send_vfo_state();
      co_return;
    }
    const auto text = fmt::format("CAT set_split({}): {}", c.value, s.error());
    CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", text);
    if (answer_lost(s.error())) {
      auto has = co_await r.cat->read_split();
      if (has)
        r.state.vfo.split = *has;
      else if (answer_lost(has.error()))
        r.unknown.mark(&UnknownSettings::split, r.clock->now());
    }
    if (r.state.vfo.split != c.value) r.send(event::Error{text});
    r.send_vfo_state();
  }
  awaitable<void> operator()(const cmd::VfoEqualize&) {
    const auto hz = r.active_vfo_hz();
    const Vfo other = r.state.vfo.active_vfo == Vfo::A ? Vfo::B : Vfo::A;
    const auto before = r.inactive_vfo_hz();
    const auto has = co_await tune_vfo(other, hz, before);
    (other == Vfo::A ? r.state.vfo.vfo_a_hz : r.state.vfo.vfo_b_hz) = has;
    r.send_vfo_state();
  }
  awaitable<void> operator()(const cmd::VfoSwap&) {
    auto& vfo = r.state.vfo;
    const auto a = vfo.vfo_a_hz;
    const auto b = vfo.vfo_b_hz;
    r.asked.frequency = r.clock->now();
    auto s = co_await r.cat->vfo_swap();
    if (s) {
      std::swap(vfo.vfo_a_hz, vfo.vfo_b_hz);
    } else if (is_unsupported(s.error())) {
      vfo.vfo_a_hz = co_await tune_vfo(Vfo::A, b, a);
      vfo.vfo_b_hz = co_await tune_vfo(Vfo::B, a, b);
    } else {
      // What the radio did is read back: swapped, or not.
      const auto text = fmt::format("CAT vfo_swap: {}", s.error());
      CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", text);
      auto read_a = co_await r.cat->read_vfo_frequency(Vfo::A);
      auto read_b = co_await r.cat->read_vfo_frequency(Vfo::B);
      if (read_a && read_b) {
        vfo.vfo_a_hz = *read_a;
        vfo.vfo_b_hz = *read_b;
      } else if (answer_lost(s.error()) && ((!read_a && answer_lost(read_a.error())) ||
                                            (!read_b && answer_lost(read_b.error())))) {
        may_have_moved(cmd::VfoSwap{});
      }
      if (vfo.vfo_a_hz != b || vfo.vfo_b_hz != a) r.send(event::Error{text});
    }
    sync_and_report();
  }
  // Tunes VFO `which` to `hz`; what the radio then has on it: `hz` when it took it, the value
  // `before` when it refused it (the refusal told), and when its answer was lost what it reads
  // back (unread, `before`, told, and the active VFO's read again until the radio answers).
  awaitable<std::uint64_t> tune_vfo(Vfo which, std::uint64_t hz, std::uint64_t before) {
    r.asked.frequency = r.clock->now();
    auto s = co_await r.set_vfo_frequency(which, hz);
    if (s) co_return hz;
    const bool active = which == r.state.vfo.active_vfo;
    std::optional<std::uint64_t> has;
    if (answer_lost(s.error())) {
      auto read = active ? r.cat->read_frequency() : r.cat->read_vfo_frequency(which);
      auto f = co_await std::move(read);
      if (f)
        has = *f;
      else if (active && answer_lost(f.error()))
        r.unknown.mark(&UnknownSettings::frequency, r.clock->now());
      else if (answer_lost(f.error()))
        may_have_moved(which == Vfo::A ? RadioCommand(cmd::SetVfoAFrequency{hz}) : RadioCommand(cmd::SetVfoBFrequency{hz}));
    }
    if (has == hz) co_return hz;
    r.send(event::Error{fmt::format("CAT set VFO {} frequency {}: {}", vfo_letter(which), hz, s.error())});
    co_return has.value_or(before);
  }
  awaitable<void> set_one_vfo(Vfo which, std::uint64_t hz) {
    auto& slot = which == Vfo::A ? r.state.vfo.vfo_a_hz : r.state.vfo.vfo_b_hz;
    const auto before = slot;
    const auto has = co_await tune_vfo(which, hz, before);
    slot = has;
    if (which == r.state.vfo.active_vfo) {
      sync_vfo_frequency(r.state);
      r.send(event::RxFrequency{0, has});
    }
    r.send_vfo_state();
  }
  awaitable<void> operator()(const cmd::SetVfoAFrequency& c) { return set_one_vfo(Vfo::A, c.value); }
  awaitable<void> operator()(const cmd::SetVfoBFrequency& c) { return set_one_vfo(Vfo::B, c.value); }

  // ---- transmit loop and microphone capture ----
  awaitable<void> operator()(const cmd::CaptureMicInput& c) {
    auto ctx = r.loop_context();
    capture_mic_input(ctx, c.duration_ms);
    co_return;
  }
  awaitable<void> operator()(const cmd::TxLoopRecordStart& c) {
    auto ctx = r.loop_context();
    co_await tx_loop_record_start(ctx, c.max_seconds);
  }
  awaitable<void> operator()(const cmd::TxLoopRecordStop&) {
    auto ctx = r.loop_context();
    tx_loop_record_stop(ctx);
    co_return;
  }
  awaitable<void> operator()(const cmd::LoadTxLoopBuffer& c) {
    auto ctx = r.loop_context();
    co_await load_tx_loop_buffer(ctx, c.samples, c.sample_rate);
  }
  awaitable<void> operator()(const cmd::TxLoopPlayStart& c) {
    auto ctx = r.loop_context();
    co_await tx_loop_play_start(ctx, c.transmit, c.repeat);
  }
  awaitable<void> operator()(const cmd::TxLoopPlayStop&) {
    auto ctx = r.loop_context();
    co_await tx_loop_play_stop(ctx);
  }

  // Receive DSP, keyer, display and device commands: the radio does this itself, or it has no
  // such thing. Stop is the run loop's.
  template <class Other>
  awaitable<void> operator()(const Other&) {
    if constexpr (!std::is_same_v<Other, cmd::Stop>) {
      std::string text;
      radio_messages::append_log_text(text, *current);
      CORVAT_TRACE(radio_log_target, "TraditionalRadio: unmapped command (deferred to DSP): {}", text);
    }
    co_return;
  }

  template <class Field>
  awaitable<void> set_tx(Field TxState::*field, std::type_identity_t<Field> value) {
    tx().*field = value;
    co_return;
  }
  // A tuning command whose answer and read-back were both lost: what it would move of the
  // frequencies the radio receives and transmits on (the one tuning model) is not known until
  // the radio says, and no key-down is judged on the VFOs believed before.
  void may_have_moved(const RadioCommand& command) {
    const auto& now = r.state.vfo;
    const auto next = tuned(now, command, TuningReach::vfos);
    if (!next || (next->rx_frequency() == now.rx_frequency() && next->tx_frequency() == now.tx_frequency())) return;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: the VFOs are not known until the radio says them");
    r.unknown.mark(&UnknownSettings::vfos, r.clock->now());
  }
  void sync_and_report() {
    sync_vfo_frequency(r.state);
    r.send(event::RxFrequency{0, r.active_vfo_hz()});
    r.send_vfo_state();
  }

  // The command being applied, for the trace line.
  const RadioCommand* current = nullptr;
};

}  // namespace

awaitable<std::expected<void, cat::CatError>> RadioCore::set_cat_mode(Mode mode) {
  auto [code, data] = cat_mode_sent(mode, options.force_data_mode);
  pending_mode = mode_from_cat(code, data);
  auto s = co_await cat->set_mode(code, data);
  if (!s) CORVAT_WARN(radio_log_target, "CAT set_mode({}): {}", radio_messages::to_string(mode), s.error());
  co_return s;
}

awaitable<void> RadioCore::push_rx_filter(Mode mode, std::int32_t low, std::int32_t high) {
  filter_changed_at = clock->now();
  if (low < high) filter_width_hz = static_cast<std::uint32_t>(static_cast<std::int64_t>(high) - low);
  if (rx_source == RxAudioSource::IqDsp || low >= high) co_return;
  const auto width = static_cast<std::uint32_t>(static_cast<std::int64_t>(high) - low);
  auto [code, data] = cat_mode_sent(mode, options.force_data_mode);
  auto s = co_await cat->set_filter_bw_hz(code, data, width);
  if (s)
    CORVAT_DEBUG(radio_log_target, "CAT push_rx_filter({}, {} Hz)", radio_messages::to_string(mode), width);
  else if (!is_unsupported(s.error()))
    CORVAT_WARN(radio_log_target, "CAT push_rx_filter({}, {} Hz): {}", radio_messages::to_string(mode), width,
                s.error());
}

awaitable<void> RadioCore::push_drive(std::uint8_t drive) {
  if (!cat::CatCapabilities::lists(caps().settable_levels, cat::LevelKind::Power)) co_return;
  const float fraction = drive / 255.0f;
  auto s = co_await cat->set_level(cat::LevelKind::Power, fraction);
  if (!s)
    CORVAT_WARN(radio_log_target, "CAT set_level(TxPower, {}): {}", fraction, s.error());
}

awaitable<cat::CatResult<void>> RadioCore::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  cat::CatResult<void> s;
  if (vfo == state.vfo.active_vfo)
    s = co_await cat->set_frequency(hz);
  else
    s = co_await cat->set_vfo_frequency(vfo, hz);
  if (!s) CORVAT_WARN(radio_log_target, "TraditionalRadio: set VFO {} freq {}: {}", vfo_letter(vfo), hz, s.error());
  co_return s;
}

awaitable<void> RadioCore::take_mode(std::uint64_t rx, Mode mode) {
  state.receivers[rx].mode = mode;
  state.tx.mode = mode;
  send(event::RxMode{rx, mode});
  if (rx == 0) co_await push_rx_filter(mode, rx0().filter_low, rx0().filter_high);
}

awaitable<void> RadioCore::take_radio_mode(cat::CatMode mode, bool data) {
  // As a report of the radio's own would be shown: a voice mode sent as its data variant is
  // shown as the voice mode.
  std::optional<Mode> pending;
  RadioState seen = state;
  if (!apply_mode_report(seen, pending, {options.force_data_mode}, mode, data)) co_return;
  const RxState before_rx = rx0();
  const TxState before_tx = state.tx;
  co_await take_mode(0, seen.receivers[0].mode);
  follow_dsp(before_rx, before_tx);
}

namespace {

namespace c = radio_messages::cmd;

// What each command asks of the radio: a setting unless listed below, so that a command added
// later waits its turn with the settings until it is shown to ask nothing.
template <class Command>
constexpr RadioAsk asks = RadioAsk::setting;

// Keying, and what may key or unkey (a playback, a recording that ends one, a loaded clip that
// replaces one), or ends the task.
template <> constexpr RadioAsk asks<c::SetPtt> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::SetTune> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::SetCwKey> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::ReleaseTransmitter> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::ApplyTxState> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::TxLoopRecordStart> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::LoadTxLoopBuffer> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::TxLoopPlayStart> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::TxLoopPlayStop> = RadioAsk::keying;
template <> constexpr RadioAsk asks<c::Stop> = RadioAsk::keying;

// The microphone's recordings: they ask the radio nothing, but act on what a command before them
// started (a recording's stop ends the recording its start began).
template <> constexpr RadioAsk asks<c::TxLoopRecordStop> = RadioAsk::in_turn;
template <> constexpr RadioAsk asks<c::CaptureMicInput> = RadioAsk::in_turn;

// What only this task keeps (the transmit chain, the audio, the keyer, the displays) or a CAT
// radio has no such thing for (its receive DSP is the radio's own).
template <> constexpr RadioAsk asks<c::SetTxAudioGain> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetMicGain> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetMicAutoGain> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetVolume> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetOutOfPhase> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetClientTxDsp> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::StartIqCalibration> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::ResetIqCalibration> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxFilterPreset> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetTxFilter> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxFilterSize> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetTxFilterSize> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetKeyerSpeed> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCwRiseTimeMs> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetClickTuneOffset> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetTunePower> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCessb> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrMode> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrReduction> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrStrength> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrReleaseMs> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrThresholdDb> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNrKneeDb> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNbEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetNbThreshold> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAnfEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAgc> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAgcDecay> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAgcTarget> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAgcFixedGain> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSuperhetEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSuperhetStrength> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxEqEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxEqGains> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxFreqShift> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCompressorThreshold> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCompressorRatio> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetFmDeviation> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCarrierLevel> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAlcEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAlcMaxLevel> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetDspProfile> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetRxAttenuation> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetVoxEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetVoxThreshold> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetVoxHangMs> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetEqEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetEqGains> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetLevelerEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetLevelerTarget> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetLevelerMaxGain> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCompressorEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCompressorMode> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSpectralCompressorSettings> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSwrProtectionEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSwrProtectionThreshold> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSwrProtectionDwellMs> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetMonitorEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetMonitorVolume> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetQrgOffset> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAudioOutputDevice> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAudioInputDevice> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetKeyerEnabled> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetKeyerPractice> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetKeyerConfig> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SendCwMacro> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SendCwText> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::AbortCwMacro> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::KeyerPaddleEvent> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetCompactIq> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::ResetSettings> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetWaterfallPalette> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSpectrumSmoothing> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetSpectrumGamma> = RadioAsk::nothing;
template <> constexpr RadioAsk asks<c::SetAdcGainCalibration> = RadioAsk::nothing;

}  // namespace

RadioAsk what_it_asks(const RadioCommand& command) {
  // RIT, XIT, reverse and dual watch are the radio's own front panel's: beyond its reach.
  if (tunes(command) && !tunes(command, TuningReach::vfos)) return RadioAsk::nothing;
  return command.visit([](const auto& payload) { return asks<std::decay_t<decltype(payload)>>; });
}

namespace {
awaitable<void> run_setting_step(RadioCore& r, RadioCommand command) { co_await r.apply_command_effects(command); }
awaitable<void> holding_the_core(std::shared_ptr<RadioCore> core, awaitable<void> step) {
  (void)core;
  co_await std::move(step);
}
}  // namespace

void RadioCore::start_setting_step(RadioCommand command, const boost::asio::any_io_executor& executor) {
  start_setting_step(run_setting_step(*this, std::move(command)), executor);
}

void RadioCore::start_setting_step(awaitable<void> step, const boost::asio::any_io_executor& executor) {
  setting_step = base::spawn(executor, holding_the_core(shared_from_this(), std::move(step)));
}

void RadioCore::tell_cw_off() {
  const auto* off = std::get_if<CwOff>(&cw_keying);
  if (!off) return;
  auto text = cw_not_sent.once(off->why);
  if (!text) return;
  CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", *text);
  send(event::Error{std::move(*text)});
}

awaitable<void> RadioCore::set_cw_key(bool down) {
  // What the radio was keyed with: the key stays as it was when the line was not written.
  bool written = false;
  if (auto* on_cat = std::get_if<CwOnCat>(&cw_keying)) {
    auto s = co_await cat->set_cw_key(on_cat->line, down);
    if (!s)
      CORVAT_WARN(radio_log_target, "TraditionalRadio: CW key ({}): {}", down, s.error());
    written = s.has_value();
  } else if (auto* port = std::get_if<cat::KeyLine>(&cw_keying)) {
    written = port->set(down);
  }
  if (written) cw_key_down = down;
}

bool RadioCore::dropped_for_bands(const RadioCommand& command) {
  // On the air while keyed, while a PTT is under way with the radio (a key-down, or a release
  // not yet written), while a release the radio has not taken still holds it (retried until it
  // does), and while the CW key holds a key line down.
  const bool on_the_air = keying.keyed() || keying.session_keyed() || ptt_under_way() || cw_key_down;
  const detail::RadioAtTheGate at{.gate = band_gate.get(),
                                  .vfo = state.vfo,
                                  .frequency_known = !unknown.tuning(),
                                  .on_the_air = on_the_air,
                                  .keyed = keying.keyed() || key_down_asked()};
  const detail::BandTelling telling{.log_target = radio_log_target,
                                    .log_prefix = "TraditionalRadio: ",
                                    .send = [this](RadioEvent e) { send(std::move(e)); },
                                    .show_kept = [this] {
                                      send(event::RxFrequency{0, rx0().frequency});
                                      send_vfo_state();
                                    },
                                    .retune_told = retune_refusal_told};
  return detail::dropped_for_bands(at, command, telling);
}

awaitable<void> RadioCore::handle_command(const RadioCommand& command) {
  if (dropped_for_bands(command)) co_return;
  TraditionalCommands commands{*this};
  commands.current = &command;
  co_await command.visit(commands);
}

void RadioCore::follow_dsp(const RxState& before_rx, const TxState& before_tx) {
  using radio_messages::taps;
  if (!dsp) return;
  auto& d = *dsp;
  auto& rx = rx0();
  if (rx.mode != before_rx.mode) {
    const auto block = detail::block_for(rx.mode);
    if (block != d.rx_block) {
      RxBackend next(state.dsp_profile, rx.mode, audio_rate, block);
      next.keep_fixed_gain_of(d.rx);
      d.rx = std::move(next);
      d.rx_block = block;
    } else {
      d.rx.set_mode(rx.mode);
    }
    d.rx.apply_rx_state(rx, taps(state.rx_filter_size));
  } else if (rx.filter_low != before_rx.filter_low || rx.filter_high != before_rx.filter_high) {
    d.rx.apply_rx_state(rx, taps(state.rx_filter_size));
  }
  if (rx.squelch_enabled != before_rx.squelch_enabled || rx.squelch_level != before_rx.squelch_level)
    d.rx.set_squelch(rx.squelch_enabled, rx.squelch_level);
  const auto& tx = state.tx;
  if (tx.mode != before_tx.mode) {
    const auto block = detail::block_for(tx.mode);
    if (block != d.tx_block) {
      d.tx = TxBackend(state.dsp_profile, tx.mode, block);
      d.tx_block = block;
    } else {
      d.tx.set_mode(tx.mode);
    }
    d.tx.apply_tx_state(tx, taps(state.tx_filter_size), detail::tx_cw_pitch(state));
  } else if (tx_chain_differs(before_tx, tx)) {
    d.tx.apply_tx_state(tx, taps(state.tx_filter_size), detail::tx_cw_pitch(state));
  }
}

awaitable<void> RadioCore::apply_command_effects(const RadioCommand& command) {
  const RxState before_rx = rx0();
  const TxState before_tx = state.tx;
  const auto dirty = command.dirty_flags();
  co_await handle_command(command);
  for (const std::string_view text : detail::switched_on_unavailable(before_tx, state.tx)) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: {}", text);
    send(event::Error{std::string(text)});
  }
  follow_dsp(before_rx, before_tx);

  std::optional<radio_messages::ChangeOrigin> origin;
  if (auto* a = command.get_if<radio_messages::cmd::ApplyRxState>()) origin = a->state.origin;
  if (auto* a = command.get_if<radio_messages::cmd::ApplyTxState>()) origin = a->value.origin;
  if (dirty.rx) {
    RxState echo = rx0();
    echo.origin = origin;
    send(event::RxState{std::move(echo)});
  }
  if (dirty.tx) send(tx_state_event(state.tx, origin));
}

}  // namespace corvat::radio::traditional
