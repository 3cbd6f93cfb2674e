// The one way in to a peer connection's strand from the threads that are not its owners' (the
// GLib thread with usrsctp's timers on it, and a dropped handle's last release).
//
//   auto gate = StrandGate::open(executor);   // shuts by itself when the executor's context does
//   gate->post([weak] { … });                 // any thread: runs on the strand, or is dropped
//   gate->wake(readable);                     // any thread: wakes waiters resuming on the strand
//
// A connection can outlive its execution context: its owner keeps it past the runtime (a
// session that would not close in time at shutdown is left behind), or drops it while the
// runtime is stopping and nothing runs its posted shutdown. The GLib thread keeps reading its
// datagrams until the process exits, and a post or a wake-up from there would take a freed
// context's strand lock and queue into its freed scheduler. Every such entry goes through the
// connection's gate; the context's shutdown shuts every gate opened on it, before its services
// are freed, and shutting waits for an entry under way, so none lands after. A shut gate lets
// go of its strand too: the last reference to a strand must not outlive the strand's service,
// and a gate lives as long as the GLib thread's callbacks that hold it. A gate whose last holder
// lets go just as the shutdown looks for it is past reach (neither shut nor gone): it lets go of
// its strand under the shutdown's own lock, before the shutdown, or never touches it again after.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvat/base/notify.hpp"

namespace corvat::webrtc {

class StrandGate {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // A new strand over `executor`, with its gate open until the executor's context shuts down.
  static std::shared_ptr<StrandGate> open(boost::asio::any_io_executor executor);

  // What the gates of one context and its shutdown share: whether it has begun.
  struct Shutdown {
    std::mutex mutex;
    bool begun = false;
  };

  explicit StrandGate(Strand strand) : strand_(std::move(strand)) {}
  // One that `open` enlisted: its strand goes under `shutdown`'s lock.
  StrandGate(Strand strand, std::shared_ptr<Shutdown> shutdown)
      : strand_(std::move(strand)), shutdown_(std::move(shutdown)) {}
  ~StrandGate();
  StrandGate(const StrandGate&) = delete;
  StrandGate& operator=(const StrandGate&) = delete;

  // The strand, for the connection's own objects; only while the gate is open (at their making).
  Strand strand() const {
    std::lock_guard lock(mutex_);
    return *strand_;
  }

  // Runs `work` on the strand; false (and `work` dropped, on this thread) once the gate is shut.
  template <class F>
  bool post(F&& work) {
    std::lock_guard lock(mutex_);
    if (!strand_) return false;
    boost::asio::post(*strand_, std::forward<F>(work));
    return true;
  }

  // Wakes the waiters of `notify` (they resume on their own executor); nothing once shut.
  void wake(const base::Notify& notify) {
    std::lock_guard lock(mutex_);
    if (strand_) notify.notify_waiters();
  }

  // Destroys `object`, an I/O object of the connection on this gate's context (a timer), as the
  // strand itself goes: while the context's services stand, or, once its shutdown has begun,
  // never (kept reachable to the end). Its last holder may be the GLib thread at any moment.
  template <class T>
  void let_go(std::unique_ptr<T> object) {
    if (object) let_go_erased(std::shared_ptr<void>(std::move(object)));
  }

  // Returns once no post or wake-up is under way; none starts after it.
  void shut() {
    std::lock_guard lock(mutex_);
    strand_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Strand> strand_;  // empty once shut
  std::shared_ptr<Shutdown> shutdown_;

  void let_go_erased(std::shared_ptr<void> object);
};

}  // namespace corvat::webrtc
