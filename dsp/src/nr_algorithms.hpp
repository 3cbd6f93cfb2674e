// The algorithm states an NrBlock owns.
#pragma once

#include <algorithm>
#include <memory>
#include <numeric>
#include <span>

#include "corvat/dsp/nr_block.hpp"
#include "multiband_expander.hpp"
#include "omlsa.hpp"
#include "sample_queue.hpp"
#include "spectral_nr.hpp"
#include "ssb_rnn.hpp"
#include "stock_rnn_nr.hpp"

namespace corvat::dsp {

// Feeds a hop algorithm whole hops only. A block that is not a multiple of the hop leaves
// its remainder for the next block; zero-padding each short block instead would chop the
// audio at the block rate (CW runs 64-sample blocks). The output then needs a lead of
// hop - gcd(block, hop) samples, queued as zeros on the first block, after which blocks
// of that length always find a full block queued. Blocks of whole hops (1024 samples)
// get no lead and no added delay.
template <class Algorithm>
class HopFramer {
 public:
  static constexpr std::size_t hop = Algorithm::hop;

  void process(Algorithm& algorithm, std::span<Sample> block) {
    if (fresh_) {
      fresh_ = false;
      if (block.size() % hop != 0) {
        for (std::size_t i = std::gcd(block.size(), hop); i < hop; ++i) output_.push(0.0);
      }
    }
    for (const Sample& x : block) {
      algorithm.hop_in[pending_++] = x.real();
      if (pending_ == hop) {
        algorithm.process_hop();
        output_.push(algorithm.hop_out);
        pending_ = 0;
      }
    }
    const std::size_t take = std::min(block.size(), output_.size());
    for (std::size_t i = 0; i < take; ++i) block[i].real(output_.front()[i]);
    for (std::size_t i = take; i < block.size(); ++i) block[i].real(0.0);
    output_.pop(take);
  }

  void clear() {
    fresh_ = true;
    pending_ = 0;
    output_.clear();
  }

  std::size_t queued() const { return output_.size(); }

 private:
  std::size_t pending_ = 0;
  bool fresh_ = true;
  detail::SampleQueue<double> output_{4 * hop};
};

struct NrBlock::Algorithms {
  explicit Algorithms(double sample_rate);

  // Clear an algorithm's state together with its framing.
  void clear_spectral() {
    spectral.clear();
    spectral_framer.clear();
  }
  void reset_expander() {
    expander.reset();
    expander_framer.clear();
  }

  SpectralNr spectral;
  HopFramer<SpectralNr> spectral_framer;
  std::unique_ptr<StockRnnNr> stock;
  std::unique_ptr<SsbRnnNr> ssb;
  ExpanderNr expander;
  HopFramer<ExpanderNr> expander_framer;
  OmLsaNr omlsa;
};

// The SSB reducer's compiled-in weights (empty when the build had none).
std::span<const std::uint8_t> ssb_weights();

}  // namespace corvat::dsp
