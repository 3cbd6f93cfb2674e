// The RTL-SDR dongle as a sample source, and the capture thread that owns it while an
// RTL-SDR radio runs: raw I/Q bytes in, blocks of complex samples out.
//
//   auto [iq_tx, iq_rx] = base::channel<std::vector<IqSample>>(16);
//   std::jthread t(capture_thread, CaptureLink{std::move(source), ...});  // "rtlsdr-capture"
//   control.try_send(CaptureCommand{CaptureCommand::Retune{14'074'000}});  // between reads
//   stop->store(true);                                                    // ends after a read
//
// Reading blocks (a USB bulk transfer), so the dongle lives on its own thread and the radio
// task never waits on USB. Every dongle operation happens on that thread.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"

namespace corvat::radio {

using RtlSample = std::complex<double>;

// An opened dongle. Dropping it releases the device.
class RtlSource {
 public:
  virtual ~RtlSource() = default;
  // The sample rate the dongle was opened at, Hz.
  virtual std::uint32_t sample_rate() const = 0;
  // "retune to {} Hz: {}" on failure.
  virtual std::expected<void, std::string> retune(std::uint32_t hz) = 0;
  // Tenths of a dB, or none for automatic gain.
  virtual std::expected<void, std::string> set_gain(std::optional<std::int32_t> tenths_db) = 0;
  // Raw interleaved I/Q bytes (unsigned, centred on 127.5) into `buffer`; returns how many
  // were placed. Blocks until data arrives; "read: timeout waiting for read" after 2 s
  // without any.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

struct CaptureCommand {
  // Tenths of a dB; none: automatic gain.
  struct SetGain {
    std::optional<std::int32_t> tenths_db;
  };
  struct Retune {
    std::uint32_t hz = 0;
  };
  std::variant<SetGain, Retune> value;
};

// Blocks from the capture thread to the radio task; emptied ones go back for reuse.
inline constexpr std::size_t rtl_iq_queue_capacity = 16;
// One more than can be in flight, so a returned buffer always finds room.
inline constexpr std::size_t rtl_recycle_queue_capacity = 17;
// Bytes asked of the dongle per read: 32768 samples, 13.7 ms at 2.4 Msps.
inline constexpr std::size_t rtl_read_bytes = 65'536;

// Everything the capture thread owns.
struct CaptureLink {
  std::unique_ptr<RtlSource> source;
  base::Receiver<CaptureCommand> control;
  base::Sender<std::vector<RtlSample>> iq;
  base::Receiver<std::vector<RtlSample>> recycle;
  std::shared_ptr<std::atomic<bool>> stop;
  // Spaces the queue-full warnings.
  base::Clock* clock = &base::default_clock();
};

// Runs until the stop flag is set (checked after every read), the radio task's queue is
// gone or a read fails; then drops the source.
void capture_thread(CaptureLink link);

// The byte-to-sample mapping of the dongle's 8-bit converter: index b gives (b - 127.5) / 127.5.
const std::array<double, 256>& rtl_sample_table() noexcept;

}  // namespace corvat::radio
