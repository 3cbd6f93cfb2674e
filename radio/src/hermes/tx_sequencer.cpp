// Transmit keying: the only place that decides when the link is keyed and released.
#include "hermes/tx_sequencer.hpp"

#include <algorithm>

#include "corvat/base/log.hpp"

namespace corvat::radio {

namespace {

using KeyKind = KeyingCommand::Kind;

constexpr std::string_view sequencer_log_target = "corvat_radio::radio";

}  // namespace

TxActions TxSequencer::key(KeyedBy by, bool cw, std::uint64_t lead) {
  TxActions a;
  a.ptt_event = true;
  a.send(KeyKind::CwMode, cw);
  a.send(KeyKind::Ptt, true);
  releasing_ = false;
  released_for_ = 0;
  trail_ = 0;
  if (!keyed_) {
    a.reset_chain = true;
    a.started = true;
    lead_ = lead;
    cw_lead_ = cw;
    pacing_remainder_ = 0;
  }
  keyed_ = true;
  keyed_by_ = by;
  return a;
}

TxActions TxSequencer::drop(std::string_view line, bool announce, bool play_out) {
  TxActions a;
  a.send(KeyKind::Ptt, false, play_out);
  if (announce) a.ptt_event = false;
  keyed_ = false;
  keyed_by_ = KeyedBy::None;
  releasing_ = false;
  released_for_ = 0;
  trail_ = 0;
  lead_ = 0;
  if (!line.empty()) CORVAT_DEBUG(sequencer_log_target, "{}", line);
  return a;
}

void TxSequencer::start_release() {
  releasing_ = true;
  released_for_ = 0;
  trail_ = 0;
  lead_ = 0;
}

TxActions TxSequencer::ptt(bool on, bool cw, bool cut) {
  const bool was = keyed_;
  if (on) {
    TxActions a = key(KeyedBy::Ptt, cw, cw ? cw_lead : voice_lead);
    if (!was && cw) a.cw_key = false;
    if (!was)
      CORVAT_DEBUG(sequencer_log_target, "{}",
                   cw ? "[TX] PTT ON requested — starting 20ms CW lead time"
                      : "[TX] PTT ON requested — starting 10ms voice lead time");
    return a;
  }
  TxActions a;
  a.ptt_event = false;
  if (!was) return a;
  if (!cw) {
    a = drop({}, true, !cut);
    return a;
  }
  // The envelope decays and the trail runs before the link lets go.
  a.cw_key = false;
  keyed_by_ = KeyedBy::Ptt;
  start_release();
  CORVAT_DEBUG(sequencer_log_target, "[TX] PTT OFF requested — starting CW ramp-down");
  return a;
}

TxActions TxSequencer::qsk(bool on) {
  if (on) {
    if (keyed_) return {};
    TxActions a = key(KeyedBy::Qsk, true, cw_lead);
    CORVAT_DEBUG(sequencer_log_target, "[CW Keyer] PTT ON (QSK)");
    return a;
  }
  if (!keyed_) return {};
  TxActions a;
  a.cw_key = false;
  start_release();
  CORVAT_DEBUG(sequencer_log_target, "[CW Keyer] PTT OFF requested (QSK hang expired)");
  return a;
}

TxActions TxSequencer::vox(bool detector_active) {
  if (detector_active && !keyed_) {
    TxActions a = key(KeyedBy::Vox, false, voice_lead);
    CORVAT_DEBUG(sequencer_log_target, "[TX] VOX triggered — PTT ON");
    return a;
  }
  // The detector's hang has run out: the over's last sound plays out as at an operator's key-up.
  if (!detector_active && keyed_ && keyed_by_ == KeyedBy::Vox)
    return drop("[TX] VOX released — PTT OFF", true, /*play_out=*/true);
  return {};
}

TxActions TxSequencer::vox_disabled() {
  if (keyed_ && keyed_by_ == KeyedBy::Vox) return drop("[TX] VOX disabled — PTT OFF");
  return {};
}

TxActions TxSequencer::tune(bool on, bool cut) {
  // The carrier waits as a CW transmission's first element does: the radio's relays settle,
  // and the lead, sent whole, is the stream's margin for a block that comes late.
  if (on) return key(KeyedBy::Tune, false, cw_lead);
  // Its falling edge is already on its way to the link, which plays it out before letting go.
  return drop({}, true, /*play_out=*/!cut);
}

TxActions TxSequencer::loop_play() {
  // The same 10 ms for the radio's relays as a voice PTT before the clip starts.
  TxActions a = key(KeyedBy::Loop, false, voice_lead);
  a.reset_chain = false;  // the playback has reset the chain itself
  return a;
}

void TxSequencer::loop_played_out() {
  if (keyed_) start_release();
}

TxActions TxSequencer::release_now(std::string_view line, bool announce) {
  if (!keyed_) return {};
  return drop(line, announce);
}

TxActions TxSequencer::release(std::string_view line) {
  if (!keyed_) return {};
  TxActions a = drop(line);
  a.link[a.link_count - 1].release = true;
  a.cw_key = false;
  return a;
}

TxActions TxSequencer::link_lost() {
  TxActions a;
  if (keyed_) {
    a.ptt_event = false;
    CORVAT_WARN(sequencer_log_target, "PTT forced OFF due to connection loss");
  }
  keyed_ = false;
  keyed_by_ = KeyedBy::None;
  releasing_ = false;
  released_for_ = 0;
  trail_ = lead_ = 0;
  return a;
}

std::size_t TxSequencer::advance(std::size_t len, std::uint32_t rate) {
  const std::uint64_t r = rate == 0 ? 1 : rate;
  const std::uint64_t total = static_cast<std::uint64_t>(len) * 48'000 + pacing_remainder_;
  const std::uint64_t n = std::min<std::uint64_t>(max_block, total / r);
  pacing_remainder_ = total - r * n;
  block_samples_ = n;
  return static_cast<std::size_t>(n);
}

std::uint64_t TxSequencer::take_lead(std::uint64_t n) {
  const std::uint64_t k = std::min(lead_, n);
  if (k == 0) return 0;
  lead_ -= k;
  if (lead_ == 0)
    CORVAT_DEBUG(sequencer_log_target, "{}",
                 cw_lead_ ? "[TX] Lead time complete — CW envelope follows keyer state" : "[TX] Voice lead time complete");
  return k;
}

void TxSequencer::silence_lead(std::span<IqSample> samples) {
  const auto k = static_cast<std::size_t>(take_lead(samples.size()));
  std::fill_n(samples.begin(), k, IqSample{});
}

TxActions TxSequencer::finish_block(bool chain_active) {
  if (!releasing_) return {};
  released_for_ += block_samples_;
  if (!chain_active) {
    if (trail_ == 0) {
      trail_ = trail;
      CORVAT_DEBUG(sequencer_log_target, "[TX] DSP ramp-down complete — starting 20ms trail");
    } else {
      trail_ -= std::min(trail_, block_samples_);
      if (trail_ == 0) return drop("[TX] Trail complete — PTT OFF");
    }
  }
  if (released_for_ > release_limit) return drop("[TX] Trail timeout — forcing PTT OFF");
  return {};
}

TxPhase TxSequencer::phase(bool chain_active) const noexcept {
  if (releasing_) return chain_active ? TxPhase::RampDown : TxPhase::Trail;
  if (!keyed_) return TxPhase::Rx;
  return lead_ > 0 ? TxPhase::Lead : TxPhase::On;
}

}  // namespace corvat::radio
