// The CAT radio's task: connect (power-on, audio, probe, state read, scope, CW keying), the
// main loop over commands, radio reports, poll results and ticks, and the stop path.
#include "corvat/radio/traditional_radio.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_polls.hpp"
#include "common/mode_rules.hpp"
#include "traditional/traditional_radio_core.hpp"

namespace corvat::radio {

namespace {

using namespace std::chrono_literals;
using traditional::radio_log_target;
using traditional::RadioCore;
using traditional::RxAudioSource;

constexpr std::size_t traditional_command_capacity = 256;
constexpr std::size_t traditional_event_capacity = 256;
constexpr std::size_t traditional_spectrum_capacity = 8;
constexpr base::Clock::duration default_power_on_wait = 20s;
constexpr base::Clock::duration cat_probe_limit = 2s;
constexpr base::Clock::duration power_on_probe_pause = 500ms;
constexpr base::Clock::duration sound_card_retry = 750ms;
constexpr base::Clock::duration sound_card_wait = 10s;
// A lost network radio is reopened at once, then after 2 s, then after twice the last wait,
// up to 30 s.
constexpr base::Clock::duration reopen_first_wait = 2s;
constexpr base::Clock::duration reopen_longest_wait = 30s;

const char* radio_on_off(bool on) { return on ? "on" : "off"; }
const char* rx_source_name(RxAudioSource s) { return s == RxAudioSource::IqDsp ? "IqDsp" : "Radio"; }
const char* key_line_name(cat::ControlLine line) { return line == cat::ControlLine::Rts ? "rts" : "dtr"; }

// A duration as the operator reads it in a log line ("20s", "1.5s").
std::string wait_text(base::Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return fmt::format("{}s", s);
}

// After an abort the task can no longer wait for anything: the release goes out from a task
// of its own, so a radio whose session gave up on it is not left transmitting.
boost::asio::awaitable<void> unkey_after_abort(std::shared_ptr<cat::Transceiver> cat,
                                               std::optional<cat::ControlLine> cw_line) {
  if (cw_line) (void)co_await cat->set_cw_key(*cw_line, false);
  (void)co_await cat->set_ptt(false);
}

// Armed for the task's whole life; disarmed by the ordinary stop path, which unkeys itself.
class UnkeyGuard {
 public:
  UnkeyGuard(RadioCore& core, boost::asio::any_io_executor executor) : core_(&core), executor_(std::move(executor)) {}
  UnkeyGuard(const UnkeyGuard&) = delete;
  UnkeyGuard& operator=(const UnkeyGuard&) = delete;
  ~UnkeyGuard() {
    if (!armed_) return;
    std::optional<cat::ControlLine> line;
    if (auto* on_cat = std::get_if<traditional::CwOnCat>(&core_->cw_keying)) line = on_cat->line;
    // A separate keying port is released when its KeyLine goes with the record.
    try {
      (void)base::spawn(executor_, unkey_after_abort(core_->cat, line));
    } catch (...) {
      // The runtime is going away: nothing can be sent any more.
    }
  }
  void disarm() { armed_ = false; }

