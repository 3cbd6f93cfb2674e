// One probe of autodetection: write the probe, collect what comes back within 300 ms,
// ending early after 120 ms without further bytes once some have arrived.
#pragma once

#include <chrono>
#include <span>

#include "corvat/base/clock.hpp"
#include "corvat/cat/kenwood_frame.hpp"
#include "port_reader.hpp"

namespace corvat::cat::detect {

inline constexpr std::chrono::milliseconds reply_window{300};
inline constexpr std::chrono::milliseconds quiet_gap{120};
inline constexpr std::size_t read_chunk = 256;

// The bytes received (possibly none); write and read errors end the exchange silently.
// `reader` reads `port`, and is kept across the exchanges of one opened port so that a
// read left in flight by one exchange serves the next.
boost::asio::awaitable<Bytes> exchange(SerialPort& port, PortReader& reader, std::span<const std::uint8_t> probe,
                                       base::Clock& clock);

}  // namespace corvat::cat::detect
