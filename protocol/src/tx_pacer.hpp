// Pacing of transmit packets from an estimate of the radio's transmit FIFO, so that no
// real-time thread is needed: the radio drains its FIFO at 48 kHz whatever the receive rate,
// and the estimate adds each packet's samples and subtracts the time since the last send.
#pragma once

#include <algorithm>
#include <chrono>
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
  static constexpr duration short_sleep = std::chrono::microseconds(500);
  static constexpr duration long_sleep = std::chrono::milliseconds(2);

  enum class Step : std::uint8_t {
    send,
    // Keyed with less than one packet of samples: a partial packet would underrun the radio.
    underrun,
    // Keyed with the FIFO too full for another packet: it would be pushed above the high mark.
    hold,
  };

  // A fresh estimate: at key-down.
  void reset() noexcept {
    fifo_est_ = 0.0;
    last_send_.reset();
    pace_log_counter_ = 0;
  }

  // Before a packet: whether one may go out now, and when not, how long to wait. Drains the
  // estimate to `now` unless it is an underrun (the estimate then keeps counting from the
  // last real send).
  struct Decision {
    Step step;
    duration wait{};
  };
  Decision before_send(time_point now, bool transmitting, std::size_t buffered, std::size_t spp) noexcept {
    if (transmitting && buffered < spp) return {Step::underrun, short_sleep};
    if (last_send_) {
      const double elapsed = std::chrono::duration<double>(now - *last_send_).count();
      fifo_est_ = std::max(0.0, fifo_est_ - elapsed * tx_rate);
    }
    last_send_ = now;
    const double excess = fifo_est_ + static_cast<double>(spp) - high_mark;
    if (transmitting && excess > 0) {
      // Until the radio has drained room for one more packet.
      const auto wait = std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(excess / tx_rate));
      return {Step::hold, wait};
    }
    return {Step::send};
  }

  // After a packet went out: counts its samples and picks the sleep before the next one.
  duration after_send(bool transmitting, std::size_t spp, duration idle_interval) noexcept {
    fifo_est_ += static_cast<double>(spp);
    if (!transmitting) return idle_interval;
    if (fifo_est_ > high_mark) return long_sleep;
    if (fifo_est_ > low_mark) return short_sleep;
    return duration::zero();
  }

  double fifo_est() const noexcept { return fifo_est_; }
  // Counts wake-ups while keyed; true on every 400th, when the pace line is due.
  bool count_wake() noexcept { return ++pace_log_counter_ % 400 == 0; }

 private:
  double fifo_est_ = 0.0;
  std::optional<time_point> last_send_;
  std::uint32_t pace_log_counter_ = 0;
};

}  // namespace corvat::protocol::protocol1
