/*
 * Opens an RTL-SDR dongle, configures it and streams its samples over USB bulk transfers.
 * open_dongle picks the device, wraps it in an RtlHandle and then applies the settings, so the
 * handle's destructor cleans up after a failed setting too. The first read queues the transfers;
 * later reads drain leftover bytes before waiting for another transfer, and put the buffer back in
 * the queue once it is copied. Library errors come back as text naming the step that failed.
 */
#include "corvat/devices/rtl.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/usb/device.hpp"
#include "corvat/usb/transfer.hpp"
#include "corvat/usb/usb_host.hpp"

namespace corvat::devices::rtl {
namespace {

constexpr std::string_view rtl_log_target = "corvat_devices::rtl";
constexpr std::uint8_t bulk_in_endpoint = 0x81;
constexpr std::uint16_t realtek = 0x0bda;

// Gains are in tenths of a dB: 496 prints as "49.6 dB", no value as "auto".
std::string gain_text(std::optional<std::int32_t> tenths) {
  if (!tenths) return "auto";
  return fmt::format("{:.1f} dB", static_cast<double>(*tenths) / 10.0);
}

// A serial of nothing but whitespace counts as none, which lets open_dongle fall back to the
// device index.
std::optional<std::string> trimmed_serial(const std::optional<std::string>& serial) {
  if (!serial) return std::nullopt;
  auto text = std::string(base::trim(*serial));
  if (text.empty()) return std::nullopt;
  return text;
}

// The dongle handed over by the embedding host.
std::expected<rtlsdr::RtlSdr, std::string> open_provided(const std::optional<std::string>& serial) {
  // The host chooses by USB id and serial; the entry's device index plays no part on this path.
  auto provided = usb::usb_host::open_device({{realtek, 0x2832}, {realtek, 0x2838}}, serial);
  if (!provided) return std::unexpected(fmt::format("can't open the RTL-SDR: {}", provided.error()));
  const bool blog_v4 = rtlsdr::rtl2832::is_blog_v4(provided->manufacturer, provided->product);
  auto device = usb::UsbDevice::from_fd(provided->fd);
  if (!device) return std::unexpected(fmt::format("can't open the RTL-SDR: {}", device.error().to_string()));
  auto sdr = rtlsdr::RtlSdr::open(*device, blog_v4);
  if (!sdr) return std::unexpected(fmt::format("can't open the RTL-SDR: {}", sdr.error().to_string()));
  return std::move(*sdr);
}

// The dongle at `position` among the known dongles present now.
std::expected<rtlsdr::RtlSdr, std::string> open_listed(std::uint32_t position) {
  auto failed = [position](const std::string& text) {
    return std::unexpected(fmt::format("can't open RTL-SDR #{}: {}", position, text));
  };
  auto dongles = rtlsdr::rtl2832::list_usb_devices();
  if (!dongles) return failed(dongles.error().to_string());
  // Positions count from zero, so with two dongles present position 2 is already refused.
  if (position >= dongles->size()) return failed(rtlsdr::RtlSdrError::device_index(position).to_string());
  const auto& info = (*dongles)[position];
  const bool blog_v4 = rtlsdr::rtl2832::is_blog_v4(info.manufacturer_string, info.product_string);
  auto device = info.open();
  if (!device) return failed(device.error().to_string());
  auto sdr = rtlsdr::RtlSdr::open(*device, blog_v4);
  if (!sdr) return failed(sdr.error().to_string());
  return std::move(*sdr);
}

// Serials are compared exactly, and the first match wins when two dongles carry the same one.
std::expected<std::uint32_t, std::string> position_of_serial(const std::string& serial) {
  auto dongles = rtlsdr::rtl2832::list_usb_devices();
  if (!dongles) return std::unexpected(fmt::format("no RTL-SDR with serial {}: {}", serial, dongles.error().to_string()));
  for (std::size_t i = 0; i < dongles->size(); ++i)
    if ((*dongles)[i].serial_number == serial) return static_cast<std::uint32_t>(i);
  return std::unexpected(
      fmt::format("no RTL-SDR with serial {}: {}", serial, rtlsdr::RtlSdrError::serial(serial).to_string()));
}

// Rate, correction, gain, bias tee, frequency and FIFO, in the order the demodulator needs.
std::expected<void, std::string> configure(rtlsdr::RtlSdr& sdr, const config::RtlEntry& entry) {
  if (auto r = sdr.set_sample_rate(entry.sample_rate); !r)
    return std::unexpected(fmt::format("set sample rate {} Hz: {}", entry.sample_rate, r.error().to_string()));
  if (auto r = sdr.set_freq_correction(entry.ppm); !r)
    return std::unexpected(fmt::format("set ppm {}: {}", entry.ppm, r.error().to_string()));
  // apply_gain already returns a complete message, so it is passed on without another prefix.
  if (auto r = apply_gain(sdr, entry.gain); !r) return r;
  if (entry.bias_tee) {
    // The bias tee only powers an active antenna; a dongle without one still receives.
    auto& dongle = *sdr.dongle();
    // The pin is made an output before it is driven high; if the first call fails the second is
    // skipped, and the warning carries whichever error came up.
    auto on = rtlsdr::rtl2832::set_gpio_output(dongle, 0);
    if (on) on = rtlsdr::rtl2832::set_gpio_bit(dongle, 0, true);
    if (!on) CORVAT_WARN(rtl_log_target, "RTL-SDR: enabling bias-tee failed (continuing): {}", on.error().to_string());
  }
  // Checked before the narrowing cast below: 4,294,967,296 Hz would otherwise wrap to 0 and tune
  // there without an error.
  if (entry.frequency > 0xffff'ffffULL)
    return std::unexpected(fmt::format("center frequency {} Hz out of range", entry.frequency));
  if (auto r = sdr.set_center_freq(static_cast<std::uint32_t>(entry.frequency)); !r)
    return std::unexpected(fmt::format("tune to {} Hz: {}", entry.frequency, r.error().to_string()));
  if (auto r = sdr.reset_buffer(); !r) return std::unexpected(fmt::format("reset buffer: {}", r.error().to_string()));
  return {};
}

}  // namespace

// Scales the transfer with the rate in steps of 524,288 samples per second, from one to four units
// of 16,384 bytes. For 2,048,000 the shift gives 3, so 49,152 bytes; 1,024,000 gives 1, so 16,384;
// 2,400,000 reaches the cap of 4, so 65,536.
std::size_t transfer_size(std::uint32_t rate) noexcept {
  const std::size_t factor = std::clamp<std::size_t>(rate >> 19, 1, 4);
  return 16'384 * factor;
}

// Picks the step nearest to the wanted gain. With steps 0, 9 and 14, asking for 12 gives 14, being
// 2 away rather than 3. On a tie the earlier step stays, because the comparison is strict. Without
// steps the wanted value passes through unchanged. The differences are taken in 64 bits so that
// extreme values can't overflow.
std::int32_t snap_gain(std::span<const std::int32_t> steps, std::int32_t tenths) noexcept {
  if (steps.empty()) return tenths;
  auto best = steps.front();
  for (auto step : steps)
    if (std::abs(static_cast<std::int64_t>(step) - tenths) < std::abs(static_cast<std::int64_t>(best) - tenths))
      best = step;
  return best;
}

// No value turns on automatic gain in both the tuner and the demodulator; a value turns both off
// and then sets the nearest step the tuner offers. The first failure returns at once, leaving the
// switches already made in place.
std::expected<void, std::string> apply_gain(rtlsdr::RtlSdr& sdr, std::optional<std::int32_t> tenths) {
  if (!tenths) {
    if (auto r = sdr.set_tuner_gain_mode(false); !r)
      return std::unexpected(fmt::format("enable tuner AGC: {}", r.error().to_string()));
    if (auto r = sdr.set_agc_mode(true); !r)
      return std::unexpected(fmt::format("enable RTL AGC: {}", r.error().to_string()));
    return {};
  }
  if (auto r = sdr.set_tuner_gain_mode(true); !r)
    return std::unexpected(fmt::format("enable manual gain: {}", r.error().to_string()));
  if (auto r = sdr.set_agc_mode(false); !r)
    return std::unexpected(fmt::format("disable RTL AGC: {}", r.error().to_string()));
  const auto steps = sdr.tuner_gains();
  const auto value = snap_gain(steps, *tenths);
  if (auto r = sdr.set_tuner_gain(value); !r)
    return std::unexpected(fmt::format("set tuner gain {}: {}", value, r.error().to_string()));
  return {};
}

RtlHandle::RtlHandle(rtlsdr::RtlSdr sdr) : sdr_(std::move(sdr)) {}

RtlHandle::~RtlHandle() {
  // In-flight transfers end before the device goes.
  if (sdr_->bulk_reader) sdr_->bulk_reader->cancel_all();
  sdr_->release();
  // The USB library's event thread lets go of the claimed interface once it has reaped the
  // last transfers; wait for that (bounded), so that a reopen right after finds it free.
  std::weak_ptr<rtlsdr::Dongle> claimed = sdr_->dongle();
  // The weak pointer was taken first because sdr_ is gone after this; it doesn't keep the dongle
  // alive, so it expires when the remaining owners let go.
  sdr_.reset();
  for (int waited = 0; waited < 1000 && !claimed.expired(); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!claimed.expired()) CORVAT_WARN(rtl_log_target, "RTL-SDR: the dongle's interface is still held after 1 s");
}

std::uint32_t RtlHandle::sample_rate() const { return sdr_->sample_rate(); }

std::expected<void, std::string> RtlHandle::retune(std::uint32_t hz) {
  if (auto r = sdr_->set_center_freq(hz); !r) return std::unexpected(fmt::format("retune to {} Hz: {}", hz, r.error().to_string()));
  return {};
}

// Takes the same path as opening, so a gain changed while running is snapped to the tuner's steps
// as well.
std::expected<void, std::string> RtlHandle::set_gain(std::optional<std::int32_t> tenths_db) {
  return apply_gain(*sdr_, tenths_db);
}

// Runs from the first read. If the endpoint can't be claimed, bulk_reader stays empty and the next
// read tries again.
std::expected<void, std::string> RtlHandle::start_reader() {
  auto endpoint = sdr_->dongle()->endpoint(bulk_in_endpoint, usb::TransferType::Bulk);
  if (!endpoint) return std::unexpected(fmt::format("read: {}", endpoint.error().to_string()));
  auto& reader = sdr_->bulk_reader.emplace(std::move(*endpoint));
  staging_.assign(transfer_bytes(), 0);
  // A whole number of packets (a short packet would end the transfer early), at most the
  // staging length in 512-byte units.
  const std::size_t packet = std::max<std::size_t>(reader.max_packet_size(), 1);
  const std::size_t limit = std::max<std::size_t>(staging_.size() / 512 * 512, 512);
  // Rounds down to whole packets but never below one: a limit of 16,384 with 512-byte packets
  // gives 32 packets, while a packet larger than the limit is used as the length itself.
  const auto length = static_cast<std::uint32_t>(std::max(limit / packet, std::size_t{1}) * packet);
  for (std::size_t i = 0; i < transfers_in_flight; ++i) reader.submit(reader.allocate(length));
  return {};
}

// Returns what is at hand, which may be less than the buffer holds. If a transfer brings 16,384
// bytes for a 10,000-byte buffer, this call returns 10,000 and stages 6,384; the next call returns
// those without waiting.
std::expected<std::size_t, std::string> RtlHandle::read(std::span<std::uint8_t> buffer) {
  if (staged_from_ == staged_to_) {
    if (!sdr_->bulk_reader) {
      if (auto started = start_reader(); !started) return std::unexpected(started.error());
    }
    auto& reader = *sdr_->bulk_reader;
    auto done = reader.wait_next_complete(read_timeout);
    // A timeout is reported as an error, but the queued transfers are left running, so a later
    // read can still collect them.
    if (!done) return std::unexpected(std::string("read: timeout waiting for read"));
    if (done->status) return std::unexpected(fmt::format("read: {}", done->status->to_string()));
    const auto bytes = done->buffer.bytes();
    const std::size_t direct = std::min(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), direct);
    const std::size_t rest = bytes.size() - direct;
    if (rest > staging_.size()) staging_.resize(rest);
    std::memcpy(staging_.data(), bytes.data() + direct, rest);
    staged_from_ = 0;
    staged_to_ = rest;
    done->buffer.set_requested_len(done->buffer.capacity());
    // Resubmitted after both copies, since bytes points into this buffer; handing it back keeps
    // the number of transfers in flight steady.
    reader.submit(std::move(done->buffer));
    return direct;
  }
  const std::size_t n = std::min(buffer.size(), staged_to_ - staged_from_);
  std::memcpy(buffer.data(), staging_.data() + staged_from_, n);
  staged_from_ += n;
  return n;
}

std::expected<std::unique_ptr<RtlHandle>, std::string> open_dongle(const config::RtlEntry& entry) {
  const auto serial = trimmed_serial(entry.serial);
  // A host provider takes precedence over listing the dongles here. Otherwise a serial overrides
  // the configured index, and a serial that isn't found is an error rather than a fallback to that
  // index.
  auto sdr = [&]() -> std::expected<rtlsdr::RtlSdr, std::string> {
    if (usb::usb_host::has_provider()) return open_provided(serial);
    std::uint32_t position = entry.device_index;
    if (serial) {
      auto found = position_of_serial(*serial);
      if (!found) return std::unexpected(found.error());
      position = *found;
    }
    return open_listed(position);
  }();
  if (!sdr) return std::unexpected(sdr.error());
  // From here the handle owns the dongle: a failure below releases it on the way out.
  auto handle = std::make_unique<RtlHandle>(std::move(*sdr));
  if (auto configured = configure(handle->sdr(), entry); !configured) return std::unexpected(configured.error());
  CORVAT_INFO(rtl_log_target, "RTL-SDR open: {} tuner, {} Hz @ {} Msps, gain {}", handle->sdr().tuner_name(),
              entry.frequency, static_cast<double>(entry.sample_rate) / 1e6, gain_text(entry.gain));
  return handle;
}

}  // namespace corvat::devices::rtl