 private:
  RadioCore* core_;
  boost::asio::any_io_executor executor_;
  bool armed_ = true;
};

bool is_same_port(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

cat::ControlLine control_line(config::CwKeyLine line) {
  return line == config::CwKeyLine::Rts ? cat::ControlLine::Rts : cat::ControlLine::Dtr;
}

}  // namespace

std::string TraditionalError::to_string() const {
  if (auto* e = std::get_if<cat::CatError>(&cause)) return fmt::format("CAT: {}", *e);
  if (auto* lost = std::get_if<LinkLost>(&cause)) return fmt::format("CAT link lost: {}", lost->cause);
  return fmt::format("audio: {}", std::get<Audio>(cause).text);
}

namespace traditional {

double clamp_gain_db(double db) noexcept { return std::isnan(db) ? 0.0 : std::clamp(db, -40.0, 40.0); }
float gain_of_db(double db) noexcept { return static_cast<float>(std::pow(10.0, clamp_gain_db(db) / 20.0)); }

boost::asio::awaitable<void> RadioCore::apply_keying(const CatKeyingActions& actions) {
  auto context = loop_context();
  co_await apply_cat_keying(context, actions);
}

void RadioCore::send_capabilities() {
  send(event::Capabilities{capability_record(caps(), rx_source)});
  send(filter_ladders(*cat, rx_source));
}

namespace {

// ---- connect ----------------------------------------------------------------------------------

boost::asio::awaitable<bool> power_on(RadioCore& r) {
  if (!r.options.power_on_connect) co_return false;
  if (!r.caps().has_power_control) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: power-on at connect is enabled but {} has no CAT power command — ignoring",
                r.caps().name);
    co_return false;
  }
  CORVAT_INFO(radio_log_target, "TraditionalRadio: powering the radio on over CAT");
  if (auto p = co_await r.cat->set_power(true); !p)
    CORVAT_WARN(radio_log_target, "TraditionalRadio: power-on command failed: {}", p.error());
  const auto timeout = r.options.power_on_timeout.count() == 0
                           ? default_power_on_wait
                           : std::chrono::duration_cast<base::Clock::duration>(r.options.power_on_timeout);
  const auto deadline = r.clock->now() + timeout;
  bool refused = false;
  for (unsigned probes = 1;; ++probes) {
    auto read = co_await traditional::within(r.cat->read_frequency(), cat_probe_limit, *r.clock);
    if (read && *read) {
      CORVAT_INFO(radio_log_target, "TraditionalRadio: radio answered CAT after power-on ({} probe(s))", probes);
      break;
    }
    if (read && read->error().kind() == cat::CatError::Kind::Nak) refused = true;
    if (r.clock->now() < deadline) {
      co_await r.clock->sleep_for(power_on_probe_pause);
      continue;
    }
    if (refused)
      CORVAT_WARN(radio_log_target,
                  "TraditionalRadio: radio is answering CI-V but still refusing commands {} after power-on — it is "
                  "powered down or still booting. Raise power_on_timeout_secs if the rig is simply slow to come up.",
                  wait_text(timeout));
    else
      CORVAT_WARN(radio_log_target,
                  "TraditionalRadio: no CI-V response at all {} after power-on — either the wake never reached the "
                  "radio, or the CAT port/baud is wrong. Note an IC-705 presents two CDC serial ports and only one of "
                  "them carries CI-V.",
                  wait_text(timeout));
    break;
  }
  co_return true;
}

boost::asio::awaitable<void> power_off(RadioCore& r) {
  if (!r.options.power_off_disconnect) co_return;
  if (!r.caps().has_power_control) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: power-off at disconnect is enabled but {} has no CAT power command — ignoring",
                r.caps().name);
    co_return;
  }
  CORVAT_INFO(radio_log_target, "TraditionalRadio: powering the radio off over CAT");
  if (auto p = co_await r.cat->set_power(false); !p)
    CORVAT_WARN(radio_log_target, "TraditionalRadio: power-off command failed: {}", p.error());
}

// The radio's network audio bridged into two rings, as an AudioIo with no thread of its own.
AudioIo bridge_network_audio(cat::NetworkAudio net, const boost::asio::any_io_executor& executor, base::Clock& clock) {
  if (net.sample_rate != traditional::audio_rate)
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: network audio is {} Hz but the pipeline expects {} Hz — audio may be pitch-shifted "
                "(no resampler yet)",
                net.sample_rate, traditional::audio_rate);
  auto [rx_producer, rx_consumer] = audio::make_sample_ring(traditional::network_rx_ring);
  auto [tx_producer, tx_consumer] = audio::make_sample_ring(traditional::network_tx_ring);
  (void)base::spawn(executor, traditional::network_rx_bridge(std::move(net.rx), std::move(rx_producer)));
  (void)base::spawn(executor, traditional::network_tx_bridge(std::move(tx_consumer), std::move(net.tx), clock));
  AudioIo io;
  io.rx = std::move(rx_consumer);
  io.tx = std::move(tx_producer);
  io.rx_rate = io.tx_rate = net.sample_rate;
  io.rx_channels = std::max<std::uint16_t>(net.rx_channels, 1);
  io.tx_channels = std::max<std::uint16_t>(net.tx_channels, 1);
  CORVAT_INFO(radio_log_target, "TraditionalRadio: network audio bridged: RX {} ch, TX {} ch @ {} Hz", io.rx_channels,
              io.tx_channels, net.sample_rate);
  return io;
}

