// The noise-reduction slot of the receive chain (after the AGC, before the notch). It
// holds the receiver's noise-reduction mode; until the reduction algorithms are in, every
// mode passes the audio through unchanged.
#pragma once

#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

class NrBlock final : public DspStage {
 public:
  void process(std::span<Sample>) override {}
  void set_sample_rate(std::uint32_t) override {}

  void set_mode(radio_messages::NrMode mode) { mode_ = mode; }
  radio_messages::NrMode mode() const { return mode_; }

 private:
  radio_messages::NrMode mode_ = radio_messages::NrMode::Off;
};

}  // namespace corvat::dsp
