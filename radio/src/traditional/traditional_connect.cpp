// Connecting a CAT radio: power-on, its audio (network or sound card), the connect probe,
// the state read, the panadapter's source, CW keying and the chains.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio.hpp"
#include "common/mode_rules.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;

// Used when the configured power-on timeout is 0, so a zero timeout means this wait, not no wait.
constexpr base::Clock::duration default_power_on_wait = 20s;
// Bounds one frequency read in `power_on`, but the whole series of reads in `probe_cat`.
constexpr base::Clock::duration cat_probe_limit = 2s;
// A radio that answered "?;" (busy, or a late refusal of a set written without waiting for
// it) is asked again after this pause, not at once.
constexpr base::Clock::duration probe_refusal_pause = 100ms;
constexpr base::Clock::duration power_on_probe_pause = 500ms;
// With opens that fail at once, the 10 s wait below gives 14 retries: the last pause starts at
// 9.75 s and its open comes at 10.5 s.
constexpr base::Clock::duration sound_card_retry = 750ms;
constexpr base::Clock::duration sound_card_wait = 10s;

const char* radio_on_off(bool on) { return on ? "on" : "off"; }
const char* rx_source_name(RxAudioSource s) { return s == RxAudioSource::IqDsp ? "IqDsp" : "Radio"; }
const char* key_line_name(cat::ControlLine line) { return line == cat::ControlLine::Rts ? "rts" : "dtr"; }

// Equal names match without touching the file system. Otherwise the paths are resolved, so a
// symbolic link to a serial device counts as that device. A path that cannot be examined counts as
// a different port.
bool is_same_port(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

cat::ControlLine control_line(config::CwKeyLine line) {
  return line == config::CwKeyLine::Rts ? cat::ControlLine::Rts : cat::ControlLine::Dtr;
}

// The radio's network audio bridged into two rings, as an AudioIo with no thread of its own.
AudioIo bridge_network_audio(cat::NetworkAudio net, const boost::asio::any_io_executor& executor, base::Clock& clock) {
  // A rate mismatch is only logged: the rings carry the samples unchanged, and the record below
  // reports the network's own rate.
  if (net.sample_rate != traditional::audio_rate)
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: network audio is {} Hz but the pipeline expects {} Hz — audio may be pitch-shifted "
                "(no resampler yet)",
                net.sample_rate, traditional::audio_rate);
  // Each ring is split between two owners: a bridge task keeps one end and the returned record the
  // other. For receive the bridge produces, for transmit it consumes.
  auto [rx_producer, rx_consumer] = audio::make_sample_ring(traditional::network_rx_ring);
  auto [tx_producer, tx_consumer] = audio::make_sample_ring(traditional::network_tx_ring);
  (void)base::spawn(executor, traditional::network_rx_bridge(std::move(net.rx), std::move(rx_producer)));
  (void)base::spawn(executor, traditional::network_tx_bridge(std::move(tx_consumer), std::move(net.tx), clock));
  // `thread` and `stop` stay empty here, so dropping this record joins nothing; the bridges end
  // with the radio's stream instead.
  AudioIo io;
  io.rx = std::move(rx_consumer);
  io.tx = std::move(tx_producer);
  io.rx_rate = io.tx_rate = net.sample_rate;
  // A channel count of 0 is raised to 1 in both directions.
  io.rx_channels = std::max<std::uint16_t>(net.rx_channels, 1);
  io.tx_channels = std::max<std::uint16_t>(net.tx_channels, 1);
  CORVAT_INFO(radio_log_target, "TraditionalRadio: network audio bridged: RX {} ch, TX {} ch @ {} Hz", io.rx_channels,
              io.tx_channels, net.sample_rate);
  return io;
}

// One attempt at opening the card, with the host set in `RadioCore` if there is one and ALSA
// otherwise. `attach_audio` calls it again for each retry.
boost::asio::awaitable<std::expected<AudioIo, std::string>> open_sound_card(RadioCore& r) {
  return traditional::spawn_audio_thread(r.options.audio_in, r.options.audio_out,
                                         r.audio_host ? r.audio_host : audio::alsa_host());
}

}  // namespace

