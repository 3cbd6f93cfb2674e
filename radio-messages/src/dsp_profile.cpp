/*
 * Reads a DSP profile from JSON, names it and logs it through its description in describe.hpp, and
 * holds the tap count to its allowed range on reading.
 */
#include "corvat/radio-messages/dsp_profile.hpp"

#include "describe.hpp"

namespace corvat::radio_messages {

bool FilterTapsCodec::read(json::Reader& r, std::uint64_t& v) const {
  static const std::string expecting =
      fmt::format("a tap count from {} to {}", dsp_profile::min_filter_taps,
                  dsp_profile::max_filter_taps);
  std::uint64_t taps = 0;
  if (!r.read_unsigned(taps, dsp_profile::max_filter_taps, expecting)) return false;
  // The reader was given only the upper bound, so the lower one is checked here, with the same
  // expected-range text for both refusals. The caller's value is assigned only after both checks
  // pass.
  if (taps < dsp_profile::min_filter_taps) {
    r.fail_invalid_value({.kind = json::Number::Kind::unsigned_integer, .u = taps}, expecting);
    r.settle_position();
    return false;
  }
  v = taps;
  return true;
}

std::expected<DspProfile, Error> DspProfile::from_json(std::string_view text) {
  return json::from_json<DspProfile>(text);
}

std::string_view DspProfile::name() const noexcept { return json::name_of(*this); }

std::uint64_t DspProfile::filter_taps() const noexcept {
  if (const auto* p = std::get_if<dsp_profile::LiteF32>(this)) return p->filter_taps;
  if (const auto* p = std::get_if<dsp_profile::LiteQ15>(this)) return p->filter_taps;
  return 0;
}

void append_log_text(std::string& out, const DspProfile& value) {
  json::append_log_text(out, value);
}

}  // namespace corvat::radio_messages
