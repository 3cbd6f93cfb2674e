// The on-air watch of a client session: while the radio reports its transmitter keyed for the
// session, the client must prove several times a second that it is still there. A client
// that falls silent (killed, its network gone) has its transmitter released within a second,
// long before the connection's own checks would end the session; a client that holds the key
// and sends nothing else (a CW key held down) still answers, and is left alone.
//
//   OnAirPeer peer{.ended = …, .on_air = …, .heard = …, .watch_closely = …};
//   if (co_await relay::watch_on_air(std::move(peer), clock)) … the client is gone …
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"

namespace corvat::proxy::relay {

// What the watch reads of a session and asks of its connection.
struct OnAirPeer {
  // The session has been released: the watch ends.
  std::function<bool()> ended;
  // The radio reports its transmitter keyed for the session.
  std::function<bool()> on_air;
  // How often the client has proven it is there so far; none once its connection has ended.
  std::function<std::optional<std::uint64_t>()> heard;
  // Asks the client to prove it often (while on the air), or at the connection's own pace.
  std::function<void(bool)> watch_closely;
};

// How often the watch looks, and how long a client on the air may go unheard. The connection
// asks five times a second while watched closely, so a client that is there is heard several
// times in the limit; with the checks' own period a silent client's transmitter is released
// at most a second after its last answer.
inline constexpr std::chrono::milliseconds on_air_check_period{100};
inline constexpr std::chrono::milliseconds on_air_silence_limit{800};

// Watches until the session ends or its connection does (false), or until the client has not
// been heard for `on_air_silence_limit` while on the air (true). The connection is watched
// closely only while on the air, and no longer once this returns.
boost::asio::awaitable<bool> watch_on_air(OnAirPeer peer, base::Clock& clock);

}  // namespace corvat::proxy::relay
