#include "dsp_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <zlib.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/radio/radio.hpp"
#include "dsp_events.hpp"

namespace corvat::proxy::dsp {
namespace {

constexpr std::size_t max_count = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t min_target = 32;
constexpr std::size_t monitor_max_bins = 4096;

}  // namespace

std::int8_t quantise_db(float db) noexcept {
  if (std::isnan(db)) return 0;
  return static_cast<std::int8_t>(std::clamp(db, -128.0f, 127.0f));
}

std::chrono::nanoseconds spectrum_interval(std::uint32_t rate_hz) noexcept {
  constexpr std::int64_t second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  if (rate_hz < 2) return std::chrono::seconds(1);
  // Rounded up, so the rows of any second never outnumber the rate asked.
  return std::chrono::nanoseconds((second + rate_hz - 1) / rate_hz);
}

// One raw DEFLATE stream (no zlib header) at level 1, reset for every row so its window and
// tables are allocated once.
struct SpectrumFramer::Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() { ready = deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  // Deflates `in` into `out`; the stream's length when it fits in out.size(), else 0.
  std::size_t deflate_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (!ready || deflateReset(&stream) != Z_OK) return 0;
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return 0;
    return out.size() - stream.avail_out;
  }
};

SpectrumFramer::SpectrumFramer() : deflater_(std::make_unique<Deflater>()) {
  quantised_.reserve(4096);
  message_.reserve(4352);
}

SpectrumFramer::~SpectrumFramer() = default;

std::uint16_t SpectrumFramer::quantise(std::span<const float> bins, std::size_t average) {
  quantised_.clear();
  if (average <= 1) {
    for (float b : bins) quantised_.push_back(static_cast<std::uint8_t>(quantise_db(b)));
  } else {
    const float scale = 1.0f / static_cast<float>(average);
    for (std::size_t i = 0; i + average <= bins.size(); i += average) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < average; ++k) sum += bins[i + k];
      quantised_.push_back(static_cast<std::uint8_t>(quantise_db(sum * scale)));
    }
  }
  return static_cast<std::uint16_t>(quantised_.size());
}

bool SpectrumFramer::append_payload() {
  const std::size_t head = message_.size();
  const std::size_t count = quantised_.size();
  // Room for the bins themselves; a stream that does not come out shorter is not used.
  message_.resize(head + count);
  const std::size_t packed =
      count > 1 ? deflater_->deflate_into(quantised_, std::span(message_).subspan(head, count - 1)) : 0;
  if (packed > 0) {
    message_.resize(head + packed);
    return true;
  }
  std::copy(quantised_.begin(), quantised_.end(), message_.begin() + static_cast<std::ptrdiff_t>(head));
  return false;
}

std::span<const std::uint8_t> SpectrumFramer::spectrum_message(const SpectrumFrame& row, std::uint32_t spectrum_bins,
                                                               std::uint16_t seq) {
  const std::size_t length = row.bins.size();
  if (length == 0) return {};
  // Rows shorter than the smallest target go out whole.
  const std::size_t target = std::clamp<std::size_t>(spectrum_bins, std::min(min_target, length), length);
  const std::size_t average = target < length && length % target == 0 ? length / target : 1;
  if ((average > 1 ? target : length) > max_count) return {};
  const std::uint16_t count = quantise(row.bins, average);
  message_.clear();
  message_.push_back(frame_spectrum);
  message_.push_back(0);  // deflated flag, set below
  append_le<std::uint16_t>(message_, seq);
  append_le<std::uint64_t>(message_, row.center_hz);
  append_le<std::uint32_t>(message_, row.sample_rate);
  append_le<std::uint16_t>(message_, count);
  message_[1] = append_payload() ? 1 : 0;
  return message_;
}

std::span<const std::uint8_t> SpectrumFramer::monitor_message(const SpectrumFrame& row) {
  if (row.bins.empty()) return {};
  const std::uint16_t count = quantise(std::span(row.bins).first(std::min(row.bins.size(), monitor_max_bins)), 1);
  message_.clear();
  message_.push_back(frame_monitor_spectrum);
  append_le<std::uint32_t>(message_, row.sample_rate);
  append_le<std::uint16_t>(message_, count);
  message_.push_back(0);
  message_[7] = append_payload() ? 1 : 0;
  return message_;
}

std::span<const std::uint8_t> SpectrumFramer::tx_message(const SpectrumFrame& row, std::uint8_t seq) {
  if (row.bins.empty() || row.bins.size() > max_count) return {};
  const std::uint16_t count = quantise(row.bins, 1);
  message_.clear();
  message_.push_back(frame_tx_spectrum);
  message_.push_back(seq);
  message_.push_back(0);
  append_le<std::uint64_t>(message_, row.center_hz);
  append_le<std::uint32_t>(message_, row.sample_rate);
  append_le<std::uint16_t>(message_, count);
  message_[2] = append_payload() ? 1 : 0;
  return message_;
}

namespace {

// Passes rows at the rate asked when they come faster than that. A pass moves the slot it is
// counted against on by one period, not to the row's arrival: the radio's rows come on their
// own beat (every ~85 ms at 48 kHz), so a row is nearly always a little after its slot, and
// restarting the period at each arrival would lose that lateness every time (10 rows a second
// asked, 5.9 given). A row a whole period or more after its slot (the rows paused, or come
// slower than asked) starts the count afresh from itself, so a pause never buys a burst. The
// period is read for every row, so a new rate applies from the next one.
struct RateGate {
  base::Clock& clock;
  // None before the first row, which always passes.
  std::optional<base::Clock::time_point> slot{};

