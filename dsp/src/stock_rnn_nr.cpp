/*
 * Denoises audio by cutting it into frames between an input and an output queue. A block is
 * scaled, queued, run through the network in whole frames and overwritten from the output side,
 * while a remainder under 480 samples waits for the next call.
 */
#include "stock_rnn_nr.hpp"

#include "embedded_weights.hpp"

namespace corvat::dsp {

std::span<const std::uint8_t> weights_blob(WeightSet set) {
  return detail::embedded_weights(set == WeightSet::Nr2 ? "nr2" : "nr3");
}

void queue_scaled(std::span<const Sample> block, detail::SampleQueue<float>& queue) {
  // Works in pieces through a fixed buffer: 600 samples go as 256, 256 and 88.
  std::array<float, 256> scaled;
  for (std::size_t at = 0; at < block.size(); at += scaled.size()) {
    const std::size_t n = std::min(scaled.size(), block.size() - at);
    for (std::size_t i = 0; i < n; ++i) scaled[i] = static_cast<float>(block[at + i].real()) * 32767.0f;
    queue.push(std::span<const float>(scaled.data(), n));
  }
}

StockRnnNr::StockRnnNr() : frame_(stock_rnn_layout, weights_blob(WeightSet::Nr2)) {}

void StockRnnNr::process(std::span<Sample> block) {
  queue_scaled(block, input_);
  while (input_.size() >= frame) {
    frame_.process(std::span<const float>(input_.front(), frame), out_);
    input_.pop(frame);
    output_.push(out_);
  }
  drain_queue(output_, block);
}

void StockRnnNr::select(WeightSet set) {
  set_ = set;
  frame_.load(weights_blob(set));
  clear();
}

void StockRnnNr::clear() {
  input_.clear();
  output_.clear();
  frame_.clear();
}

}  // namespace corvat::dsp
