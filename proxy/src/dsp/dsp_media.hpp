// What the senders of a DSP session write to, and the session cells they read.
//
//   auto second_channel = dsp::make_cell(false);       // shared with the event sender
//   co_await sink.send(message);                       // one binary message, copied
//
// The media data channel is reached through `MediaSink`, so the encoders and senders can
// be driven by a test sink or a bench without a peer connection. The settings a client
// chooses and its receive mode are one value (`MediaStateCell`, dsp_media_state.hpp).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "dsp_media_state.hpp"

namespace corvat::proxy::dsp {

inline constexpr const char* log_target = "corvat_proxy::dsp";

// The binary side of the session's media data channel.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // Sends one binary message (the bytes are copied before the first suspension); the error
  // is the channel's display text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) = 0;
  // Whether the channel has closed (or is closing): a send that fails then is the session's end.
  virtual bool closed() const { return false; }
};

// A failed send's line, under `what`: a closed channel (the client reloaded or closed its tab)
// is the ordinary end of a session, said at debug level; any other failure is a warning.
inline void log_send_error(const MediaSink& sink, std::string_view what, std::string_view error) {
  if (sink.closed())
    CORVAT_DEBUG(log_target, "{}: {}", what, error);
  else
    CORVAT_WARN(log_target, "{}: {}", what, error);
}

// Appends `value` to a frame, little-endian as every multi-byte field of the media channel.
template <std::unsigned_integral U>
void append_le(std::vector<std::uint8_t>& out, U value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <class T>
using Cell = std::shared_ptr<std::atomic<T>>;

template <class T>
Cell<T> make_cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

// The sources of a select, by position, named outside the coroutines that wait on them: g++ 12
// can crash writing the debug information of a type declared inside a coroutine's body (an
// enum of the positions there did, in one unity batch, depending on the paths it was given).
struct StopOr {
  static constexpr std::size_t stopped = 0;
  static constexpr std::size_t received = 1;
};

// The next value of one of the session's queues; none once the session is stopped or the
// queue closed (the radio task has ended).
template <class T>
boost::asio::awaitable<std::optional<T>> next_unless_stopped(base::Receiver<T>& queue, base::Notify& stop) {
  auto next = co_await base::select_fair(stop, queue);
  if (next.index() == StopOr::stopped) co_return std::nullopt;
  co_return std::move(std::get<StopOr::received>(next));
}

}  // namespace corvat::proxy::dsp
