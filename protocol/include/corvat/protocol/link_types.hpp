// The values a hardware link exchanges with the radio core: I/Q blocks, status records and commands.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace corvat::protocol {

// One complex baseband sample: real part I, imaginary part Q, full scale ±1.0.
using IqSample = std::complex<double>;
using IqBlock = std::vector<IqSample>;
// A transmit sample whose I and Q are both below this goes to the radio as silence: half a step
// of the 16-bit samples on the wire.
inline constexpr double silent_on_the_wire = 0.5 / 32'767.0;

// Raw status words of the radio; scaling them into watts or volts is the radio core's business.
struct LinkStatus {
  std::uint16_t fwd_power = 0;
  std::uint16_t rev_power = 0;
  std::uint16_t exciter_power = 0;
  std::uint16_t ain3 = 0;
  std::uint16_t ain4 = 0;
  std::uint8_t adc_overflow = 0;
  bool ptt_in = false;

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// What a hardware link accepts on its command channel. Each command changes the register
// image at once and reaches the radio with the register rotation.
namespace command {
struct SetRxFrequency {
  std::size_t ddc = 0;
  std::uint32_t hz = 0;
};
struct SetTxFrequency {
  std::uint32_t hz = 0;
};
struct SetSampleRate {
  std::uint32_t hz = 0;
};
struct SetNddc {
  std::uint8_t count = 1;
};
struct SetDrive {
  std::uint8_t level = 0;
};
struct SetPtt {
  bool on = false;
  // A voice key-up that lets the over end as spoken: the audio already queued goes on the air
  // before MOX clears, as much of it as fits in 200 ms past the key-up. Without it
  // (an SWR cut, a released transmitter) a voice key-up clears MOX at once; a CW key-up always
  // plays out its ramp and trail.
  bool play_out = false;
  // A released transmitter (its session's client gone, or the session ending): nothing queued
  // before the release goes on the air. In CW the carrier fades from the level last sent over
  // `ramp` samples and MOX clears once the radio has played that; in voice MOX clears at once.
  bool release = false;
  std::size_t ramp = 0;
  // A release decided beside the stream's driver (`StreamRelease`), which may be busy or held:
  // MOX clears now as for `release` (a CW carrier fades over the stream's own ramp), and every
  // key-down the driver sends is refused until its own release (`Released`) comes after this.
  bool hold = false;
};
struct SetCwMode {
  bool on = false;
};
struct SetRxAttenuation {
  std::uint8_t db = 0;
};
struct SetLnaGain {
  std::uint8_t gain = 0;
};
// The driver has released the transmitter itself: one `hold` before this is lifted, and what
// it queued for the air while held is dropped.
struct Released {};
struct Stop {};
}  // namespace command

using Protocol1Command =
    std::variant<command::SetRxFrequency, command::SetTxFrequency, command::SetSampleRate, command::SetNddc,
                 command::SetDrive, command::SetPtt, command::SetCwMode, command::SetRxAttenuation,
                 command::SetLnaGain, command::Released, command::Stop>;

}  // namespace corvat::protocol
