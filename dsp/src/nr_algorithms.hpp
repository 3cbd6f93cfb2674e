// The algorithm states an NrBlock owns.
#pragma once

#include <memory>

#include "corvat/dsp/nr_block.hpp"
#include "multiband_expander.hpp"
#include "omlsa.hpp"
#include "spectral_nr.hpp"
#include "ssb_rnn.hpp"
#include "stock_rnn_nr.hpp"

namespace corvat::dsp {

struct NrBlock::Algorithms {
  explicit Algorithms(double sample_rate);

  SpectralNr spectral;
  std::unique_ptr<StockRnnNr> stock;
  std::unique_ptr<SsbRnnNr> ssb;
  ExpanderNr expander;
  OmLsaNr omlsa;
};

// The SSB reducer's compiled-in weights (empty when the build had none).
std::span<const std::uint8_t> ssb_weights();

}  // namespace corvat::dsp
