/*
 * Runs stages in place and in order, each on the samples its predecessor left.
 */
#include "corvat/dsp/stage.hpp"

namespace corvat::dsp {

std::size_t StageChain::process(std::span<Sample> block) {
  std::size_t m = block.size();
  for (auto& stage : stages) {
    stage->process(block.first(m));
    m = stage->output_len(m);
  }
  return m;
}

}  // namespace corvat::dsp
