// The polls of a CAT radio take turns at its port: one read of theirs at a time at the
// radio's transport, in the order they came. A slow radio (300 ms an answer) with a read of
// every kind queued at its transport at once makes each wait behind all the others: its
// transmit state came round only every 3 s, two agreeing reads of it (a key made at the
// front panel) took 6 s, and a client's setting or key-down waited behind them all. Taking
// turns, at most one poll stands ahead of what else is asked; the read of the transmit state
// takes no turn (it is what shows a key at the radio) and waits for one poll at most. Each
// kind keeps its rate: its ticks come as before, and a read still waiting its turn at a tick
// keeps its place.
//
//   PollTurns turns(poll_kind_count);
//   auto turn = co_await turns.take(index);   // given to the next in line when `turn` goes
//
// A read given up while it waits (the polls withdrawn for a PTT) leaves the line, or passes on
// the turn it was just given. Used from the radio task's strand; allocates nothing once built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"

namespace corvat::radio::traditional {

class PollTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)), taker_(other.taker_), given_(other.given_) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->pass_on(taker_, given_);
    }

   private:
    friend class PollTurns;
    Turn(PollTurns* turns, std::size_t taker, std::uint64_t given) : turns_(turns), taker_(taker), given_(given) {}
    PollTurns* turns_;
    std::size_t taker_;
    std::uint64_t given_;
  };

  explicit PollTurns(std::size_t takers) : granted_(takers, false) {
    line_.reserve(takers);
    calls_.reserve(takers);
    for (std::size_t i = 0; i < takers; ++i) calls_.push_back(base::channel<bool>(1));
  }
  PollTurns(const PollTurns&) = delete;
  PollTurns& operator=(const PollTurns&) = delete;

  // Waits for the turn of `taker` (one of the takers counted at construction, each waiting at
  // most once at a time).
  boost::asio::awaitable<Turn> take(std::size_t taker) {
    {
      std::lock_guard lock(mutex_);
      if (holder_ == no_taker) co_return give_locked(taker);
      line_.push_back(taker);
    }
    // Leaves the line if the wait is given up; a turn given meanwhile goes on to the next.
    Waiting waiting{this, taker};
    auto called = co_await calls_[taker].second.recv();
    (void)called;
    waiting.taker = no_taker;
    std::lock_guard lock(mutex_);
    granted_[taker] = false;
    co_return Turn(this, taker, given_);
  }

  // The read of `taker` that holds the turn was given up (past its limit, the exchange runs
  // on): the turn goes on now, not when that exchange ends.
  void give_up(std::size_t taker) {
    std::lock_guard lock(mutex_);
    if (holder_ == taker) give_next_locked();
  }

 private:
  static constexpr std::size_t no_taker = static_cast<std::size_t>(-1);

  struct Waiting {
    PollTurns* turns;
    std::size_t taker;
    ~Waiting() {
      if (taker != no_taker) turns->leave(taker);
    }
  };

  Turn give_locked(std::size_t taker) {
    holder_ = taker;
    return Turn(this, taker, ++given_);
  }

  void pass_on(std::size_t taker, std::uint64_t given) {
    std::lock_guard lock(mutex_);
    if (holder_ == taker && given_ == given) give_next_locked();
  }

  void leave(std::size_t taker) {
    std::lock_guard lock(mutex_);
    if (granted_[taker]) {
      granted_[taker] = false;
      (void)calls_[taker].second.try_recv();  // the call it will not answer
      give_next_locked();
      return;
    }
    std::erase(line_, taker);
  }

  // The turn goes to the first in line, or is free.
  void give_next_locked() {
    holder_ = no_taker;
    if (line_.empty()) return;
    const std::size_t next = line_.front();
    line_.erase(line_.begin());
    holder_ = next;
    ++given_;
    granted_[next] = true;
    (void)calls_[next].first.try_send(true);
  }

  std::mutex mutex_;
  std::size_t holder_ = no_taker;
  std::uint64_t given_ = 0;        // counts the turns given, so that a turn given up is not passed on twice
  std::vector<std::size_t> line_;  // waiting, in the order they came
  std::vector<bool> granted_;      // given the turn, not yet taken it up
  std::vector<std::pair<base::Sender<bool>, base::Receiver<bool>>> calls_;
};

}  // namespace corvat::radio::traditional
