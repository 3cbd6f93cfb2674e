#include "glib_loop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include "corvat/base/last_words.hpp"
#include "corvat/webrtc/network_thread.hpp"
#include "selected_socket_reader.hpp"

namespace corvat::webrtc {
namespace {

// Whether this thread is the GLib thread, which owns the context for good. Asked on every
// datagram sent, from every thread: g_main_context_is_owner would take the context's lock,
// which the GLib thread holds through most of its iteration.
thread_local bool glib_thread_here = false;

// What the GLib thread does first (its scheduling), and whether it has started: a setup given
// later is posted to it instead.
struct ThreadSetup {
  std::mutex mutex;
  std::function<void()> first;
  bool started = false;
};
ThreadSetup& thread_setup() {
  static ThreadSetup setup;
  return setup;
}

void run_thread_setup() {
  std::function<void()> first;
  {
    auto& setup = thread_setup();
    std::lock_guard lock(setup.mutex);
    setup.started = true;
    first = setup.first;
  }
  if (first) first();
}

// When the GLib thread is due back from its poll (never while it waits without a time, or has not
// started), or when it returned from it (busy since). Outside the loop, and trivially destroyed: a
// runtime thread may ask how far behind the thread is while the process ends, after the loop is gone.
constinit std::atomic<std::int64_t> glib_thread_due{std::numeric_limits<std::int64_t>::max()};

// One GLib main context for every agent of the process, served by one thread.
class GlibLoop {
 public:
  static GlibLoop& get() {
    static GlibLoop loop;
    instance() = &loop;
    return loop;
  }
  GMainContext* context() const { return context_; }

  // Runs `work` on the GLib thread (at once when already there) and waits for it.
  void run(const std::function<void()>& work) {
    if (glib_thread_here) return work();
    struct Call {
      const std::function<void()>* work;
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
    } call{&work, {}, {}, false};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (*c->work)();
          std::lock_guard lock(c->mutex);
          c->done = true;
          c->done_cv.notify_one();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.done_cv.wait(lock, [&] { return call.done; });
  }

