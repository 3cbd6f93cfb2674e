// The capture thread: reads the dongle, converts its bytes to samples and hands blocks to
// the radio task without ever waiting on it.
#include "corvat/radio/rtl_capture.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "corvat/base/log.hpp"

namespace corvat::radio {

namespace {

constexpr std::string_view rtl_capture_log_target = "corvat_radio::rtlsdr";

struct CaptureState {
  CaptureLink link;
  std::optional<std::vector<RtlSample>> spare;
  std::vector<std::uint8_t> staging;
  std::uint64_t dropped = 0;
  std::optional<base::Clock::time_point> last_warn;
};

void apply_capture_commands(CaptureState& s) {
  while (auto command = s.link.control.try_recv()) {
    if (const auto* retune = std::get_if<CaptureCommand::Retune>(&command->value)) {
      if (auto done = s.link.source->retune(retune->hz); !done)
        CORVAT_WARN(rtl_capture_log_target, "RTL-SDR retune to {} Hz failed: {}", retune->hz, done.error());
    } else if (const auto* gain = std::get_if<CaptureCommand::SetGain>(&command->value)) {
      if (auto done = s.link.source->set_gain(gain->tenths_db); !done)
        CORVAT_WARN(rtl_capture_log_target, "RTL-SDR set gain failed: {}", done.error());
    }
  }
}

std::vector<RtlSample> take_buffer(CaptureState& s) {
  if (s.spare) {
    auto buffer = std::move(*s.spare);
    s.spare.reset();
    return buffer;
  }
  if (auto recycled = s.link.recycle.try_recv()) return std::move(*recycled);
  std::vector<RtlSample> fresh;
  fresh.reserve(rtl_read_bytes / 2);
  return fresh;
}

void convert_bytes(std::span<const std::uint8_t> bytes, std::vector<RtlSample>& out) {
  const auto& table = rtl_sample_table();
  out.clear();
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.emplace_back(table[bytes[i]], table[bytes[i + 1]]);
}

void note_dropped(CaptureState& s) {
  ++s.dropped;
  const auto now = s.link.clock->now();
  if (s.last_warn && now - *s.last_warn < std::chrono::seconds(1)) return;
  CORVAT_WARN(rtl_capture_log_target,
              "RTL-SDR: I/Q queue full, dropped {} block(s) so far — the DSP actor is not keeping up with the dongle",
              s.dropped);
  s.last_warn = now;
}

// One read and its hand-over; false when capture must end.
bool capture_once(CaptureState& s) {
  auto buffer = take_buffer(s);
  auto got = s.link.source->read(s.staging);
  if (!got) {
    CORVAT_ERROR(rtl_capture_log_target, "RTL-SDR read failed: {}", got.error());
    return false;
  }
  // Bulk transfers come in whole packets, so I and Q always arrive as pairs; a stray odd
  // byte is left out rather than pairing it with the next read's first byte.
  convert_bytes(std::span(s.staging).first(std::min(*got, s.staging.size())), buffer);
  if (buffer.empty()) {
    s.spare = std::move(buffer);
    return true;
  }
  auto sent = s.link.iq.try_send(std::move(buffer));
  if (sent) return true;
  if (sent.error() == base::ChannelError::closed) return false;
  // try_send dropped the samples with the vector; the next read starts a fresh one from
  // the recycle queue (the task returns what it has taken).
  note_dropped(s);
  return true;
}

}  // namespace

const std::array<double, 256>& rtl_sample_table() noexcept {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = (static_cast<double>(b) - 127.5) / 127.5;
    return t;
  }();
  return table;
}

void capture_thread(CaptureLink link) {
  CaptureState s{std::move(link), std::nullopt, std::vector<std::uint8_t>(rtl_read_bytes), 0, std::nullopt};
  if (s.link.stop->load()) return;
  for (;;) {
    apply_capture_commands(s);
    if (!capture_once(s)) break;
    if (s.link.stop->load()) break;
  }
  if (s.dropped != 0)
    CORVAT_INFO(rtl_capture_log_target, "RTL-SDR: capture thread exiting; {} I/Q block(s) were dropped", s.dropped);
  s.spare.reset();
  s.link.source.reset();
}

}  // namespace corvat::radio
