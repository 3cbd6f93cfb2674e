// The fill callback of a playback stream: drains the playback ring into the device with a
// bounded latency and a start gate, and mixes in the CW sidetone sample-exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvat/audio/ring.hpp"
#include "corvat/audio/sidetone.hpp"

namespace corvat::audio {

class PlaybackState {
 public:
  PlaybackState(std::uint32_t rate, std::uint16_t channels, SampleConsumer ring, std::shared_ptr<Sidetone> sidetone,
                bool low_latency);

  // One buffer the device asks for, interleaved.
  void fill(std::span<float> data);

  std::size_t max_buffered() const noexcept { return max_buffered_; }
  std::size_t start_level() const noexcept { return start_level_; }
  std::size_t underrun_limit() const noexcept { return underrun_limit_; }
  bool started() const noexcept { return started_; }

 private:
  void mix_sidetone(std::span<float> data);

  SampleConsumer ring_;
  std::size_t max_buffered_;
  std::size_t start_level_;
  std::size_t underrun_limit_;
  bool started_ = false;
  std::size_t shortfall_ = 0;
  bool low_latency_;
  std::vector<float> scratch_;

  std::shared_ptr<Sidetone> sidetone_;
  KeyEdgeConsumer edges_;
  std::optional<bool> applied_key_;  // none: no sidetone attached
  std::optional<KeyEdge> pending_edge_;
  std::uint64_t pending_delay_ = 0;  // frames
  std::uint64_t samples_since_edge_ = 0;
  double last_frequency_hz_;
  double phase_step_;
  double ramp_step_;
  std::uint32_t rate_;
  double rate_f_;
  std::uint16_t channels_;
};

}  // namespace corvat::audio
