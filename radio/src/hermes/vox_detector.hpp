// The run loop's VOX detector: it hears the microphone whenever VOX is on in a voice mode,
// keyed or not, so that the transmission it keys holds while the operator speaks and for the
// VOX delay after, and it keeps the sound that tripped it, which opens the over. Private to
// the radio library.
//
//   VoxDetector vox;
//   vox.hear(gained_mic, radio.state.tx, seq.keyed());   // every microphone read
//   if (vox.active() && !seq.keyed()) take(vox.onset());  // keyed now: the sound that did it
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvat/dsp/tx_level.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::radio::detail {

class VoxDetector {
 public:
  using IqSample = std::complex<double>;

  // What an over keyed by VOX opens with from before the sample that tripped it: the start of
  // a word rises for a while before it is loud enough to key.
  static constexpr std::size_t onset_lead = 960;

  VoxDetector();

  // The microphone's samples (gained, the real part carrying them; left as they are) under the
  // stored settings. While not `keyed`, they are kept for the onset.
  void hear(std::span<IqSample> samples, const radio_messages::TxState& tx, bool keyed);
  // VOX is off or the mode does not take it: nothing is held.
  void reset();
  bool active() const { return vox_.active(); }
  // The sound that tripped the detector: `onset_lead` samples before the sample that did, and
  // the rest of the read it came in. Empty unless it tripped while not keyed.
  std::span<IqSample> onset() { return std::span(heard_).subspan(onset_from_); }

 private:
  void configure(const radio_messages::TxState& tx);

  dsp::Vox vox_;
  double threshold_ = -1.0;
  std::uint32_t delay_ms_ = 0;
  bool configured_ = false;
  // What was heard while not keyed: the last `onset_lead` samples and the current read.
  std::vector<IqSample> heard_;
  std::size_t onset_from_ = 0;
};

}  // namespace corvat::radio::detail
