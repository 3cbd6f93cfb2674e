// Which request each answer on a CAT line belongs to, for the transports (CI-V and
// Kenwood-style) alike. A radio answers the requests in the order it reads them, one answer
// each, or none when one is lost; the transport writes one request at a time and waits for its
// answer within the reply limit. An answer that comes after the limit is the late answer of the
// request it answers, however late it comes, and never a later request's:
//
//   - the requests past their limit stay owed, oldest first, and an answer goes to the oldest
//     one it can answer (a value's echo tells it apart; an acknowledgement, a refusal or the
//     same echo only that order);
//   - an answer to a later request settles every older one as lost, as the radio answers in
//     order;
//   - a lost answer would leave the count one too high, and the next answer that could be
//     confused with it would be taken for it. So a request whose answer could be confused with
//     an owed one is written behind a fence: a read the radio has answered before, whose echo
//     no owed answer shares. The radio answers the fence after whatever it still owes, so the
//     fence's answer says that every older one came or is lost. A release does not wait for a
//     fence: the fence steps aside, owed like the rest, and its answer still settles the line.
//     A fence unanswered within its own limit: the radio is taken as quiet (stalled, or
//     silent), and what is asked meanwhile waits for nothing. What was owed stays owed (a
//     stalled radio answers it when it goes on) for as long as a radio may stall before it
//     counts as silent; what is asked of a quiet radio is owed nothing (a silent one answers
//     none of it);
//   - with no fence known yet, the request waits for the answers owed a grace past their limit,
//     and then they are given up;
//   - a release never waits for what is owed: it is written next, an acknowledgement goes to it
//     ahead of the answers owed (its answer is never another's; the count stays, as one more
//     acknowledgement is still owed, the other's or its own), and one that reads a value an owed
//     answer could carry is written behind a fence (one exchange);
//   - a command's bare answer (an acknowledgement or a refusal, repeating nothing) settled as
//     lost by a later answer may still come, when a link lets one answer overtake another: for
//     a while after, the bare answer to a command on the line is held until its limit. A second
//     bare answer within it says the held one was the lost command's, late, and is the one on
//     the line's own; none, and the held one is;
//   - the limit is the reply limit for a radio that answers in time. A radio that answers late
//     (a slow link, a busy radio) is waited for as long as its answers show it needs, up to a
//     bound, and less again, by halves, as they come sooner: a request it answers is its own,
//     not owed, and what it says reaches its caller. An answer later than the bound is of a
//     radio that counts as silent.
//
// `Rules` gives the protocol's words: its `Key` (what a request's answer repeats), its `Frame`,
// and
//   static bool answers(const Key&, const Frame&);       // could this frame answer that request
//   static bool acknowledgement(const Frame&);           // an answer that carries nothing
//   static bool confusable(const Key& a, const Key& b);  // could a's answer be taken for b's
//   static bool reads(const Key&);                       // the request reads a value
//   static bool bare(const Frame&);                      // an answer that repeats nothing
//
// Used only by the transport's task; nothing in it allocates once built.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/base/clock.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat::detail {

template <class Rules>
class AnswerLedger {
 public:
  using Key = typename Rules::Key;
  using Frame = typename Rules::Frame;
  using Time = base::Clock::time_point;

  static constexpr std::size_t owed_kept = 16;
  static constexpr std::size_t fences_kept = 4;
  // How long an answer stays owed: a radio stalled longer is silent, met again when it answers.
  static constexpr base::Clock::duration owed_for = std::chrono::seconds(5);
  // The longest a request is waited for, however late the radio's answers: a key-down or a
  // release is known taken or not within it, and a radio's silence is told no later than it
  // would be told for a radio that answers nothing.
  static constexpr base::Clock::duration wait_bound = std::chrono::milliseconds(2500);
  // What a radio's lateness needs beyond itself: its jitter, and the time to read the answer.
  static constexpr base::Clock::duration wait_margin = std::chrono::milliseconds(50);

  // What a request on the line is: one in the order asked, a release, or the ledger's own fence.
  enum class Role : std::uint8_t { InOrder, Release, Fence };
  // Held: the bare answer of the request on the line, unless another follows (`take_held`).
  enum class Owner : std::uint8_t { OnLine, Owed, Held, Nobody };

  struct Placed {
    Owner owner = Owner::Nobody;
    Time written{};  // when the request it answers was written
  };

  // A read to settle the line with: its bytes as written, and what its answer repeats.
  struct Fence {
    InlineBytes bytes;
    Key key;
  };

  AnswerLedger(base::Clock::duration limit, base::Clock::duration grace) : limit_(limit), wait_(limit), grace_(grace) {
    owed_.reserve(owed_kept);
  }