boost::asio::awaitable<std::expected<AudioIo, std::string>> open_sound_card(RadioCore& r) {
  return traditional::spawn_audio_thread(r.options.audio_in, r.options.audio_out,
                                         r.audio_host ? r.audio_host : audio::alsa_host());
}

boost::asio::awaitable<std::expected<AudioIo, std::string>> attach_audio(RadioCore& r, bool powered_on) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (auto net = r.cat->take_network_audio()) co_return bridge_network_audio(std::move(*net), executor, *r.clock);
  auto io = co_await open_sound_card(r);
  if (!io && powered_on) {
    // A radio just switched on brings its USB sound card up some seconds after its CAT port.
    CORVAT_INFO(radio_log_target, "TraditionalRadio: sound card not present yet after power-on; retrying for {}",
                wait_text(sound_card_wait));
    const auto give_up = r.clock->now() + sound_card_wait;
    while (!io && r.clock->now() < give_up) {
      co_await r.clock->sleep_for(sound_card_retry);
      io = co_await open_sound_card(r);
    }
    if (io) CORVAT_INFO(radio_log_target, "TraditionalRadio: sound card appeared after power-on");
  }
  if (io)
    CORVAT_INFO(radio_log_target, "TraditionalRadio audio opened: RX {} ch, TX {} ch @ {} Hz",
                std::max<std::uint16_t>(io->rx_channels, 1), std::max<std::uint16_t>(io->tx_channels, 1),
                traditional::audio_rate);
  co_return io;
}

// The connect probe: a frequency read, read again while the transport gives up waiting (a
// datagram lost on a network link) until the probe's limit; any other answer is final.
boost::asio::awaitable<std::expected<void, std::string>> probe_cat(RadioCore& r) {
  const auto deadline = r.clock->now() + cat_probe_limit;
  std::optional<cat::CatError> failed;
  for (auto left = cat_probe_limit; left > base::Clock::duration::zero(); left = deadline - r.clock->now()) {
    auto read = co_await traditional::within(r.cat->read_frequency(), left, *r.clock);
    if (!read) break;
    if (*read) co_return std::expected<void, std::string>{};
    failed = read->error();
    if (failed->kind() != cat::CatError::Kind::Timeout) break;
  }
  // The driver's own reason when it gave one: it says more than the probe's limit.
  if (!failed) co_return std::unexpected(std::string("radio not responding (CAT read timed out)"));
  co_return std::unexpected(fmt::format("radio not responding (CAT read failed: {})", *failed));
}

