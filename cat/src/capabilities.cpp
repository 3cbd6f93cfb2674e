/*
 * Fixed records of what radio models can do, kept as constants. Models with the same feature set
 * come from one builder function and differ in name alone; the others are written out field by
 * field. Lists are drawn from the shared arrays, and a field left out of an initializer keeps the
 * default from its declaration. A record's address also serves as the model's identity:
 * serial_lines compares addresses, and CivTransport::open uses the result to set DTR and RTS on
 * the port it opens.
 */
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat::capabilities {

namespace {

using L = LevelKind;
using M = MeterKind;
using F = FunctionKind;

constexpr Mode common_modes[] = {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU,
                                 Mode::AM,  Mode::FM,  Mode::DIGU, Mode::DIGL};
constexpr Mode fx4cr_modes[] = {Mode::LSB, Mode::USB, Mode::CWL, Mode::CWU, Mode::AM, Mode::FM};

constexpr L all_levels[] = {L::AfGain, L::RfGain, L::Squelch, L::Power, L::Monitor};
constexpr L g90_levels[] = {L::AfGain, L::Squelch, L::Power};
// Monitor is left out: the x6100 record lists it as readable through all_levels, but not as
// settable.
constexpr L x6100_settable_levels[] = {L::AfGain, L::RfGain, L::Squelch, L::Power};
constexpr L qmx_levels[] = {L::AfGain, L::RfGain};
constexpr L fx4cr_levels[] = {L::AfGain, L::RfGain, L::Squelch, L::Power};

constexpr M all_meters[] = {M::Signal, M::Power, M::Swr, M::Alc};
constexpr M g90_meters[] = {M::Signal, M::Power, M::Swr};
constexpr M signal_only[] = {M::Signal};

constexpr F all_functions[] = {F::Preamp, F::NoiseBlanker, F::NoiseReduction, F::SpeechProcessor, F::Vox};
constexpr F g90_functions[] = {F::Preamp, F::NoiseBlanker, F::SpeechProcessor};
// SpeechProcessor and Vox are left out, so the x6100 record offers them for reading only.
constexpr F x6100_settable_functions[] = {F::Preamp, F::NoiseBlanker, F::NoiseReduction};
constexpr F qmx_functions[] = {F::Vox};

constexpr std::uint32_t icom_spans[] = {5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};

// Unlike icom, this sets vfo_direct and leaves has_power_control, reports_frequency and has_scope
// at their defaults. Designated initializers must follow the order in which the struct declares
// its fields, so a new one has to go in its declared place.
constexpr CatCapabilities newcat(std::string_view name) {
  return {.name = name,
          .modes = common_modes,
          .readable_levels = all_levels,
          .settable_levels = all_levels,
          .meters = all_meters,
          .readable_functions = all_functions,
          .settable_functions = all_functions,
          .scope_spans_hz = {},
          .has_ptt = true,
          .has_vfo_b = true,
          .has_split = true,
          .vfo_direct = true,
          .ptt_readable = true,
          .filter_readable = true,
          .filter_settable = true,
          .has_cw_text = true};
}

// A change here reaches both named radios and the network entry. A setting that holds for one of
// them alone needs a record of its own.
constexpr CatCapabilities icom(std::string_view name) {
  return {.name = name,
          .modes = common_modes,
          .readable_levels = all_levels,
          .settable_levels = all_levels,
          .meters = all_meters,
          .readable_functions = all_functions,
          .settable_functions = all_functions,
          .scope_spans_hz = icom_spans,
          .has_ptt = true,
          .has_vfo_b = true,
          .has_split = true,
          .ptt_readable = true,
          .filter_readable = true,
          .filter_settable = true,
          .has_power_control = true,
          .reports_frequency = true,
          .has_cw_text = true,
          .has_scope = true};
}

// Both firmware records come from here, so the choice of firmware changes only the name. The empty
// lists mean that no function is offered for reading or setting.
constexpr CatCapabilities fx4cr_record(std::string_view name) {
  return {.name = name,
          .modes = fx4cr_modes,
          .readable_levels = fx4cr_levels,
          .settable_levels = fx4cr_levels,
          .meters = signal_only,
          .readable_functions = {},
          .settable_functions = {},
          .scope_spans_hz = {},
          .has_ptt = true,
          .has_vfo_b = true,
          .has_split = true,
          .vfo_direct = true};
}

}  // namespace

const CatCapabilities g90{.name = "Xiegu G90",
                          .modes = common_modes,
                          .readable_levels = g90_levels,
                          .settable_levels = g90_levels,
                          .meters = g90_meters,
                          .readable_functions = g90_functions,
                          .settable_functions = g90_functions,
                          .scope_spans_hz = {},
                          .has_ptt = true,
                          .has_vfo_b = true,
                          .has_split = true,
                          .ptt_readable = true,
                          .filter_readable = true,
                          .filter_settable = true,
                          .reports_frequency = true};

// The one record whose readable and settable lists differ: five levels can be read and four set,
// five functions read and three set. A readable entry therefore does not imply a settable one.
const CatCapabilities x6100{.name = "Xiegu X6100 (stock or community firmware)",
                            .modes = common_modes,
                            .readable_levels = all_levels,
                            .settable_levels = x6100_settable_levels,
                            .meters = all_meters,
                            .readable_functions = all_functions,
                            .settable_functions = x6100_settable_functions,
                            .scope_spans_hz = {},
                            .has_ptt = true,
                            .has_vfo_b = true,
                            .has_split = true,
                            .vfo_direct = true,
                            .ptt_readable = true,
                            .filter_readable = true,
                            .filter_settable = true,
                            .reports_frequency = true};

// The only record here that names audio_offset_hz, has_iq_mode and offset_follows_cw_pitch.
const CatCapabilities qmx{.name = "QRP Labs QMX+",
                          .modes = common_modes,
                          .readable_levels = qmx_levels,
                          .settable_levels = qmx_levels,
                          .meters = all_meters,
                          .readable_functions = qmx_functions,
                          .settable_functions = qmx_functions,
                          .scope_spans_hz = {},
                          .audio_offset_hz = 12000,
                          .has_ptt = true,
                          .has_vfo_b = true,
                          .has_split = true,
                          .vfo_direct = true,
                          .ptt_readable = true,
                          .filter_readable = true,
                          .filter_settable = true,
                          .has_cw_text = true,
                          .has_iq_mode = true,
                          .offset_follows_cw_pitch = true};

const CatCapabilities fx4cr_stock = fx4cr_record("FX-4CR (stock)");
const CatCapabilities fx4cr_custom = fx4cr_record("FX-4CR (custom v2)");
const CatCapabilities ft991a = newcat("Yaesu FT-991A");
const CatCapabilities ftdx10 = newcat("Yaesu FTDX10");
const CatCapabilities ftdx3000 = newcat("Yaesu FTDX3000");
const CatCapabilities ic705 = icom("Icom IC-705");
const CatCapabilities ic7300 = icom("Icom IC-7300");
const CatCapabilities icom_net = icom("Icom (LAN/WLAN)");

// Returns one of the two static records, not a temporary, so the reference stays valid and can be
// compared by address.
const CatCapabilities& fx4cr(bool custom_firmware) noexcept { return custom_firmware ? fx4cr_custom : fx4cr_stock; }

// Matches the object, not its contents: a copy of g90 or x6100 gets the default levels like any
// other model, so the records themselves must be passed.
SerialLineLevels serial_lines(const CatCapabilities& model) noexcept {
  if (&model == &g90 || &model == &x6100) return {.dtr = true, .rts = true};
  return {};
}

}  // namespace corvat::cat::capabilities