  bool pass(std::uint32_t rate_hz) {
    const auto now = clock.now();
    const auto period = spectrum_interval(rate_hz);
    if (!slot) {
      slot = now;
      return true;
    }
    const auto late = now - *slot;
    if (late < period) return false;
    slot = late < 2 * period ? *slot + period : now;
    return true;
  }
};

// The pace the radio's rows come at (its own: one row per block of its spectrum), measured
// over windows of 2 s. A client asking for more rows than that gets what comes: it is told
// the rate in effect once for each rate it asks, so a slider set higher does not seem broken.
struct RowPace {
  static constexpr auto window = std::chrono::seconds(2);
  base::Clock& clock;
  std::optional<base::Clock::time_point> start{};
  base::Clock::time_point last{};
  std::uint32_t rows = 0;
  double per_s = 0;  // 0 until a window has passed
  std::uint32_t told_for = 0;

  // Counts a row; the text for the client when it asks for more than comes.
  std::optional<std::string> arrived(std::uint32_t asked_hz) {
    const auto now = clock.now();
    // A pause in the rows (the waterfall off, the radio away) is no pace: measure afresh.
    if (!start || now - last > std::chrono::seconds(1)) {
      start = now;
      rows = 0;
    }
    last = now;
    ++rows;
    if (const auto elapsed = now - *start; elapsed >= window) {
      per_s = static_cast<double>(rows - 1) / std::chrono::duration<double>(elapsed).count();
      start = now;
      rows = 1;
    }
    // A tenth over what comes is the clock's jitter, not a rate the radio holds back.
    if (per_s <= 0 || asked_hz <= per_s * 1.1) {
      if (per_s > 0) told_for = 0;
      return std::nullopt;
    }
    if (asked_hz == told_for) return std::nullopt;
    told_for = asked_hz;
    return fmt::format("Spectrum: {:.1f} rows a second, as this radio makes them ({} asked)", per_s, asked_hz);
  }
};

// Gives a row's bins back to the pool when the row is done with, however the step ends.
struct GiveBack {
  radio::FramePool* pool;
  std::vector<float>& bins;
  ~GiveBack() {
    if (pool) pool->put(std::move(bins));
  }
};

boost::asio::awaitable<bool> send_row(MediaSink& sink, std::span<const std::uint8_t> message, const char* what) {
  auto sent = co_await sink.send(message);
  if (!sent) log_send_error(sink, what, sent.error());
  co_return sent.has_value();
}

}  // namespace

boost::asio::awaitable<void> spectrum_sender(base::Receiver<SpectrumFrame> rows, std::shared_ptr<MediaSink> sink,
                                             base::Notify stop, std::shared_ptr<const MediaStateCell> media,
                                             base::Clock& clock,
                                             std::shared_ptr<radio::FramePool> pool) {
  SpectrumFramer framer;
  RateGate gate{clock};
  RowPace pace{clock};
  std::uint16_t seq = 0;
  for (;;) {
    auto row = co_await next_unless_stopped(rows, stop);
    if (!row) break;
    const GiveBack give_back{pool.get(), row->bins};
    const StreamSettings stream = media->load()->stream;
    if (!stream.waterfall || row->bins.empty()) continue;
    if (auto told = pace.arrived(stream.spectrum_rate_hz)) {
      CORVAT_INFO(log_target, "{}", *told);
      auto sent = co_await send_error(*sink, std::move(*told));
      if (!sent) co_return;
    }
    if (!gate.pass(stream.spectrum_rate_hz)) continue;
    const auto message = framer.spectrum_message(*row, stream.spectrum_bins, seq);
    if (message.empty()) continue;
    auto sent_row = co_await send_row(*sink, message, "DSP spectrum DC send error");
    if (!sent_row) co_return;
    ++seq;
  }
}

boost::asio::awaitable<void> monitor_spectrum_sender(base::Receiver<SpectrumFrame> rows,
                                                     std::shared_ptr<MediaSink> sink, base::Notify stop) {
  SpectrumFramer framer;
  for (;;) {
    auto row = co_await next_unless_stopped(rows, stop);
    if (!row) break;
    const auto message = framer.monitor_message(*row);
    if (message.empty()) continue;
    auto sent = co_await send_row(*sink, message, "DSP monitor spectrum DC send error");
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> tx_spectrum_sender(base::Receiver<SpectrumFrame> rows, std::shared_ptr<MediaSink> sink,
                                                base::Notify stop, std::shared_ptr<const MediaStateCell> media,
                                                base::Clock& clock) {
  SpectrumFramer framer;
  RateGate gate{clock};
  std::uint8_t seq = 0;
  for (;;) {
    auto row = co_await next_unless_stopped(rows, stop);
    if (!row) break;
    if (row->bins.empty()) continue;
    if (!gate.pass(media->load()->stream.spectrum_rate_hz)) continue;
    const auto message = framer.tx_message(*row, seq);
    if (message.empty()) continue;
    auto sent = co_await send_row(*sink, message, "DSP tx spectrum DC send error");
    if (!sent) co_return;
    ++seq;
  }
}

}  // namespace corvat::proxy::dsp
