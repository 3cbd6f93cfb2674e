// Automatic gain control of the receive audio: a peak envelope drives the gain toward a
// target level (80 dB ceiling) with attack, hang and decay times from per-mode tables,
// voice and CW apart. A look-ahead delay line lets the gain fall before a peak leaves it;
// whatever the timing, a sample that would leave above full scale pulls the gain down at once.
//
//   agc.set_mode(AgcMode::Fast);
//   agc.set_cw_mode(true);          // 2 ms attack, no look-ahead
//   double db = 20 * std::log10(agc.gain());
//
// Setters refuse non-finite values and keep the previous setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::AgcMode;

class Agc final : public DspStage {
 public:
  // Largest fixed gain a client may set: beyond it audio would overflow into infinities.
  static constexpr double max_fixed_gain_db = 200.0;

  explicit Agc(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;

  void set_cw_mode(bool cw);
  // Entering Fixed freezes the gain reached (at least unity) as the fixed gain.
  void set_mode(AgcMode mode);
  // At least 1 ms.
  void set_decay_ms(double ms);
  void set_target_db(double db);
  void set_fixed_gain_db(double db);
  // 0..250 ms; rebuilding the line drops the audio in it.
  void set_lookahead_ms(double ms);
  // The audio entering from now on comes from a source whose level has nothing to do with
  // the last one's (FM's discriminator against an envelope): the gain goes at once to where
  // it settles for a peak of `peak`, and the audio still in the look-ahead line leaves at the
  // level it would have had. Returns the old gain over the new: the factor that brings more
  // of the old source's audio to its own level. With the AGC off nothing changes (1).
  double meet_level(double peak);
  // Goes on from where `other` is (gain, envelope, hang): a chain built to replace another
  // hears the signal at the level the old one had reached.
  void continue_from(const Agc& other);

  AgcMode mode() const { return mode_; }
  bool cw() const { return cw_; }
  double gain() const { return gain_; }
  double fixed_gain() const { return fixed_gain_; }
  double target() const { return target_; }
  double lookahead_s() const { return lookahead_s_; }
  std::size_t lookahead_len() const { return line_.size(); }
  double attack_samples() const { return attack_samples_; }
  double decay_samples() const { return decay_samples_; }
  std::uint64_t hang_samples() const { return hang_samples_; }

 private:
  void load_tables();
  void set_decay_samples(double samples);
  void rebuild_lookahead();
  Sample delay(Sample x, std::size_t& idx, std::size_t len);

  std::vector<Sample> line_;
  double rate_;
  double target_ = 0.251188643150958;
  double max_gain_ = 10000.0;
  double fixed_gain_ = 1.0;
  double gain_ = 1.0;
  double attack_samples_;
  double decay_samples_;
  std::uint64_t hang_samples_;
  double attack_coef_;
  double decay_coef_;
  std::uint64_t hang_count_ = 0;
  double envelope_ = 0;
  double env_release_;
  double lookahead_s_ = 0.02;
  double lookahead_saved_s_ = 0.02;
  std::size_t la_index_ = 0;
  double la_ramp_ = 0;
  bool cw_ = false;
  AgcMode mode_ = AgcMode::Medium;
};

}  // namespace corvat::dsp
