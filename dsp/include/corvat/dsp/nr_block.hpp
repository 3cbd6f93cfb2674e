// The noise-reduction stage of the receive chain (after the AGC, before the notch). It
// owns every reduction algorithm at once and runs the one the receiver's `NrMode` picks:
// Nr1 spectral subtraction, Nr2/Nr3 the recurrent network with the stock or the
// alternative weight set, Nr6 the 12 kHz SSB network (passes audio through while no
// weight set for it is compiled in), MultibandExpander and OmLsa.
//
//   auto* nr = find_stage<NrBlock>(rx.chain());
//   nr->set_mode(NrMode::Nr2);               // logs "NR: switching from Off to Nr2"
//   nr->set_strength(1.2f);
//
// Only the real component (the audio) is processed. Every algorithm keeps its inherent
// delay (Nr1 256 samples, expander 512, OmLsa 511, Nr2/Nr3 a 480-sample frame plus
// queueing). Setters clamp their values; a non-finite value is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::NrMode;

class StockRnnNr;

class NrBlock final : public DspStage {
 public:
  explicit NrBlock(std::uint32_t sample_rate = 48000);
  ~NrBlock() override;

  void process(std::span<Sample> block) override;
  // Clears the spectral state, rebuilds both recurrent reducers and re-announces the mode.
  void set_sample_rate(std::uint32_t rate) override;
  // Bypass while wideband FM runs; every change clears all algorithm state.
  void set_wfm(bool on) override;

  // A new mode starts its reducer afresh (OmLsa keeps its statistics); the same mode
  // changes nothing. Once audio has passed, the old mode stays heard while the new one
  // settles (50 ms), then hands over on a 10 ms raised cosine, so a change neither clicks
  // nor falls silent.
  void set_mode(NrMode mode);
  NrMode mode() const { return mode_; }

  // Spectral over-subtraction 0..10; expander floor -7.5 x factor dB within -24..-1.
  void set_reduction(double factor);
  // Recurrent gain exponent (at least 0), expander ratios and the OmLsa strength step.
  void set_strength(float strength);
  void set_release_ms(float ms);     // expander release 20..500 ms
  void set_threshold_db(float db);   // expander threshold above the floor, 0..20 dB
  void set_knee_db(float db);        // expander knee, 0.5..20 dB

  // The algorithm states (defined in the library's sources; for its tests).
  struct Algorithms;
  Algorithms& algorithms() { return *algorithms_; }

 private:
  enum class Reducer { None, Spectral, Stock, Ssb, Expander, OmLsa };
  static Reducer reducer_of(NrMode mode);
  void run(NrMode mode, std::span<Sample> block, StockRnnNr& stock);
  void clear(Reducer reducer);
  void end_handover();
  void clear_all();

  // A mode change in progress: the mode still heard and the samples left before the new
  // one is heard alone (total = settling + fade).
  struct Handover {
    NrMode from = NrMode::Off;
    std::size_t left = 0;
    double total = 0;
    double fade = 1;
    // The stock reducer takes its output lead before its first block.
    bool lead = false;
    // Nr2 <-> Nr3: the instance still heard (the other holds the new weights).
    std::unique_ptr<StockRnnNr> stock;
    std::vector<Sample> scratch;
  };

  std::unique_ptr<Algorithms> algorithms_;
  std::uint32_t sample_rate_;
  bool wfm_ = false;
  NrMode mode_ = NrMode::Off;
  // Audio has passed since the block was built or restarted; before that a mode is set
  // outright.
  bool heard_ = false;
  Handover handover_;
};

}  // namespace corvat::dsp
