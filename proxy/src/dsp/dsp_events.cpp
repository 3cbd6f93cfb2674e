#include "dsp_events.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"

namespace corvat::proxy::dsp {
namespace {

namespace ev = radio::event;
using Bytes = std::vector<std::uint8_t>;

void put_i32(Bytes& out, std::int32_t v) { append_le(out, static_cast<std::uint32_t>(v)); }
void put_f32(Bytes& out, float v) { append_le(out, std::bit_cast<std::uint32_t>(v)); }
void put_f64(Bytes& out, double v) { append_le(out, std::bit_cast<std::uint64_t>(v)); }
void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put_flag(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
void put_rx(Bytes& out, std::size_t rx) { out.push_back(static_cast<std::uint8_t>(rx & 0xFF)); }
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void head(Bytes& out, std::uint8_t type, std::uint8_t subtype) {
  out.push_back(type);
  out.push_back(subtype);
}

// 0xA3 19 and at most `error_text_limit` bytes of the text, never half a character.
void put_error_text(Bytes& out, std::string_view text) {
  head(out, frame_events, frame_error);
  std::size_t n = std::min(text.size(), error_text_limit);
  if (n < text.size())
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  put_text(out, text.substr(0, n));
}

// The frame of each event kind; false for the ones the client is not sent.
struct Framer {
  Bytes& out;

  bool operator()(const ev::Ptt& e) { return a3(0), put_flag(out, e.on), true; }
  bool operator()(const ev::Tune& e) { return a3(1), put_flag(out, e.on), true; }
  bool operator()(const ev::SwrTrip& e) { return a3(2), put_f64(out, e.swr), put_f64(out, e.threshold), true; }
  bool operator()(const ev::TxLoopStatus& e) {
    a3(3);
    put_flag(out, e.recording);
    put_flag(out, e.playing);
    put_f32(out, e.position_s);
    put_f32(out, e.length_s);
    return true;
  }
  bool operator()(const ev::RxFrequency& e) { return a3(4), put_rx(out, e.rx), append_le(out, e.hz), true; }
  bool operator()(const ev::RxMode& e) {
    return a3(5), put_rx(out, e.rx), put_u8(out, static_cast<std::uint8_t>(e.mode)), true;
  }
  bool operator()(const ev::RxFilter& e) {
    return a3(6), put_rx(out, e.rx), put_i32(out, e.low), put_i32(out, e.high), true;
  }
  bool operator()(const ev::Connected&) { return a3(7), put_u8(out, 1), true; }
  bool operator()(const ev::Disconnected&) { return a3(7), put_u8(out, 0), true; }
  bool operator()(const ev::VfoState& e) {
    const auto& v = e.vfo;
    a3(11);
    put_u8(out,
           static_cast<std::uint8_t>(v.split << 0 | v.dual_watch << 1 | (v.active_vfo == radio_messages::Vfo::B) << 2 |
                                     v.rit_enabled << 3 | v.xit_enabled << 4 | v.reverse << 5));
    append_le(out, v.vfo_a_hz);
    append_le(out, v.vfo_b_hz);
    put_i32(out, v.rit_offset_hz);
    put_i32(out, v.xit_offset_hz);
    return true;
  }
  bool operator()(const ev::IqCalibration& e) { return a3(12), put_f32(out, e.re), put_f32(out, e.im), true; }
  bool operator()(const ev::Capabilities& e) {
    const auto& c = e.capabilities;
    std::uint8_t a = 0, b = 0;
    for (std::size_t i = 0; i < 8; ++i) a |= static_cast<std::uint8_t>(c.flags[i] << i);
    for (std::size_t i = 0; i < 4; ++i) b |= static_cast<std::uint8_t>(c.flags[8 + i] << i);
    a3(13);
    append_le(out, c.supported_modes);
    put_u8(out, a);
    put_u8(out, static_cast<std::uint8_t>(c.rf_gain_min_db));
    put_u8(out, static_cast<std::uint8_t>(c.rf_gain_max_db));
    put_u8(out, b);
    return true;
  }
  bool operator()(const ev::RfGain& e) { return a3(15), put_u8(out, e.percent), true; }
  bool operator()(const ev::FilterLadders& e) {
    a3(16);
    const auto fits = [](const auto& entry) {
      const auto& widths = entry.second;
      return !widths.empty() && widths.size() <= 255 &&
             std::ranges::all_of(widths, [](std::uint32_t w) { return w < 65536; });
    };
    const std::size_t count_at = out.size();
    put_u8(out, 0);
    std::size_t kept = 0;
    for (const auto& entry : e.ladders) {
      if (!fits(entry) || kept == 255) continue;
      ++kept;
      put_u8(out, static_cast<std::uint8_t>(entry.first));
      put_u8(out, static_cast<std::uint8_t>(entry.second.size()));
      for (std::uint32_t w : entry.second) append_le(out, static_cast<std::uint16_t>(w));
    }
    out[count_at] = static_cast<std::uint8_t>(kept);
    return true;
  }
  bool operator()(const ev::SpectrumSpans& e) {
    const std::size_t n = std::min<std::size_t>(e.spans.size(), 255);
    a3(17);
    put_u8(out, static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) append_le(out, e.spans[i]);
    return true;
  }
  bool operator()(const ev::Squelch& e) { return a3(18), put_u8(out, e.level), true; }
  bool operator()(const ev::RxMeter& e) {
    return a2(0), put_f64(out, e.level_dbm), put_f64(out, e.s_meter), put_f64(out, e.agc_gain_db), true;
  }
  bool operator()(const ev::TxMeters& e) {
    a2(1);
    for (double v : {e.fwd_w, e.rev_w, e.swr, e.out_level_db, e.alc_gain_db, e.mic_level_db, e.exciter})
      put_f64(out, v);
    return true;
  }
  bool operator()(const ev::DspLoad& e) { return a2(2), put_f64(out, e.rx_load), put_f64(out, e.tx_load), true; }
  // A radio that stopped or never started says why: without it the client sees only silence.
  bool operator()(const ev::Error& e) { return put_error_text(out, e.text), true; }
  // A radio whose link went away is being reopened, or is back: the operator hears silence
  // meanwhile and needs to know it is the radio's link.
  bool operator()(const ev::Reconnecting& e) {
    // A short retry is told as it is ("0.5 s"), not rounded down to nothing.
    put_error_text(out, fmt::format("radio link lost — reconnecting in {:g} s (attempt {})", e.backoff_s, e.attempt));
    return true;
  }
  bool operator()(const ev::Reconnected&) { return put_error_text(out, "radio link is back"), true; }
  // State records are rate-limited by the sender; the rest are not for the client.
  template <class E>
  bool operator()(const E&) {
    return false;
  }

  void a3(std::uint8_t subtype) { head(out, frame_events, subtype); }
  void a2(std::uint8_t subtype) { head(out, frame_meters, subtype); }
};

template <class State>
struct Throttle {
  std::optional<State> pending;
  base::Clock::time_point last_sent;
};

bool second_passed(base::Clock::time_point now, base::Clock::time_point since) {
  return now >= since && now - since >= std::chrono::seconds(1);
}

// The radio hands over its transmit meters with every status record (several hundred a
// second at 192 kHz) while the values change at most every 200 ms. A repeat of the last
// frame sent within a second carries nothing new: skipping it keeps each client's channel
// from spending most of its messages on meters, and the event queue from filling behind them.
struct MeterRepeats {
  Bytes last;
  base::Clock::time_point last_sent;

  bool is_repeat(const Bytes& frame, base::Clock::time_point now) const {
    return frame == last && !second_passed(now, last_sent);
  }
  void sent(const Bytes& frame, base::Clock::time_point now) {
    last.assign(frame.begin(), frame.end());
    last_sent = now;
  }
};

// The event reader's select sources, by position (named outside the coroutine, see StopOr).
struct EventReaderSources {
  static constexpr std::size_t stopped = 0;
  static constexpr std::size_t ticked = 1;
  static constexpr std::size_t received = 2;
};

boost::asio::awaitable<bool> send_bytes(MediaSink& sink, std::span<const std::uint8_t> frame, const char* what) {
  auto sent = co_await sink.send(frame);
  if (!sent) log_send_error(sink, what, sent.error());
  co_return sent.has_value();
}

// The pending record's frame once its second is up.
template <class State>
std::optional<std::string> flush(Throttle<State>& t, base::Clock::time_point now) {
  if (!t.pending || !second_passed(now, t.last_sent)) return std::nullopt;
  std::string frame = t.pending->serialize();
  t.pending.reset();
  t.last_sent = now;
  return frame;
}

// The record's frame at once when its second is up, else none and the record kept pending.
template <class State>
std::optional<std::string> offer(Throttle<State>& t, State update, base::Clock::time_point now) {
  if (!second_passed(now, t.last_sent)) {
    merge_pending(t.pending, std::move(update));
    return std::nullopt;
  }
  t.last_sent = now;
  t.pending.reset();
  return update.serialize();
}

// A frame on its way to the channel, with the warning a failed send of it ends the sender
// with; none: a failure that is not the end (the band frame's).
struct Outgoing {
  Bytes bytes;
  const char* failure = nullptr;
};

// What leaves the reader for the channel: a frame is dropped when the channel has fallen
// `frame_backlog` frames behind, as a radio task drops what its event queue has no room for.
class FrameQueue {
 public:
  explicit FrameQueue(base::Sender<Outgoing> frames) : frames_(std::move(frames)) {}
  void put(std::span<const std::uint8_t> frame, const char* failure) {
    (void)frames_.try_send(Outgoing{Bytes(frame.begin(), frame.end()), failure});
  }
  void put(const std::string& frame, const char* failure) {
    put(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), failure);
  }
  // No more frames: the sender ends once it has sent those queued.
  void close() { frames_ = base::Sender<Outgoing>(); }

 private:
  base::Sender<Outgoing> frames_;
};

// What the other tasks of the session read of the radio's reports, kept as they arrive.
void follow(const radio::RadioEvent& event, const EventSenderCells& cells) {
  cells.media->apply(event);
  // The frequency reported first, then the asks it answers: a check meanwhile sees one or both.
  if (const auto* f = std::get_if<radio::event::RxFrequency>(&event); f && f->rx == 0) {
    cells.frequencies.rx0_freq_hz->store(f->hz, std::memory_order_relaxed);
    cells.frequencies.asked->reported_rx(f->hz);
  }
  if (const auto* v = std::get_if<radio::event::VfoState>(&event)) {
    cells.second_channel->store(v->vfo.dual_watch, std::memory_order_relaxed);
    cells.frequencies.tx_freq_hz->store(v->vfo.tx_frequency(), std::memory_order_relaxed);
    cells.frequencies.asked->reported_vfos(v->vfo);
  }
  if (const auto* d = std::get_if<radio::event::TuningDone>(&event)) cells.frequencies.asked->done(d->count);
}

// Takes each event as the radio reports it: the session's cells follow it at once, and its
// frame (if any, rate-limited as above) is queued for the channel. It never waits for the
// channel: a key-down or a release reaches the session's on-air state however far behind
// the channel is.
boost::asio::awaitable<void> read_events(base::Receiver<radio::RadioEvent> events, FrameQueue frames,
                                         base::Notify stop, EventSenderCells cells, base::Clock& clock) {
  const auto start = clock.now() - std::chrono::seconds(1);
  Throttle<radio_messages::RxState> rx{std::nullopt, start};
  Throttle<radio_messages::TxState> tx{std::nullopt, start};
  MeterRepeats meters{Bytes(), start};
  meters.last.reserve(64);
  std::vector<std::uint8_t> frame;
  frame.reserve(64);
  base::Interval ticker(clock, std::chrono::seconds(1), base::MissedTick::delay);

  for (;;) {
    auto next = co_await base::select_fair(stop, ticker, events);
    if (next.index() == EventReaderSources::stopped) co_return;
    if (next.index() == EventReaderSources::ticked) {
      const auto now = clock.now();
      if (auto f = flush(rx, now)) frames.put(*f, "DSP event DC send error (rx state flush)");
      if (auto f = flush(tx, now)) frames.put(*f, "DSP event DC send error (tx state flush)");
      continue;
    }
    auto& event = std::get<EventReaderSources::received>(next);
    if (!event) {
      // The radio task has ended: what is queued still goes, until the session stops.
      frames.close();
      co_await base::select(stop);
      co_return;
    }

    follow(*event, cells);
    follow_pending(rx.pending, *event);
    if (auto* state = std::get_if<radio::event::RxState>(&*event)) {
      if (auto f = offer(rx, std::move(state->state), clock.now())) frames.put(*f, "DSP event DC send error");
      continue;
    }
    if (auto* state = std::get_if<radio::event::TxState>(&*event)) {
      if (auto f = offer(tx, std::move(state->state), clock.now())) frames.put(*f, "DSP event DC send error");
      continue;
    }
    if (!build_event_frame(*event, frame)) continue;
    const bool tx_meters = std::holds_alternative<radio::event::TxMeters>(*event);
    if (tx_meters && meters.is_repeat(frame, clock.now())) continue;
    frames.put(frame, "DSP event DC send error");
    if (tx_meters) meters.sent(frame, clock.now());
  }
}

// Sends the queued frames in order, each waited for; ends when one fails (but the band
// frame), when the session stops, or once the reader has closed the queue and it is empty.
boost::asio::awaitable<void> send_frames(base::Receiver<Outgoing> frames, std::shared_ptr<MediaSink> sink,
                                         base::Notify stop) {
  for (;;) {
    auto frame = co_await next_unless_stopped(frames, stop);
    if (!frame) break;
    if (!frame->failure) {
      (void)co_await sink->send(frame->bytes);
      continue;
    }
    auto sent = co_await send_bytes(*sink, frame->bytes, frame->failure);
    if (!sent) co_return;
  }
}

}  // namespace

void follow_pending(std::optional<radio_messages::RxState>& pending, const radio::RadioEvent& event) {
  if (!pending) return;
  if (const auto* f = std::get_if<radio::event::RxFrequency>(&event); f && f->rx == 0) {
    pending->frequency = f->hz;
  } else if (const auto* m = std::get_if<radio::event::RxMode>(&event); m && m->rx == 0) {
    pending->mode = m->mode;
  } else if (const auto* p = std::get_if<radio::event::RxFilter>(&event); p && p->rx == 0) {
    pending->filter_low = p->low;
    pending->filter_high = p->high;
  }
}

bool build_event_frame(const radio::RadioEvent& event, std::vector<std::uint8_t>& out) {
  out.clear();
  return std::visit(Framer{out}, event);
}

void build_error_frame(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  put_error_text(out, text);
}

void build_band_frame(std::span<const config::RxOnlyBand> bands, std::vector<std::uint8_t>& out) {
  const std::size_t n = std::min<std::size_t>(bands.size(), 255);
  out.clear();
  head(out, frame_events, 14);
  put_u8(out, static_cast<std::uint8_t>(n));
  for (const auto& band : bands.first(n)) {
    append_le(out, band.low);
    append_le(out, band.high);
  }
}

boost::asio::awaitable<bool> send_error(MediaSink& sink, std::string text) {
  std::vector<std::uint8_t> frame;
  const radio::RadioEvent error{radio::event::Error{std::move(text)}};
  (void)build_event_frame(error, frame);
  co_return co_await send_bytes(sink, frame, "DSP event DC send error");
}

boost::asio::awaitable<void> event_sender(config::BandList bands, base::Receiver<radio::RadioEvent> events,
                                          std::shared_ptr<MediaSink> sink, base::Notify stop, EventSenderCells cells,
                                          base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [frames_tx, frames_rx] = base::channel<Outgoing>(frame_backlog);
  FrameQueue frames(std::move(frames_tx));
  std::vector<std::uint8_t> band_frame;
  build_band_frame(bands, band_frame);
  frames.put(band_frame, nullptr);  // a failure here is not the end of the session's events
  // Either ending ends both: the session stopped, the channel failed, or the radio's last
  // frames sent.
  auto reading = read_events(std::move(events), std::move(frames), stop, std::move(cells), clock);
  auto sending = send_frames(std::move(frames_rx), std::move(sink), stop);
  co_await (std::move(reading) || std::move(sending));
}

}  // namespace corvat::proxy::dsp
