#include "dsp_media_state.hpp"

#include <tuple>
#include <variant>

#include "corvat/radio/filters.hpp"

namespace corvat::proxy::dsp {
namespace {

namespace rm = radio_messages;

// A mode chosen by the client: CW or not, and the pass band the radio gives the mode.
adaptive_pcm::SessionPassband with_mode(adaptive_pcm::SessionPassband receive, rm::Mode mode) {
  receive.is_cw = rm::is_cw(mode);
  std::tie(receive.filter_low_hz, receive.filter_high_hz) = radio::default_filter_edges_hz(mode);
  return receive;
}

adaptive_pcm::SessionPassband with_filter(adaptive_pcm::SessionPassband receive, std::int32_t low, std::int32_t high) {
  receive.filter_low_hz = low;
  receive.filter_high_hz = high;
  return receive;
}

adaptive_pcm::SessionPassband followed(adaptive_pcm::SessionPassband receive, const radio::RadioEvent& event) {
  namespace ev = radio::event;
  if (const auto* record = std::get_if<ev::RxState>(&event)) {
    // The radio sends only receiver 0's state record.
    const auto& s = record->state;
    receive.is_cw = rm::is_cw(s.mode);
    receive.cw_pitch_hz = s.cw_pitch;
    return with_filter(receive, s.filter_low, s.filter_high);
  }
  // A mode report changes the CW flag only: the pass band the radio chose comes as its own
  // report.
  if (const auto* m = std::get_if<ev::RxMode>(&event); m && m->rx == 0) receive.is_cw = rm::is_cw(m->mode);
  if (const auto* f = std::get_if<ev::RxFilter>(&event); f && f->rx == 0)
    return with_filter(receive, f->low, f->high);
  return receive;
}

}  // namespace

MediaState apply(const MediaState& state, const StreamChoice& choice) {
  MediaState next = state;
  next.stream.audio_codec = choice.codec;
  if (choice.opus_bitrate) next.stream.opus_bitrate = *choice.opus_bitrate;
  next.stream.waterfall = choice.waterfall;
  next.stream.spectrum_bins = choice.bins;
  next.stream.spectrum_rate_hz = choice.rate_hz;
  return next;
}

MediaState apply(const MediaState& state, const rm::RadioCommand& command) {
  MediaState next = state;
  // The session's receive audio is receiver 0's.
  if (const auto* mode = command.get_if<rm::cmd::SetRxMode>(); mode && mode->rx == 0)
    next.receive = with_mode(state.receive, mode->mode);
  else if (const auto* filter = command.get_if<rm::cmd::SetRxFilter>(); filter && filter->rx == 0)
    next.receive = with_filter(state.receive, filter->low, filter->high);
  else if (const auto* custom = command.get_if<rm::cmd::SetRxFilterCustom>(); custom && custom->rx == 0)
    next.receive = with_filter(state.receive, custom->low, custom->high);
  else if (const auto* pitch = command.get_if<rm::cmd::SetCwPitch>())
    next.receive.cw_pitch_hz = pitch->value;
  if (command.asks_key_down()) {
    // A CW element keyed while the over's key is asked leaves that asked: its key-up ends the
    // element only.
    if (!next.on_air.asked || !command.holds<rm::cmd::SetCwKey>()) next.on_air.asked = command;
  } else if (command.unkeys_with_settings()) {
    next.on_air.asked.reset();
  } else if (command.ends_transmission() && next.on_air.asked) {
    // What the release leaves of the key-down asked, as the radio carries it out.
    if (!rm::stands_after_release(command, *next.on_air.asked) || !next.on_air.asked->asks_key_down())
      next.on_air.asked.reset();
  }
  return next;
}

MediaState apply(const MediaState& state, const radio::RadioEvent& event) {
  MediaState next = state;
  next.receive = followed(state.receive, event);
  if (const auto* ptt = std::get_if<radio::event::Ptt>(&event)) {
    next.on_air.ptt = ptt->on && !ptt->at_radio;
    next.on_air.asked.reset();
  }
  if (const auto* tune = std::get_if<radio::event::Tune>(&event)) {
    next.on_air.tune = tune->on;
    next.on_air.asked.reset();
  }
  return next;
}

MediaState apply(const MediaState& state, const RadioGone&) {
  MediaState next = state;
  next.on_air = {};
  return next;
}

}  // namespace corvat::proxy::dsp
