// A session's channels, its keepalive watchdog and its teardown: the client proves it is
// alive by sending; a silent client, a dead peer connection or a closed channel frees the
// radio, the hook use and the UDP socket it held.
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/webrtc/network_thread.hpp"
#include "dsp/dsp_events.hpp"
#include "dsp/dsp_session_tasks.hpp"
#include "relay.hpp"
#include "relay/on_air_watch.hpp"

namespace corvat::proxy {

PeerSession::PeerSession(boost::asio::any_io_executor session_executor, base::Clock& session_clock)
    : last_keepalive_ms(relay::now_ms(session_clock)), executor(std::move(session_executor)), clock(session_clock) {}

namespace {
constexpr std::string_view radio_link_log_target = "corvat_proxy::relay";
}  // namespace

bool is_transient_udp_error(int error) noexcept {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

void TransientErrorLog::note(std::string_view what, std::string_view error, base::Clock::time_point now) {
  std::uint64_t unlogged = 0;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    if (logged_ && now - *logged_ < std::chrono::seconds(1)) {
      ++unlogged_;
      return;
    }
    logged_ = now;
    unlogged = std::exchange(unlogged_, 0);
  }
  if (unlogged == 0)
    CORVAT_WARN(radio_link_log_target, "{}: {}", what, error);
  else
    CORVAT_WARN(radio_link_log_target, "{}: {} ({} more since the last line)", what, error, unlogged);
}

std::uint64_t TransientErrorLog::clear() {
  std::lock_guard lock(mutex_);
  logged_.reset();
  unlogged_ = 0;
  return std::exchange(count_, 0);
}

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view relay_session_log_target = "corvat_proxy::relay";
constexpr auto check_period = 5s;
constexpr std::uint64_t keepalive_threshold_ms = 30000;
constexpr auto shutdown_limit = 5s;
constexpr auto close_limit = 5s;
// A client whose path is down hears nothing anyway; its session is not kept for the text.
constexpr auto tell_limit = 2s;
// The shutdown and close races, in the order of their operands.
struct EndOrLimit {
  enum : std::size_t { ended, limit };
};

// Sends `message` once the association has room for it; a channel that closes first takes nothing.
asio::awaitable<void> tell_when_heard(webrtc::DataChannel channel, webrtc::Message message) {
  (void)co_await channel.send(std::move(message));
}

void spawn_release(const Session& session) {
  asio::co_spawn(session->executor, release_session(session), asio::detached);
}

}  // namespace

