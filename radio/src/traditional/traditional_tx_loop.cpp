#include "traditional/traditional_tx_loop.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvat/base/log.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/radio.hpp"
#include "traditional/traditional_audio.hpp"
#include "traditional/traditional_events.hpp"

namespace corvat::radio::traditional {

namespace {

constexpr std::string_view tx_loop_log_target = "corvat_radio::traditional";
constexpr float loop_rate = static_cast<float>(audio_rate);
// Progress of a recording is reported every 100 ms of audio.
constexpr std::uint64_t loop_progress_step = 4'800;

float loop_seconds(std::uint64_t samples) { return static_cast<float>(samples) / loop_rate; }

void send_recorded(const TxLoop& loop, base::Sender<RadioEvent>& events) {
  send_event(events, event::TxLoopRecorded{loop.buffer ? loop.buffer->samples : std::vector<float>{}, audio_rate});
}

// An on-air playback that stopped unkeys the radio when it was what keyed it.
boost::asio::awaitable<void> loop_unkeys(TxLoopContext& ctx) {
  const auto actions = ctx.keying.loop_ended();
  co_await apply_cat_keying(ctx, actions);
}

// Appends what fits of `read` to `to`, up to `limit` samples in all.
void append_up_to(std::vector<float>& to, std::span<const float> read, std::uint64_t limit) {
  const auto room = limit > to.size() ? limit - to.size() : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, read.size()));
  to.insert(to.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(n));
}

void feed_capture(TxLoop& loop, std::span<const float> read, base::Sender<RadioEvent>& events) {
  auto& capture = *loop.capture;
  append_up_to(capture.samples, read, capture.target);
  if (capture.samples.size() < capture.target) return;
  send_event(events, event::MicCaptured{std::move(capture.samples), audio_rate});
  loop.capture.reset();
}

void feed_recording(TxLoop& loop, std::span<const float> read, base::Sender<RadioEvent>& events) {
  auto& buffer = *loop.buffer;
  append_up_to(buffer.samples, read, buffer.max_samples);
  const std::uint64_t length = buffer.samples.size();
  if (length >= buffer.max_samples) {
    loop.reported = length;
    loop.recording = false;
    send_loop_status(loop, events);
    send_recorded(loop, events);
  } else if (length - loop.reported >= loop_progress_step) {
    loop.reported = length;
    send_loop_status(loop, events);
  }
}

// Ends a playback for the commands that stop it. An on-air one unkeys the radio too: the
// loop keyed it, and nothing else would unkey it, so it would go on transmitting silence.
boost::asio::awaitable<void> end_playback(TxLoopContext& ctx) {
  const bool on_air = ctx.loop.playing_on_air();
  stop_tx_loop_playback(ctx.loop);
  if (on_air) co_await loop_unkeys(ctx);
}

// A PTT command that got no answer, or a garbled one, may simply have been lost on its way (a
// datagram, noise on the cable): it is sent once more. A closed link or a refusal is final.
bool worth_a_second_try(const cat::CatError& e) { return answer_lost(e); }

// Whether a PTT that failed so may still act: no answer came, or the link closed while it was
// queued or written (its bytes may be in the radio's buffer, or go out as the link is given
// up). A refusal or a write that failed is the radio's last word.
bool outcome_unknown(const cat::CatError& e) {
  return worth_a_second_try(e) || e.kind() == cat::CatError::Kind::TransportClosed;
}

// A release the link's owner cut short by giving the radio up (a newer session took it): the
// transport writes the PTT off armed for that as its last frame, so the radio got it.
bool released_as_let_go(cat::Transceiver& cat, const CatKeyingActions& actions, const cat::CatError& e) {
  return actions.cat_ptt == false && e.kind() == cat::CatError::Kind::TransportClosed &&
         cat.link_loss().cause() == protocol::stream_taken_text;
}

// The radio's transmit state after it did not take a PTT, read back where the radio can say;
// none when it said nothing.
boost::asio::awaitable<std::optional<bool>> transmitting_after_refusal(cat::Transceiver& cat, Hearing& hearing) {
  if (!cat.capabilities().ptt_readable) co_return std::nullopt;
  auto ptt = co_await cat.read_ptt();
  auto read = hearing.note(std::move(ptt));
  if (!read) {
    CORVAT_DEBUG(tx_loop_log_target, "read_ptt after a refused PTT: {}", read.error());
    co_return std::nullopt;
  }
  co_return *read;
}

}  // namespace

bool answer_lost(const cat::CatError& e) {
  using Kind = cat::CatError::Kind;
  return e.kind() == Kind::Timeout || e.kind() == Kind::MalformedFrame || e.kind() == Kind::UnexpectedReply;
}

boost::asio::awaitable<cat::CatResult<void>> set_cat_ptt(cat::Transceiver& cat, bool on, Hearing& hearing) {
  // A radio that cannot say its transmit state takes a PTT unacknowledged: that it was written
  // says nothing of whether the radio is there.
  const bool answered_when_taken = cat.capabilities().ptt_readable;
  const auto note = [&](const cat::CatResult<void>& sent) {
    if (!sent || answered_when_taken) hearing.note(sent);
  };
  auto sent = co_await cat.set_ptt(on);
  note(sent);
  if (!sent && worth_a_second_try(sent.error())) {
    sent = co_await cat.set_ptt(on);
    note(sent);
  }
  co_return sent;
}