  // A request has been written: it waits for its answer until its limit.
  void written(Key key, Role role, Time now) { on_line_ = Exchange{std::move(key), role, now}; }
  bool on_line() const noexcept { return on_line_.has_value(); }
  bool fence_on_line() const noexcept { return on_line_ && on_line_->role == Role::Fence; }
  Time limit() const noexcept { return on_line_->written + wait_; }
  // How long a request is waited for now.
  base::Clock::duration wait() const noexcept { return wait_; }
  // Whether an answer `late_by` after its request's write is of a radio still waited for (a
  // later one is of a radio that counts as silent).
  static bool within_bound(base::Clock::duration late_by) noexcept { return late_by <= wait_bound; }

  // The request on the line went unanswered within its limit: its answer is owed from now on
  // (unless the radio is quiet). A fence unanswered makes the radio quiet.
  void timed_out() {
    held_.reset();
    on_line_->waited = true;
    owe(std::move(*on_line_));
    on_line_.reset();
  }
  // The fence on the line steps aside for a release: owed, its answer still settles the line.
  void aside() {
    held_.reset();
    owe(std::move(*on_line_));
    on_line_.reset();
  }

  // Drops what has been owed too long; a fence stepped aside and unanswered in its limit makes
  // the radio quiet.
  void expire(Time now) {
    std::erase_if(owed_, [&](const Exchange& e) { return now - e.written >= owed_for; });
    for (auto& e : owed_) {
      if (e.role != Role::Fence || e.waited || now < e.written + wait_) continue;
      e.waited = true;
      quiet_ = true;
    }
  }

  // Where a frame the radio sent us (at `now`) belongs. How late an answer came sets how long
  // the next request is waited for.
  Placed place(const Frame& frame, Time now) {
    if (held_ && Rules::bare(frame)) {
      // Two bare answers to one request: the first was the lost command's, late.
      held_.reset();
      doubted_until_.reset();
      const Placed placed = take_on_line();
      answered_after(now - placed.written);
      return {Owner::OnLine, placed.written};
    }
    if (holds(frame, now)) {
      held_ = frame;
      return {Owner::Held, on_line_->written};
    }
    const Placed placed = owner_of(frame, now);
    if (placed.owner != Owner::Nobody) answered_after(now - placed.written);
    return placed;
  }
  // The answer held for the request on the line, once its limit has passed with no other: its
  // own after all. None when nothing was held.
  std::optional<Frame> take_held() {
    if (!held_) return std::nullopt;
    auto frame = std::exchange(held_, std::nullopt);
    take_on_line();
    return frame;
  }

  // Anything at all from the radio: it is not silent.
  void heard() noexcept { quiet_ = false; }

  // Whether an answer is owed and may still come (a quiet radio's are not waited for).
  bool owes() const noexcept { return !owed_.empty() && !quiet_; }
  // Whether a request in order reading `key` waits for the answers owed before it is written:
  // its own answer could be taken for one of theirs. Any other goes at once (its answer, when
  // it comes, says the older ones came or are lost).
  bool waits_for_owed(const Key& key) const { return owes() && confused_with_owed(key); }
  // When such a request may go: once a fence already written has had its answer or limit; then
  // behind a fence, or once the answers owed are given up.
  Time settle_at() const {
    const auto fence = std::ranges::find_if(owed_, [](const Exchange& e) { return e.role == Role::Fence && !e.waited; });
    if (fence != owed_.end()) return fence->written + wait_;
    return owed_.back().written + wait_ + (fence_for() ? base::Clock::duration{} : grace_);
  }

  // The request that waited may go now: the fence to write ahead of it, or none (no read known
  // could settle the line: the answers owed are given up, and the radio taken as quiet).
  const Fence* settle() {
    if (const Fence* fence = fence_for()) return fence;
    owed_.clear();
    quiet_ = true;
    return nullptr;
  }

  // What goes on the line next, with nothing on it, of what the transport held back: a release
  // once its fence has had its answer or limit; a request in order once nothing is owed, or
  // behind a fence (`fence`), or once the answers owed are given up.
  enum class Next : std::uint8_t { Nothing, Release, Fence, InOrder, InOrderGivenUp };
  Next next_held(bool release_held, bool in_order_held, Time now, const Fence*& fence) {
    if (release_held) return Next::Release;
    if (!in_order_held) return Next::Nothing;
    if (!owes()) return Next::InOrder;
    if (now < settle_at()) return Next::Nothing;
    fence = settle();
    return fence ? Next::Fence : Next::InOrderGivenUp;
  }

  // A fence that could not be written settles nothing: what is owed is waited for no longer.
  void fence_unwritten() noexcept { quiet_ = true; }