std::uint64_t now_ms(const base::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void install_control_channel(const Session& session, webrtc::DataChannel channel) {
  CORVAT_INFO(relay_session_log_target, "installing control channel '{}' (id={})", base::loggable(channel.label()),
              channel.id());
  start_session_watchdog(session);
  channel.on_close([session, label = channel.label()] {
    CORVAT_INFO(relay_session_log_target, "control channel '{}' closed", base::loggable(label));
    spawn_release(session);
  });
  // The handler holds the channel it answers on; the stack drops it when the channel closes.
  channel.on_message([session, channel](webrtc::Message message) {
    return on_control_message(session, channel, std::move(message));
  });
}

void install_media_channel(const Session& session, webrtc::DataChannel channel) {
  CORVAT_INFO(relay_session_log_target, "installing media channel '{}' (id={})", base::loggable(channel.label()),
              channel.id());
  start_session_watchdog(session);
  if (!session->media_dc.set(channel))
    CORVAT_WARN(relay_session_log_target, "media_dc already set on this session — ignoring duplicate DC");
  channel.on_close([session, label = channel.label()] {
    CORVAT_INFO(relay_session_log_target, "media channel '{}' closed", base::loggable(label));
    spawn_release(session);
  });
  channel.on_message([session](webrtc::Message message) { return on_media_message(session, std::move(message)); });
}

asio::awaitable<void> on_media_message(Session session, webrtc::Message message) {
  if (!message.binary) {
    CORVAT_DEBUG(relay_session_log_target, "unexpected text on media channel (ignored)");
    co_return;
  }
  session->last_keepalive_ms.store(now_ms(session->clock));
  if (session->read_only.load()) co_return;
  if (!session->dsp_mode.load()) {
    co_await forward_to_radio(std::move(session), std::move(message.data));
    co_return;
  }
  auto held = co_await session->dsp_lock.lock();
  if (session->dsp) co_await dsp::handle_mic_frame(*session->dsp, message.data);
}

void start_session_watchdog(const Session& session) {
  bool expected = false;
  if (!session->watchdog_started.compare_exchange_strong(expected, true)) return;
  asio::co_spawn(session->executor, session_watchdog(session), asio::detached);
  asio::co_spawn(session->executor, on_air_watchdog(session), asio::detached);
}

// The client's text says the limit in words.
static_assert(on_air_silence_limit == std::chrono::seconds(1), "the release texts name the limit");

asio::awaitable<void> on_air_watchdog(Session session) {
  PeerSession& s = *session;
  OnAirPeer peer{
      .ended = [&s] { return s.closed.load(); },
      .on_air = [&s] { return s.media->load()->on_air.watched(); },
      .heard = [&s]() -> std::optional<std::uint64_t> {
        const auto pc = s.live_peer_connection();
        return pc ? pc->peer_heard() : std::nullopt;
      },
      .progress =
          [&s]() -> std::uint64_t {
            const auto pc = s.live_peer_connection();
            return pc ? pc->peer_progress().value_or(0) : 0;
          },
      .asked_again =
          [&s]() -> std::uint64_t {
            const auto pc = s.live_peer_connection();
            return pc ? pc->peer_asked_again() : 0;
          },
      .data_held =
          [&s] {
            const auto pc = s.live_peer_connection();
            return pc && pc->peer_data_held();
          },
      .path_losses =
          [&s]() -> std::uint64_t {
            const auto pc = s.live_peer_connection();
            return pc ? pc->peer_path_losses() : 0;
          },
      .reader_behind = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(webrtc::network_thread_behind()); },
      .watch_closely =
          [&s](bool closely) {
            if (const auto pc = s.live_peer_connection()) pc->watch_peer(closely);
          },
      // Said at every check, so a check that finds the DSP session busy (or a new one) only
      // puts it off by one.
      .mic_delay =
          [&s](audio::MicDelay delay) {
            const auto held = s.dsp_lock.try_lock();
            if (held && s.dsp && s.dsp->tasks) s.dsp->tasks->mic_writer.set_delay(delay);
          },
  };
  std::function<asio::awaitable<void>(bool, Gone)> release = [session](bool first, Gone why) {
    return release_gone_client(session, first, why);
  };
  co_await release_while_gone(std::move(peer), s.clock, std::move(release));
}

asio::awaitable<void> release_gone_client(Session session, bool first, Gone why) {
  PeerSession& s = *session;
  if (!first) {
    // Still gone, and still shown on the air: released again, said once.
    CORVAT_DEBUG(relay_session_log_target, "client still gone while on the air — releasing its transmitter again");
    co_await release_transmitter(session);
    co_return;
  }
  if (why == Gone::silent)
    CORVAT_WARN(relay_session_log_target, "client silent for {} ms while on the air — releasing its transmitter",
                on_air_silence_limit.count());
  else
    CORVAT_WARN(relay_session_log_target,
                "client's answers stopped for {} ms while on the air (still heard, answering nothing of ours) — "
                "releasing its transmitter",
                on_air_silence_limit.count());
  // The client is told once it can hear: at once while the association has room, otherwise
  // by a send of its own that waits for room (a client asleep or cut off is unheard for up to
  // the connection's 30 s, and then hears it first thing). Neither the radio nor the watch
  // waits for it.
  if (const auto* media = s.media_dc.get()) {
    std::vector<std::uint8_t> frame;
    dsp::build_error_frame(why == Gone::silent ? silent_client_release_text : unanswering_client_release_text, frame);
    webrtc::DataChannel channel = *media;
    if (const auto sent = channel.try_send(frame); sent && !*sent)
      asio::co_spawn(s.executor, tell_when_heard(std::move(channel), webrtc::Message::bytes(frame)), asio::detached);
  }
  co_await release_transmitter(session);
}