boost::asio::awaitable<PttOutcome> exchange_cat_ptt(cat::Transceiver& cat, bool on, bool keyed_before) {
  PttOutcome outcome;
  auto sent = co_await set_cat_ptt(cat, on, outcome.hearing);
  if (!sent) {
    outcome.error = sent.error();
    // The client is shown what the radio does, not what was asked of it.
    const auto said = co_await transmitting_after_refusal(cat, outcome.hearing);
    outcome.read_back = said.has_value();
    outcome.keyed = said.value_or(keyed_before);
  }
  co_return outcome;
}

void prepare_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions) {
  if (actions.end_playback && ctx.loop.playing) {
    stop_tx_loop_playback(ctx.loop);
    send_loop_status(ctx.loop, ctx.events);
  }
  if (actions.start_tone) {
    if (ctx.tone) *ctx.tone = TuneTone{};  // each carrier starts at phase 0
    if (ctx.mic) drain_mic(*ctx.mic);
  }
  // Under way, a PTT may key the radio whatever comes of it here: a link given up meanwhile
  // writes PTT off last.
  if (actions.cat_ptt) ctx.cat.release_at_let_go(true);
}

void conclude_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions, const PttOutcome& outcome) {
  CatKeyingActions corrected;
  const CatKeyingActions* told = &actions;
  std::optional<std::string> refusal;
  if (actions.cat_ptt) {
    if (outcome.error && released_as_let_go(ctx.cat, actions, *outcome.error)) {
      CORVAT_INFO(tx_loop_log_target, "TraditionalRadio: PTT off written as the radio was let go");
      ctx.keying.taken(actions);
    } else if (outcome.error && !*actions.cat_ptt && ctx.keying.link_down()) {
      // A PTT off for a radio whose link is held lost (it may hear, its answers lost): the client
      // was told the release with the loss, and the radio is released again whatever it says
      // once it answers. Taken as a refusal, it would show the client keyed.
      CORVAT_DEBUG(tx_loop_log_target, "TraditionalRadio: PTT off for a radio held lost: {}", *outcome.error);
    } else if (outcome.error) {
      corrected = ctx.keying.refused(actions, outcome.keyed, outcome_unknown(*outcome.error), outcome.read_back,
                                     ctx.now());
      told = &corrected;
      refusal = fmt::format("CAT set_ptt({}): {}", *actions.cat_ptt, *outcome.error);
    } else {
      ctx.keying.taken(actions);
    }
  }
  ctx.cat.release_at_let_go(ctx.keying.session_keyed());
  ctx.tx.ptt = ctx.keying.keyed();
  ctx.tx.tune_enabled = ctx.keying.tuning();
  // A key the operator made at the radio is told as such: the session did not make it.
  const bool at_radio = ctx.keying.keyed_by() == CatKeyedBy::Radio;
  for (const auto& news : told->client_news()) {
    if (news.kind == KeyingNews::Kind::Ptt)
      send_event(ctx.events, event::Ptt{news.on, news.on && at_radio});
    else
      send_event(ctx.events, event::Tune{news.on});
  }
  if (refusal) {
    // A release sent again and refused in the same words is logged quietly, as it is not told.
    if (ctx.keying.refusal_is_news(actions, *refusal)) {
      CORVAT_WARN(tx_loop_log_target, "{}", *refusal);
      send_event(ctx.events, event::Error{std::move(*refusal)});
    } else {
      CORVAT_DEBUG(tx_loop_log_target, "{} (again)", *refusal);
    }
  } else if (!told->words.empty()) {
    CORVAT_INFO(tx_loop_log_target, "TraditionalRadio: {}", told->words);
    send_event(ctx.events, event::Error{std::string(told->words)});
  }
}

boost::asio::awaitable<void> apply_cat_keying(TxLoopContext& ctx, const CatKeyingActions& actions) {
  prepare_cat_keying(ctx, actions);
  PttOutcome outcome;
  if (actions.cat_ptt) outcome = co_await exchange_cat_ptt(ctx.cat, *actions.cat_ptt, actions.was != CatKeyedBy::None);
  conclude_cat_keying(ctx, actions, outcome);
}

void send_loop_status(const TxLoop& loop, base::Sender<RadioEvent>& events) {
  const float recorded = loop.buffer ? loop_seconds(loop.buffer->samples.size()) : 0.0f;
  const float length = loop.buffer ? loop_seconds(loop.buffer->max_samples) : 0.0f;
  send_event(events, event::TxLoopStatus{recorded, length, loop.recording, loop.playing});
}

void capture_mic_input(TxLoopContext& ctx, std::uint32_t duration_ms) {
  // Commands are bounded when parsed; the bound is kept here too, as the capture grows with it.
  const std::uint32_t ms = radio_messages::limits::capture_ms(duration_ms);
  if (ctx.mic) drain_mic(*ctx.mic);
  ctx.loop.capture = MicCapture{{}, std::size_t{ms} * (audio_rate / 1000)};
}