boost::asio::awaitable<void> read_initial_state(RadioCore& r) {
  const auto& caps = r.caps();
  auto& cat = *r.cat;
  if (caps.has_vfo_b && !caps.vfo_direct) {
    if (auto s = co_await cat.set_vfo(Vfo::A); !s) CORVAT_DEBUG(radio_log_target, "assert VFO A at connect: {}", s.error());
    r.state.vfo.active_vfo = Vfo::A;
  }
  if (auto v = co_await cat.read_vfo())
    r.state.vfo.active_vfo = *v;
  else
    CORVAT_DEBUG(radio_log_target, "read_vfo: {}", v.error());
  if (auto s = co_await cat.read_split())
    r.state.vfo.split = *s;
  else
    CORVAT_DEBUG(radio_log_target, "read_split: {}", s.error());
  if (auto f = co_await cat.read_frequency()) {
    r.active_vfo_hz() = *f;
    r.rx0().frequency = *f;
    r.state.tx.frequency = *f;
    r.send(event::RxFrequency{0, *f});
  } else {
    CORVAT_WARN(radio_log_target, "read_frequency: {}", f.error());
  }
  const Vfo other = r.state.vfo.active_vfo == Vfo::A ? Vfo::B : Vfo::A;
  if (auto f = co_await cat.read_vfo_frequency(other))
    r.inactive_vfo_hz() = *f;
  else
    CORVAT_DEBUG(radio_log_target, "read inactive VFO ({}) freq: {}", other == Vfo::A ? "A" : "B", f.error());
  if (auto m = co_await cat.read_mode()) {
    const Mode mode = traditional::mode_from_cat(m->first, m->second);
    r.rx0().mode = mode;
    r.state.tx.mode = mode;
    r.send(event::RxMode{0, mode});
  } else {
    CORVAT_WARN(radio_log_target, "read_mode: {}", m.error());
  }
  if (auto p = co_await cat.read_ptt()) {
    const auto keying = r.keying.connected(*p);
    co_await r.apply_keying(keying);
  } else {
    CORVAT_DEBUG(radio_log_target, "read_ptt: {}", p.error());
  }
  using cat::CatCapabilities;
  if (CatCapabilities::lists(caps.readable_levels, cat::LevelKind::RfGain)) {
    if (auto l = co_await cat.read_level(cat::LevelKind::RfGain)) {
      r.rf_gain_pct = traditional::level_percent(*l);
      r.send(event::RfGain{*r.rf_gain_pct});
    } else {
      CORVAT_DEBUG(radio_log_target, "read_level(RfGain): {}", l.error());
    }
  }
  bool squelch_read = false;
  if (CatCapabilities::lists(caps.readable_levels, cat::LevelKind::Squelch)) {
    if (auto l = co_await cat.read_level(cat::LevelKind::Squelch)) {
      r.squelch_pct = traditional::level_percent(*l);
      r.send(event::Squelch{*r.squelch_pct});
      squelch_read = true;
    } else {
      CORVAT_DEBUG(radio_log_target, "read_level(Squelch): {}", l.error());
    }
  }
  if (!squelch_read) r.send(event::Squelch{traditional::level_percent(static_cast<float>(r.rx0().squelch_level))});
  const auto pitch = r.rx0().cw_pitch;
  if (auto p = co_await cat.set_cw_pitch_hz(static_cast<std::uint32_t>(pitch)))
    CORVAT_INFO(radio_log_target, "TraditionalRadio: pushed cw_pitch={} Hz to radio", pitch);
  else if (p.error().kind() != cat::CatError::Kind::Unsupported)
    CORVAT_WARN(radio_log_target, "TraditionalRadio: set_cw_pitch_hz({}): {}", pitch, p.error());
  if (caps.has_iq_mode) {
    if (auto iq = co_await cat.read_iq_mode()) {
      // No I/Q source is ever configured here, so the radio's own audio is what is heard.
      r.rx_source = RxAudioSource::Radio;
      CORVAT_INFO(radio_log_target, "TraditionalRadio: synced rx_audio_source = {} from radio IQ mode ({})",
                  rx_source_name(r.rx_source), radio_on_off(*iq));
      if (*iq)
        if (auto s = co_await cat.set_iq_mode(false); !s)
          CORVAT_WARN(radio_log_target, "TraditionalRadio: forcing IQ off (no --iq-source): {}", s.error());
    } else {
      CORVAT_WARN(radio_log_target, "TraditionalRadio: read_iq_mode at connect: {}", iq.error());
    }
  }
  if (r.rx_source == RxAudioSource::Radio) {
    if (auto w = co_await cat.read_filter_bw_hz()) {
      if (*w != 0) {
        r.filter_width_hz = *w;
        auto [low, high] = passband_from_width(r.rx0().mode, static_cast<std::int32_t>(*w),
                                               static_cast<std::int32_t>(r.rx0().click_tune_offset));
        r.rx0().filter_low = r.state.tx.filter_low = low;
        r.rx0().filter_high = r.state.tx.filter_high = high;
        r.send(event::RxFilter{0, low, high});
        CORVAT_INFO(radio_log_target, "TraditionalRadio: seeded RX filter from radio: {} Hz", *w);
      }
    } else if (w.error().kind() != cat::CatError::Kind::Unsupported) {
      CORVAT_DEBUG(radio_log_target, "read_filter_bw_hz: {}", w.error());
    }
  }
  r.send_vfo_state();
  r.send_capabilities();
}

