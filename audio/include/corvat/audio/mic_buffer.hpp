// The bounded queue of microphone samples between a DSP session and its radio.
//
// The session decodes client microphone frames and pushes them into the writer; the
// radio's transmit path drains the reader at its own pace. When the radio falls
// behind, or stops reading, only the newest samples are kept, so transmit audio
// never lags the operator by more than the capacity.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

namespace corvat::audio {

// What the session knows of when the samples still to come will arrive. A rule that takes a
// quiet microphone for a gone client waits for them.
struct MicDelay {
  // Known to be late: the client's frames wait behind a packet lost on its connection, or the
  // connection has gone unheard for a moment.
  bool late = false;
  // Not known to be late, but possibly held up this long on their way: the client's path lost
  // packets a moment ago, and a client waiting on its own retransmission timer sends nothing
  // that shows it.
  std::chrono::milliseconds may_lag{0};
  friend bool operator==(const MicDelay&, const MicDelay&) = default;
};

// How a radio's transmit path takes microphone samples.
class MicSource {
 public:
  virtual ~MicSource() = default;
  // Number of samples waiting.
  virtual std::size_t available() = 0;
  // Moves the oldest min(dest.size(), available()) samples to the front of `dest`, in
  // order, and returns how many it moved. Never blocks beyond the queue's own lock.
  virtual std::size_t read(std::span<float> dest) = 0;
  // What is known of when the samples still to come will arrive (see MicDelay).
  virtual MicDelay delay() { return {}; }
};

namespace mic {
struct Queue;  // the shared, locked sample queue
}

// The reading end of a MicBuffer; copies share the same queue.
class MicReader {
 public:
  std::size_t available() const;
  std::size_t read(std::span<float> dest) const;
  MicDelay delay() const;

 private:
  friend class MicBuffer;
  explicit MicReader(std::shared_ptr<mic::Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<mic::Queue> queue_;
};

// The writing end. The queue lives until the writer and every reader are gone.
class MicBuffer {
 public:
  // 0.4 s at 48000 samples per second.
  static constexpr std::size_t default_capacity = 19200;

  struct Parts;
  // A new, empty buffer: the writer, its capacity and a reader on the same queue.
  static Parts create();

  struct PushResult {
    std::size_t pushed = 0;   // samples given
    std::size_t dropped = 0;  // oldest samples removed to respect the capacity
    friend bool operator==(const PushResult&, const PushResult&) = default;
  };
  // Appends `samples`; when the queue then holds more than `capacity`, the oldest are
  // dropped. A block longer than the capacity leaves only its own newest samples.
  PushResult push(std::span<const float> samples);
  // Says when the samples still to come will arrive (see MicDelay); from any thread.
  void set_delay(MicDelay delay);

  std::size_t capacity() const noexcept { return capacity_; }
  // Another reader on this buffer's queue.
  MicReader reader() const { return MicReader(queue_); }

 private:
  explicit MicBuffer(std::shared_ptr<mic::Queue> queue, std::size_t capacity)
      : queue_(std::move(queue)), capacity_(capacity) {}
  std::shared_ptr<mic::Queue> queue_;
  std::size_t capacity_;
};

struct MicBuffer::Parts {
  MicBuffer writer;
  std::size_t capacity;
  MicReader reader;
};

namespace mic {

// A MicSource that drains `reader`.
std::unique_ptr<MicSource> buffer_source(MicReader reader);

// The microphone part of a radio's options: the source its transmit path reads.
// The radio core owns the rest of its options; this slot is all the buffer needs.
struct MicOptions {
  std::unique_ptr<MicSource> mic_source;
};

// Makes `reader` the radio's microphone source, releasing any source installed before.
void install_buffer_source(MicOptions& options, MicReader reader);

}  // namespace mic
}  // namespace corvat::audio
