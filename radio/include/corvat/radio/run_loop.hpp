// The radio task: runs one Hermes-class radio (or a FLEX-1500 behind its own link) from
// connection to shutdown. All receive and transmit processing happens inside it, clocked by
// the received I/Q blocks; commands arrive on the radio's command queue, results leave as
// events, spectrum rows and audio frames.
//
//   auto done = co_await radio::run(radio);          // until a Stop command
//   if (!done) log(done.error());                    // Protocol 2, first connect failed, …
//
// A lost link is re-found (by MAC, also at a new address) and reconnected with waits of
// 2, 4, 8, 16, 30, 30 … s, commands meanwhile changing the stored state.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::audio {
class StreamHost;
}

namespace corvat::radio {

class Radio;

struct RunOptions {
  // Times the ticks, rate limits, PTT trail timeout and reconnect waits; none: the clock
  // the radio was built with.
  base::Clock* clock = nullptr;
  // The sound-card facility for the local output and microphone threads; none: ALSA.
  std::shared_ptr<audio::StreamHost> audio_host;
};

// Refuses Protocol 2 radios; a second run of one radio is refused too (its command queue
// has been taken).
boost::asio::awaitable<std::expected<void, RadioError>> run(Radio& radio, RunOptions options = {});

}  // namespace corvat::radio
