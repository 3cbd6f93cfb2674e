// The run loop's microphone slot, the TX-tune capture and the TX-loop buffer.
#include "hermes/run_loop_mic.hpp"

#include <algorithm>
#include <cmath>

#include "corvat/base/log.hpp"
#include "hermes/run_support.hpp"

namespace corvat::radio::detail {

namespace {

namespace limits = radio_messages::limits;

// Reads 48 kHz microphone audio for the transmit path and copies it on the way into a one-off
// capture and the loop recording; it also plays the recorded or loaded clip out as IQ samples. The
// source is either the session's, taken in start(), or a sound-card stream opened on demand.
// read() drives the capture and the recording, while play() works from the clip alone. A stream
// opened for a capture or recording is released once its other users are done, and finished
// recordings queue until flush_events() delivers them.
constexpr std::string_view mic_log_target = "corvat_radio::radio";
// The largest read per block: a block's worth at 384 kHz and a late loop's backlog.
constexpr std::size_t mic_read_max = 8192;
// Recording progress goes to the client every tenth of a second of audio.
constexpr std::uint64_t record_report_samples = 4'800;

}  // namespace

MicAndTxLoop::MicAndTxLoop(Radio& radio, std::shared_ptr<audio::StreamHost> host, const TxSequencer& sequencer)
    : radio_(radio), host_(std::move(host)), seq_(sequencer), buffer_(mic_read_max, 0.0f) {}

void MicAndTxLoop::start(bool headless) {
  headless_ = headless;
  if (auto source = radio_.take_mic_source()) {
    mic_ = std::move(source);
    // Marks the source as the session's, which keeps link_lost() from releasing it.
    session_ = true;
    CORVAT_DEBUG(mic_log_target, "Headless mic source attached; sound-card input skipped");
  }
}

boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> MicAndTxLoop::open() {
  return start_mic_thread(host_, radio_.audio_input_device);
}

// On true the caller notes the stream as its own, so that it can be released when the work ends.
boost::asio::awaitable<bool> MicAndTxLoop::open_owned(const char* tag) {
  auto started = co_await open();
  if (started.value) {
    adopt(started);
    co_return true;
  }
  if (started.error)
    CORVAT_WARN(mic_log_target, "{} mic open failed: {}", tag, *started.error);
  else
    CORVAT_WARN(mic_log_target, "{} mic thread exited unexpectedly", tag);
  co_return false;
}

// The thread handle must be kept as long as the ring end: dropping the handle stops the thread and
// with it the stream.
void MicAndTxLoop::adopt(SoundStart<audio::CaptureConsumer>& started) {
  mic_ = std::make_unique<RingMicSource>(std::move(*started.value));
  session_ = false;
  thread_ = std::move(started.thread);
}

void MicAndTxLoop::release() {
  // Assigning an empty handle stops and joins the old thread, so this may block. It comes first so
  // that the thread is gone before the ring end it feeds.
  thread_ = SoundThread{};
  mic_.reset();
  session_ = false;
}

void MicAndTxLoop::link_lost() {
  if (!session_) release();
}

// Discards what has piled up, at most one buffer per pass: 20,000 waiting samples go as 8192, 8192
// and 3616. The check for zero ends the loop if a source reports samples but yields none.
std::size_t MicAndTxLoop::drain() {
  if (!mic_) return 0;
  std::size_t drained = 0;
  while (const std::size_t avail = std::min(mic_->available(), buffer_.size())) {
    const std::size_t got = mic_->read(std::span(buffer_).first(avail));
    if (got == 0) break;
    drained += got;
  }
  return drained;
}

boost::asio::awaitable<void> MicAndTxLoop::for_ptt() {
  if (mic_ && headless_) {
    CORVAT_DEBUG(mic_log_target, "[TX] PTT ON — headless mic, pre-buffer kept");
    co_return;
  }
  if (mic_) {
    if (const auto drained = drain()) CORVAT_DEBUG(mic_log_target, "[TX] Drained {} stale mic samples", drained);
    CORVAT_DEBUG(mic_log_target, "[TX] PTT ON — mic already active");
    co_return;
  }
  if (headless_) {
    // The operator is remote: the host's microphone would put the room on the air.
    CORVAT_WARN(mic_log_target, "[TX] PTT ON — no session microphone, transmitting silence");
    co_return;
  }
  // The command handler has already keyed when it calls this, so a failed open is just logged and
  // the over goes on without microphone samples.
  auto started = co_await open();
  if (started.value) {
    adopt(started);
    CORVAT_DEBUG(mic_log_target, "[TX] PTT ON — mic capture started (48kHz mono)");
  } else if (started.error) {
    CORVAT_WARN(mic_log_target, "[TX] PTT ON — {}", *started.error);
  } else {
    CORVAT_WARN(mic_log_target, "[TX] PTT ON — mic thread exited unexpectedly");
  }
}

// Only sets the capture up; the samples arrive later through read(), and capture_consume()
// finishes it.
boost::asio::awaitable<void> MicAndTxLoop::start_capture(std::uint32_t duration_ms) {
  // The client chooses the length; capped before the capture reserves room for it.
  const std::uint32_t ms = limits::capture_ms(duration_ms);
  // 48 samples per millisecond: 500 ms makes 24,000. Widened first, so the product is not computed
  // in 32 bits.
  const std::size_t target = static_cast<std::size_t>(ms) * 48;
  bool owned = false;
  if (!mic_) {
    // A capture that cannot start still answers, with an empty clip, so the client is not left
    // waiting.
    auto empty = [this](std::string_view warning) {
      if (!radio_.task_ends.events.try_send(event::MicCaptured{{}, 48'000})) CORVAT_WARN(mic_log_target, "{}", warning);
    };
    if (headless_) {
      empty("[TX-tune] event channel full, MicCaptured(empty) dropped");
      co_return;
    }
    auto opened = co_await open_owned("[TX-tune]");
    if (!opened) {
      empty("[TX-tune] event channel full, MicCaptured(empty) dropped");
      co_return;
    }
    owned = true;
    CORVAT_DEBUG(mic_log_target, "[TX-tune] Mic opened for capture (no PTT)");
  }
  // Drained even if the microphone was already open, so the capture begins with sound from now on.
  drain();
  capture_.emplace();
  capture_->samples.reserve(target);
  capture_->target = target;
  capture_->owned_mic = owned;
  CORVAT_DEBUG(mic_log_target, "[TX-tune] capture started: {} ms = {} samples (owned_mic={})", duration_ms, target, owned);
}

void MicAndTxLoop::capture_consume(std::span<const float> samples) {
  auto& c = *capture_;
  // Takes no more than is missing: with 23,900 of 24,000 held, a read of 480 adds 100. The
  // transmit path still gets the whole read.
  const std::size_t take = std::min(c.target - c.samples.size(), samples.size());
  c.samples.insert(c.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  if (c.samples.size() < c.target) return;
  if (!radio_.task_ends.events.try_send(event::MicCaptured{std::move(c.samples), 48'000}))
    CORVAT_WARN(mic_log_target, "[TX-tune] event channel full, MicCaptured dropped");
  // Copied out first, because c refers into capture_ and dangles after the reset.
  const bool owned = c.owned_mic;
  capture_.reset();
  // An over or VOX uses the same stream, so it stays open for them. Releasing it in the middle of
  // read() leaves the returned samples valid, as they lie in buffer_.
  if (!seq_.keyed() && owned && !radio_.state.tx.vox_enabled) {
    release();
    CORVAT_DEBUG(mic_log_target, "[TX-tune] capture-owned mic released");
  }
  CORVAT_DEBUG(mic_log_target, "[TX-tune] capture complete, MicCaptured emitted");
}

// Lengths are told in seconds: 96,000 samples are 2.0 s. Without a clip both are zero.
void MicAndTxLoop::send_status(bool playing) {
  const float len = loop_ ? static_cast<float>(loop_->samples.size()) / 48'000.0f : 0.0f;
  const float cap = loop_ ? static_cast<float>(loop_->capacity) / 48'000.0f : 0.0f;
  radio_.send_event(event::TxLoopStatus{len, cap, recording_, playing});
}

boost::asio::awaitable<void> MicAndTxLoop::start_recording(double max_seconds) {
  const double seconds = limits::loop_record_seconds(max_seconds);
  const auto capacity = static_cast<std::uint64_t>(seconds * 48'000.0);
  bool owned = false;
  if (!mic_) {
    if (headless_) {
      CORVAT_WARN(mic_log_target, "[TX-loop] record requested but no mic source available (headless)");
      const float len = loop_ ? static_cast<float>(loop_->samples.size()) / 48'000.0f : 0.0f;
      radio_.send_event(event::TxLoopStatus{len, static_cast<float>(seconds), false, playing_});
      co_return;
    }
    // The state is changed only after the open succeeds, so a failure here leaves an earlier clip
    // and its playback as they were.
    auto opened = co_await open_owned("[TX-loop]");
    if (!opened) co_return;
    owned = true;
  }
  drain();
  recording_ = true;
  playing_ = false;
  reported_ = 0;
  loop_.emplace();
  loop_->samples.reserve(capacity);
  loop_->capacity = capacity;
  loop_->owned_mic = owned;
  radio_.send_event(event::TxLoopStatus{0.0f, static_cast<float>(seconds), true, false});
  CORVAT_DEBUG(mic_log_target, "[TX-loop] record start (max {:.1f}s, owned_mic={})", seconds, owned);
}

void MicAndTxLoop::stop_recording() {
  if (!recording_) return;
  recording_ = false;
  send_status(playing_);
  // The clip is copied, since loop_ keeps it for playing, and queued so that a full channel does
  // not lose it.
  if (loop_) pending_events_.push_back(event::TxLoopRecorded{loop_->samples, 48'000});
  const float secs = loop_ ? loop_->samples.size() / 48'000.0f : 0.0f;
  release_if_unused(loop_ && loop_->owned_mic);
  CORVAT_DEBUG(mic_log_target, "[TX-loop] record stop ({:.2f}s captured)", secs);
}

// Does not look at recording_: both callers clear it first. A stream that was open before the
// recording began is not owned and is left alone.
void MicAndTxLoop::release_if_unused(bool owned) {
  if (owned && !seq_.keyed() && !radio_.state.tx.vox_enabled && !playing_ && !capture_) release();
}

void MicAndTxLoop::record(std::span<const float> samples) {
  auto& buf = *loop_;
  const std::size_t room = buf.capacity - buf.samples.size();
  const std::size_t take = std::min(room, samples.size());
  buf.samples.insert(buf.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  const std::uint64_t len = buf.samples.size();
  // Counts from the last report, not in fixed steps: reads of 1,000 samples report at 5,000 and
  // 10,000. Reaching capacity reports at once.
  if (len < buf.capacity && len - reported_ < record_report_samples) return;
  reported_ = len;
  const bool full = len >= buf.capacity;
  // The last report already says that recording is over, although recording_ is cleared just
  // below.
  radio_.send_event(event::TxLoopStatus{len / 48'000.0f, buf.capacity / 48'000.0f, recording_ && !full, playing_});
  if (!full) return;
  recording_ = false;
  pending_events_.push_back(event::TxLoopRecorded{buf.samples, 48'000});
  CORVAT_DEBUG(mic_log_target, "[TX-loop] record auto-stop (buffer full at {} samples)", len);
  release_if_unused(buf.owned_mic);
}

void MicAndTxLoop::load(std::span<const float> clip, std::uint32_t rate) {
  // Bounded before anything is allocated: a client picks both the length and the rate.
  auto samples = resample_to_48k(clip, rate);
  // A refused clip leaves the present one, and any recording or playback, untouched.
  if (!samples) {
    CORVAT_WARN(mic_log_target, "[TX-loop] loaded clip longer than {:.0f} s at 48 kHz — ignored",
                limits::max_loop_seconds);
    return;
  }
  const std::size_t n = samples->size();
  recording_ = false;
  playing_ = false;
  loop_.emplace();
  loop_->samples = std::move(*samples);
  // At least one sample, so an empty clip does not report a capacity of zero.
  loop_->capacity = std::max<std::size_t>(n, 1);
  radio_.send_event(event::TxLoopStatus{n / 48'000.0f, std::max<std::size_t>(n, 1) / 48'000.0f, false, false});
  CORVAT_DEBUG(mic_log_target, "[TX-loop] loaded {} samples ({} Hz -> {} Hz)", n, rate, 48'000);
}

// Changes nothing until every check has passed, so a refused request leaves a current playback
// running.
bool MicAndTxLoop::start_playing(bool transmit, bool repeat, bool tx_is_cw) {
  if (transmit && tx_is_cw) {
    CORVAT_WARN(mic_log_target, "[TX-loop] transmit play requested in CW mode — ignored");
    return false;
  }
  // A clip already playing may be started again while keyed; a key held down for another reason
  // refuses it.
  if (transmit && seq_.keyed() && !playing_) {
    CORVAT_WARN(mic_log_target, "[TX-loop] transmit play requested while already keyed — ignored");
    return false;
  }
  if (!transmit && seq_.keyed()) {
    CORVAT_WARN(mic_log_target, "[TX-loop] monitor preview requested while keyed — ignored");
    return false;
  }
  if (!loop_) {
    CORVAT_WARN(mic_log_target, "[TX-loop] play requested but no buffer recorded");
    return false;
  }
  if (loop_->samples.empty()) {
    CORVAT_WARN(mic_log_target, "[TX-loop] play requested but buffer is empty");
    return false;
  }
  loop_->position = 0;
  loop_->ended = false;
  loop_->transmit = transmit;
  loop_->one_shot = !repeat;
  playing_ = true;
  return true;
}

// Tells whether the clip was going on the air, in which case the caller must also release the
// transmitter.
bool MicAndTxLoop::stop_playing() {
  const bool transmit = loop_ && loop_->transmit;
  playing_ = false;
  return transmit;
}

// False means nothing was playing and the caller has nothing to undo. On true it still has to send
// the status and end the keying.
bool MicAndTxLoop::stop_for_ptt() {
  if (!playing_) return false;
  playing_ = false;
  if (loop_) loop_->transmit = false;
  return true;
}

// The returned span views buffer_, so it holds until the next read() or drain() overwrites it. It
// is empty without a microphone or waiting samples.
std::span<const float> MicAndTxLoop::read() {
  std::size_t count = 0;
  if (mic_) {
    const std::size_t want = std::min(mic_->available(), buffer_.size());
    if (want > 0) count = mic_->read(std::span(buffer_).first(want));
  }
  const auto samples = std::span<const float>(buffer_).first(count);
  if (count > 0) {
    if (capture_) capture_consume(samples);
    if (recording_ && loop_) record(samples);
  }
  return samples;
}

// Needs a clip in loop_. Fills the whole block, with silence wherever the clip gives nothing.
MicAndTxLoop::Played MicAndTxLoop::play(std::span<IqSample> out, std::size_t lead, double gain) {
  auto& buf = *loop_;
  const std::uint64_t len = buf.samples.size();
  for (std::size_t k = 0; k < out.size(); ++k) {
    double v = 0.0;
    // The clip does not advance during the lead, so its beginning is not lost. A one-shot clip of
    // 3 samples with a lead of 1 fills a block of 5 as silence, three samples, silence.
    if (k >= lead && !buf.ended && len > 0) {
      if (buf.position < len) v = buf.samples[buf.position];
      ++buf.position;
      if (buf.one_shot && buf.position >= len) buf.ended = true;
      // The position runs on past the end to count the pause: 3 samples with a gap of 2 give three
      // samples, two silent ones, then the first again.
      if (!buf.one_shot && buf.position >= len + buf.gap) buf.position = 0;
    }
    out[k] = {v * gain, 0.0};
  }
  // An empty clip ends on its first block. The result tells the caller whether a transmission
  // ended with the clip.
  if (!buf.ended && len > 0) return Played::Going;
  playing_ = false;
  send_status(false);
  return buf.transmit ? Played::EndedTransmitting : Played::Ended;
}

void MicAndTxLoop::flush_events() {
  while (!pending_events_.empty()) {
    // A failed try_send drops what it was given: a copy goes, the original waits for room.
    auto sent = radio_.task_ends.events.try_send(pending_events_.front());
    if (!sent) {
      // A closed channel will take nothing more, so the queue is dropped; a full one keeps it, in
      // order, for the next call.
      if (sent.error() == base::ChannelError::closed) pending_events_.clear();
      break;
    }
    pending_events_.pop_front();
  }
}

}  // namespace corvat::radio::detail