boost::asio::awaitable<void> choose_panadapter(RadioCore& r) {
  const auto& caps = r.caps();
  r.scope_active = false;
  if (caps.has_scope) {
    if (r.options.cat_spectrum) {
      if (auto s = co_await r.cat->set_scope(true)) {
        r.scope_active = true;
        CORVAT_INFO(radio_log_target, "TraditionalRadio: CI-V scope panadapter enabled");
      } else {
        CORVAT_WARN(radio_log_target,
                    "TraditionalRadio: enabling CI-V scope failed ({}); using the RX-audio FFT panadapter instead",
                    s.error());
      }
    } else if (auto s = co_await r.cat->set_scope(false); !s) {
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: connect set_scope(false): {}", s.error());
    }
  }
  std::vector<std::uint32_t> spans;
  if (caps.has_scope && r.scope_active) {
    for (auto s : caps.scope_spans_hz)
      if (s != 0) spans.push_back(s);
    std::ranges::sort(spans);
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  }
  r.send(event::SpectrumSpans{std::move(spans)});
  r.send(traditional::tx_state_event(r.state.tx, std::nullopt));
}

boost::asio::awaitable<void> set_up_cw_keying(RadioCore& r) {
  r.cw_keying = traditional::CwOff{};
  if (!r.options.cw_key_line) co_return;
  const auto line = control_line(*r.options.cw_key_line);
  auto port = r.options.cw_key_port;
  if (port && r.options.serial_port && is_same_port(*port, *r.options.serial_port)) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: cw_key_port {} is this radio's CAT port — keying on the CAT port instead (clear "
                "cw_key_port to silence this)",
                *port);
    port.reset();
  }
  if (port) {
    auto key = cat::KeyLine::open(*port, line);
    if (!key) {
      CORVAT_ERROR(radio_log_target,
                   "TraditionalRadio: CW keyer disabled — {}. If that device is this radio's CAT port, clear "
                   "`cw_key_port` (an empty value means \"key on the CAT port\", which is what an Icom IC-7300 / IC-705 "
                   "wants); otherwise another process is holding it.",
                   key.error());
      co_return;
    }
    key->set(false);
    CORVAT_INFO(radio_log_target, "TraditionalRadio: CW keyer on separate port {} ({} keying)", *port, key_line_name(line));
    r.cw_keying = std::move(*key);
    co_return;
  }
  if (auto probe = co_await r.cat->set_cw_key(line, false)) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: CW keyer on CAT port ({} keying)", key_line_name(line));
    r.cw_keying = traditional::CwOnCat{line};
  } else {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: CW keyer disabled — this radio can't key on the CAT port ({}); set a separate "
                "cw_key_port",
                probe.error());
  }
}

// ---- the loop -------------------------------------------------------------------------------

void build_dsp(RadioCore& r) {
  using radio_messages::taps;
  const auto rx_block = detail::block_for(r.rx0().mode);
  const auto tx_block = detail::block_for(r.state.tx.mode);
  traditional::LoopDsp dsp{RxBackend(r.state.dsp_profile, r.rx0().mode, traditional::audio_rate, rx_block),
                           TxBackend(r.state.dsp_profile, r.state.tx.mode, tx_block), rx_block, tx_block};
  dsp.rx.apply_rx_state(r.rx0(), taps(r.state.rx_filter_size));
  dsp.tx.apply_tx_state(r.state.tx, taps(r.state.tx_filter_size), detail::tx_cw_pitch(r.state));
  r.dsp.emplace(std::move(dsp));
}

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

// One 10 ms tick of the pump; true when an on-air loop playback ended in it (the caller then
// unkeys). Not a coroutine: it runs a hundred times a second.
bool pump_tick(RadioCore& r) {
  auto& d = *r.dsp;
  traditional::PumpContext context{r.state,          *r.audio,     d.tx,          d.tx_block,     r.tx_loop,
                                   r.mic.get(),      r.rx_audio_out ? &*r.rx_audio_out : nullptr,
                                   r.frame_pool.get(), r.spectrum, r.events,      r.rx_source,    r.client_tx_dsp,
                                   r.scope_active,   r.rx_audio_gain, r.volume,   r.tx_audio_gain, r.tx_peak};
  return traditional::pump_audio(*r.pump, context);
}

// An unplugged sound card: the operator hears and sends nothing until it is back, so the
// client is told at once rather than left with silence.
void check_audio_device(RadioCore& r) {
  const auto& loss = *r.audio->loss;
  const bool input = loss.input.load();
  const bool output = loss.output.load();
  const bool lost = input || output;
  if (lost == r.audio_lost) return;
  r.audio_lost = lost;
  if (lost) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: audio device lost ({})",
                input && output ? "capture and playback" : input ? "capture" : "playback");
    r.send(event::Error{"audio device lost"});
  } else {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: audio device back");
  }
}

