// The keyer's name for the proxy's thread ranks, which base owns (corvat/base/thread_rank.hpp):
// the keyer's own threads ask for the top one with `thread_priority::raise_current()`.
#pragma once

#include "corvat/base/thread_rank.hpp"

namespace corvat::keyer {
namespace thread_priority = base::thread_rank;
}  // namespace corvat::keyer
