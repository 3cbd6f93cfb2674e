// Commands while the link is down: what each stores, the events that follow, what is refused,
// and what a frequency the radio cannot be told does.
#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/tx.hpp"
#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/demodulator.hpp"
#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/rx_audio.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::radio::offline_test {
namespace {

namespace cmd = radio_messages::cmd;
using protocol::DiscoveredDevice;
using protocol::HwType;
using radio_messages::AgcMode;
using radio_messages::FilterPreset;
using radio_messages::NrMode;

// A device record at an address where no radio runs, as these tests stay offline. The receiver
// count sizes the radio's receiver list: with the default of 2, indices 0 and 1 are valid, while
// the 3 and 5 used below are out of range.
DiscoveredDevice device(HwType board = HwType::Hermes, std::uint8_t receivers = 2) {
  DiscoveredDevice d;
  d.addr = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.14.2"), 1024);
  d.hw_type = board;
  d.num_receivers = receivers;
  return d;
}

// A link that supports only the rates it is given.
class RatesLink final : public RadioLink {
 public:
  // Takes over the list that the radio consults before it accepts a sample rate. A test installs
  // this link in place of the radio's own to narrow the choice.
  explicit RatesLink(std::vector<std::uint32_t> rates) : rates_(std::move(rates)) {}
  boost::asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const DiscoveredDevice&,
                                                                         const RadioState&) const override {
    // Fails at once, so a radio given this link cannot come up by accident.
    co_return std::unexpected(RadioError::other("not here"));
  }
  void adjust_capabilities(Capabilities&) const override {}
  // A list with entries limits the choice to them, unlike the empty list of the Protocol 1 link,
  // which stands for every standard rate.
  std::vector<std::uint32_t> supported_sample_rates() const override { return rates_; }
  boost::asio::awaitable<std::optional<DiscoveredDevice>> reconnect(boost::asio::ip::udp::endpoint,
                                                                    protocol::MacAddress) const override {
    co_return std::nullopt;
  }

 private:
  std::vector<std::uint32_t> rates_;
};

using dsp::find_stage;

// What can be seen of a full backend from outside: the settings its stages hold. Two
// backends that took the same setters read the same; a setter that reached a backend
// changes its reading (unless it set what was there already). The tuned frequency is left
// out: the VFO rules write it directly.
template <class Stage, class Chain, class Get>
double read(Chain& chain, Get get) {
  // A stage that the chain does not hold reads as -1e300, far from the settings used here. Two
  // chains that both lack it still compare equal, which NaN would prevent, and a chain that has it
  // differs from one that does not.
  const auto* stage = find_stage<Stage>(chain);
  return stage ? static_cast<double>(get(*stage)) : -1e300;
}
// Flattens the receive settings into numbers so that two backends can be compared with one ==. A
// lite backend has no full chain and gives an empty list, so two lite ones would compare equal
// whatever they hold; the profile test therefore looks into the lite chains directly.
std::vector<double> reading(RxBackend& b) {
  dsp::RxDsp* full = b.full();
  if (!full) return {};
  auto& c = full->chain();
  // Dereferenced only after the check for a full chain above. These values come from the backend
  // and not from the noise reduction stage, of which just the mode is read.
  const NrSettings& nr = *b.nr_settings();
  return {static_cast<double>(full->effective_mode()), full->cw_pitch_hz,
          read<dsp::Bpf>(c, [](auto& s) { return s.low_hz(); }), read<dsp::Bpf>(c, [](auto& s) { return s.high_hz(); }),
          read<dsp::Bpf>(c, [](auto& s) { return s.ntaps(); }),
          read<dsp::Demodulator>(c, [](auto& s) { return s.bfo_hz(); }),
          read<dsp::NrBlock>(c, [](auto& s) { return static_cast<int>(s.mode()); }), nr.reduction, nr.strength,
          nr.release_s, nr.threshold_db, nr.knee_db,
          read<dsp::NoiseBlanker>(c, [](auto& s) { return s.enabled(); }),
          read<dsp::NoiseBlanker>(c, [](auto& s) { return s.threshold(); }),
          read<dsp::Anf>(c, [](auto& s) { return s.enabled(); }),
          read<dsp::Agc>(c, [](auto& s) { return static_cast<int>(s.mode()); }),
          read<dsp::Agc>(c, [](auto& s) { return s.decay_samples(); }),
          read<dsp::Agc>(c, [](auto& s) { return s.target(); }),
          read<dsp::Agc>(c, [](auto& s) { return s.fixed_gain(); }),
          read<dsp::Squelch>(c, [](auto& s) { return s.enabled(); }),
          read<dsp::Squelch>(c, [](auto& s) { return s.level(); })};
}
// The transmit counterpart, with the same empty result for a lite backend. The order of the values
// carries no meaning but has to be the same for both sides of a comparison, which one shared
// function guarantees.
std::vector<double> reading(TxBackend& b) {
  dsp::TxDsp* full = b.full();
  if (!full) return {};
  auto& c = full->chain();
  return {static_cast<double>(full->mode()), static_cast<double>(full->active), full->cw_pitch_hz, full->cw_rise_ms,
          full->output_gain(), read<dsp::Bpf>(c, [](auto& s) { return s.low_hz(); }),
          read<dsp::Bpf>(c, [](auto& s) { return s.high_hz(); }), read<dsp::Bpf>(c, [](auto& s) { return s.ntaps(); }),
          read<dsp::Cessb>(c, [](auto& s) { return s.enabled(); })};
}