boost::asio::awaitable<void> teardown(RadioCore& r) {
  if (auto* on_cat = std::get_if<traditional::CwOnCat>(&r.cw_keying)) {
    if (auto k = co_await r.cat->set_cw_key(on_cat->line, false); !k)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: CW key release on stop: {}", k.error());
  } else if (auto* port = std::get_if<cat::KeyLine>(&r.cw_keying)) {
    port->set(false);
  }
  const auto released = r.keying.release();
  co_await r.apply_keying(released);
  if (r.caps().has_iq_mode)
    if (auto s = co_await r.cat->set_iq_mode(false); !s)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: teardown set_iq_mode(false): {}", s.error());
  if (r.scope_active && r.caps().has_scope)
    if (auto s = co_await r.cat->set_scope(false); !s)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: teardown set_scope(false): {}", s.error());
}

// Runs until Stop, the end of the radio's reports, or the loss of the CAT link, whose cause it
// returns.
boost::asio::awaitable<std::optional<std::string>> main_loop(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                                             base::BroadcastReceiver<cat::CatEvent>& reports) {
  using traditional::PollKind;
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto link = r.cat->link_loss();
  traditional::Polls polls(*r.clock, traditional::PollGates::at_connect(r.caps(), r.options.rf_gain_poll));
  base::Interval pump(*r.clock, 10ms, base::MissedTick::skip);
  auto& results = polls.results();
  auto start_poll = [&](PollKind kind) {
    traditional::PollContext context{r.cat, r.events, r.state.tx.ptt, r.rx_source, std::nullopt};
    if (kind == PollKind::Meter) context.tx_level_db = traditional::take_tx_level(r.tx_peak, r.state.tx.ptt);
    (void)polls.start(kind, context, executor);
  };
  CORVAT_INFO(radio_log_target, "TraditionalRadio: running ({})", r.caps().name);
  for (;;) {
    auto next = co_await base::select(
        commands, reports, results.frequency, results.squelch, results.rf_gain, results.filter,
        polls.timer(PollKind::Meter), polls.timer(PollKind::IqMode), polls.timer(PollKind::Frequency),
        polls.timer(PollKind::RfGain), polls.timer(PollKind::Squelch), polls.timer(PollKind::Filter), pump, link);
    switch (next.index()) {
      case 0: {
        auto& command = std::get<0>(next);
        if (!command) {
          // Every sender is gone: no one can send Stop any more, and a task left running
          // would hold the port (and perhaps the transmitter) until the process ends.
          CORVAT_INFO(radio_log_target, "TraditionalRadio: command queue closed, exiting");
          co_return std::nullopt;
        }
        if (command->holds<radio_messages::cmd::Stop>()) {
          CORVAT_INFO(radio_log_target, "TraditionalRadio: Stop received, exiting");
          co_return std::nullopt;
        }
        co_await r.apply_command_effects(*command);
        break;
      }
      case 1: {
        auto& report = std::get<1>(next);
        if (report) {
          co_await apply_report(r, *report);
        } else if (report.error().kind == base::BroadcastError::Kind::lagged) {
          CORVAT_WARN(radio_log_target, "TraditionalRadio: lagged {} CAT events", report.error().skipped);
        } else {
          co_return std::nullopt;
        }
        break;
      }
      case 2:
        if (auto& hz = std::get<2>(next)) {
          const cat::CatEvent report{cat::CatEvent::Frequency{*hz}};
          co_await apply_report(r, report);
        }
        break;
      case 3:
        if (auto& s = std::get<3>(next)) apply_level(r, *s, true);
        break;
      case 4:
        if (auto& g = std::get<4>(next)) apply_level(r, *g, false);
        break;
      case 5:
        if (auto& f = std::get<5>(next)) apply_filter(r, *f);
        break;
      case 6:
        start_poll(PollKind::Meter);
        check_audio_device(r);
        break;
      case 7:
        start_poll(PollKind::IqMode);
        break;
      case 8:
        start_poll(PollKind::Frequency);
        break;
      case 9:
        start_poll(PollKind::RfGain);
        break;
      case 10:
        start_poll(PollKind::Squelch);
        break;
      case 11:
        start_poll(PollKind::Filter);
        break;
      case 12:
        if (pump_tick(r)) {
          auto loop = r.loop_context();
          co_await traditional::end_on_air_playback(loop);
        }
        break;
      default:
        // Nothing sent can reach the radio any more: the stop path unkeys what it still can.
        co_return std::get<13>(std::move(next));
    }
  }
}