  // The fence a release reading `key` is written behind, or none: it is written at once (an
  // acknowledgement goes to it ahead of the answers owed).
  const Fence* fence_before_release(const Key& key) const {
    if (!owes() || !Rules::reads(key) || !confused_with_owed(key)) return nullptr;
    return fence_for();
  }

  // A read that the radio answered within its limit: a fence for a later loss.
  void learn(std::span<const std::uint8_t> bytes, const Key& key) {
    auto same = std::ranges::find_if(fences_, [&](const Learned& l) { return l.known && l.fence.key == key; });
    if (same == fences_.end()) same = std::ranges::min_element(fences_, {}, &Learned::at);
    same->known = true;
    same->at = ++learned_;
    same->fence.bytes.assign(bytes.begin(), bytes.end());
    same->fence.key = key;
  }

 private:
  struct Exchange {
    Key key;
    Role role = Role::InOrder;
    Time written{};
    bool waited = false;  // its limit passed unanswered
  };
  struct Learned {
    bool known = false;
    std::uint64_t at = 0;
    Fence fence{};
  };

  Placed owner_of(const Frame& frame, Time now) {
    if (on_line_ && on_line_->role == Role::Release && Rules::acknowledgement(frame) &&
        Rules::answers(on_line_->key, frame))
      return take_on_line();  // the count of the owed stays: one of them, or the release, has one more
    for (std::size_t i = 0; i < owed_.size(); ++i) {
      if (!Rules::answers(owed_[i].key, frame)) continue;
      const Time written = owed_[i].written;
      // The ones before it never had theirs: the radio answers in order.
      settle_lost(i, now);
      owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return {Owner::Owed, written};
    }
    if (on_line_ && Rules::answers(on_line_->key, frame)) {
      settle_lost(owed_.size(), now);  // each older one would have been answered first
      owed_.clear();
      return take_on_line();
    }
    return {};
  }

  // The first `count` owed are settled as lost: a command's bare answer among them may still
  // come, overtaken on the way, for as long as it would have stayed owed.
  void settle_lost(std::size_t count, Time now) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& e = owed_[i];
      if (Rules::reads(e.key) || e.role == Role::Fence) continue;
      const Time until = e.written + owed_for;
      if (until > now && (!doubted_until_ || *doubted_until_ < until)) doubted_until_ = until;
    }
  }

  // Whether a bare answer to the command on the line is held: a lost command's may still come.
  bool holds(const Frame& frame, Time now) const {
    if (!on_line_ || on_line_->role != Role::InOrder || Rules::reads(on_line_->key)) return false;
    if (!doubted_until_ || now >= *doubted_until_) return false;
    return Rules::bare(frame) && Rules::answers(on_line_->key, frame);
  }

  // A late answer grows the wait at once to what it needs; answers sooner shrink it by halves,
  // never below what they need nor below the reply limit. One stray late answer costs one
  // longer wait, not the radio's key.
  void answered_after(base::Clock::duration took) {
    if (!within_bound(took)) return;  // a radio that counts as silent: nothing to wait for
    const base::Clock::duration needed = took + took / 4 + wait_margin;
    if (needed > wait_)
      wait_ = std::min(needed, wait_bound);
    else
      wait_ = std::max({limit_, needed, wait_ / 2});
  }

  void owe(Exchange e) {
    if (quiet_) return;
    if (owed_.size() == owed_kept) owed_.erase(owed_.begin());
    if (e.role == Role::Fence && e.waited) quiet_ = true;
    owed_.push_back(std::move(e));
  }

  Placed take_on_line() {
    const Time written = on_line_->written;
    on_line_.reset();
    return {Owner::OnLine, written};
  }

  bool confused_with_owed(const Key& key) const {
    return std::ranges::any_of(owed_, [&](const Exchange& e) { return Rules::confusable(key, e.key); });
  }

  // The read learnt last whose answer no owed answer could be taken for.
  const Fence* fence_for() const {
    const Learned* best = nullptr;
    for (const auto& l : fences_) {
      if (!l.known || confused_with_owed(l.fence.key)) continue;
      if (!best || l.at > best->at) best = &l;
    }
    return best ? &best->fence : nullptr;
  }

  base::Clock::duration limit_;
  base::Clock::duration wait_;  // the limit of the request on the line (see `answered_after`)
  base::Clock::duration grace_;
  std::optional<Exchange> on_line_;
  std::optional<Frame> held_;            // the bare answer held for the request on the line
  std::optional<Time> doubted_until_;    // a lost command's bare answer may still come until then
  std::vector<Exchange> owed_;  // oldest first
  bool quiet_ = false;          // a fence went unanswered (or nothing could settle); nothing heard since
  std::array<Learned, fences_kept> fences_{};
  std::uint64_t learned_ = 0;
};

}  // namespace corvat::cat::detail
