// The run loop's sound-card threads: each opens one stream (the local output or the
// microphone) on an audio engine of its own, answers once, and keeps the stream until its
// handle is dropped. Private to the radio library.
//
//   auto started = co_await start_output_thread(host, device, sidetone);
//   if (started.value) { producer = std::move(*started.value); keep(std::move(started.thread)); }
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/ring.hpp"
#include "corvat/audio/sidetone.hpp"

namespace corvat::audio {
class StreamHost;
}

namespace corvat::radio::detail {

// One sound-card thread (output or microphone): it reports its start once, then sleeps until
// the promise is kept or dropped. Destroying the handle stops and joins it.
class SoundThread {
 public:
  SoundThread() = default;
  SoundThread(std::thread thread, std::promise<void> stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
  SoundThread(SoundThread&&) noexcept = default;
  SoundThread& operator=(SoundThread&& other) noexcept {
    if (this != &other) {
      stop();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~SoundThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.set_value();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::promise<void> stop_;
};

template <class T>
struct SoundStart {
  std::optional<T> value;     // the stream's ring end
  std::optional<std::string> error;  // the thread's failure text
  SoundThread thread;         // kept only with a value
};

// The local output (48 kHz stereo, the sidetone mixed in); none: ALSA's default device.
boost::asio::awaitable<SoundStart<audio::PlaybackProducer>> start_output_thread(
    std::shared_ptr<audio::StreamHost> host, std::optional<std::string> device, std::shared_ptr<audio::Sidetone> sidetone);
// The microphone (48 kHz mono).
boost::asio::awaitable<SoundStart<audio::CaptureConsumer>> start_mic_thread(std::shared_ptr<audio::StreamHost> host,
                                                                            std::optional<std::string> device);

}  // namespace corvat::radio::detail
