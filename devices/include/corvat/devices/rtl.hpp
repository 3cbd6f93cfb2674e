// Opening a configured RTL-SDR dongle: find it (by serial, by index, or through the host's
// USB provider), program rate, correction, gain, bias tee and frequency, reset its FIFO, and
// hand it to the RTL-SDR radio as its sample source.
//
//   auto dongle = co_await base::run_blocking([entry] { return rtl::open_dongle(entry); });
//   if (!dongle) co_return std::unexpected(dongle.error());    // "set sample rate 300001 Hz: ..."
//   RtlSdrRadio radio(std::move(*dongle), settings);           // the capture thread reads it
//
// Everything here blocks on USB control transfers: run it on the blocking pool, and read the
// opened dongle from one thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvat/config/device_entries.hpp"
#include "corvat/radio/rtl_capture.hpp"
#include "corvat/rtlsdr/rtl2832.hpp"

namespace corvat::devices::rtl {

// How long a read waits for one transfer before it gives up.
inline constexpr std::chrono::seconds read_timeout{2};
// Transfers kept in flight on the bulk IN endpoint.
inline constexpr std::size_t transfers_in_flight = 8;

// Bytes per bulk transfer at `rate` samples/s: 16384 per 2^19 samples/s, 1 to 4 times that,
// so a transfer holds roughly 13 to 30 ms of samples.
std::size_t transfer_size(std::uint32_t rate) noexcept;

// The tuner step nearest to `tenths` (the earlier one on a tie); `tenths` itself with no steps.
std::int32_t snap_gain(std::span<const std::int32_t> steps, std::int32_t tenths) noexcept;

// Manual gain (snapped to the tuner's steps, both AGCs off) or, with none, automatic gain.
std::expected<void, std::string> apply_gain(rtlsdr::RtlSdr& sdr, std::optional<std::int32_t> tenths);

// An opened, configured dongle. Dropping it releases the dongle: once the destructor returns,
// the dongle can be opened again.
class RtlHandle final : public radio::RtlSource {
 public:
  explicit RtlHandle(rtlsdr::RtlSdr sdr);
  ~RtlHandle() override;
  RtlHandle(const RtlHandle&) = delete;
  RtlHandle& operator=(const RtlHandle&) = delete;

  std::uint32_t sample_rate() const override;
  std::expected<void, std::string> retune(std::uint32_t hz) override;
  std::expected<void, std::string> set_gain(std::optional<std::int32_t> tenths_db) override;
  // The first call opens bulk IN 0x81 with eight transfers in flight; each call hands out the
  // bytes of one completed transfer (what does not fit waits for the next call).
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;

  rtlsdr::RtlSdr& sdr() noexcept { return *sdr_; }
  // Bytes asked of the dongle per transfer.
  std::size_t transfer_bytes() const noexcept { return transfer_size(sdr_->sample_rate()); }

 private:
  std::expected<void, std::string> start_reader();

  // Always set; emptied only by the destructor, which then waits for the interface's release.
  std::optional<rtlsdr::RtlSdr> sdr_;
  // One completed transfer's bytes not yet handed out.
  std::vector<std::uint8_t> staging_;
  std::size_t staged_from_ = 0;
  std::size_t staged_to_ = 0;
};

// Opens the dongle `entry` names. The error texts are the operator's: "can't open RTL-SDR #1:
// ...", "set sample rate 300001 Hz: ...", "tune to ... Hz: ...".
std::expected<std::unique_ptr<RtlHandle>, std::string> open_dongle(const config::RtlEntry& entry);

}  // namespace corvat::devices::rtl
