// Pacing of transmit packets from an estimate of the radio's transmit FIFO, so that no
// real-time thread is needed: the radio drains its FIFO at 48 kHz whatever the receive rate,
// and the estimate adds each packet's samples and subtracts the time since the last send.
//
// A wake-up of the streaming task costs far more than a packet's own work, so while keyed the
// pacer never polls on a fixed short period: a wake-up sends every packet the FIFO has room
// for, a full FIFO is waited out until the radio has drained room for a few packets, and a
// starved ring is looked at again sooner the closer the FIFO is to its low mark, and near it
// waited on: the producer's push wakes the task (see `TxIqConsumer::arrival`).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvat::protocol::protocol1 {

class TxPacer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // The FIFO is kept between 6 ms and 30 ms of audio while keyed.
  static constexpr double tx_rate = 48'000.0;
  static constexpr double low_mark = 288.0;
  static constexpr double high_mark = 1440.0;
  // Starvation is counted in steps of this length.
  static constexpr duration short_sleep = std::chrono::microseconds(500);
  // A full FIFO is waited out until this many packets fit (still at least 936 samples left).
  static constexpr std::size_t refill_packets = 4;
  // The pace line is logged at most this often while keyed.
  static constexpr duration pace_log_period = std::chrono::milliseconds(200);

  enum class Step : std::uint8_t {
    send,
    // Keyed with less than one packet of samples: a partial packet would underrun the radio.
    underrun,
    // Keyed with the FIFO too full for another packet: it would be pushed above the high mark.
    hold,
    // Keyed, short of a packet's samples, and the radio's FIFO has run dry: a packet of what
    // there is, filled with silence, goes now. The radio plays silence at that instant either
    // way, and a radio that gets no packets keeps its MOX as the last one set it: a keyed
    // transmitter whose audio stopped coming must still see its MOX bit every interval.
    pad,
  };

  // At key-down. The estimate carries on from the unkeyed packets: the radio may still hold
  // the silence of the last of them (at most one packet's, as unkeyed packets go one per
  // idle interval). Counting it keeps the FIFO under its high mark if the radio kept it, and
  // costs at most a packet of margin above the low mark if it did not; starting from 0 would
  // overfill a radio that kept it. Starvation and the pace line start afresh, and the first
  // keyed packet goes at once, filled out with silence if the samples are not in yet: MOX
  // reaches the radio with the key edge (a linear amplifier's relays start to settle then).
  void key_down() noexcept {
    starved_since_.reset();
    last_pace_log_.reset();
    opening_ = true;
  }

  // Before a packet: whether one may go out now, and when not, how long to wait. Drains the
  // estimate to `now` unless it is an underrun (the estimate then keeps counting from the
  // last real send). An underrun also says how many `short_sleep` steps it has lasted since
  // the previous one (at least 1), and whether the producer's push should wake the task
  // before `wait` is up.
  struct Decision {
    Step step;
    duration wait{};
    std::uint64_t skips = 0;
    bool wake_on_samples = false;
  };
  Decision before_send(time_point now, bool transmitting, std::size_t buffered, std::size_t spp) noexcept {
    if (transmitting && buffered < spp && level(now) > 0.0 && !opening_) return starved(now, spp);
    starved_since_.reset();
    opening_ = false;
    drain_to(now);
    if (transmitting && buffered < spp) return {Step::pad};
    if (transmitting && fifo_est_ + static_cast<double>(spp) > high_mark) {
      // Until the radio has drained room for a few more packets.
      const double excess = fifo_est_ + static_cast<double>(refill_packets * spp) - high_mark;
      return {Step::hold, seconds(excess / tx_rate)};
    }
    return {Step::send};
  }

  // After a packet went out: counts its samples and picks the sleep before the next one. While
  // keyed that is none: the next `before_send` at the same instant says whether another fits.
  duration after_send(bool transmitting, std::size_t spp, duration idle_interval) noexcept {
    fifo_est_ += static_cast<double>(spp);
    return transmitting ? duration::zero() : idle_interval;
  }

  double fifo_est() const noexcept { return fifo_est_; }
  // What the radio still holds at `now`, by the estimate (negative once it has run dry).
  double level(time_point now) const noexcept {
    if (!last_send_) return 0.0;
    return fifo_est_ - std::chrono::duration<double>(now - *last_send_).count() * tx_rate;
  }
  // How long until the radio has played what it holds.
  duration until_dry(time_point now) const noexcept { return seconds(std::max(0.0, level(now)) / tx_rate); }
  // Called at every keyed wake-up; true when the pace line is due (the first time, then once
  // per `pace_log_period`).
  bool pace_line_due(time_point now) noexcept {
    if (last_pace_log_ && now - *last_pace_log_ < pace_log_period) return false;
    last_pace_log_ = now;
    return true;
  }

 private:
  static duration seconds(double s) noexcept {
    return std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(s));
  }

  void drain_to(time_point now) noexcept {
    fifo_est_ = std::max(0.0, level(now));
    last_send_ = now;
  }

  Decision starved(time_point now, std::size_t spp) noexcept {
    Decision d{Step::underrun};
    d.skips = 1;
    if (starved_since_) {
      d.skips = std::max<std::uint64_t>(1, static_cast<std::uint64_t>((now - *starved_since_) / short_sleep));
      *starved_since_ += d.skips * short_sleep;
      if (*starved_since_ > now) *starved_since_ = now;
    } else {
      starved_since_ = now;
    }
    // What the radio still holds now; the samples that end the starvation must go out before
    // it runs below the low mark, so look again after half the time left to it (never later
    // than a refill's worth of audio). Once that is less than a packet's time, looking ever
    // more often would cost a wake-up each: the push that brings the samples wakes the task
    // instead, and the timer only backs it up (a task without a producer still reads the
    // radio's datagrams).
    const double half_margin = (level(now) - low_mark) / tx_rate / 2;
    const auto refill = seconds(static_cast<double>(refill_packets * spp) / tx_rate);
    d.wake_on_samples = half_margin < static_cast<double>(spp) / tx_rate;
    d.wait = d.wake_on_samples ? refill : std::min(seconds(half_margin), refill);
    // Never past the instant the radio runs dry: a silent packet goes then.
    d.wait = std::max(std::min(d.wait, until_dry(now)), duration(std::chrono::microseconds(1)));
    return d;
  }

  double fifo_est_ = 0.0;
  bool opening_ = false;
  std::optional<time_point> last_send_;
  std::optional<time_point> starved_since_;
  std::optional<time_point> last_pace_log_;
};

}  // namespace corvat::protocol::protocol1
