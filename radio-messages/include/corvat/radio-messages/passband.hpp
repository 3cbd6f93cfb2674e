// The pass band a mode starts with: edges in Hz relative to the tuned frequency (negative
// below). Every receive chain, every transmitter and every session takes a mode's default
// edges from here.
//
//   auto [low, high] = default_filter_edges(Mode::CWU);   // -400, 400
#pragma once

#include <utility>

#include "corvat/radio-messages/enums.hpp"

namespace corvat::radio_messages {

std::pair<double, double> default_filter_edges(Mode mode) noexcept;

}  // namespace corvat::radio_messages
