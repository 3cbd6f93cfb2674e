// What the receive and transmit backends share: the log target, the trace line of a
// parameter a lite chain lacks, and the conversion of a block into the lite chains' floats.
#pragma once

#include <algorithm>
#include <string_view>

#include "corvat/base/log.hpp"

namespace corvat::radio::detail {

inline constexpr std::string_view backend_log_target = "corvat_radio::backend";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// "Lite backend: NR not supported", at trace level only: clients send every setting
// whatever the profile, so this is not worth more.
inline void lite_unsupported(std::string_view what) {
  CORVAT_TRACE(backend_log_target, "Lite backend: {} not supported", what);
}

// A double sample as the float the lite chains take. Far beyond anything a radio sends, a
// double does not fit a float at all; the chains bound their input much lower anyway, and
// a NaN stays a NaN for them to drop.
inline float lite_sample(double v) noexcept { return static_cast<float>(std::clamp(v, -1e30, 1e30)); }

}  // namespace corvat::radio::detail
