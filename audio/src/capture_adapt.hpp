// Presents a capture device's format as the caller's: passthrough, a mono mix-down of a
// multi-channel device, a fixed-ratio sample-rate conversion, or the mix-down followed by
// the conversion. The ratio is set once: nothing watches the ring or the device clock, so
// a device that runs slightly fast or slow only shows up as dropped samples.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvat/audio/ring.hpp"

namespace corvat::audio {

class CaptureAdapter {
 public:
  static std::expected<CaptureAdapter, std::string> create(std::uint32_t device_rate, std::uint16_t device_channels,
                                                           std::uint32_t caller_rate, std::uint16_t caller_channels);

  // One block as the device delivered it (interleaved, device channels); what the ring
  // does not take is added to `overrun`. Allocates only when a mix-down block is longer
  // than any before it (and longer than 4096 frames).
  void process(std::span<const float> block, SampleProducer& ring, std::atomic<std::size_t>& overrun);

  bool passthrough() const noexcept { return !mixdown_ && !resampler_; }
  std::size_t chunk_frames() const noexcept { return resampler_ ? resampler_->chunk_frames : 0; }
  std::size_t filled() const noexcept { return resampler_ ? resampler_->filled : 0; }
  std::size_t scratch_frames() const noexcept { return mixdown_ ? mixdown_->scratch.size() : 0; }

 private:
  struct Mixdown {
    std::uint16_t device_channels;
    std::vector<float> scratch;
  };
  struct SoxrDeleter {
    void operator()(void* soxr) const noexcept;
  };
  struct Resampler {
    std::unique_ptr<void, SoxrDeleter> converter;
    std::size_t channels;
    std::size_t chunk_frames;
    std::size_t max_out;
    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> output;
    std::vector<const float*> input_ptrs;
    std::vector<float*> output_ptrs;
    std::vector<float> interleaved;
    std::size_t filled = 0;
  };

  static void push_counted(std::span<const float> samples, SampleProducer& ring, std::atomic<std::size_t>& overrun);

  std::unique_ptr<Mixdown> mixdown_;
  std::unique_ptr<Resampler> resampler_;
};

}  // namespace corvat::audio
