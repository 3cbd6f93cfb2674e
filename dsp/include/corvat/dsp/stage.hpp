// The processing stage interface shared by the receive and transmit chains.
//
// A stage works in place on a block of complex 64-bit samples. Before the demodulator a
// sample is (I, Q); from the demodulator on the first component carries the audio and the
// second is 0, except in WFM (second = stereo difference, already blended) and SPEC
// (I/Q passed through). A stage may shorten the block (the WFM demodulator decimates by
// 4): `output_len` says how many samples it leaves at the front.
//
//   StageChain chain = rx::build_chain(Mode::USB, 48000, 1024);
//   if (auto* agc = find_stage<Agc>(chain)) agc->set_mode(AgcMode::Fast);
//
// Owners change one stage by finding it by type; a chain without that stage makes the
// change a no-op. Stages are built once, allocate nothing per block and are touched from
// one thread only.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvat::dsp {

using Sample = std::complex<double>;

class DspStage {
 public:
  virtual ~DspStage() = default;

  // Processes the block in place.
  virtual void process(std::span<Sample> block) = 0;
  // Number of valid samples left at the front of the block for an input of n.
  virtual std::size_t output_len(std::size_t n) const { return n; }
  // The stage now runs at this rate; rate-dependent coefficients are recomputed.
  virtual void set_sample_rate(std::uint32_t rate) = 0;
  // Tells a stage behind the demodulator that wideband FM (stereo) is active.
  virtual void set_wfm(bool /*on*/) {}
  // Clears the running state (histories, envelopes, counters) and keeps the settings.
  virtual void reset() {}
  virtual std::string_view name() const { return "Unnamed"; }
};

struct StageChain {
  std::vector<std::unique_ptr<DspStage>> stages;
  std::uint32_t sample_rate = 0;

  // Runs every stage over the first n samples; returns the samples left at the front.
  std::size_t process(std::span<Sample> block);
};

// The first stage of type T in chain order, or null. Stage types are final, so the
// type test is exact.
template <class T>
T* find_stage(StageChain& chain) {
  for (auto& stage : chain.stages) {
    if (auto* found = dynamic_cast<T*>(stage.get())) return found;
  }
  return nullptr;
}

template <class T>
const T* find_stage(const StageChain& chain) {
  for (const auto& stage : chain.stages) {
    if (const auto* found = dynamic_cast<const T*>(stage.get())) return found;
  }
  return nullptr;
}

}  // namespace corvat::dsp