asio::awaitable<void> release_transmitter(Session session) {
  co_await session->radio_line.release_transmitter(session->clock);
}

asio::awaitable<void> session_watchdog(Session session) {
  for (;;) {
    co_await session->clock.sleep_for(check_period);
    if (session->closed.load()) co_return;
    if (auto pc = session->live_peer_connection()) {
      const auto state = pc->state();
      if (state == webrtc::PeerConnectionState::failed || state == webrtc::PeerConnectionState::closed) {
        CORVAT_INFO(relay_session_log_target, "session PeerConnection state {} — tearing down to free Radio + UDP socket",
                    webrtc::to_string(state));
        pc.reset();
        co_await teardown_session(std::move(session));
        co_return;
      }
    }
    const auto now = now_ms(session->clock);
    const auto last = session->last_keepalive_ms.load();
    const auto idle = now > last ? now - last : 0;
    if (idle >= keepalive_threshold_ms) {
      CORVAT_WARN(relay_session_log_target,
                  "session keepalive timeout ({} ms idle, threshold {} ms) — tearing down to free Radio + UDP socket",
                  idle, keepalive_threshold_ms);
      co_await teardown_session(std::move(session));
      co_return;
    }
  }
}

asio::awaitable<void> release_session(Session session) {
  using namespace asio::experimental::awaitable_operators;
  session->closed.store(true);
  session->close_notify.notify_waiters();
  end_passthrough(*session);
  // The radio is stopped (unkeyed first) before the session's lock is waited for: whoever holds
  // it may be waiting on the client, for as long as the client's path is down.
  co_await session->radio_line.stop(session->clock);
  std::optional<DspSession> dsp;
  {
    auto held = co_await session->dsp_lock.lock();
    dsp = std::exchange(session->dsp, std::nullopt);
    session->radio_line.detach();
  }
  if (!dsp) co_return;
  session->media->apply(dsp::RadioGone{});
  auto lease = std::exchange(dsp->hook_lease, std::nullopt);
  auto stopped = co_await (dsp::shutdown(std::move(*dsp)) || session->clock.sleep_for(shutdown_limit));
  if (stopped.index() == EndOrLimit::limit)
    CORVAT_WARN(relay_session_log_target, "session DSP shutdown exceeded {}; dropping anyway", "5s");
  if (lease) co_await hooks::release(std::move(*lease), session->clock);
}

asio::awaitable<void> teardown_session(Session session) {
  using namespace asio::experimental::awaitable_operators;
  co_await release_session(session);
  if (auto pc = session->live_peer_connection()) {
    auto closed = co_await (pc->close() || session->clock.sleep_for(close_limit));
    if (closed.index() == EndOrLimit::limit) CORVAT_WARN(relay_session_log_target, "PeerConnection close exceeded {}; dropping anyway", "5s");
  }
}

asio::awaitable<void> end_session_telling(Session session, std::string why) {
  using namespace asio::experimental::awaitable_operators;
  // Released before the text waits for room (up to its limit, for a client asleep or cut off):
  // the radio is not left transmitting for the sake of a message.
  co_await session->radio_line.release_transmitter(session->clock);
  if (const auto* media = session->media_dc.get()) {
    std::vector<std::uint8_t> frame;
    dsp::build_error_frame(why, frame);
    webrtc::DataChannel channel = *media;
    auto message = webrtc::Message::bytes(frame);
    (void)co_await (channel.send(std::move(message)) || session->clock.sleep_for(tell_limit));
  }
  co_await teardown_session(std::move(session));
}

}  // namespace relay
}  // namespace corvat::proxy