// Waits out one back-off, serving the commands: false when Stop came or no one can send any.
// Other commands are dropped: there is no radio to take them.
boost::asio::awaitable<bool> wait_serving_stop(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                               base::Clock::duration wait) {
  base::Deadline until(*r.clock, r.clock->now() + wait);
  for (;;) {
    auto next = co_await base::select(commands, until);
    if (next.index() == 1) co_return true;
    auto& command = std::get<0>(next);
    if (!command || command->holds<radio_messages::cmd::Stop>()) co_return false;
    CORVAT_DEBUG(radio_log_target, "TraditionalRadio: radio link down — {} not sent", command->name());
  }
}

// One try at the radio: a new driver, its audio and the connect probe; true when it answers.
boost::asio::awaitable<bool> reopen_once(RadioCore& r, base::BroadcastReceiver<cat::CatEvent>& reports) {
  auto cat = co_await r.reopen();
  if (!cat) co_return false;
  r.cat = std::move(cat);
  reports = r.cat->subscribe_events();
  auto io = co_await attach_audio(r, false);
  if (!io) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: reopened radio has no audio: {}", io.error());
    co_return false;
  }
  r.audio.emplace(std::move(*io));
  if (auto probe = co_await probe_cat(r); !probe) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: reopened radio: {}", probe.error());
    co_return false;
  }
  co_return true;
}

// Reopens the radio at once, then after waits of 2 s doubling up to 30 s (like a Hermes
// radio's link), until it answers again; false when the session ended first. On success the
// new driver and its audio are in place and the client has the radio's state again.
boost::asio::awaitable<bool> reopen_link(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                         base::BroadcastReceiver<cat::CatEvent>& reports) {
  auto wait = reopen_first_wait;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      r.send(event::Reconnecting{std::chrono::duration<double>(wait).count(), attempt});
      CORVAT_INFO(radio_log_target, "TraditionalRadio: reopening the radio in {} (attempt {})", wait_text(wait),
                  attempt);
      if (!co_await wait_serving_stop(r, commands, wait)) co_return false;
      wait = std::min(wait * 2, reopen_longest_wait);
    }
    if (!co_await reopen_once(r, reports)) continue;
    CORVAT_INFO(radio_log_target, "TraditionalRadio: radio link back");
    co_await read_initial_state(r);
    co_await choose_panadapter(r);
    r.send(event::Reconnected{});
    co_return true;
  }
}

}  // namespace

}  // namespace traditional

TraditionalRadio::TraditionalRadio(std::shared_ptr<cat::Transceiver> cat, config::TraditionalRadioOptions options)
    : core_(std::make_unique<traditional::RadioCore>()) {
  auto& r = *core_;
  auto [command_tx, command_rx] = base::channel<radio_messages::RadioCommand>(traditional_command_capacity);
  auto [event_tx, event_rx] = base::channel<RadioEvent>(traditional_event_capacity);
  auto [spectrum_tx, spectrum_rx] = base::channel<spectrum::SpectrumFrame>(traditional_spectrum_capacity);
  auto [monitor_tx, monitor_rx] = base::channel<spectrum::SpectrumFrame>(traditional_spectrum_capacity);
  auto [txs_tx, txs_rx] = base::channel<spectrum::SpectrumFrame>(traditional_spectrum_capacity);
  command_sender = std::move(command_tx);
  r.commands = std::move(command_rx);
  r.events = std::move(event_tx);
  event_receiver = std::move(event_rx);
  r.spectrum = std::move(spectrum_tx);
  spectrum_receiver = std::move(spectrum_rx);
  r.monitor_spectrum = std::move(monitor_tx);
  monitor_spectrum_receiver = std::move(monitor_rx);
  r.tx_spectrum = std::move(txs_tx);
  tx_spectrum_receiver = std::move(txs_rx);

  r.state = RadioState::create(protocol::HwType::Unknown, protocol::ProtocolVersion::P1, 1);
  r.state.sample_rate = traditional::audio_rate;
  options.tx_audio_gain_db = traditional::clamp_gain_db(options.tx_audio_gain_db);
  options.rx_audio_gain_db = traditional::clamp_gain_db(options.rx_audio_gain_db);
  r.state.tx.tx_audio_gain_db = options.tx_audio_gain_db;
  r.tx_audio_gain = traditional::gain_of_db(options.tx_audio_gain_db);
  r.rx_audio_gain = traditional::gain_of_db(options.rx_audio_gain_db);
  r.options = std::move(options);
  r.cat = std::move(cat);
}

