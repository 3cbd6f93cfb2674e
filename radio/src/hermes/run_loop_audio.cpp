// The run loop's sound-card threads (local output, microphone capture).
#include "hermes/run_loop_audio.hpp"

#include <pthread.h>

#include <expected>

#include "corvat/audio/engine.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/last_words.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/thread_rank.hpp"

namespace corvat::radio::detail {

namespace {

// Opens a playback or capture stream on a thread of its own and brings the stream's ring end back
// to the awaiting coroutine. Both entry points build a small opener object and pass it to one
// shared template, which runs it on the new thread and waits on a oneshot for the stream or an
// error text. A success hands over the ring end with a handle holding the thread and its stop
// promise; after a failure the thread is joined before the result returns.
template <class T>
using StartResult = std::expected<T, std::string>;

// Starts a thread that opens a stream with `open`, answers once, then keeps the engine (and
// so the stream) until told to stop.
template <class T, class Open>
boost::asio::awaitable<SoundStart<T>> start_sound_thread(std::shared_ptr<audio::StreamHost> host, Open open) {
  auto [answer_tx, answer_rx] = base::oneshot<StartResult<T>>();
  std::promise<void> stop;
  // The closure owns what it uses, the stop future included, so the thread does not depend on the
  // coroutine's frame.
  std::thread thread([host = std::move(host), open = std::move(open), answer = std::move(answer_tx),
                      stopped = stop.get_future()]() mutable {
    // Named for itself: it would show its starter's name (a lane's) with another rank.
    pthread_setname_np(pthread_self(), "radio-sound");
    base::install_signal_stack();
    base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
    // The engine is a local of this thread: it is built here and destroyed here when the lambda
    // returns.
    auto engine = audio::AudioEngine::create(host ? host : audio::alsa_host());
    if (!engine) {
      (void)answer.send(std::unexpected(open.engine_error(engine.error())));
      return;
    }
    auto opened = open(*engine);
    const bool ok = opened.has_value();
    (void)answer.send(std::move(opened));
    if (!ok) return;
    // A promise destroyed without a value also ends this wait; wait() does not throw for it, as
    // get() would.
    stopped.wait();
  });
  SoundStart<T> result;
  auto answer = co_await answer_rx.recv();
  if (answer && answer->has_value()) {
    result.value.emplace(std::move(**answer));
    result.thread = SoundThread(std::move(thread), std::move(stop));
  } else {
    // A thread that went away without an answer leaves both value and error empty, and callers
    // report that case separately.
    if (answer) result.error = answer->error();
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
    // Without a name the engine keeps its own choice of device; a refused name ends the start
    // before any stream is opened.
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

}  // namespace corvat::radio::detail
