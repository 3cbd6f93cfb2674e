/*
 * Turns the CI-V frames of a broadcast into CatEvents. Two independent coroutines, each with its
 * own receiver, run the same listen loop: one picks out frequency reports, the other joins the
 * divisions of a scope sweep into one ScopeSweep. Frames that yield neither are skipped without an
 * error. Each task ends when its broadcast closes.
 */
#include "corvat/cat/civ_events.hpp"

#include <algorithm>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "executor.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

// Hands every frame to `on_frame` until the broadcast closes; a lag is reported through
// `on_lag` (the number of frames lost) and the listener goes on.
template <class OnLag, class OnFrame>
asio::awaitable<void> listen(base::BroadcastReceiver<civ::Frame> frames, OnLag on_lag, OnFrame on_frame) {
  for (;;) {
    auto next = co_await frames.recv();
    if (next) {
      on_frame(*next);
    } else if (next.error().kind == base::BroadcastError::Kind::lagged) {
      on_lag(next.error().skipped);
    } else {
      co_return;
    }
  }
}

}  // namespace

namespace icom {

// Exactly five data bytes are required, because bcd_le_freq_decode indexes bytes 0 to 4 unchecked.
// The lowest digits come first: 00 00 10 14 00 gives 10 * 10,000 + 14 * 1,000,000 = 14,100,000 Hz.
std::optional<std::uint64_t> transceive_frequency(const civ::Frame& frame) {
  // 0x00: the radio's own announcement; 0x03: a frequency read's answer that came too late
  // for its caller, passed on by the transport: either is what the radio is on.
  if ((frame.cmd != 0x00 && frame.cmd != 0x03) || frame.data.size() != 5) return std::nullopt;
  auto hz = civ::frame::bcd_le_freq_decode(frame.data);
  if (!hz) return std::nullopt;
  return *hz;
}

namespace {
asio::awaitable<void> event_task(base::BroadcastReceiver<civ::Frame> frames, base::BroadcastSender<CatEvent> events,
                                 std::string name) {
  // The lambdas capture by reference: name and events live in this coroutine's frame, which lasts
  // until listen returns.
  co_await listen(
      std::move(frames),
      [&](std::uint64_t lost) { CORVAT_WARN("corvat_cat::civ::icom", "{} event listener lagged {} frames", name, lost); },
      [&](const civ::Frame& frame) {
        if (auto hz = transceive_frequency(frame)) events.send(CatEvent{CatEvent::Frequency{*hz}});
      });
}
}  // namespace

void spawn_event_task(const asio::any_io_executor& executor, const CivTransport& transport,
                      base::BroadcastSender<CatEvent> events, std::string name) {
  // The subscription is taken here, before the task first runs, and the task keeps no reference to
  // the transport.
  base::spawn(plain_executor(executor), event_task(transport.subscribe(), std::move(events), std::move(name)));
}

}  // namespace icom

namespace scope {

// The data opens with 0x00, the receiver, the division number and the division count, the last two
// in BCD. Division 1 adds the frequencies; later ones carry points from byte 4 on. expected_ is
// the next division wanted, and 0 means that no sweep is being collected.
std::optional<ScopeSweep> Assembler::on_frame(const civ::Frame& frame) {
  const auto& d = frame.data;
  if (frame.cmd != 0x27 || d.size() < 4 || d[0] != 0x00) return std::nullopt;
  auto number = civ::frame::bcd_byte_decode(d[2]);
  auto count = civ::frame::bcd_byte_decode(d[3]);
  if (!number || !count) return std::nullopt;
  if (*number < 1 || *number > *count) return std::nullopt;
  const auto append = [this](auto from, auto to) {
    // The inner min keeps the unsigned subtraction from wrapping. Points beyond max_points are
    // dropped, but the sweep still completes.
    const std::size_t room = max_points - std::min(points_.size(), max_points);
    const auto n = std::min<std::size_t>(room, static_cast<std::size_t>(to - from));
    points_.insert(points_.end(), from, from + static_cast<std::ptrdiff_t>(n));
  };
  if (*number == 1) {
    // The header fills 16 bytes: frequencies at 5 to 9 and 10 to 14, then the range flag at 15.
    // Points may follow it.
    if (d.size() < 16) {
      expected_ = 0;
      return std::nullopt;
    }
    auto first = civ::frame::bcd_le_freq_decode(std::span(d).subspan(5, 5));
    auto second = civ::frame::bcd_le_freq_decode(std::span(d).subspan(10, 5));
    if (!first || !second) return std::nullopt;
    // Mode 0x00 sends the centre and half the span: 14,100,000 and 25,000 give a span of 50,000.
    // Otherwise both values are edges: 14,000,000 and 14,350,000 give centre 14,175,000 and span
    // 350,000.
    if (d[4] == 0x00) {
      center_ = *first;
      span_ = 2 * *second;
    } else {
      center_ = (*first + *second) / 2;
      span_ = *first > *second ? *first - *second : *second - *first;
    }
    receiver_ = d[1];
    total_ = *count;
    points_.clear();
    expected_ = 0;
    if (d[15] != 0x00) return std::nullopt;  // out of range: the sweep stays abandoned
    append(d.begin() + 16, d.end());
    if (*count == 1) return ScopeSweep{points_, center_, span_, receiver_, full_scale};
    expected_ = 2;
    return std::nullopt;
  }
  // If division 4 arrives where 3 is expected, the sweep is dropped and the rest is ignored until
  // the next division 1.
  if (expected_ == 0 || d[1] != receiver_ || *count != total_ || *number != expected_) {
    expected_ = 0;
    return std::nullopt;
  }
  append(d.begin() + 4, d.end());
  ++expected_;
  if (*number != *count) return std::nullopt;
  expected_ = 0;
  return ScopeSweep{points_, center_, span_, receiver_, full_scale};
}

namespace {
asio::awaitable<void> assembler_task(base::BroadcastReceiver<civ::Frame> frames,
                                     base::BroadcastSender<CatEvent> events, std::string name) {
  // Lives in the coroutine's frame, so a half-built sweep is kept from one frame to the next.
  Assembler assembler;
  // After a lag the division check abandons a sweep that lost one of its frames.
  co_await listen(
      std::move(frames),
      [&](std::uint64_t lost) { CORVAT_WARN("corvat_cat::civ::scope", "{} scope listener lagged {} frames", name, lost); },
      [&](const civ::Frame& frame) {
        if (auto sweep = assembler.on_frame(frame)) events.send(CatEvent{std::move(*sweep)});
      });
}
}  // namespace

void spawn_assembler(const asio::any_io_executor& executor, base::BroadcastReceiver<civ::Frame> frames,
                     base::BroadcastSender<CatEvent> events, std::string name) {
  base::spawn(plain_executor(executor), assembler_task(std::move(frames), std::move(events), std::move(name)));
}

}  // namespace scope

}  // namespace corvat::cat
