#include "relay/on_air_watch.hpp"

#include "corvat/base/interval.hpp"

namespace corvat::proxy::relay {

namespace {

// The client's silence on the air, from the watch's checks.
class Silence {
 public:
  // One check: whether the client has now been silent on the air for the limit.
  bool check(bool on_air, std::uint64_t heard, base::Clock::time_point now) {
    if (!on_air || heard != heard_ || !since_) {
      // Not on the air, heard from, or just keyed: the limit counts from here.
      heard_ = heard;
      since_ = now;
      if (!on_air) since_.reset();
      return false;
    }
    return now - *since_ >= on_air_silence_limit;
  }

 private:
  std::uint64_t heard_ = 0;
  std::optional<base::Clock::time_point> since_;  // none while off the air
};

}  // namespace

boost::asio::awaitable<bool> watch_on_air(OnAirPeer peer, base::Clock& clock) {
  base::Interval checks(clock, on_air_check_period, base::MissedTick::skip);
  Silence silence;
  bool closely = false;
  bool gone = false;
  for (;;) {
    co_await checks.tick();
    const auto heard = peer.heard();
    if (peer.ended() || !heard) break;
    const bool on_air = peer.on_air();
    if (on_air != closely) peer.watch_closely(closely = on_air);
    // The time of the check, not of its schedule: a late check on a busy host counts as late.
    if (silence.check(on_air, *heard, clock.now())) {
      gone = true;
      break;
    }
  }
  if (closely) peer.watch_closely(false);
  co_return gone;
}

}  // namespace corvat::proxy::relay
