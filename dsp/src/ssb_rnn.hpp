// The SSB recurrent noise reducer (mode Nr6): the recurrent frame algorithm at 12 kHz on
// 120-sample frames with a 240-point transform, bands up to 6 kHz, fed through a sinc
// converter from the chain rate and back. The converter carries a block's remainder
// (less than one 120-sample chunk) to the next block, so blocks of any length give a
// continuous 12 kHz stream and the queues stay bounded.

struct soxr;
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/dsp/stage.hpp"
#include "rnn_frame.hpp"
#include "sample_queue.hpp"

namespace corvat::dsp {

// One channel through a sinc converter in whole chunks of 120 input frames; a partial
// chunk waits for the next push. The converter runs in its polyphase mode, whose output
// follows the input steadily: the block-transform mode delivers in bursts of thousands
// of samples, which would leave the output queue short every few blocks.
class ChunkConverter {
 public:
  static constexpr std::size_t chunk = 120;

  // Stops the process when the converter cannot be built (rates are the program's own).
  ChunkConverter(double from, double to);

  // Converts every whole chunk of pending and new input; appends the output to out.
  void push(std::span<const float> in, detail::SampleQueue<float>& out);

 private:
  struct Delete {
    void operator()(soxr* s) const;
  };
  std::unique_ptr<soxr, Delete> soxr_;
  std::array<float, chunk> pending_{};
  std::size_t pending_count_ = 0;
  std::vector<float> scratch_;
};

class SsbRnnNr {
 public:
  static constexpr std::size_t frame = 120;
  static constexpr std::uint32_t rate = 12000;

  // The model is absent when the blob is empty or does not parse.
  explicit SsbRnnNr(std::span<const std::uint8_t> blob);

  // Converts the block to 12 kHz, runs every whole frame, converts back and writes the
  // output queue's front over the block.
  void process_block(std::span<Sample> block, std::uint32_t chain_rate);
  // Empties the queues, zeroes the memories and recurrent state, drops the converters.
  void reset();

  bool has_model() const { return frame_.has_model(); }
  void set_exponent(float e) { frame_.exponent = e; }
  float exponent() const { return frame_.exponent; }
  std::size_t input_queued() const { return input_.size(); }
  std::size_t output_queued() const { return output_.size(); }
  bool has_resamplers() const { return down_.has_value(); }
  RnnFrame& frame_algorithm() { return frame_; }

 private:
  detail::SampleQueue<float> input_{3840};
  detail::SampleQueue<float> output_{3840};
  RnnFrame frame_;
  std::optional<ChunkConverter> down_;
  std::optional<ChunkConverter> up_;
  std::uint32_t resampler_rate_ = rate;
  std::vector<float> scaled_;
  std::array<float, frame> out_{};
};

}  // namespace corvat::dsp
