// What the client sees of the children's events: each passed on only from the role it
// belongs to, the tuning and PTT reports through the composite's own model, one capability
// record merged from the transmitter and the receiver.
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "composite/composite_core.hpp"
#include "backend/backend_common.hpp"

namespace corvat::radio::detail {

namespace {

// Whose events of a kind reach the client.
enum class CompositeSource : std::uint8_t { Tx, RxAudio, Spectrum };

template <class E, class... Ts>
inline constexpr bool composite_event_one_of = (std::is_same_v<E, Ts> || ...);

// None: the event has a rule of its own (or is never passed on).
template <class E>
constexpr std::optional<CompositeSource> composite_passed_from() {
  if constexpr (composite_event_one_of<E, event::Tune, event::TunePower, event::TxMeters, event::TxState,
                                       event::CwKey, event::KeyerOutput, event::SwrTrip, event::MicCaptured,
                                       event::TxLoopStatus, event::TxLoopRecorded>)
    return CompositeSource::Tx;
  else if constexpr (composite_event_one_of<E, event::RfGain, event::Squelch, event::RxMeter, event::DspLoad,
                                            event::DspProfile, event::RxState, event::FilterLadders>)
    return CompositeSource::RxAudio;
  else if constexpr (composite_event_one_of<E, event::SampleRate, event::IqCalibration, event::SpectrumSpans>)
    return CompositeSource::Spectrum;
  else
    return std::nullopt;
}

// Capability record flags, by their position in the 16-byte record (flag i is byte i + 4).
constexpr std::size_t composite_caps_flag(std::size_t record_position) { return record_position - 4; }

Capabilities composite_tx_defaults() {
  Capabilities c;
  c.supported_modes = 0xFFFF;
  c.flags[composite_caps_flag(9)] = false;
  c.flags[composite_caps_flag(12)] = true;
  c.flags[composite_caps_flag(13)] = true;
  return c;
}

Capabilities composite_rx_defaults() {
  Capabilities c;
  c.supported_modes = 0xFFFF;
  c.rf_gain_min_db = 0;
  c.rf_gain_max_db = 0;
  c.flags[composite_caps_flag(10)] = false;
  c.flags[composite_caps_flag(11)] = true;
  c.flags[composite_caps_flag(14)] = true;
  c.flags[composite_caps_flag(15)] = false;
  return c;
}

}  // namespace

Capabilities merge_capabilities(const std::optional<Capabilities>& tx, const std::optional<Capabilities>& rx) {
  const Capabilities t = tx.value_or(composite_tx_defaults());
  const Capabilities r = rx.value_or(composite_rx_defaults());
  Capabilities merged;
  merged.supported_modes = t.supported_modes & r.supported_modes;
  merged.rf_gain_min_db = r.rf_gain_min_db;
  merged.rf_gain_max_db = r.rf_gain_max_db;
  for (std::size_t p : {10, 11, 14, 15}) merged.flags[composite_caps_flag(p)] = r.flags[composite_caps_flag(p)];
  for (std::size_t p : {9, 12, 13}) merged.flags[composite_caps_flag(p)] = t.flags[composite_caps_flag(p)];
  merged.flags[composite_caps_flag(4)] = true;
  merged.flags[composite_caps_flag(5)] = true;
  merged.flags[composite_caps_flag(6)] = false;
  merged.flags[composite_caps_flag(7)] = false;
  merged.flags[composite_caps_flag(8)] = false;
  return merged;
}

Correction spectrum_correction(const RoleIndex& index, const std::vector<RoleFlags>& roles,
                               const CompositeSettings& settings) {
  if (index.spectrum && roles[*index.spectrum].tx) return {};
  if (index.spectrum && index.spectrum == index.rx_audio) return {settings.rx_offset_hz, settings.rx_cal_ppm};
  return {settings.spectrum_offset_hz, settings.spectrum_cal_ppm};
}

boost::asio::awaitable<void> CompositeCore::on_capabilities(std::size_t child, const Capabilities& caps) {
  capabilities_[child] = caps;
  const auto merged = merge_capabilities(index_.tx ? capabilities_[*index_.tx] : std::nullopt,
                                         index_.rx_audio ? capabilities_[*index_.rx_audio] : std::nullopt);
  if (merged_ == merged) co_return;
  merged_ = merged;
  co_await send_event(event::Capabilities{merged});
}

boost::asio::awaitable<void> CompositeCore::handle_event(ChildEvent entry) {
  const std::size_t i = entry.child;
  const RoleFlags r = roles_[i];
  // The role tests look at the reporting child's own flags, so a radio serving several
  // roles passes on the events of each.
  const auto pass = [&](bool allowed) -> boost::asio::awaitable<void> {
    if (allowed) co_await send_event(std::move(entry.event));
  };
  co_await std::visit(
      Overloaded{
          [&](event::Connected&) -> boost::asio::awaitable<void> {
            // The session is told once, by the radio it tunes with.
            if (i != index_.control || connected_sent_) return pass(false);
            connected_sent_ = true;
            return pass(true);
          },
          [&](event::Disconnected&) -> boost::asio::awaitable<void> {
            on_tx_lost(i);
            if (r.tx || r.rx_audio) return pass(true);
            // A spectrum-only radio stopping leaves the composite on the air: say what is gone.
            return send_event(event::Error{fmt::format("{}: spectrum source disconnected", names_[i])});
          },
          [&](event::Ptt& p) -> boost::asio::awaitable<void> {
            on_ptt(i, p.on);
            return pass(r.tx);
          },
          [&](event::Tune& t) -> boost::asio::awaitable<void> {
            on_tune(i, t.on);
            return pass(r.tx);
          },
          [&](event::RxFrequency& f) -> boost::asio::awaitable<void> { return on_frequency(i, f.hz); },
          [&](event::RxMode& m) -> boost::asio::awaitable<void> { return on_mode(i, m.mode); },
          [&](event::RxFilter& f) -> boost::asio::awaitable<void> {
            f.rx = 0;
            return pass(r.rx_audio);
          },
          [&](event::Reconnecting&) -> boost::asio::awaitable<void> {
            on_tx_lost(i);
            return pass(r.tx || r.rx_audio);
          },
          [&](event::Reconnected&) -> boost::asio::awaitable<void> { return pass(r.tx || r.rx_audio); },
          [&](event::Capabilities& c) -> boost::asio::awaitable<void> { return on_capabilities(i, c.capabilities); },
          [&](event::Error& e) -> boost::asio::awaitable<void> {
            return send_event(event::Error{fmt::format("{}: {}", names_[i], e.text)});
          },
          [&]<class E>(E&) -> boost::asio::awaitable<void> {
            constexpr auto from = composite_passed_from<E>();
            if constexpr (!from) {
              // The composite's VFO state is its own; link status is the children's business.
              return pass(false);
            } else if constexpr (*from == CompositeSource::Tx) {
              return pass(r.tx);
            } else if constexpr (*from == CompositeSource::RxAudio) {
              return pass(r.rx_audio);
            } else {
              return pass(r.spectrum);
            }
          }},
      entry.event);
}

}  // namespace corvat::radio::detail