// A radio whose link is down, with the run loop's backends and spectrum processors.
struct Offline {
  // Nothing here connects, so the radio stays on its initial state: both receivers and the
  // transmitter at 7,074,000 Hz in USB, at 48 kHz. The expectations in the tests count from those
  // values.
  explicit Offline(DiscoveredDevice d = device()) : radio(d) {}
  Radio radio;
  // Built to match the radio's initial mode, rate and profile. If they differed, a command that
  // applies the whole state would change more than the setting under test.
  RxBackend rx{radio_messages::dsp_profile::Full{}, Mode::USB, 48'000, 1024};
  TxBackend tx{radio_messages::dsp_profile::Full{}, Mode::USB, 1024};
  SpectrumProcessor rx_spectrum{4096, spectrum::SpectrumWindow{}};
  SpectrumProcessor tx_spectrum{4096, spectrum::SpectrumWindow{}};
  // Passed by reference to the handler, which changes it when a mode needs another block: 64 in
  // CW, 1024 otherwise. It has to persist between commands for that.
  std::size_t block_size = 1024;

  // Sends one command down the path used while the link is down, then empties the event queue.
  // Each call thus returns the events of its own command alone, in the order in which they were
  // sent.
  std::vector<RadioEvent> run(RadioCommand command) {
    radio.handle_command_offline(std::move(command), rx, tx, rx_spectrum, tx_spectrum, block_size);
    std::vector<RadioEvent> out;
    while (auto e = radio.ends.events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string_view> names(const std::vector<RadioEvent>& events) {
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(event_name(e));
    return out;
  }
  // The live state, not a copy: tests write to it to set up a situation that no command could
  // reach offline, and such a write sends no event and touches no backend.
  RadioState& s() { return radio.state; }
  // Backends as the fixture builds them, for the expected setters to run on.
  static RxBackend fresh_rx() { return RxBackend{radio_messages::dsp_profile::Full{}, Mode::USB, 48'000, 1024}; }
  static TxBackend fresh_tx() { return TxBackend{radio_messages::dsp_profile::Full{}, Mode::USB, 1024}; }
};

using RxSetters = std::function<void(RxBackend&)>;
using TxSetters = std::function<void(TxBackend&)>;

using Names = std::vector<std::string_view>;

// Every command that stores something: what it stores, the events it sends (the state echo
// last, as the dirty sets say) and which backend setters reach the DSP: each backend must
// read as a fresh one after exactly those setters (none: it is left as it was).
TEST(Offline, EveryStoringCommandUpdatesTheStateAndEchoes) {
  // One row per command. The predicate looks at the radio after the command has run; where nothing
  // is stored it returns true and the event list alone is the test.
  struct Case {
    const char* what;
    RadioCommand command;
    std::function<bool(Offline&)> stored;
    // The exact list in the exact order. An empty one is a claim too: the command has to stay
    // silent, as the transmit filter size does although it is stored.
    Names events;
    // Left out, this is an empty function, and the backend then has to read exactly like a new
    // one. That is how commands for receiver 1 show that they stay out of receiver 0's DSP.
    RxSetters rx_setters = {};
    TxSetters tx_setters = {};
  };
  // Out-of-range values are clamped, not refused: RIT of 25,000 becomes 10,000 and puts receiver 0
  // at 7,084,000, and a dwell of 0 becomes 10 ms. A bad receiver index changes nothing but still
  // echoes, because the echo follows from the kind of command and not from its effect. The VOX
  // threshold is turned into an amplitude: -30 dB is 10^(-30/20), about 0.0316.
  const std::vector<Case> cases = {
      {"SetRxFrequency rx0 tunes VFO A", cmd::SetRxFrequency{0, 14'074'000},
       [](Offline& o) {
         // Tuning receiver 0 moves the VFO, and everything derived from it has to follow in the
         // same step: receiver, transmitter, spectrum centre and DSP. If one lagged behind,
         // display, reception and transmission would disagree.
         return o.s().vfo.vfo_a_hz == 14'074'000 && o.s().receivers[0].frequency == 14'074'000 &&
                o.s().tx.frequency == 14'074'000 && o.rx_spectrum.center_hz == 14'074'000 &&
                o.rx.full()->frequency_hz == 14'074'000;
       },
       {"RxFrequency", "VfoState"}},
      {"SetRxFrequency rx1", cmd::SetRxFrequency{1, 3'573'000},
       [](Offline& o) { return o.s().receivers[1].frequency == 3'573'000 && o.s().vfo.vfo_a_hz == 7'074'000; },
       {"RxFrequency"}},
      {"SetRxFilter", cmd::SetRxFilter{0, 200, 2200},
       [](Offline& o) { return o.s().receivers[0].filter_low == 200 && o.s().receivers[0].filter_high == 2200; },
       {"RxFilter"}, [](RxBackend& b) { b.set_filter(200, 2200); }},
      {"SetRxFilterPreset", cmd::SetRxFilterPreset{0, FilterPreset::F1},
       [](Offline& o) {
         const auto& r = o.s().receivers[0];
         // Choosing a preset writes its edges into the state as well, so whoever reads the filter
         // does not have to work them out from the preset and the mode.
         return r.filter == FilterPreset::F1 && r.filter_low == 100 && r.filter_high == 5100;
       },
       {"RxFilter", "RxState"}, [](RxBackend& b) { b.set_filter(100, 5100); }},
      {"SetRxFilterPreset rx1 keeps receiver 0", cmd::SetRxFilterPreset{1, FilterPreset::F10},
       [](Offline& o) { return o.s().receivers[1].filter_high == 1100 && o.s().receivers[0].filter_high == 3000; },
       {"RxFilter", "RxState"}},
      {"SetRxFilterCustom", cmd::SetRxFilterCustom{0, 300, 2700},
       [](Offline& o) {
         const auto& r = o.s().receivers[0];
         // Custom edges leave the selected preset as it was, so the preset alone does not tell
         // which filter is in use; the edges do.
         return r.filter_low == 300 && r.filter_high == 2700 && r.filter == FilterPreset::F5;
       },
       {"RxFilter", "RxState"}, [](RxBackend& b) { b.set_filter(300, 2700); }},
      {"SetTxFilter", cmd::SetTxFilter{50, 2800},
       [](Offline& o) { return o.s().tx.filter_low == 50 && o.s().tx.filter_high == 2800; }, {"TxState"}, {},
       [](TxBackend& b) { b.set_tx_filter(50, 2800); }},
      {"SetRxFilterSize", cmd::SetRxFilterSize{FilterSize::S16384},
       [](Offline& o) { return o.s().rx_filter_size == FilterSize::S16384; }, {"RxState"}, [](RxBackend& b) { b.set_filter_size(16384); }},
      {"SetTxFilterSize", cmd::SetTxFilterSize{FilterSize::S1024},
       [](Offline& o) { return o.s().tx_filter_size == FilterSize::S1024; }, {}, {}, [](TxBackend& b) { b.set_tx_filter_size(1024); }},
      {"SetCwPitch", cmd::SetCwPitch{700},
       [](Offline& o) { return o.s().receivers[0].cw_pitch == 700 && o.s().receivers[1].cw_pitch == 700; },
       {"RxState"},
       [](RxBackend& b) {
         // A new pitch reaches the backend in two steps, the pitch itself and then the filter, so
         // both setters belong to the expected result.
         b.set_cw_pitch(700);
         b.set_filter(100, 3000);  // the selected preset's edges, read again
       },
       [](TxBackend& b) { b.set_cw_pitch(700); }},
      {"SetClickTuneOffset", cmd::SetClickTuneOffset{1000},
       [](Offline& o) { return o.s().receivers[1].click_tune_offset == 1000; }, {"RxState"},
       [](RxBackend& b) { b.set_filter(100, 3000); }},
      {"SetNrMode", cmd::SetNrMode{0, NrMode::Nr2}, [](Offline& o) { return o.s().receivers[0].nr_mode == NrMode::Nr2; },
       {"RxState"}, [](RxBackend& b) { b.set_nr_mode(NrMode::Nr2); }},
      {"SetNrReduction rx1 reaches no backend", cmd::SetNrReduction{1, 4.0},
       [](Offline& o) { return o.s().receivers[1].nr_reduction == 4.0; }, {"RxState"}},
      {"SetNrStrength", cmd::SetNrStrength{0, 0.5f}, [](Offline& o) { return o.s().receivers[0].nr_strength == 0.5f; },
       {"RxState"}, [](RxBackend& b) { b.set_nr_strength(0.5f); }},
      {"SetNrReleaseMs", cmd::SetNrReleaseMs{0, 50.0f},
       [](Offline& o) { return o.s().receivers[0].nr_release_ms == 50.0f; }, {"RxState"}, [](RxBackend& b) { b.set_nr_release_ms(50.0f); }},
      {"SetNrThresholdDb", cmd::SetNrThresholdDb{0, 7.0f},
       [](Offline& o) { return o.s().receivers[0].nr_threshold_db == 7.0f; }, {"RxState"}, [](RxBackend& b) { b.set_nr_threshold_db(7.0f); }},
      {"SetNrKneeDb", cmd::SetNrKneeDb{0, 3.0f}, [](Offline& o) { return o.s().receivers[0].nr_knee_db == 3.0f; },
       {"RxState"}, [](RxBackend& b) { b.set_nr_knee_db(3.0f); }},
      {"SetNbEnabled", cmd::SetNbEnabled{0, true}, [](Offline& o) { return o.s().receivers[0].nb_enabled; },
       {"RxState"}, [](RxBackend& b) { b.set_nb_enabled(true); }},
      {"SetNbThreshold", cmd::SetNbThreshold{0, 0.6}, [](Offline& o) { return o.s().receivers[0].nb_threshold == 0.6; },
       {"RxState"}, [](RxBackend& b) { b.set_nb_threshold(0.6); }},
      {"SetAnfEnabled", cmd::SetAnfEnabled{0, true}, [](Offline& o) { return o.s().receivers[0].anf_enabled; },
       {"RxState"}, [](RxBackend& b) { b.set_anf_enabled(true); }},
      {"SetAgc", cmd::SetAgc{0, AgcMode::Fast}, [](Offline& o) { return o.s().receivers[0].agc_mode == AgcMode::Fast; },
       {"RxState"}, [](RxBackend& b) { b.set_agc_mode(AgcMode::Fast); }},
      {"SetAgcDecay", cmd::SetAgcDecay{0, 500.0f}, [](Offline& o) { return o.s().receivers[0].agc_decay_ms == 500.0f; },
       {"RxState"}, [](RxBackend& b) { b.set_agc_decay_ms(500.0f); }},
      {"SetAgcTarget", cmd::SetAgcTarget{0, -6.0f}, [](Offline& o) { return o.s().receivers[0].agc_target_db == -6.0f; },
       {"RxState"}, [](RxBackend& b) { b.set_agc_target_db(-6.0f); }},
      {"SetAgcFixedGain", cmd::SetAgcFixedGain{0, 20.0}, [](Offline& o) { return o.s().receivers[0].gain_db == 20.0; },
       {"RxState"}, [](RxBackend& b) { b.set_agc_fixed_gain_db(20.0); }},
      {"SetSuperhetEnabled", cmd::SetSuperhetEnabled{0, true}, [](Offline& o) { return o.s().receivers[0].superhet_enabled; },
       {"RxState"}, [](RxBackend& b) { b.set_superhet_enabled(true); }},
      {"SetSuperhetStrength clamped", cmd::SetSuperhetStrength{1, 1.5f},
       [](Offline& o) { return o.s().receivers[1].superhet_strength == 1.0f; }, {"RxState"}},
      {"SetAgc out of range changes nothing", cmd::SetAgc{5, AgcMode::Fast},
       [](Offline& o) { return o.s().receivers[0].agc_mode == AgcMode::Medium; }, {"RxState"}},
      {"SetSquelch 150", cmd::SetSquelch{150},
       [](Offline& o) { return o.s().receivers[1].squelch_level == 1.0 && o.s().receivers[1].squelch_enabled; },
       {"Squelch"}, [](RxBackend& b) { b.set_squelch(true, 1.0); }},
      {"SetTxDrive", cmd::SetTxDrive{40}, [](Offline& o) { return o.s().tx.drive == 40; }, {"TxState"}, {},
       [](TxBackend& b) { b.set_drive(40 / 255.0); }},
      {"SetTxAudioGain clamped", cmd::SetTxAudioGain{60.0}, [](Offline& o) { return o.s().tx.tx_audio_gain_db == 40.0; },
       {"TxState"}},
      {"SetMicGain clamped", cmd::SetMicGain{-20.0}, [](Offline& o) { return o.s().tx.mic_gain_db == -10.0; },
       {"TxState"}},
      {"SetMicAutoGain", cmd::SetMicAutoGain{true}, [](Offline& o) { return o.s().tx.mic_auto_gain; }, {"TxState"}},
      {"SetTune is refused: nothing keys without the radio", cmd::SetTune{true},
       [](Offline& o) { return !o.s().tx.tune_enabled && o.s().tx.mode == Mode::USB; }, {}},
      {"SetTunePower clamped", cmd::SetTunePower{150}, [](Offline& o) { return o.s().tx.tune_power == 100; },
       {"TunePower", "TxState"}},
      {"SetCessb", cmd::SetCessb{false}, [](Offline& o) { return !o.s().tx.cessb_enabled; }, {"TxState"}, {},
       [](TxBackend& b) { b.set_cessb(false); }},
      {"SetCwRiseTimeMs", cmd::SetCwRiseTimeMs{5}, [](Offline& o) { return o.s().tx.cw_rise_time_ms == 5; },
       {"TxState"}, {}, [](TxBackend& b) { b.set_cw_rise_time_ms(5.0); }},
      {"SetCompressorThreshold", cmd::SetCompressorThreshold{-30.0},
       [](Offline& o) { return o.s().tx.compressor_threshold_db == -30.0; }, {"TxState"}},
      {"SetCompressorRatio", cmd::SetCompressorRatio{8.0}, [](Offline& o) { return o.s().tx.compressor_ratio == 8.0; },
       {"TxState"}},
      {"SetCompressorEnabled", cmd::SetCompressorEnabled{false}, [](Offline& o) { return !o.s().tx.compressor_enabled; },
       {"TxState"}},
      {"SetCompressorMode", cmd::SetCompressorMode{radio_messages::CompressorMode::Spectral},
       [](Offline& o) { return o.s().tx.compressor_mode == radio_messages::CompressorMode::Spectral; }, {"TxState"}},
      {"SetSpectralCompressorSettings", cmd::SetSpectralCompressorSettings{{.anchor_count = 3}},
       [](Offline& o) { return o.s().tx.spectral_compressor.anchor_count == 3; }, {"TxState"}},
      {"SetVoxEnabled", cmd::SetVoxEnabled{true}, [](Offline& o) { return o.s().tx.vox_enabled; }, {"TxState"}},
      {"SetVoxThreshold stores the dB value as a level, without an echo", cmd::SetVoxThreshold{-30.0},
       [](Offline& o) { return std::abs(o.s().tx.vox_threshold - 0.0316228) < 1e-6; }, {}},
      {"SetVoxHangMs", cmd::SetVoxHangMs{800}, [](Offline& o) { return o.s().tx.vox_delay_ms == 800; }, {}},
      {"SetEqEnabled", cmd::SetEqEnabled{true}, [](Offline& o) { return o.s().tx.eq_enabled; }, {"TxState"}},
      {"SetEqGains", cmd::SetEqGains{-3, 2, 60},
       [](Offline& o) { return o.s().tx.eq_low_db == -3 && o.s().tx.eq_mid_db == 2 && o.s().tx.eq_high_db == 60; },
       {"TxState"}},
      {"SetLevelerEnabled", cmd::SetLevelerEnabled{false}, [](Offline& o) { return !o.s().tx.leveler_enabled; },
       {"TxState"}},
      {"SetLevelerTarget", cmd::SetLevelerTarget{-10}, [](Offline& o) { return o.s().tx.leveler_target_db == -10; },
       {"TxState"}},
      {"SetLevelerMaxGain", cmd::SetLevelerMaxGain{6}, [](Offline& o) { return o.s().tx.leveler_max_gain_db == 6; },
       {"TxState"}},
      {"SetSwrProtectionEnabled", cmd::SetSwrProtectionEnabled{true},
       [](Offline& o) { return o.s().tx.swr_protect_enabled; }, {"TxState"}},
      {"SetSwrProtectionThreshold 100", cmd::SetSwrProtectionThreshold{100},
       [](Offline& o) { return o.s().tx.swr_protect_threshold == 99.0; }, {"TxState"}},
      {"SetSwrProtectionThreshold 1", cmd::SetSwrProtectionThreshold{1},
       [](Offline& o) { return o.s().tx.swr_protect_threshold == 1.5; }, {"TxState"}},
      {"SetSwrProtectionDwellMs 0", cmd::SetSwrProtectionDwellMs{0},
       [](Offline& o) { return o.s().tx.swr_protect_dwell_ms == 10; }, {"TxState"}},
      {"SetSwrProtectionDwellMs 9000", cmd::SetSwrProtectionDwellMs{9000},
       [](Offline& o) { return o.s().tx.swr_protect_dwell_ms == 5000; }, {"TxState"}},
      {"SetMonitorEnabled", cmd::SetMonitorEnabled{true}, [](Offline& o) { return o.s().tx.monitor_enabled; },
       {"TxState"}},
      {"SetMonitorVolume clamped", cmd::SetMonitorVolume{140.0f},
       [](Offline& o) { return o.s().tx.monitor_volume_pct == 100.0f; }, {"TxState"}},
      {"SetActiveVfo B", cmd::SetActiveVfo{Vfo::B}, [](Offline& o) { return o.s().vfo.active_vfo == Vfo::B; },
       {"RxFrequency", "VfoState"}},
      {"ToggleSplit takes the value", cmd::ToggleSplit{true}, [](Offline& o) { return o.s().vfo.split; },
       {"RxFrequency", "VfoState"}},
      {"VfoSwap", cmd::VfoSwap{},
       [](Offline& o) { return o.s().vfo.vfo_a_hz == 7'080'000 && o.s().receivers[0].frequency == 7'080'000; },
       {"RxFrequency", "VfoState"}},
      {"VfoEqualize from A", cmd::VfoEqualize{}, [](Offline& o) { return o.s().vfo.vfo_b_hz == 7'074'000; },
       {"RxFrequency", "VfoState"}},
      {"VfoReverse", cmd::VfoReverse{true}, [](Offline& o) { return o.s().vfo.reverse; }, {"RxFrequency", "VfoState"}},
      {"SetRit clamped", cmd::SetRit{true, 25'000},
       [](Offline& o) { return o.s().vfo.rit_offset_hz == 10'000 && o.s().receivers[0].frequency == 7'084'000; },
       {"RxFrequency", "VfoState"}},
      {"SetXit clamped", cmd::SetXit{true, -25'000},
       [](Offline& o) { return o.s().vfo.xit_offset_hz == -10'000 && o.s().tx.frequency == 7'064'000; },
       {"RxFrequency", "VfoState"}},
      {"SetVfoAFrequency", cmd::SetVfoAFrequency{10'136'000},
       [](Offline& o) { return o.s().vfo.vfo_a_hz == 10'136'000 && o.s().tx.frequency == 10'136'000; },
       {"RxFrequency", "VfoState"}},
      {"SetVfoBFrequency", cmd::SetVfoBFrequency{10'140'000}, [](Offline& o) { return o.s().vfo.vfo_b_hz == 10'140'000; },
       {"RxFrequency", "VfoState"}},
      {"SetDualWatch under Full", cmd::SetDualWatch{true}, [](Offline& o) { return o.s().vfo.dual_watch; },
       {"RxFrequency", "VfoState"}},
      {"SetVolume clamped", cmd::SetVolume{1.5}, [](Offline& o) { return o.radio.volume == 1.0; }, {}},
      {"SetOutOfPhase", cmd::SetOutOfPhase{true}, [](Offline& o) { return o.radio.out_of_phase; }, {}},
      {"SetQrgOffset", cmd::SetQrgOffset{-100}, [](Offline& o) { return o.s().qrg_offset_hz == -100; }, {}},
      {"SetAdcGainCalibration", cmd::SetAdcGainCalibration{-2.5},
       [](Offline& o) { return o.radio.adc_gain_calibration == -2.5; }, {}},
      {"SetAudioOutputDevice", cmd::SetAudioOutputDevice{"hw:1"},
       [](Offline& o) { return o.radio.audio_output_device == "hw:1"; }, {}},
      {"SetAudioInputDevice", cmd::SetAudioInputDevice{std::nullopt},
       [](Offline& o) { return !o.radio.audio_input_device; }, {}},
      {"CaptureMicInput answers with nothing", cmd::CaptureMicInput{1000},
       [](Offline&) { return true; }, {"MicCaptured"}},
      {"SetPtt stores nothing", cmd::SetPtt{true}, [](Offline& o) { return !o.s().tx.ptt; }, {}},
      {"SetRxAttenuation stores nothing but echoes", cmd::SetRxAttenuation{10}, [](Offline&) { return true; },
       {"RxState"}},
  };
  // Each row gets a radio of its own, so rows can be added or reordered without one command's
  // leftovers changing the outcome of the next.
  for (const auto& c : cases) {
    Offline o;
    // VFO B has to differ from A, which stands at 7,074,000, or swapping, equalizing and selecting
    // B would change nothing that could be seen.
    o.s().vfo.vfo_b_hz = 7'080'000;
    const auto events = o.run(c.command);
    EXPECT_TRUE(c.stored(o)) << c.what;
    EXPECT_EQ(Offline::names(events), c.events) << c.what;
    RxBackend rx = Offline::fresh_rx();
    TxBackend tx = Offline::fresh_tx();
    // An empty function must not be called: std::function would throw.
    if (c.rx_setters) c.rx_setters(rx);
    if (c.tx_setters) c.tx_setters(tx);
    // Both sides start from the same construction, so a difference means that the command called a
    // setter it should not have, left one out, or passed another value. For SetSquelch 150 the
    // expected call is set_squelch(true, 1.0), with the level already clamped and scaled.
    EXPECT_EQ(reading(o.rx), reading(rx)) << c.what;
    EXPECT_EQ(reading(o.tx), reading(tx)) << c.what;
  }
}

TEST(Offline, DirtyFlagsClassifyCommands) {
  // The first flag asks for an echo of the receive state, the second for one of the transmit
  // state. They depend on the kind of command alone, which is why default-built commands are
  // enough here.
  EXPECT_EQ(RadioCommand{cmd::SetRxMode{}}.dirty_flags(), (DirtyFlags{true, false}));
  // Marked although the command stores nothing, which gives the lone RxState echo in the table
  // above.
  EXPECT_EQ(RadioCommand{cmd::SetRxAttenuation{}}.dirty_flags(), (DirtyFlags{true, false}));
  EXPECT_EQ(RadioCommand{cmd::SetMonitorVolume{}}.dirty_flags(), (DirtyFlags{false, true}));
  EXPECT_EQ(RadioCommand{cmd::SetVoxThreshold{}}.dirty_flags(), (DirtyFlags{false, false}));
  // No state echo, since tuning reports itself through its own RxFrequency event and, for receiver
  // 0, VfoState.
  EXPECT_EQ(RadioCommand{cmd::SetRxFrequency{}}.dirty_flags(), (DirtyFlags{false, false}));
  EXPECT_EQ(RadioCommand{cmd::Stop{}}.dirty_flags(), (DirtyFlags{false, false}));
}

// A client sends a whole receiver state at once, but frequency, mode and squelch have their own
// commands and keep their stored values. Of the changes made to the copy below, just filter_low
// may end up in the radio.
TEST(Offline, ApplyRxStateKeepsFrequencyModeAndSquelchAndCarriesTheOrigin) {
  Offline o;
  RxState wanted = o.s().receivers[0];
  wanted.frequency = 21'074'000;
  wanted.mode = Mode::AM;
  wanted.squelch_enabled = true;
  wanted.filter_low = 300;
  // The origin travels out on the echo, so that the sender can recognise its own change, and is
  // not kept in the stored state.
  wanted.origin = ChangeOrigin{7, 3};
  base::log::Capture capture("warn");
  auto events = o.run(cmd::ApplyRxState{0, wanted});
  // A reference into the stored state, so the checks further down also see what later commands do
  // to receiver 0.
  const auto& r = o.s().receivers[0];
  EXPECT_EQ(r.frequency, 7'074'000u);
  EXPECT_EQ(r.mode, Mode::USB);
  EXPECT_FALSE(r.squelch_enabled);
  EXPECT_EQ(r.filter_low, 300);
  EXPECT_FALSE(r.origin);
  EXPECT_TRUE(capture.contains("ApplyRxState[0]: mode change (USB → AM) ignored"));
  RxBackend applied = Offline::fresh_rx();
  // The expected backend takes the merged state and not the wanted one: with the wanted one, the
  // refused squelch would be switched on in the DSP.
  applied.apply_rx_state(r, radio_messages::taps(o.s().rx_filter_size));
  EXPECT_EQ(reading(o.rx), reading(applied)) << "the merged state reaches the backend";
  ASSERT_EQ(Offline::names(events), (Names{"RxState"}));
  EXPECT_EQ(std::get<event::RxState>(events[0]).state.origin, (ChangeOrigin{7, 3}));

  // The same again changes nothing, reaches no backend (a setting changed behind the radio's
  // back stays) and sends no echo.
  ASSERT_EQ(r.agc_mode, AgcMode::Medium);
  // A marker set in the DSP alone. The stored mode is Medium, so if the radio applied its state
  // again the AGC would go back to Medium and give the needless call away.
  o.rx.set_agc_mode(AgcMode::Fast);
  const auto agc_mode = [&] { return find_stage<dsp::Agc>(o.rx.full()->chain())->mode(); };
  // The wanted state still differs from the stored one in frequency, mode and squelch. It counts
  // as unchanged because those fields are put back before the comparison.
  events = o.run(cmd::ApplyRxState{0, wanted});
  EXPECT_EQ(agc_mode(), AgcMode::Fast);
  // The one case here in which a command marked for an echo sends none: nothing changed, so there
  // is nothing to tell.
  EXPECT_TRUE(events.empty());

  // Receiver 1 is stored without reaching the backend; receiver 3 of 2 is refused.
  o.run(cmd::ApplyRxState{1, wanted});
  // The stored copy changes for receiver 1, while the AGC marker below stays at Fast, because the
  // backend serves receiver 0.
  EXPECT_EQ(o.s().receivers[1].filter_low, 300);
  EXPECT_EQ(agc_mode(), AgcMode::Fast);
  events = o.run(cmd::ApplyRxState{3, wanted});
  EXPECT_TRUE(capture.contains("ApplyRxState: rx 3 out of range"));
  // Refused, yet echoed: the sender gets the state that really holds.
  EXPECT_EQ(Offline::names(events), (Names{"RxState"}));
}

TEST(Offline, ApplyTxStateKeepsFrequencyModePttAndTune) {
  Offline o;
  // Written straight into the state, since a tune command is refused while the link is down. The
  // drive of 99 kept beside it has to survive an apply that clears both fields.
  o.s().tx.tune_enabled = true;
  o.s().tx.original_drive = 99;
  TxState wanted = o.s().tx;
  wanted.frequency = 1;
  wanted.mode = Mode::CWU;
  // The dangerous field: if an applied state could set PTT, a client that sends back an old copy
  // would key the transmitter.
  wanted.ptt = true;
  wanted.tune_enabled = false;
  wanted.original_drive.reset();
  wanted.drive = 10;
  wanted.origin = ChangeOrigin{1, 2};
  base::log::Capture capture("warn");
  auto events = o.run(cmd::ApplyTxState{wanted});
  EXPECT_EQ(o.s().tx.frequency, 7'074'000u);
  EXPECT_EQ(o.s().tx.mode, Mode::USB);
  EXPECT_FALSE(o.s().tx.ptt);
  EXPECT_TRUE(o.s().tx.tune_enabled);
  EXPECT_EQ(o.s().tx.original_drive, 99);
  // The drive is the one ordinary setting changed in the copy, so it shows that the rest of the
  // state is still taken over.
  EXPECT_EQ(o.s().tx.drive, 10);
  EXPECT_TRUE(capture.contains("ApplyTxState: mode change (USB → CWU) ignored"));
  TxBackend applied = Offline::fresh_tx();
  // The transmit state holds no CW pitch, so it is handed over separately, from receiver 0.
  applied.apply_tx_state(o.s().tx, radio_messages::taps(o.s().tx_filter_size), o.s().receivers[0].cw_pitch);
  EXPECT_EQ(reading(o.tx), reading(applied)) << "the merged state reaches the backend";
  EXPECT_TRUE(o.tx.full()->active);
  ASSERT_EQ(Offline::names(events), (Names{"TxState"}));
  EXPECT_EQ(std::get<event::TxState>(events[0]).state.origin, (ChangeOrigin{1, 2}));
  // Nothing changed: a setting changed behind the radio's back stays.
  ASSERT_NE(o.s().tx.cw_rise_time_ms, 2u);
  // The same kind of marker as in the receive test. The assertion before it makes sure that 2 ms
  // differs from the stored rise time; if they were equal, applying the state again would go
  // unnoticed.
  o.tx.set_cw_rise_time_ms(2.0);
  o.run(cmd::ApplyTxState{wanted});
  EXPECT_EQ(o.tx.full()->cw_rise_ms, 2.0) << "nothing changed";
}

// Wide FM needs both the full profile and a high enough sample rate. Each block starts from a new
// radio and removes one of the two, or checks what else a change of mode, rate or profile drags
// along.
TEST(Offline, ModesRatesAndProfilesKeepWideFmWhereItCanRun) {
  {
    Offline o;  // 48 kHz, Full
    // At 48 kHz the request is not refused but lowered to FM, and the transmitter follows receiver
    // 0.
    const auto events = o.run(cmd::SetRxMode{0, Mode::WFM});
    EXPECT_EQ(o.s().receivers[0].mode, Mode::FM);
    EXPECT_EQ(o.s().tx.mode, Mode::FM);
    EXPECT_EQ(o.s().tx.filter_high, 8000) << "the transmitter takes FM's pass band";
    EXPECT_EQ(Offline::names(events), (Names{"RxMode", "RxFilter", "RxState"}));
    // Both backends switch to FM, then take the whole state.
    RxBackend rx = Offline::fresh_rx();
    // The mode is switched before the state is applied, in the same order as the radio does it, so
    // that the filter edges land on a chain already in FM.
    rx.set_mode(Mode::FM);
    rx.apply_rx_state(o.s().receivers[0], radio_messages::taps(o.s().rx_filter_size));
    EXPECT_EQ(reading(o.rx), reading(rx));
    EXPECT_EQ(o.rx.full()->effective_mode(), Mode::FM);
    TxBackend tx = Offline::fresh_tx();
    tx.set_mode(Mode::FM);
    tx.apply_tx_state(o.s().tx, radio_messages::taps(o.s().tx_filter_size), o.s().receivers[0].cw_pitch);
    EXPECT_EQ(reading(o.tx), reading(tx));
    EXPECT_EQ(o.tx.full()->mode(), Mode::FM);
    EXPECT_TRUE(o.tx.full()->active);
  }
  {
    Offline o;
    // Set in the state only; the chains stay as built for 48 kHz. That is enough, because the
    // choice between WFM and FM is made from the stored rate and profile.
    o.s().sample_rate = 192'000;
    o.s().dsp_profile = radio_messages::dsp_profile::LiteF32{63};
    o.run(cmd::SetRxMode{0, Mode::WFM});
    EXPECT_EQ(o.s().receivers[0].mode, Mode::FM) << "lite profiles have no wide FM";
    o.s().dsp_profile = radio_messages::dsp_profile::Full{};
    o.run(cmd::SetRxMode{0, Mode::WFM});
    // The rate is the same as in the refused attempt above, so the profile alone made the
    // difference.
    EXPECT_EQ(o.s().receivers[0].mode, Mode::WFM);
    EXPECT_EQ(o.s().receivers[0].filter_high, 110'000);
    // Down to 96 kHz: receiver 0 and the transmitter fall back to FM.
    const auto events = o.run(cmd::SetSampleRate{96'000});
    EXPECT_EQ(o.s().sample_rate, 96'000u);
    EXPECT_EQ(o.s().receivers[0].mode, Mode::FM);
    EXPECT_EQ(o.s().tx.mode, Mode::FM);
    EXPECT_EQ(o.s().tx.filter_low, -8000) << "the FM pass band";
    const auto names = Offline::names(events);
    // Guards the iterator arithmetic below, which needs at least two names at each end. What comes
    // between them is left open.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(Names(names.begin(), names.begin() + 2), (Names{"RxMode", "RxFilter"})) << "the fall-back first";
    EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"Capabilities", "SampleRate"}));
    // At 96 kHz twice as many input samples are needed for the same block: 2048 for 1024 at 48
    // kHz.
    EXPECT_EQ(o.rx.input_block_len(), 2 * o.block_size) << "the receive chain rebuilt for 96 kHz";
    EXPECT_TRUE(o.run(cmd::SetSampleRate{96'000}).empty()) << "the same rate again";
  }
  {
    Offline o;
    // Two separate checks: 250,000 fails with the radio's own link because no link offers it,
    // while 384,000 fails below only because the replaced link lists nothing but 48,000.
    o.run(cmd::SetSampleRate{250'000});
    EXPECT_EQ(o.s().sample_rate, 48'000u) << "not a standard rate";
    o.radio.link = std::make_unique<RatesLink>(std::vector<std::uint32_t>{48'000});
    EXPECT_TRUE(o.run(cmd::SetSampleRate{384'000}).empty());
    EXPECT_EQ(o.s().sample_rate, 48'000u) << "not a rate of this link";
  }
  {
    Offline o;
    // CW works in short blocks of 64 rather than 1024, which at 48 kHz is 1.3 ms instead of 21 ms.
    // Its pass band lies around zero, from -400 to 400.
    o.run(cmd::SetTxMode{Mode::CWU});
    EXPECT_EQ(o.s().tx.filter_low, -400);
    EXPECT_EQ(o.s().tx.filter_high, 400);
    EXPECT_EQ(o.block_size, 64u);
    o.run(cmd::SetTxMode{Mode::USB});
    // Leaving CW has to restore the long block; the size is chosen again at each change of mode,
    // not just lowered.
    EXPECT_EQ(o.block_size, 1024u);
    // Receiver 0's mode takes the transmitter along, and both chains the CW block.
    o.run(cmd::SetRxMode{0, Mode::CWL});
    EXPECT_EQ(o.s().tx.mode, Mode::CWL);
    EXPECT_EQ(o.block_size, 64u);
    // The receive chain has to be rebuilt with the new block size, or its input length would no
    // longer match the block that the radio feeds it.
    EXPECT_EQ(o.rx.input_block_len(), 64u);
  }
  {
    Offline o;
    // Switched on directly so that the check at the end means something: the lite profile has to
    // leave it off.
    o.s().vfo.dual_watch = true;
    // Settings the lite chains show: a squelch that shuts silence, a short CW edge.
    o.s().receivers[0].squelch_enabled = true;
    o.s().receivers[0].squelch_level = 1.0;
    o.s().tx.cw_rise_time_ms = 2;
    const radio_messages::DspProfile lite = radio_messages::dsp_profile::LiteF32{63};
    const auto events = o.run(cmd::SetDspProfile{lite});
    // The kind is asserted before lite_f32() is used further down, which relies on the backend
    // being of this kind.
    ASSERT_EQ(o.rx.kind(), RxBackend::Kind::LiteF32) << "both backends rebuilt for the lite profile";
    ASSERT_EQ(o.tx.kind(), TxBackend::Kind::LiteF32);
    // The rebuilt backends took the stored states.
    std::vector<IqSample> silence(o.rx.input_block_len());
    for (int b = 0; b < 12; ++b) {
      // Cleared again for each round, because process takes the buffer by itself and may leave
      // other samples in it.
      std::ranges::fill(silence, IqSample{});
      o.rx.process(silence);
    }
    // Twelve blocks give the squelch time to close. It does so only if the new chain received the
    // stored squelch settings.
    EXPECT_FALSE(o.rx.lite_f32()->squelch_open());
    // Two reference chains, one left as built and one given the stored state. The assertion that
    // their steps differ proves that cw_step shows the 2 ms edge at all; only then does the
    // equality that follows say anything about the radio's chain.
    TxBackend fresh(lite, o.s().tx.mode, o.block_size);
    TxBackend applied(lite, o.s().tx.mode, o.block_size);
    applied.apply_tx_state(o.s().tx, radio_messages::taps(o.s().tx_filter_size), o.s().receivers[0].cw_pitch);
    ASSERT_NE(applied.lite_f32()->cw_step(), fresh.lite_f32()->cw_step());
    EXPECT_EQ(o.tx.lite_f32()->cw_step(), applied.lite_f32()->cw_step());
    // Asking again is refused as well, although the command itself is the one that works under the
    // full profile.
    o.run(cmd::SetDualWatch{true});
    EXPECT_FALSE(o.s().vfo.dual_watch) << "no second receiver without the full chain";
  }
}

// Squelch is one control for all receivers, given in percent: 40 is stored as 0.4 on receiver 1
// too. Zero is more than a low level, it switches the squelch off everywhere.
TEST(Offline, SquelchZeroDisablesEveryReceiver) {
  Offline o;
  o.run(cmd::SetSquelch{40});
  EXPECT_EQ(o.s().receivers[1].squelch_level, 0.4);
  const auto events = o.run(cmd::SetSquelch{0});
  for (const auto& r : o.s().receivers) EXPECT_FALSE(r.squelch_enabled);
  // at() throws when no event was sent, so a missing echo fails the test instead of reading past
  // the end.
  EXPECT_EQ(std::get<event::Squelch>(events.at(0)).level, 0);
}

// The table covers copying from A to B; this is the other direction. With B selected, A is the one
// overwritten, and copying the wrong way would lose the frequency in use.
TEST(Offline, VfoEqualizeCopiesTheSelectedVfo) {
  Offline o;
  o.s().vfo.vfo_b_hz = 7'080'000;
  o.s().vfo.active_vfo = Vfo::B;
  o.run(cmd::VfoEqualize{});
  EXPECT_EQ(o.s().vfo.vfo_a_hz, 7'080'000u);
  o.run(cmd::SetRxFrequency{0, 7'090'000});
  EXPECT_EQ(o.s().vfo.vfo_b_hz, 7'090'000u) << "receiver 0 tunes the selected VFO";
  EXPECT_EQ(o.s().vfo.vfo_a_hz, 7'080'000u);
}

// Frequencies from clients are 64-bit; the radio's register is 32. A value that does not fit
// is refused whole: cut to 32 bits it would key the transmitter where no band check looked.
TEST(Offline, FrequenciesBeyondTheRegisterAreRefusedNeverTruncated) {
  Offline o;
  base::log::Capture capture("warn");
  // 4,302,041,296, chosen because its low 32 bits are exactly 7,074,000. A cut to 32 bits would
  // yield an ordinary amateur frequency and go unnoticed.
  const std::uint64_t wraps_to_7mhz = (std::uint64_t{1} << 32) + 7'074'000;
  // The last value would fit the register by itself. It is refused because a VFO has to leave room
  // for a full RIT or XIT of 10,000 Hz, and 5,000 is too little, even while both are switched off.
  for (const RadioCommand& c : {RadioCommand(cmd::SetRxFrequency{0, wraps_to_7mhz}),
                                RadioCommand(cmd::SetRxFrequency{1, wraps_to_7mhz}),
                                RadioCommand(cmd::SetVfoAFrequency{wraps_to_7mhz}),
                                RadioCommand(cmd::SetVfoBFrequency{~std::uint64_t{0}}),
                                RadioCommand(cmd::SetVfoAFrequency{max_hardware_hz - 5'000})}) {
    EXPECT_TRUE(o.run(c).empty()) << c.name();
  }
  EXPECT_EQ(capture.count("does not fit the radio's 32-bit frequency register — ignored"), 5u);
  EXPECT_TRUE(capture.contains("SetRxFrequency: 4302041296 Hz does not fit"));
  // Compared with a default state, so none of the five left a partial change behind in either VFO.
  EXPECT_EQ(o.s().vfo, VfoState{});
  EXPECT_EQ(o.s().receivers[1].frequency, 7'074'000u);

  // The highest frequency that leaves room for a full RIT/XIT is taken; an offset that would
  // push it over is refused.
  o.run(cmd::SetVfoAFrequency{max_hardware_hz - 10'000});
  EXPECT_EQ(o.s().tx.frequency, max_hardware_hz - 10'000);
  // The room for XIT counts here too, though XIT is still off: 4,294,957,295 + 1 + 10,000 is
  // 4,294,967,296, one more than the register holds.
  o.run(cmd::SetQrgOffset{1});
  EXPECT_EQ(o.s().qrg_offset_hz, 0);
  EXPECT_TRUE(capture.contains("SetQrgOffset: 1 Hz would put 4294957295 Hz beyond"));
  o.run(cmd::SetXit{true, 10'000});
  // The refused offset is still zero, so the full XIT lands exactly on the highest value. The
  // margin is just as wide as it needs to be.
  EXPECT_EQ(hardware_frequency(o.s().tx.frequency, o.s().qrg_offset_hz), max_hardware_hz);

  // Every receiver is told its frequency with the offset, the second one too.
  Offline two;
  // Receiver 1 is put at the very top directly, while the VFOs stay at their low defaults. Only a
  // check that goes through each receiver finds that one more hertz does not fit.
  two.s().receivers[1].frequency = max_hardware_hz;
  two.run(cmd::SetQrgOffset{1});
  EXPECT_EQ(two.s().qrg_offset_hz, 0);
  EXPECT_TRUE(capture.contains("SetQrgOffset: 1 Hz would put 4294967295 Hz beyond"));
}

}  // namespace
}  // namespace corvat::radio::offline_test
