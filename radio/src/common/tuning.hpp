// The radio's tuning model (public: a session judges its asks by it too), under the names the
// radio's own handlers use.
#pragma once

#include "corvat/radio/tuning.hpp"

namespace corvat::radio::detail {

using radio::apply_tuning;
using radio::tuned;

}  // namespace corvat::radio::detail
