#include "sctp_timers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <glib.h>
#include <usrsctp.h>

#include "glib_loop.hpp"

namespace corvat::webrtc {
namespace {

// usrsctp frees a closed association, and the socket it belonged to, by timers some
// milliseconds on; its timers run this long after the last association has gone.
constexpr std::int64_t linger_ms = 10'000;

std::atomic<int> holds{0};
std::atomic<std::int64_t> released_at_ms{-linger_ms};

std::int64_t now_ms() { return g_get_monotonic_time() / 1000; }

// A GLib source of our own: it has no descriptor, only a time.
struct TimerSource {
  GSource source;
  std::int64_t stepped_ms;  // when the timers were last advanced
  bool idle;                // the timers stood still: they start again from the next prepare
};

bool running(std::int64_t now) {
  return holds.load(std::memory_order_acquire) > 0 || now - released_at_ms.load(std::memory_order_acquire) < linger_ms;
}

// Advances the timers by the whole steps since they last moved, keeping the remainder.
void step(TimerSource& timers, std::int64_t now) {
  const std::int64_t elapsed = now - timers.stepped_ms;
  if (elapsed < sctp_timer_step_ms) return;
  const std::int64_t whole = elapsed - elapsed % sctp_timer_step_ms;
  timers.stepped_ms += whole;
  usrsctp_handle_timers(static_cast<std::uint32_t>(whole));
}

// The longest the timers go without advancing while running.
constexpr std::int64_t longest_ms = 2 * sctp_timer_step_ms;

// Before each poll: the poll is to wake by the time a step is overdue.
gboolean prepare(GSource* source, gint* timeout) {
  auto& timers = *reinterpret_cast<TimerSource*>(source);
  const auto now = now_ms();
  if (!running(now)) {
    timers.idle = true;
    *timeout = -1;
    return FALSE;
  }
  // Back from standing still (perhaps for hours in a poll): no time passed for usrsctp.
  if (std::exchange(timers.idle, false)) timers.stepped_ms = now;
  *timeout = static_cast<gint>(std::max<std::int64_t>(0, timers.stepped_ms + longest_ms - now));
  return *timeout == 0;
}

// After each poll, whatever woke the thread: a step that is due is taken now, in this
// iteration, so that while datagrams come the timers ride on their wake-ups.
gboolean check(GSource* source) {
  const auto& timers = *reinterpret_cast<TimerSource*>(source);
  const auto now = now_ms();
  return !timers.idle && running(now) && now - timers.stepped_ms >= sctp_timer_step_ms ? TRUE : FALSE;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  step(*reinterpret_cast<TimerSource*>(source), now_ms());
  return G_SOURCE_CONTINUE;
}

GSourceFuncs timer_funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

// Attached once, on the first hold: the source lives as long as the GLib context.
void attach_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    GSource* source = g_source_new(&timer_funcs, sizeof(TimerSource));
    reinterpret_cast<TimerSource*>(source)->stepped_ms = now_ms();
    reinterpret_cast<TimerSource*>(source)->idle = true;
    g_source_set_name(source, "sctp-timers");
    g_source_attach(source, glib_context());
    g_source_unref(source);
  });
}

}  // namespace

void sctp_timers_hold() {
  attach_once();
  // A poll waiting with no time limit must learn that the timers run again.
  if (holds.fetch_add(1, std::memory_order_acq_rel) == 0) g_main_context_wakeup(glib_context());
}

void sctp_timers_release() {
  released_at_ms.store(now_ms(), std::memory_order_release);
  holds.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace corvat::webrtc
