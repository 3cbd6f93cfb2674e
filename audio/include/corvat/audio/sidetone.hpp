// The CW sidetone shared by the keyer thread and the playback stream.
//
//   auto tone = Sidetone::create(600.0, 0.7f);
//   engine.start_playback(48000, 2, tone, false);   // the fill callback plays the edges
//   tone->push_key_edge(0, true);                    // from the keyer thread
//   tone->push_key_edge(60, false);                  // 60 ms (keyer ticks) later
//
// The keyer reports each key edge with the number of 1 ms ticks since the previous one;
// the playback callback replays them sample-exactly, so the operator hears the keyer's
// timing rather than the jitter of its thread. Scalars are lock-free atomics; only the
// edge producer slot has a lock, and the fill callback never takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvat::audio {

struct KeyEdge {
  std::uint32_t ticks = 0;  // whole keyer ticks (ms) since the previous edge
  bool key_down = false;    // the key state from this edge on
};

namespace detail {
struct EdgeRing;
}

// The reading end of one key-edge ring; owned by a playback stream's fill callback.
class KeyEdgeConsumer {
 public:
  KeyEdgeConsumer() = default;
  explicit KeyEdgeConsumer(std::shared_ptr<detail::EdgeRing> ring) : ring_(std::move(ring)) {}
  std::optional<KeyEdge> pop() noexcept;
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  std::shared_ptr<detail::EdgeRing> ring_;
};

class Sidetone {
 public:
  // Entries of each key-edge ring: far more than a fill callback ever leaves unread.
  static constexpr std::size_t edge_capacity = 1024;

  static std::shared_ptr<Sidetone> create(double frequency_hz, float volume);

  // Appends an edge to the ring of the stream started last; dropped silently when no
  // stream was ever attached or its ring is full.
  void push_key_edge(std::uint32_t ticks, bool key_down);

  // Makes a fresh key-edge ring the target of every later push and returns its reading
  // end; the previous ring is released by the producer side.
  KeyEdgeConsumer attach_edge_ring();

  std::atomic<double> frequency_hz;
  std::atomic<float> volume;
  std::atomic<double> phase{0.0};     // oscillator phase, radians
  std::atomic<double> envelope{0.0};  // 0..1
  std::atomic<bool> key_down{false};

  Sidetone(double frequency, float level) : frequency_hz(frequency), volume(level) {}

 private:
  std::mutex edge_mutex_;
  std::shared_ptr<detail::EdgeRing> edge_producer_;
};

}  // namespace corvat::audio
