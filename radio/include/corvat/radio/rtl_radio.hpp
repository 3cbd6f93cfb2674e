// An RTL-SDR dongle as a receive-only radio for a client session: the same queues, events,
// spectrum frames and stereo 48 kHz audio as every other radio task.
//
//   RtlSdrRadio radio(std::move(source), RtlRadioSettings{.frequency = 14'074'000});
//   auto events = std::move(*radio.ends.events);          // the session takes each end
//   radio.audio_sink = audio_tx;                           // before the task starts
//   auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();
//   co_spawn(ex, RtlSdrRadio::run(std::move(radio), std::move(ready_tx)), ...);
//
// The dongle itself is read on the "rtlsdr-capture" thread; the task ends on Stop, a closed
// command queue or the end of capture, after that thread has released the dongle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/ends.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"
#include "corvat/radio/rtl_capture.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::radio {

class FramePool;

struct RtlRadioSettings {
  // Manual tuner gain in tenths of a dB; none: automatic gain.
  std::optional<std::int32_t> gain_tenths_db = std::nullopt;
  std::uint64_t frequency = 100'000'000;
  // Added to the receive level before it is reported (the dongle's own scale is arbitrary).
  double level_offset_db = -73.0;
  bool dc_block = false;
  Mode mode = Mode::FM;
};

// The rates an RTL-SDR radio works at, from the dongle's native rate.
struct RtlRates {
  std::uint32_t native = 0;
  // native / 48000, rounded, at least 1.
  std::size_t factor = 1;
  // Input samples per conversion: factor x 256, so a Ddc yields 256 samples at 48 kHz.
  std::size_t block = 256;
  // One spectrum frame per this many 4096-sample blocks (about 20 a second).
  std::uint32_t spectrum_skip = 1;
  // native is a whole multiple of 48000: integer decimation, else a rational converter.
  bool integer = true;

  static RtlRates of(std::uint32_t native) noexcept;
};

// 496 tenths (49.6 dB) is the top of the tuner's range and 100 percent.
inline constexpr std::int32_t rtl_max_gain_tenths = 496;

class RtlSdrRadio {
 public:
  RtlSdrRadio(std::unique_ptr<RtlSource> source, RtlRadioSettings settings);

  // The task body. `ready` gets success once the radio is up. Returns the operating
  // system's error when the capture thread could not be started (then nothing was sent).
  static boost::asio::awaitable<std::expected<void, std::error_code>> run(
      RtlSdrRadio radio, base::OneshotSender<std::expected<void, std::string>> ready);

  RadioState state;
  RtlRadioSettings settings;
  std::unique_ptr<RtlSource> source;
  TaskEnds task_ends;
  RadioEnds ends;
  // Stereo f32 blocks at 48 kHz; installed by the opener before the task starts.
  std::optional<base::Sender<std::vector<float>>> audio_sink;
  // Spare audio buffers the session's sender gives back; none: each block is a new one.
  std::shared_ptr<FramePool> frame_pool;
  // Spare spectrum rows (bins) the consumer of spectrum_receiver may give back.
  std::shared_ptr<FramePool> spectrum_pool;  // made with the radio
  std::optional<base::Sender<CaptureCommand>> capture_control;
  float volume = 1.0f;
};

}  // namespace corvat::radio
