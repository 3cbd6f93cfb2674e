// Spectrum rows of a DSP session as media-channel messages: receive spectrum (0xA1),
// monitor spectrum (0xA4) and transmit spectrum (0xA5), one signed dB byte per bin,
// raw DEFLATE at level 1 whenever that makes the row shorter.
//
//   dsp::SpectrumFramer framer;
//   auto message = framer.spectrum_message(row, bins, seq);   // empty: the row is dropped
//   co_spawn(ex, dsp::spectrum_sender(rows, sink, stop, settings, clock), detached);
//
// The framer keeps its buffers and its compressor between rows, so a steady stream of rows
// allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/spectrum/processor.hpp"
#include "dsp_media.hpp"

namespace corvat::radio {
class FramePool;
}

namespace corvat::proxy::dsp {

using spectrum::SpectrumFrame;

inline constexpr std::uint8_t frame_spectrum = 0xA1;
inline constexpr std::uint8_t frame_monitor_spectrum = 0xA4;
inline constexpr std::uint8_t frame_tx_spectrum = 0xA5;

// The dB value clamped to -128..127 and truncated toward zero; NaN gives 0.
std::int8_t quantise_db(float db) noexcept;
// The period of rows at `rate_hz` rows per second (1 s below 2), rounded up to the nanosecond.
std::chrono::nanoseconds spectrum_interval(std::uint32_t rate_hz) noexcept;

class SpectrumFramer {
 public:
  SpectrumFramer();
  ~SpectrumFramer();
  SpectrumFramer(const SpectrumFramer&) = delete;
  SpectrumFramer& operator=(const SpectrumFramer&) = delete;

  // The 0xA1 message for `row` reduced toward `spectrum_bins`: when the row's length is a
  // multiple of the target, each bin is the mean of its neighbours in dB; otherwise every
  // bin goes out. Empty for a row without bins or of more than 65535 bins.
  std::span<const std::uint8_t> spectrum_message(const SpectrumFrame& row, std::uint32_t spectrum_bins,
                                                 std::uint16_t seq);
  // The 0xA4 message: at most the first 4096 bins, never averaged.
  std::span<const std::uint8_t> monitor_message(const SpectrumFrame& row);
  // The 0xA5 message: every bin. Empty for a row without bins or of more than 65535 bins.
  std::span<const std::uint8_t> tx_message(const SpectrumFrame& row, std::uint8_t seq);

 private:
  // Appends the quantised bins to the message, deflated when that is shorter; the flag.
  bool append_payload();
  std::uint16_t quantise(std::span<const float> bins, std::size_t average);

  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
  std::vector<std::uint8_t> quantised_;
  std::vector<std::uint8_t> message_;
};

// The three sender tasks. Each ends when `stop` is notified, its queue closes or the sink
// refuses a message (logged). The receive spectrum sender gives each row's bins back to
// `pool`, when there is one, for the radio to fill again.
boost::asio::awaitable<void> spectrum_sender(base::Receiver<SpectrumFrame> rows, std::shared_ptr<MediaSink> sink,
                                             base::Notify stop, Cell<bool> waterfall, Cell<std::uint32_t> spectrum_bins,
                                             Cell<std::uint32_t> spectrum_rate_hz, base::Clock& clock,
                                             std::shared_ptr<radio::FramePool> pool = {});
boost::asio::awaitable<void> monitor_spectrum_sender(base::Receiver<SpectrumFrame> rows,
                                                     std::shared_ptr<MediaSink> sink, base::Notify stop);
boost::asio::awaitable<void> tx_spectrum_sender(base::Receiver<SpectrumFrame> rows, std::shared_ptr<MediaSink> sink,
                                                base::Notify stop, Cell<std::uint32_t> spectrum_rate_hz,
                                                base::Clock& clock);

}  // namespace corvat::proxy::dsp