TraditionalRadio::~TraditionalRadio() = default;
TraditionalRadio::TraditionalRadio(TraditionalRadio&&) noexcept = default;
TraditionalRadio& TraditionalRadio::operator=(TraditionalRadio&&) noexcept = default;

boost::asio::awaitable<std::expected<void, TraditionalError>> TraditionalRadio::run_loop(
    TraditionalRadio radio, base::OneshotSender<std::expected<void, std::string>> ready) {
  auto& r = *radio.core_;
  if (!r.commands) base::detail::fatal("cmd_rx already taken");
  auto commands = std::move(*r.commands);
  r.commands.reset();
  // The record keeps no sender of its own queue: the end of the opener's senders is the end
  // of the radio's commands.
  radio.command_sender = {};
  r.clock = radio.clock;
  r.reopen = std::move(radio.reopen);
  r.rx_audio_out = std::move(radio.audio_sender);
  r.mic = std::move(radio.mic_source);
  r.frame_pool = std::move(radio.frame_pool);
  r.audio_host = std::move(radio.audio_host);
  UnkeyGuard unkey(r, co_await boost::asio::this_coro::executor);

  if (r.options.iq_source) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: IQ RX is globally disabled — ignoring the configured IQ source and using audio-only "
                "RX.");
    r.options.iq_source.reset();
  }
  r.rx_source = RxAudioSource::Radio;

  const bool powered_on = co_await traditional::power_on(r);

  auto io = co_await traditional::attach_audio(r, powered_on);
  if (!io) {
    co_await traditional::power_off(r);
    (void)ready.send(std::unexpected(fmt::format("audio device unavailable: {}", io.error())));
    unkey.disarm();
    co_return std::unexpected(TraditionalError{TraditionalError::Audio{io.error()}});
  }
  r.audio.emplace(std::move(*io));

  // Subscribed before the probe: a link lost while the radio connects is heard too.
  auto reports = r.cat->subscribe_events();
  if (auto probe = co_await traditional::probe_cat(r); !probe) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", probe.error());
    co_await traditional::power_off(r);
    (void)ready.send(std::unexpected(probe.error()));
    unkey.disarm();
    co_return std::expected<void, TraditionalError>{};
  }

  co_await traditional::read_initial_state(r);
  co_await traditional::choose_panadapter(r);
  (void)ready.send(std::expected<void, std::string>{});
  co_await traditional::set_up_cw_keying(r);

  traditional::build_dsp(r);
  r.pump = std::make_unique<traditional::AudioPump>();
  std::optional<std::string> lost;
  for (;;) {
    lost = co_await traditional::main_loop(r, commands, reports);
    if (!lost) break;
    CORVAT_ERROR(radio_log_target, "TraditionalRadio: CAT link lost ({}); {}", *lost,
                 r.reopen ? "reopening" : "stopping");
    r.send(event::Error{fmt::format("CAT link lost: {}", *lost)});
    if (!r.reopen) break;
    // Nothing reaches the radio meanwhile: the client's key is released (a network radio
    // unkeys by itself when its session ends).
    const auto released = r.keying.release();
    co_await r.apply_keying(released);
    const bool back = co_await traditional::reopen_link(r, commands, reports);
    lost.reset();
    if (!back) break;  // Stop came while the radio was away
  }

  co_await traditional::teardown(r);
  unkey.disarm();
  co_await traditional::power_off(r);
  if (lost) co_return std::unexpected(TraditionalError{TraditionalError::LinkLost{*lost}});
  co_return std::expected<void, TraditionalError>{};
}

}  // namespace corvat::radio
