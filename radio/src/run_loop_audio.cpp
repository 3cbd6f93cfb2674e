// The run loop's sound-card threads (local output, microphone capture), the microphone slot,
// the TX-tune capture and the TX-loop recording.
#include <algorithm>
#include <cmath>
#include <limits>

#include "corvat/audio/engine.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/log.hpp"
#include "corvat/radio/run_support.hpp"
#include "run_loop.hpp"
#include "run_loop_audio.hpp"

namespace corvat::radio::detail {

namespace {


// Runs each sound stream on a thread of its own and manages the one microphone slot that PTT, the
// timed capture and the loop recording share. An opener runs on the new thread, its answer comes
// back over a oneshot, and the caller receives either the stream's ring end together with the
// thread's stop handle, or an error. Whoever finds the slot empty opens the microphone and notes
// that in its own buffer, so the end of that take can close it again if nothing checked there
// still needs it. The start coroutines fill capture_ and loop_, which capture_consume and
// loop_record then dereference unchecked.
template <class T>
using StartResult = std::expected<T, std::string>;

// Starts a thread that opens a stream with `open`, answers once, then keeps the engine (and
// so the stream) until told to stop.
template <class T, class Open>
boost::asio::awaitable<SoundStart<T>> start_sound_thread(std::shared_ptr<audio::StreamHost> host, Open open) {
  auto [answer_tx, answer_rx] = base::oneshot<StartResult<T>>();
  std::promise<void> stop;
  std::thread thread([host = std::move(host), open = std::move(open), answer = std::move(answer_tx),
                      stopped = stop.get_future()]() mutable {
    // Created on this thread's stack, so the engine lives exactly as long as the lambda runs. A
    // null host selects ALSA.
    auto engine = audio::AudioEngine::create(host ? host : audio::alsa_host());
    // The opener words the failure, so output and microphone errors stay distinguishable in the
    // log.
    if (!engine) {
      (void)answer.send(std::unexpected(open.engine_error(engine.error())));
      return;
    }
    auto opened = open(*engine);
    const bool ok = opened.has_value();
    (void)answer.send(std::move(opened));
    // A failed open returns at once; only a running stream waits for the stop signal, which holds
    // the engine in scope.
    if (!ok) return;
    stopped.wait();
  });
  SoundStart<T> result;
  // Three outcomes: a stream, an error text, or no answer at all because the thread ended without
  // sending. The last leaves both value and error empty, which callers log as an unexpected exit.
  auto answer = co_await answer_rx.recv();
  if (answer && answer->has_value()) {
    result.value.emplace(std::move(**answer));
    // Thread and promise travel together, since the thread ends only once that promise is
    // fulfilled or destroyed.
    result.thread = SoundThread(std::move(thread), std::move(stop));
  } else {
    if (answer) result.error = answer->error();
    // Signalled before the join, so the join cannot block on a thread still waiting for it.
    stop.set_value();
    thread.join();
  }
  co_return result;
}

struct OpenOutput {
  std::optional<std::string> device;
  std::shared_ptr<audio::Sidetone> sidetone;
  std::string engine_error(const std::string& e) const { return "Failed to create audio engine: " + e; }
  StartResult<audio::PlaybackProducer> operator()(audio::AudioEngine& engine) {
    if (device) {
      if (auto set = engine.set_output_device(*device); !set) return std::unexpected(set.error());
    }
    auto started = engine.start_playback(48'000, 2, sidetone, false);
    if (!started) return std::unexpected("Failed to start audio output: " + started.error());
    return std::move(*started);
  }
};

struct OpenMic {
  std::optional<std::string> device;
  std::string engine_error(const std::string& e) const { return "mic engine: " + e; }
  StartResult<audio::CaptureConsumer> operator()(audio::AudioEngine& engine) {
    if (device) {
      if (auto set = engine.set_input_device(*device); !set) return std::unexpected(set.error());
    }
    auto started = engine.start_capture(48'000, 1);
    if (!started) return std::unexpected("mic start: " + started.error());
    return std::move(*started);
  }
};

}  // namespace

boost::asio::awaitable<SoundStart<audio::PlaybackProducer>> start_output_thread(
    std::shared_ptr<audio::StreamHost> host, std::optional<std::string> device, std::shared_ptr<audio::Sidetone> sidetone) {
  // Named, not braced inside the co_await: the compiler mishandles such temporaries.
  OpenOutput open{std::move(device), std::move(sidetone)};
  co_return co_await start_sound_thread<audio::PlaybackProducer>(std::move(host), std::move(open));
}

boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> start_mic_thread(std::shared_ptr<audio::StreamHost> host,
                                                                            std::optional<std::string> device) {
  OpenMic open{std::move(device)};
  co_return co_await start_sound_thread<audio::CaptureConsumer>(std::move(host), std::move(open));
}

boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> RunLoop::open_mic() {
  return start_mic_thread(options_.audio_host, radio_.audio_input_device);
}

// Requires started.value to be set. Clearing mic_is_session_ marks the slot as holding the host's
// own microphone.
void RunLoop::adopt_mic(SoundStart<audio::CaptureConsumer>& started) {
  mic_ = std::make_unique<RingMicSource>(std::move(*started.value));
  mic_is_session_ = false;
  mic_thread_ = std::move(started.thread);
}

// Lets go of the thread before the source that reads from it, the reverse of adopt_mic.
void RunLoop::release_mic() {
  mic_thread_ = SoundThread{};
  mic_.reset();
  mic_is_session_ = false;
}

// Discards what is queued and returns the count, overwriting mic_buf_ as scratch. With 2,500
// samples waiting and a 1,024-sample buffer, the passes read 1,024, 1,024 and 452.
std::size_t RunLoop::drain_mic() {
  if (!mic_) return 0;
  std::size_t drained = 0;
  while (const std::size_t avail = std::min(mic_->available(), mic_buf_.size())) {
    const std::size_t got = mic_->read(std::span(mic_buf_).first(avail));
    // Without this, a source that reports samples but delivers none would spin the loop forever.
    if (got == 0) break;
    drained += got;
  }
  return drained;
}

boost::asio::awaitable<void> RunLoop::mic_for_ptt() {
  if (mic_ && headless_) {
    CORVAT_DEBUG(loop_log_target, "[TX] PTT ON — headless mic, pre-buffer kept");
    co_return;
  }
  // A local microphone may have been open for a while, so audio from before the key-down is thrown
  // away instead of being transmitted late.
  if (mic_) {
    if (const auto drained = drain_mic()) CORVAT_DEBUG(loop_log_target, "[TX] Drained {} stale mic samples", drained);
    CORVAT_DEBUG(loop_log_target, "[TX] PTT ON — mic already active");
    co_return;
  }
  if (headless_) {
    // The operator is remote: the host's microphone would put the room on the air.
    CORVAT_WARN(loop_log_target, "[TX] PTT ON — no session microphone, transmitting silence");
    co_return;
  }
  // Reached only with an empty slot on a non-headless host. A failure is logged and PTT is not
  // refused here.
  auto started = co_await open_mic();
  if (started.value) {
    adopt_mic(started);
    CORVAT_DEBUG(loop_log_target, "[TX] PTT ON — mic capture started (48kHz mono)");
  } else if (started.error) {
    CORVAT_WARN(loop_log_target, "[TX] PTT ON — {}", *started.error);
  } else {
    CORVAT_WARN(loop_log_target, "[TX] PTT ON — mic thread exited unexpectedly");
  }
}

boost::asio::awaitable<void> RunLoop::capture_mic_input(std::uint32_t duration_ms) {
  // The client chooses the length; capped before the capture reserves room for it.
  const std::uint32_t ms = std::min(std::max<std::uint32_t>(duration_ms, 1), radio_messages::limits::max_capture_ms);
  // 48 samples per millisecond at 48 kHz: 250 ms gives 12,000, and a request of 0 is raised to 1
  // ms, or 48. Widened before multiplying.
  const std::size_t target = static_cast<std::size_t>(ms) * 48;
  bool owned = false;
  if (!mic_) {
    // An empty MicCaptured still answers the client when no microphone can be had.
    auto empty = [this](std::string_view warning) {
      if (!radio_.event_sender.try_send(event::MicCaptured{{}, 48'000})) CORVAT_WARN(loop_log_target, "{}", warning);
    };
    if (headless_) {
      empty("[TX-tune] event channel full, MicCaptured(empty) dropped");
      co_return;
    }
    auto started = co_await open_mic();
    if (!started.value) {
      if (started.error)
        CORVAT_WARN(loop_log_target, "[TX-tune] mic open failed: {}", *started.error);
      else
        CORVAT_WARN(loop_log_target, "[TX-tune] mic thread exited unexpectedly");
      empty("[TX-tune] event channel full, MicCaptured(empty) dropped");
      co_return;
    }
    adopt_mic(started);
    owned = true;
    CORVAT_DEBUG(loop_log_target, "[TX-tune] Mic opened for capture (no PTT)");
  }
  drain_mic();
  capture_.emplace();
  capture_->samples.reserve(target);
  capture_->target = target;
  capture_->owned_mic = owned;
  CORVAT_DEBUG(loop_log_target, "[TX-tune] capture started: {} ms = {} samples (owned_mic={})", duration_ms, target, owned);
}

void RunLoop::capture_consume(std::span<const float> samples) {
  auto& c = *capture_;
  // Never exceeds the target: with 11,900 of 12,000 held, a 256-sample block contributes 100 and
  // the rest is ignored.
  const std::size_t take = std::min(c.target - c.samples.size(), samples.size());
  c.samples.insert(c.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  if (c.samples.size() < c.target) return;
  if (!radio_.event_sender.try_send(event::MicCaptured{std::move(c.samples), 48'000}))
    CORVAT_WARN(loop_log_target, "[TX-tune] event channel full, MicCaptured dropped");
  // Copied out first, because c refers into capture_ and dangles after the reset.
  const bool owned = c.owned_mic;
  capture_.reset();
  // A transmission or VOX may have come to rely on this microphone meanwhile, so it then stays
  // open.
  if (!seq_.keyed() && owned && !st().tx.vox_enabled) {
    release_mic();
    CORVAT_DEBUG(loop_log_target, "[TX-tune] capture-owned mic released");
  }
  CORVAT_DEBUG(loop_log_target, "[TX-tune] capture complete, MicCaptured emitted");
}

void RunLoop::send_loop_status(bool playing) {
  const float len = loop_ ? static_cast<float>(loop_->samples.size()) / 48'000.0f : 0.0f;
  const float cap = loop_ ? static_cast<float>(loop_->capacity) / 48'000.0f : 0.0f;
  radio_.send_event(event::TxLoopStatus{len, cap, loop_recording_, playing});
}

boost::asio::awaitable<void> RunLoop::tx_loop_record_start(double max_seconds) {
  // NaN is caught separately because clamp would pass it through, and converting it to an integer
  // is undefined. Otherwise 0.1 becomes 0.5 s (24,000 samples) and 90 becomes 60 s (2,880,000).
  const double seconds = std::isnan(max_seconds) ? 0.5 : std::clamp(max_seconds, 0.5, 60.0);
  const auto capacity = static_cast<std::uint64_t>(seconds * 48'000.0);
  bool owned = false;
  if (!mic_) {
    if (headless_) {
      CORVAT_WARN(loop_log_target, "[TX-loop] record requested but no mic source available (headless)");
      // Describes any earlier recording, which survives a refused request, beside the newly
      // requested capacity.
      const float len = loop_ ? static_cast<float>(loop_->samples.size()) / 48'000.0f : 0.0f;
      radio_.send_event(event::TxLoopStatus{len, static_cast<float>(seconds), false, loop_playing_});
      co_return;
    }
    auto started = co_await open_mic();
    if (!started.value) {
      if (started.error)
        CORVAT_WARN(loop_log_target, "[TX-loop] mic open failed: {}", *started.error);
      else
        CORVAT_WARN(loop_log_target, "[TX-loop] mic thread exited unexpectedly");
      co_return;
    }
    adopt_mic(started);
    owned = true;
  }
  drain_mic();
  loop_recording_ = true;
  loop_playing_ = false;
  loop_reported_ = 0;
  // Replaces the earlier recording, only after a microphone is secured and the playing flag
  // cleared.
  loop_.emplace();
  loop_->samples.reserve(capacity);
  loop_->capacity = capacity;
  loop_->owned_mic = owned;
  radio_.send_event(event::TxLoopStatus{0.0f, static_cast<float>(seconds), true, false});
  CORVAT_DEBUG(loop_log_target, "[TX-loop] record start (max {:.1f}s, owned_mic={})", seconds, owned);
}

// Closes the microphone only if the recording opened it and neither transmission, VOX, loop
// playback nor a timed capture is using it.
void RunLoop::release_mic_if_unused(bool owned) {
  if (owned && !seq_.keyed() && !st().tx.vox_enabled && !loop_playing_ && !capture_) release_mic();
}

void RunLoop::loop_record(std::span<const float> samples) {
  auto& buf = *loop_;
  const std::size_t room = buf.capacity - buf.samples.size();
  const std::size_t take = std::min(room, samples.size());
  buf.samples.insert(buf.samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  const std::uint64_t len = buf.samples.size();
  // Reports progress about every 0.1 s, and at once when full. With 256-sample blocks the first
  // report comes after 19 blocks, at 4,864 samples, and the next interval counts from there.
  if (len < buf.capacity && len - loop_reported_ < 4'800) return;
  loop_reported_ = len;
  const bool full = len >= buf.capacity;
  // The final status already says recording has ended, although the flag is cleared just below.
  radio_.send_event(event::TxLoopStatus{len / 48'000.0f, buf.capacity / 48'000.0f, loop_recording_ && !full,
                                        loop_playing_});
  if (!full) return;
  loop_recording_ = false;
  // Copied, not moved, so loop_ keeps the recording after the event is queued.
  pending_events_.push_back(event::TxLoopRecorded{buf.samples, 48'000});
  CORVAT_DEBUG(loop_log_target, "[TX-loop] record auto-stop (buffer full at {} samples)", len);
  // Comes after the event is queued and the recording flag cleared, so the take is complete before
  // its microphone may close.
  release_mic_if_unused(buf.owned_mic);
}

}  // namespace corvat::radio::detail
