// Which of a CAT transport's two queues a request waits in. A release (PTT off, and the reads
// that confirm it) is the next thing written to the radio, after at most the exchange already
// on the line: it never waits behind the settings and polls queued before it, as a carrier
// left on for their sake is worse than any of them coming late. Everything else goes in the
// order it was asked, so a key-down never goes ahead of a frequency set asked before it.
//
//   co_await civ.command(0x1C, {0x00, 0x00}, Lane::Release);   // PTT off, written next
#pragma once

#include <cstdint>

namespace corvat::cat {

enum class Lane : std::uint8_t { InOrder, Release };

// The lane of a PTT set: a release goes first, a key-down keeps its order.
constexpr Lane ptt_lane(bool on) noexcept { return on ? Lane::InOrder : Lane::Release; }

}  // namespace corvat::cat