// Keeps fractions of a second, so 2500 ms reads "2.5s".
std::string wait_text(base::Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return fmt::format("{}s", s);
}

// Returns whether a power-on was attempted, not whether the radio woke: false when the option is
// off or the radio has no power command, true even if every probe went unanswered. A failure
// therefore shows only in the log here.
boost::asio::awaitable<bool> power_on(RadioCore& r) {
  if (!r.options.power_on_connect) co_return false;
  if (!r.caps().has_power_control) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: power-on at connect is enabled but {} has no CAT power command — ignoring",
                r.caps().name);
    co_return false;
  }
  CORVAT_INFO(radio_log_target, "TraditionalRadio: powering the radio on over CAT");
  // A failed command does not end the attempt. The probes below decide whether the radio is there,
  // and one that was already on can still answer them.
  auto p = co_await r.cat->set_power(true);
  if (!p)
    CORVAT_WARN(radio_log_target, "TraditionalRadio: power-on command failed: {}", p.error());
  const auto timeout = r.options.power_on_timeout.count() == 0
                           ? default_power_on_wait
                           : std::chrono::duration_cast<base::Clock::duration>(r.options.power_on_timeout);
  // Counted from the end of the power command, so the time that command took does not shorten the
  // wait.
  const auto deadline = r.clock->now() + timeout;
  // Set by a single refusal and kept even if later probes get no answer, because it proves the
  // radio was reached. It only picks the warning given at the deadline.
  bool refused = false;
  // The deadline is checked after a probe, so at least one is made and the wait can overrun. With
  // the 20 s default and reads that hang for their full 2 s, a round takes 2.5 s; the ninth probe
  // starts at 20 s and the loop ends at 22 s.
  for (unsigned probes = 1;; ++probes) {
    // The outer result is empty when the limit ran out, and the inner one holds the read's own
    // error, so both must be tested before the radio counts as awake.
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

// Sends the command once and does not read back whether the radio obeyed; a failure is only
// logged, so the disconnect can carry on.
boost::asio::awaitable<void> power_off(RadioCore& r) {
  if (!r.options.power_off_disconnect) co_return;
  if (!r.caps().has_power_control) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: power-off at disconnect is enabled but {} has no CAT power command — ignoring",
                r.caps().name);
    co_return;
  }
  CORVAT_INFO(radio_log_target, "TraditionalRadio: powering the radio off over CAT");
  auto p = co_await r.cat->set_power(false);
  if (!p)
    CORVAT_WARN(radio_log_target, "TraditionalRadio: power-off command failed: {}", p.error());
}

