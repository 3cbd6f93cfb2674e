// The stock recurrent noise reducer (modes Nr2 and Nr3): the recurrent frame algorithm
// at the chain rate on 480-sample frames, fed through sample queues so any block length
// works. The two modes differ only in the weight set.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "corvat/dsp/stage.hpp"
#include "rnn_frame.hpp"
#include "sample_queue.hpp"

namespace corvat::dsp {

enum class WeightSet : std::uint8_t { Nr2, Nr3 };

// The compiled-in blob of a set.
std::span<const std::uint8_t> weights_blob(WeightSet set);

// Converts the real parts to float on the scale of 16-bit audio and queues them.
void queue_scaled(std::span<const Sample> block, detail::SampleQueue<float>& queue);

class StockRnnNr {
 public:
  static constexpr std::size_t frame = 480;

  StockRnnNr();

  // Runs every whole queued frame and writes the output queue's front over the block.
  void process(std::span<Sample> block);
  // Parses the set's blob again (the recurrent state restarts) and clears everything.
  void select(WeightSet set);
  void clear();
  // Queues n samples of silence ahead of the output: a reducer started under running audio
  // takes at once the lead it would otherwise build over its first blocks, ending each of
  // them in zeros.
  void lead(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) output_.push(0.0f);
  }

  bool has_model() const { return frame_.has_model(); }
  WeightSet weight_set() const { return set_; }
  void set_exponent(float e) { frame_.exponent = e; }
  float exponent() const { return frame_.exponent; }
  std::size_t input_queued() const { return input_.size(); }
  std::size_t output_queued() const { return output_.size(); }
  RnnFrame& frame_algorithm() { return frame_; }

 private:
  detail::SampleQueue<float> input_{15360};
  detail::SampleQueue<float> output_{15360};
  RnnFrame frame_;
  WeightSet set_ = WeightSet::Nr2;
  std::array<float, frame> out_{};
};

}  // namespace corvat::dsp
