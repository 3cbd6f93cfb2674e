// What the senders of a DSP session write to, and the session cells they read.
//
//   auto cells = dsp::ReceiveModeCells::make();        // shared with the control lines
//   co_await sink.send(message);                       // one binary message, copied
//
// The media data channel is reached through `MediaSink`, so the encoders and senders can
// be driven by a test sink or a bench without a peer connection.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio/filters.hpp"

namespace corvat::proxy::dsp {

inline constexpr const char* log_target = "corvat_proxy::dsp";

// The binary side of the session's media data channel.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // Sends one binary message (the bytes are copied before the first suspension); the error
  // is the channel's display text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) = 0;
};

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

// The receive mode as the session knows it: what the adaptive PCM encoder sizes its rate by.
// The control lines and JSON commands write it as they forward a change, the event sender
// as the radio reports its state; the audio sender reads it once per block.
struct ReceiveModeCells {
  Cell<bool> cw_mode;
  Cell<std::int32_t> filter_low_hz;
  Cell<std::int32_t> filter_high_hz;
  Cell<std::uint32_t> cw_pitch_hz;

  // Clear, -2850, 2850 and 600.
  static ReceiveModeCells make() {
    return {make_cell(false), make_cell<std::int32_t>(-2850), make_cell<std::int32_t>(2850),
            make_cell<std::uint32_t>(600)};
  }

  adaptive_pcm::SessionPassband load() const {
    return {cw_mode->load(std::memory_order_relaxed), filter_low_hz->load(std::memory_order_relaxed),
            filter_high_hz->load(std::memory_order_relaxed), cw_pitch_hz->load(std::memory_order_relaxed)};
  }
  void set_filter(std::int32_t low, std::int32_t high) const {
    filter_low_hz->store(low, std::memory_order_relaxed);
    filter_high_hz->store(high, std::memory_order_relaxed);
  }
  // A mode change: CW or not, and the pass band the radio gives the mode.
  void set_mode(radio_messages::Mode mode) const {
    cw_mode->store(radio_messages::is_cw(mode), std::memory_order_relaxed);
    const auto [low, high] = radio::default_filter_edges_hz(mode);
    set_filter(low, high);
  }
};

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

// The stream settings a client chooses with its "proxy:config:" line.
struct StreamSettingCells {
  Cell<bool> waterfall;
  Cell<std::uint32_t> spectrum_bins;
  Cell<std::uint32_t> spectrum_rate_hz;
  Cell<std::uint8_t> audio_codec;
  Cell<std::uint32_t> opus_bitrate;

  // Waterfall on, 4096 bins, 12 rows per second, PCM, 32000 bit/s.
  static StreamSettingCells make() {
    return {make_cell(true), make_cell<std::uint32_t>(4096), make_cell<std::uint32_t>(12), make_cell<std::uint8_t>(0),
            make_cell<std::uint32_t>(32000)};
  }
};

// The receive audio codecs, as the codec byte of audio and microphone frames carries them.
enum class AudioCodec : std::uint8_t { Pcm = 0, Ulaw = 1, Opus = 2, AdaptivePcm = 3 };

}  // namespace corvat::proxy::dsp