// Gives the radio task its two rings. Network audio goes first, and then the sound card options
// are not used at all. `powered_on` only decides whether a missing card is waited for; without it
// the first failure is returned at once.
boost::asio::awaitable<std::expected<AudioIo, std::string>> attach_audio(RadioCore& r, bool powered_on) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (auto net = r.cat->take_network_audio()) {
    r.audio_on_network = true;
    co_return bridge_network_audio(std::move(*net), executor, *r.clock);
  }
  // Written on both paths, so a value from an earlier call cannot linger.
  r.audio_on_network = false;
  auto io = co_await open_sound_card(r);
  if (!io && powered_on) {
    // A radio just switched on brings its USB sound card up some seconds after its CAT port.
    CORVAT_INFO(radio_log_target, "TraditionalRadio: sound card not present yet after power-on; retrying for {}",
                wait_text(sound_card_wait));
    const auto give_up = r.clock->now() + sound_card_wait;
    // The time is checked before the pause, so one more open can follow just after the deadline.
    // If that fails too, the caller gets the error of this last attempt, not of the first.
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

// Appended directly to a message, hence the leading space and dash. The busy message goes without
// it, since a radio that answers "?;" is evidently reached.
constexpr std::string_view cat_settings_hint =
    " — check that the configured model, baud rate and (Icom, Xiegu) CI-V address match the radio's own settings";

// The connect probe: a frequency read, read again until the probe's limit while the transport
// gives up waiting (a datagram lost on a network link), a stray answer takes the read's place
// (the late acknowledgement of a set an older session wrote just before it let go), or the
// radio answers "?;" (busy, or a refusal of an earlier set that came late, in front of this
// read's answer); any other answer is final.
boost::asio::awaitable<std::expected<void, std::string>> probe_cat(RadioCore& r) {
  using Kind = cat::CatError::Kind;
  const auto deadline = r.clock->now() + cat_probe_limit;
  std::optional<cat::CatError> failed;
  // Each read gets only the time still left, so retries cannot stretch the probe beyond its limit:
  // a transport timeout after 0.8 s leaves 1.2 s for the next read.
  for (auto left = cat_probe_limit; left > base::Clock::duration::zero(); left = deadline - r.clock->now()) {
    auto read = co_await traditional::within(r.cat->read_frequency(), left, *r.clock);
    // The limit ran out during this read. `failed` still holds the error of an earlier read, if
    // there was one, and the message below is built from it.
    if (!read) break;
    // The frequency itself is dropped; `read_initial_state` reads it again and stores it.
    if (*read) co_return std::expected<void, std::string>{};
    failed = read->error();
    // Asked again at once, without the pause that a refusal gets.
    if (failed->kind() == Kind::Timeout || failed->kind() == Kind::UnexpectedReply) continue;
    if (failed->kind() != Kind::Unsupported) break;
    // The pause would use up what is left. A refusal at 1.95 s leaves 50 ms, so the probe stops
    // here and reports the radio as busy.
    if (deadline - r.clock->now() <= probe_refusal_pause) break;
    co_await r.clock->sleep_for(probe_refusal_pause);
  }
  // The driver's own reason when it gave one: it says more than the probe's limit. A port
  // that is there but silent is most often a radio set up otherwise than its entry says; a
  // radio that answered "?;" all the while is there, only busy.
  if (!failed) co_return std::unexpected(fmt::format("radio not responding (CAT read timed out){}", cat_settings_hint));
  // Only the last error counts: a refusal followed by a transport timeout is reported as a failed
  // read, not as busy.
  if (failed->kind() == Kind::Unsupported)
    co_return std::unexpected(
        fmt::format("radio busy: it answered every read with \"?;\" for {}", wait_text(cat_probe_limit)));
  co_return std::unexpected(fmt::format("radio not responding (CAT read failed: {}){}", *failed, cat_settings_hint));
}

namespace {

// The transmit state read at connect (see `Meeting`). A radio taken from a session that may
// have left it keyed (keyed, owing a release, or with a key-down under way when it let go) is
// unkeyed rather than its key taken as the operator's: that key may be the older session's.
boost::asio::awaitable<void> take_radio_ptt(RadioCore& r, std::optional<bool> keyed, Meeting meeting) {
  // Without a port claim there is no earlier session to suspect. The result matters at the first
  // meeting only; when a link comes back, `link_back` decides instead.
  const bool left_keyed = r.port_claim && r.port_claim->earlier_left_in_use();
  if (meeting == Meeting::First && left_keyed) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: the radio's earlier session may have left it keyed — unkeying it");
    // An unreadable transmit state is passed as not keyed, but the release is still worked out,
    // because the earlier session may have left a key-down under way.
    const auto released = r.keying.release_found(keyed.value_or(false));
    co_await r.apply_keying(released);
    // Tested after `apply_keying`, so the operator is told of a release only if the radio was read
    // as keyed and the keying state now says it is not.
    if (keyed.value_or(false) && !r.keying.keyed())
      r.send(event::Error{"PTT released: the radio was still keyed by the session it was taken from"});
    co_return;
  }
  if (meeting == Meeting::First) {
    // With no reading and no suspicion of a left-over key, the keying state stays as it was.
    if (!keyed) co_return;
    const auto keying = r.keying.connected(*keyed);
    co_await r.apply_keying(keying);
    co_return;
  }
  const auto released = r.keying.link_back(keyed.value_or(false));
  co_await r.apply_keying(released);
  if (keyed.value_or(false) && !r.keying.keyed()) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: radio was still transmitting when its link came back — unkeyed");
    r.send(event::Error{"PTT released: the radio was still transmitting when its link came back"});
  }
}

}  // namespace

