// Who owns a thing several sessions of this process may reach for (a radio's serial port, a
// radio's stream): the newest claim owns it. A new claim marks every live claim on the same
// thing taken, and hands its holder the `gone` flag of each of them, so that it can wait until
// every earlier holder has really let go, not only the one it displaced: when A holds the
// thing, B claims and waits for A, and C claims and waits, C waits for A as well as for B, and
// B giving up early never tells C the thing is free while A still holds it.
//
// A thing may be known under several names (a serial port by its configured udev name and by
// the device node it resolves to now); claims that share any name are claims on one thing.
// A holder says the names it goes by now when they change (`known_as`: the new node after a
// replug, which replaces the old one: another radio may be plugged in there since).
//
//   inline ClaimTable<std::string>& ports() { static auto* t = new ClaimTable<std::string>; return *t; }
//   auto claimed = ports().claim({"/dev/serial/by-id/rig", "/dev/ttyUSB0"});
//   for (auto& earlier : claimed.earlier) co_await select(earlier.select_branch(), deadline);
//   co_await select(claimed.claim->taken().select_branch(), ...);   // the older holder's side
//
// The lock is held for one scan or one change; the few claims a process holds make a list
// enough. A claim leaves the table and sets its `gone` flag when its last holder drops it, so
// the table must outlive every claim: keep it in a static that is never destroyed.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "corvat/base/stop_flag.hpp"

namespace corvat::base {

template <class Key>
class ClaimTable;

template <class Key>
class Claim {
 public:
  Claim(ClaimTable<Key>& table, std::vector<Key> names) : table_(&table), names_(std::move(names)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    table_->remove(this);
    gone_.stop();
  }

  // No newer claim on the thing was made since this one.
  bool held() const noexcept { return !taken_.is_stopped(); }
  // Set once a newer claim displaces this one; never cleared.
  const StopFlag& taken() const noexcept { return taken_; }
  // Set when this claim's holder has let the thing go: when it says so (`let_go`: it will do
  // nothing more with the thing, though it keeps the claim to hear of a newer one) or when the
  // claim is dropped.
  const StopFlag& gone() const noexcept { return gone_; }
  void let_go() const { gone_.stop(); }
  // Said by a holder before it lets go, when it leaves the thing in a state of its own making
  // that the next holder must undo rather than take as it finds it (a radio it may have left
  // keyed): never cleared.
  void leave_in_use() const { left_in_use_.stop(); }
  // Whether an earlier holder said so.
  bool earlier_left_in_use() const {
    return std::ranges::any_of(earlier_in_use_, [](const StopFlag& f) { return f.is_stopped(); });
  }
  // The `gone` flags of every live earlier claim on the thing when this one was made.
  const std::vector<StopFlag>& earlier() const noexcept { return earlier_; }
  // The names of the thing from now on, in place of those it had.
  void known_as(std::vector<Key> names) const { table_->rename(this, std::move(names)); }

 private:
  friend class ClaimTable<Key>;
  ClaimTable<Key>* table_;
  mutable std::vector<Key> names_;  // under the table's lock; a holder replaces them
  StopFlag taken_;
  StopFlag gone_;
  StopFlag left_in_use_;
  std::vector<StopFlag> earlier_;         // set once, before the claim is handed out
  std::vector<StopFlag> earlier_in_use_;  // likewise
};

template <class Key>
class ClaimTable {
 public:
  struct Claimed {
    std::shared_ptr<Claim<Key>> claim;
    // The `gone` flags of every live earlier claim on the thing, displaced now or before.
    std::vector<StopFlag> earlier;
  };

  // A new claim under `names`, now the thing's owner; every earlier live claim sharing a name
  // is marked taken.
  Claimed claim(std::vector<Key> names) {
    Claimed claimed{std::make_shared<Claim<Key>>(*this, std::move(names)), {}};
    std::lock_guard lock(mutex_);
    for (auto* other : live_) {
      if (!overlaps(*other, claimed.claim->names_)) continue;
      other->taken_.stop();
      claimed.earlier.push_back(other->gone_);
      claimed.claim->earlier_in_use_.push_back(other->left_in_use_);
    }
    claimed.claim->earlier_ = claimed.earlier;
    live_.push_back(claimed.claim.get());
    return claimed;
  }

  // Whether a live claim under `name` other than `mine` (which may be null) owns the thing.
  bool claimed_by_other(const Key& name, const Claim<Key>* mine) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(live_, [&](const Claim<Key>* c) {
      return c != mine && c->held() && std::ranges::find(c->names_, name) != c->names_.end();
    });
  }

 private:
  friend class Claim<Key>;

  static bool overlaps(const Claim<Key>& claim, const std::vector<Key>& names) {
    return std::ranges::any_of(names, [&](const Key& n) {
      return std::ranges::find(claim.names_, n) != claim.names_.end();
    });
  }
  void remove(const Claim<Key>* claim) {
    std::lock_guard lock(mutex_);
    std::erase(live_, claim);
  }
  void rename(const Claim<Key>* claim, std::vector<Key> names) {
    std::lock_guard lock(mutex_);
    claim->names_ = std::move(names);
  }

  mutable std::mutex mutex_;
  std::vector<Claim<Key>*> live_;
};

}  // namespace corvat::base