 private:
  GlibLoop() : context_(g_main_context_new()) {
    // usrsctp allocates a chunk or two per message and frees them when the peer acknowledges
    // it (sending) or the reader takes it (receiving), so the arenas of the threads that send
    // and of this one empty and fill thousands of times a second. With glibc's default
    // threshold (128 KiB) the freed top goes back to the kernel each time and is faulted in
    // again by the next messages (a quarter of a sending thread's time, measured). Up to 8 MiB
    // of freed memory per arena is kept instead: process-wide, from the first connection on.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // A new context polls one descriptor: its own wake-up (an eventfd, non-blocking).
    GPollFD fds[2];
    gint timeout = 0;
    if (g_main_context_query(context_, G_MAXINT, &timeout, fds, 2) == 1 && fds[0].events == G_IO_IN)
      wakeup_fd_ = fds[0].fd;
    thread_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "webrtc-glib");
      base::install_signal_stack();
      run_thread_setup();
      g_main_context_push_thread_default(context_);
      // Owned for good, as a main loop would: the iterations below then skip acquiring it.
      g_main_context_acquire(context_);
      glib_thread_here = true;
      // One iteration dispatches every source that is ready, the sockets' datagrams among
      // them; what they handed on goes after it.
      bool dispatched = false;
      while (!quit_.load()) {
        // Dispatching a socket's source takes its descriptor out of the poll set and puts it
        // back, and GLib signals its own wake-up descriptor both times: the next poll would
        // return at once for nothing, a second pass per datagram. Acknowledged here, before
        // the iteration looks at what is ready: whatever another thread signals after this
        // read is still seen, and what it signalled before is already in place (a source
        // attached, a time set) for the iteration to find.
        if (dispatched && wakeup_fd_ >= 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] const auto n = ::read(wakeup_fd_, &count, sizeof count);
          if (quit_.load()) break;  // stop()'s own signal may have been the one read
        }
        // Work posted from other threads before the read above is already in the list;
        // work posted after it signals the descriptor, and the poll returns for it.
        take_posted();
        run_deferred();
        dispatched = iterate();
        take_posted();
        run_deferred();
      }
      // An ended thread is behind nothing.
      glib_thread_due.store(never, std::memory_order_relaxed);
      g_main_context_release(context_);
      g_main_context_pop_thread_default(context_);
      // DTLS records are decrypted on this thread: free OpenSSL's state of it.
      OPENSSL_thread_stop();
    });
  }
  ~GlibLoop() {
    // Nothing reaches the loop once it is gone (a stop or a deferral asked during the process's end).
    instance() = nullptr;
    stop();
    g_main_context_unref(context_);
  }

 public:
  void stop() {
    if (!thread_.joinable()) return;
    quit_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }

  static std::atomic<GlibLoop*>& instance() {
    static std::atomic<GlibLoop*> running{nullptr};
    return running;
  }

  // On the GLib thread: `work` runs at the end of the main loop's current iteration, after
  // every datagram that was ready in it.
  void defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

  // From any thread: `work` runs on the GLib thread, after the current iteration. Only the
  // first of a burst signals the context; the thread takes them all at once.
  void post(std::function<void()> work) {
    bool first = false;
    {
      std::lock_guard lock(posted_mutex_);
      first = posted_.empty();
      posted_.push_back(std::move(work));
    }
    if (first) g_main_context_wakeup(context_);
  }

 private:
  // g_main_context_iteration's steps, with one of our own between the poll and the check: a
  // socket we read ourselves is read there, and libnice's source on it is not told it was
  // readable, so it never reads it too. Returns whether a source was dispatched.
  bool iterate() {
    gint max_priority = 0;
    g_main_context_prepare(context_, &max_priority);
    gint timeout = -1;
    int count = 0;
    while ((count = g_main_context_query(context_, max_priority, &timeout, fds_.data(),
                                         static_cast<gint>(fds_.size()))) > static_cast<int>(fds_.size()))
      fds_.resize(static_cast<std::size_t>(count));
    // Due back when the poll's time is up (never, without one), and from its return on, busy. A
    // datagram that comes while the host keeps the thread from running does not make it due: the
    // poll's time does, and while a client's datagrams are read here its consent timer keeps that
    // time short (`ConsentCheck::tick_period`), so a starved thread shows within it.
    glib_thread_due.store(timeout < 0 ? never : now_ns() + std::int64_t{timeout} * 1'000'000,
                          std::memory_order_relaxed);
    if (count > 0 || timeout != 0) g_poll(fds_.data(), static_cast<guint>(count), timeout);
    glib_thread_due.store(now_ns(), std::memory_order_relaxed);
    read_own_sockets(fds_.data(), count);
    const bool ready = g_main_context_check(context_, max_priority, fds_.data(), count);
    g_main_context_dispatch(context_);
    return ready;
  }

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void take_posted() {
    std::lock_guard lock(posted_mutex_);
    if (posted_.empty()) return;
    for (auto& work : posted_) deferred_.push_back(std::move(work));
    posted_.clear();
  }

  void run_deferred() {
    while (!deferred_.empty()) {
      running_.swap(deferred_);
      for (auto& work : running_) work();
      running_.clear();
    }
  }

  static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

 public:
  // How long ago the thread was due back from its poll, or returned from it (busy since).
  static std::chrono::steady_clock::duration behind() {
    const auto due = glib_thread_due.load(std::memory_order_relaxed);
    const auto now = now_ns();
    return std::chrono::nanoseconds(due == never || now <= due ? 0 : now - due);
  }

 private:
  GMainContext* context_;
  int wakeup_fd_ = -1;
  std::atomic<bool> quit_{false};
  // GLib thread only.
  std::vector<GPollFD> fds_ = std::vector<GPollFD>(16);
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> running_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  std::jthread thread_;
};

}  // namespace

bool on_glib_thread() { return glib_thread_here; }

_GMainContext* glib_context() { return GlibLoop::get().context(); }

void run_on_glib_thread(const std::function<void()>& work) { GlibLoop::get().run(work); }

bool defer_on_glib_thread(std::function<void()> work) {
  if (!glib_thread_here) return false;
  auto* loop = GlibLoop::instance().load();
  if (loop == nullptr) return false;
  loop->defer(std::move(work));
  return true;
}

void soon_on_glib_thread(std::function<void()> work) {
  if (glib_thread_here) return GlibLoop::get().defer(std::move(work));
  GlibLoop::get().post(std::move(work));
}

std::chrono::steady_clock::duration network_thread_behind() { return GlibLoop::behind(); }

void set_network_thread_setup(std::function<void()> first) {
  bool started = false;
  {
    auto& setup = thread_setup();
    std::lock_guard lock(setup.mutex);
    setup.first = first;
    started = setup.started;
  }
  if (!started) {
    (void)GlibLoop::get();  // starts the thread, which runs it first
    return;
  }
  // Posted, not waited for: a child forked from a process whose GLib thread ran (a death test)
  // has the loop's state but not its thread.
  if (first) GlibLoop::get().post(std::move(first));
}

void stop_glib_thread() {
  if (auto* loop = GlibLoop::instance().load()) loop->stop();
}

}  // namespace corvat::webrtc
