// Lock-free single-producer single-consumer rings of interleaved 32-bit float samples:
// the boundary between a sound-card stream's worker thread and its owner.
//
//   auto [producer, consumer] = make_sample_ring(38400);
//   producer.push(block);             // takes what fits, never blocks
//   consumer.pop(buffer);             // takes what is there, never blocks
//
// `CaptureConsumer` is what a capture hands its caller; `PlaybackProducer` what a
// playback hands its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace corvat::audio {

namespace detail {
struct SampleRing;
}

class SampleConsumer {
 public:
  SampleConsumer() = default;
  // Samples waiting to be read.
  std::size_t available() const noexcept;
  // Moves up to out.size() samples into `out`; returns how many.
  std::size_t pop(std::span<float> out) noexcept;
  std::size_t capacity() const noexcept;

 private:
  friend std::pair<class SampleProducer, SampleConsumer> make_sample_ring(std::size_t);
  explicit SampleConsumer(std::shared_ptr<detail::SampleRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::SampleRing> ring_;
};

class SampleProducer {
 public:
  SampleProducer() = default;
  // Appends from the front of `samples` until the ring is full; returns how many it took.
  std::size_t push(std::span<const float> samples) noexcept;
  std::size_t room() const noexcept;

 private:
  friend std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t);
  explicit SampleProducer(std::shared_ptr<detail::SampleRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::SampleRing> ring_;
};

std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity);

// The ring size of a stream: 0.1 s at the caller's format, at least 38400 samples so a
// reader may stall 0.8 s of 48 kHz mono without loss.
constexpr std::size_t ring_capacity(std::uint32_t rate, std::uint16_t channels) noexcept {
  std::size_t wanted = std::size_t{rate / 10} * channels;
  return wanted > 38400 ? wanted : 38400;
}

using CaptureConsumer = SampleConsumer;
using PlaybackProducer = SampleProducer;

}  // namespace corvat::audio
