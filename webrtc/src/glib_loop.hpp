// The one GLib main context that serves every libnice agent of the process, and the thread
// "webrtc-glib" that runs it: libnice's callbacks and sockets, our reading of the selected
// pairs' sockets (after each poll, see selected_socket_reader.hpp) and the work other layers
// hand it.
//
//   soon_on_glib_thread([] { … });      // from any thread, after the current iteration
//   run_on_glib_thread([&] { … });      // and wait for it
#pragma once

#include <functional>

struct _GMainContext;

namespace corvat::webrtc {

// Whether this thread is the GLib thread. Cheap: asked for every datagram sent.
bool on_glib_thread();

// The context, its thread started on first use.
_GMainContext* glib_context();

// Runs `work` on the GLib thread (at once when already there) and waits for it.
void run_on_glib_thread(const std::function<void()>& work);

// Called on the GLib thread: runs `work` there once the datagrams that are ready now have been
// handled, so that a burst of them hands on one notification instead of one each; returns
// true. Elsewhere it returns false and does nothing (the caller runs `work` itself).
bool defer_on_glib_thread(std::function<void()> work);

// Runs `work` on the GLib thread soon: there, as defer_on_glib_thread does; from any other
// thread, after the GLib thread's current iteration.
void soon_on_glib_thread(std::function<void()> work);

// Ends the GLib thread (at process exit, before OpenSSL frees its own state: the thread holds
// OpenSSL state of its own, which it frees as it ends).
void stop_glib_thread();

}  // namespace corvat::webrtc