// Fills the state from the radio as far as it answers. A failed read is logged and leaves the old
// value, so the connect goes on with partial data. The order matters: the active VFO decides where
// the frequency is stored, and the mode and audio source decide what the filter width means.
boost::asio::awaitable<void> read_initial_state(RadioCore& r, Meeting meeting) {
  const auto& caps = r.caps();
  auto& cat = *r.cat;
  // Here A is selected so that the active VFO is known. The state says A even if the command
  // failed; a successful `read_vfo` below then overrides it.
  if (caps.has_vfo_b && !caps.vfo_direct) {
    auto s = co_await cat.set_vfo(Vfo::A);
    if (!s) CORVAT_DEBUG(radio_log_target, "assert VFO A at connect: {}", s.error());
    r.state.vfo.active_vfo = Vfo::A;
  }
  auto v = co_await cat.read_vfo();
  if (v)
    r.state.vfo.active_vfo = *v;
  else
    CORVAT_DEBUG(radio_log_target, "read_vfo: {}", v.error());
  {
    auto s = co_await cat.read_split();
    if (s)
      r.state.vfo.split = *s;
    else
      CORVAT_DEBUG(radio_log_target, "read_split: {}", s.error());
  }
  {
    // Stored under the VFO chosen above, so this must follow `read_vfo`. The transmitter starts on
    // the same frequency, also when split is on.
    auto f = co_await cat.read_frequency();
    if (f) {
      r.active_vfo_hz() = *f;
      r.rx0().frequency = *f;
      r.state.tx.frequency = *f;
      r.send(event::RxFrequency{0, *f});
    } else {
      CORVAT_WARN(radio_log_target, "read_frequency: {}", f.error());
    }
  }
  // Must be worked out after `read_vfo`, or the reading would land on the wrong VFO.
  const Vfo other = r.state.vfo.active_vfo == Vfo::A ? Vfo::B : Vfo::A;
  {
    auto f = co_await cat.read_vfo_frequency(other);
    if (f)
      r.inactive_vfo_hz() = *f;
    else
      CORVAT_DEBUG(radio_log_target, "read inactive VFO ({}) freq: {}", other == Vfo::A ? "A" : "B", f.error());
  }
  // The pair is the CAT mode and its data flag: Usb with data set becomes DIGU. The result is
  // stored before the filter read, which derives its passband from it.
  auto m = co_await cat.read_mode();
  if (m) {
    const Mode mode = traditional::mode_from_cat(m->first, m->second);
    r.rx0().mode = mode;
    r.state.tx.mode = mode;
    r.send(event::RxMode{0, mode});
  } else {
    CORVAT_WARN(radio_log_target, "read_mode: {}", m.error());
  }
  // Stays empty when the read fails, which `take_radio_ptt` must be able to tell from a plain "not
  // keyed" at a first meeting.
  std::optional<bool> keyed;
  {
    auto p = co_await cat.read_ptt();
    if (p)
      keyed = *p;
    else
      CORVAT_DEBUG(radio_log_target, "read_ptt: {}", p.error());
  }
  // Done before the remaining reads and settings, so a radio found transmitting does not wait for
  // them to be unkeyed.
  co_await take_radio_ptt(r, keyed, meeting);
  using cat::CatCapabilities;
  if (CatCapabilities::lists(caps.readable_levels, cat::LevelKind::RfGain)) {
    auto l = co_await cat.read_level(cat::LevelKind::RfGain);
    if (l) {
      r.rf_gain_pct = traditional::level_percent(*l);
      r.send(event::RfGain{*r.rf_gain_pct});
    } else {
      CORVAT_DEBUG(radio_log_target, "read_level(RfGain): {}", l.error());
    }
  }
  bool squelch_read = false;
  if (CatCapabilities::lists(caps.readable_levels, cat::LevelKind::Squelch)) {
    auto l = co_await cat.read_level(cat::LevelKind::Squelch);
    if (l) {
      r.squelch_pct = traditional::level_percent(*l);
      r.send(event::Squelch{*r.squelch_pct});
      squelch_read = true;
    } else {
      CORVAT_DEBUG(radio_log_target, "read_level(Squelch): {}", l.error());
    }
  }
  // Without a reading, the receiver's own squelch level is sent as a percentage, so a squelch
  // event goes out either way. `squelch_pct` is left alone, as it holds only what the radio
  // reported.
  if (!squelch_read) r.send(event::Squelch{traditional::level_percent(static_cast<float>(r.rx0().squelch_level))});
  // This goes the other way from the reads around it: the program's pitch is imposed on the radio.
  // A radio that does not support it is passed over silently.
  const auto pitch = r.rx0().cw_pitch;
  {
    auto p = co_await cat.set_cw_pitch_hz(static_cast<std::uint32_t>(pitch));
    if (p)
      CORVAT_INFO(radio_log_target, "TraditionalRadio: pushed cw_pitch={} Hz to radio", pitch);
    else if (p.error().kind() != cat::CatError::Kind::Unsupported)
      CORVAT_WARN(radio_log_target, "TraditionalRadio: set_cw_pitch_hz({}): {}", pitch, p.error());
  }
  if (caps.has_iq_mode) {
    auto iq = co_await cat.read_iq_mode();
    if (iq) {
      // No I/Q source is ever configured here, so the radio's own audio is what is heard.
      r.rx_source = RxAudioSource::Radio;
      CORVAT_INFO(radio_log_target, "TraditionalRadio: synced rx_audio_source = {} from radio IQ mode ({})",
                  rx_source_name(r.rx_source), radio_on_off(*iq));
      // In I/Q mode the radio would not deliver the audio that was just chosen as the source, so
      // the mode is switched off.
      if (*iq) {
        auto s = co_await cat.set_iq_mode(false);
        if (!s)
          CORVAT_WARN(radio_log_target, "TraditionalRadio: forcing IQ off (no --iq-source): {}", s.error());
      }
    } else {
      CORVAT_WARN(radio_log_target, "TraditionalRadio: read_iq_mode at connect: {}", iq.error());
    }
  }
  // The radio's filter shapes the sound only when its own audio is heard. This comes after the I/Q
  // block because that can change `rx_source`.
  if (r.rx_source == RxAudioSource::Radio) {
    auto w = co_await cat.read_filter_bw_hz();
    if (w) {
      // A width of 0 is not taken as a filter; the present passband stays.
      if (*w != 0) {
        r.filter_width_hz = *w;
        // The radio gives only a width, so the edges come from the mode read above and the
        // click-tune offset. The transmit filter gets the same edges.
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
  // Sent last, once the reads above have settled the VFOs, the split and the audio source.
  r.send_vfo_state();
  r.send_capabilities();
}

// Leaves `scope_active` true only if the radio accepted the scope command. In the other cases the
// panadapter falls back to the spectrum of the receive audio, and the connect does not fail.
boost::asio::awaitable<void> choose_panadapter(RadioCore& r) {
  const auto& caps = r.caps();
  r.scope_active = false;
  if (caps.has_scope) {
    if (r.options.cat_spectrum) {
      auto s = co_await r.cat->set_scope(true);
      if (s) {
        r.scope_active = true;
        CORVAT_INFO(radio_log_target, "TraditionalRadio: CI-V scope panadapter enabled");
      } else {
        CORVAT_WARN(radio_log_target,
                    "TraditionalRadio: enabling CI-V scope failed ({}); using the RX-audio FFT panadapter instead",
                    s.error());
      }
    } else {
      // Switched off explicitly, since the radio may still have its scope running from earlier
      // use.
      auto s = co_await r.cat->set_scope(false);
      if (!s) CORVAT_DEBUG(radio_log_target, "TraditionalRadio: connect set_scope(false): {}", s.error());
    }
  }
  // Stays empty without an active scope, and is sent all the same so that spans announced earlier
  // do not remain on offer.
  std::vector<std::uint32_t> spans;
  if (caps.has_scope && r.scope_active) {
    for (auto s : caps.scope_spans_hz)
      if (s != 0) spans.push_back(s);
    // `std::unique` removes only neighbouring duplicates, so the sort must come first: 100000, 0,
    // 50000, 50000 ends as 50000, 100000.
    std::ranges::sort(spans);
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  }
  r.send(event::SpectrumSpans{std::move(spans)});
  r.send(traditional::tx_state_event(r.state.tx, std::nullopt));
}

// Ends in one of three states: off, a separate port held open, or a line of the CAT port. It
// starts as off so that each early return leaves a defined state; the failure paths add a reason
// to it.
boost::asio::awaitable<void> set_up_cw_keying(RadioCore& r) {
  r.cw_keying = traditional::CwOff{};
  if (!r.options.cw_key_line) co_return;
  const auto line = control_line(*r.options.cw_key_line);
  auto port = r.options.cw_key_port;
  // The CAT driver already uses that device, so it is not opened a second time; clearing `port`
  // leads to the CAT path below.
  if (port && r.options.serial_port && is_same_port(*port, *r.options.serial_port)) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: cw_key_port {} is this radio's CAT port — keying on the CAT port instead (clear "
                "cw_key_port to silence this)",
                *port);
    port.reset();
  }
  if (port) {
    // A separate port that cannot be opened disables keying. There is no fallback to the CAT port,
    // which may not be wired for it.
    auto key = cat::KeyLine::open(*port, line);
    if (!key) {
      r.cw_keying = traditional::CwOff{fmt::format("its CW key port cannot be used ({})", key.error())};
      CORVAT_ERROR(radio_log_target,
                   "TraditionalRadio: CW keyer disabled — {}. If that device is this radio's CAT port, clear "
                   "`cw_key_port` (an empty value means \"key on the CAT port\", which is what an Icom IC-7300 / IC-705 "
                   "wants); otherwise another process is holding it.",
                   key.error());
      co_return;
    }
    // Opening a serial port can raise its control lines, so the key is let up before the line is
    // handed over.
    key->set(false);
    CORVAT_INFO(radio_log_target, "TraditionalRadio: CW keyer on separate port {} ({} keying)", *port, key_line_name(line));
    r.cw_keying = std::move(*key);
    co_return;
  }
  // Setting the key up serves as the test: it transmits nothing, shows whether the driver can key
  // this line and leaves it at rest.
  auto probe = co_await r.cat->set_cw_key(line, false);
  if (probe) {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: CW keyer on CAT port ({} keying)", key_line_name(line));
    r.cw_keying = traditional::CwOnCat{line};
  } else {
    r.cw_keying =
        traditional::CwOff{fmt::format("it cannot key on its CAT port ({}); set a cw_key_port", probe.error())};
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: CW keyer disabled — this radio can't key on the CAT port ({}); set a separate "
                "cw_key_port",
                probe.error());
  }
}

// Needs the modes from `read_initial_state`, as they pick the block sizes and backends. Receive
// and transmit get their own sizes because their modes may differ.
void build_dsp(RadioCore& r) {
  using radio_messages::taps;
  const auto rx_block = detail::block_for(r.rx0().mode);
  const auto tx_block = detail::block_for(r.state.tx.mode);
  traditional::LoopDsp dsp{RxBackend(r.state.dsp_profile, r.rx0().mode, traditional::audio_rate, rx_block),
                           TxBackend(r.state.dsp_profile, r.state.tx.mode, tx_block), rx_block, tx_block};
  // The full state is applied before the pair is stored, so `r.dsp` does not hold backends with
  // default settings. `emplace` drops any earlier pair.
  dsp.rx.apply_rx_state(r.rx0(), taps(r.state.rx_filter_size));
  dsp.tx.apply_tx_state(r.state.tx, taps(r.state.tx_filter_size), detail::tx_cw_pitch(r.state));
  r.dsp.emplace(std::move(dsp));
}

}  // namespace corvat::radio::traditional