boost::asio::awaitable<void> tx_loop_record_start(TxLoopContext& ctx, double max_seconds) {
  const double seconds = radio_messages::limits::loop_record_seconds(max_seconds);
  if (ctx.mic) drain_mic(*ctx.mic);
  co_await end_playback(ctx);
  ctx.loop.buffer.emplace();
  ctx.loop.buffer->max_samples = static_cast<std::uint64_t>(loop_rate * seconds);
  ctx.loop.recording = true;
  ctx.loop.reported = 0;
  send_event(ctx.events, event::TxLoopStatus{0.0f, static_cast<float>(seconds), true, false});
}

void tx_loop_record_stop(TxLoopContext& ctx) {
  if (!ctx.loop.recording) return;
  ctx.loop.recording = false;
  send_loop_status(ctx.loop, ctx.events);
  send_recorded(ctx.loop, ctx.events);
}

boost::asio::awaitable<void> load_tx_loop_buffer(TxLoopContext& ctx, std::span<const float> samples,
                                                 std::uint32_t rate) {
  // Bounded before anything is allocated: the client picks both the length and the rate.
  auto converted = resample_to_48k(samples, rate);
  if (!converted) {
    CORVAT_WARN(tx_loop_log_target, "TraditionalRadio: loaded transmit loop longer than {} s at 48 kHz — ignored",
                radio_messages::limits::max_loop_seconds);
    co_return;
  }
  const std::uint64_t length = converted->size();
  ctx.loop.recording = false;
  co_await end_playback(ctx);
  ctx.loop.buffer.emplace();
  ctx.loop.buffer->samples = std::move(*converted);
  ctx.loop.buffer->max_samples = std::max<std::uint64_t>(length, 1);
  send_event(ctx.events, event::TxLoopStatus{loop_seconds(length), loop_seconds(length), false, false});
}

boost::asio::awaitable<void> tx_loop_play_start(TxLoopContext& ctx, bool transmit, bool repeat) {
  auto& loop = ctx.loop;
  if (transmit && radio_messages::is_cw(ctx.tx.mode)) {
    CORVAT_WARN(tx_loop_log_target, "TraditionalRadio: voice-keyer transmit ignored in CW mode");
    co_return;
  }
  if (transmit && ctx.tx.ptt && !loop.playing) {
    CORVAT_WARN(tx_loop_log_target, "TraditionalRadio: TxLoopPlayStart(transmit) ignored — already keyed");
    co_return;
  }
  if (!transmit && ctx.tx.ptt) {
    CORVAT_WARN(tx_loop_log_target, "TraditionalRadio: TxLoop preview ignored while keyed");
    co_return;
  }
  if (!loop.buffer || loop.buffer->samples.empty()) {
    CORVAT_WARN(tx_loop_log_target, "TraditionalRadio: TxLoopPlayStart with no recorded buffer");
    co_return;
  }
  loop.buffer->position = 0;
  loop.buffer->transmit = transmit;
  loop.buffer->stop_at_end = !repeat;
  loop.playing = true;
  if (transmit) {
    const auto actions = ctx.keying.loop_play();
    co_await apply_cat_keying(ctx, actions);
  }
  send_loop_status(loop, ctx.events);
}

boost::asio::awaitable<void> tx_loop_play_stop(TxLoopContext& ctx) {
  if (!ctx.loop.playing) co_return;
  co_await end_playback(ctx);
  send_loop_status(ctx.loop, ctx.events);
}

boost::asio::awaitable<void> end_on_air_playback(TxLoopContext& ctx) {
  ctx.loop.playing = false;
  co_await loop_unkeys(ctx);
  send_loop_status(ctx.loop, ctx.events);
}

void feed_mic_to_loop(TxLoop& loop, audio::MicSource* mic, std::vector<float>& scratch,
                      base::Sender<RadioEvent>& events) {
  if (!mic || (!loop.capture && !loop.recording)) return;
  const std::size_t available = mic->available();
  if (available == 0) return;
  if (scratch.size() < available) scratch.resize(available);
  const auto read = std::span<const float>(scratch).first(mic->read(std::span(scratch).first(available)));
  if (loop.capture) feed_capture(loop, read, events);
  if (loop.recording && loop.buffer) feed_recording(loop, read, events);
}

std::size_t play_loop(LoopBuffer& buffer, std::span<float> out, bool& ended) noexcept {
  const std::uint64_t length = buffer.samples.size();
  std::size_t produced = 0;
  ended = false;
  while (produced < out.size()) {
    out[produced++] = buffer.position < length ? buffer.samples[buffer.position] : 0.0f;
    ++buffer.position;
    if (buffer.stop_at_end && buffer.position >= length) {
      ended = true;
      break;
    }
    if (!buffer.stop_at_end && buffer.position >= length + buffer.gap_samples) buffer.position = 0;
  }
  return produced;
}

}  // namespace corvat::radio::traditional
