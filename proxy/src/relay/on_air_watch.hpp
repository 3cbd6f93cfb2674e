// The on-air watch of a client session: while the radio reports its transmitter keyed for the
// session, the client must prove several times a second that it is still there. A client
// that falls silent (killed, its network gone) has its transmitter released within about a
// second, long before the connection's own checks would end the session; a client that holds
// the key and sends nothing else (a CW key held down) still answers, and is left alone.
//
// Everything the client's connection proves counts (each datagram of its that authenticates,
// the acknowledgements of what we stream to it as much as its answers to our requests), and
// silence is counted only over time in which this process ran: a proxy the host stopped for a
// moment neither asked nor read, and its stall is not the client's, nor is a stall of the network
// thread that reads the client's datagrams while the watch runs on time (the host starving that
// thread: what the client sent waits unread in our own socket). Save for one sign: a
// client whose datagrams still come, but which sends again data we acknowledged or checks
// its connection while it answers nothing of ours (the way to it cut, the way from it not), is
// judged by what it cannot keep up with the way to it cut: its answers, its acknowledgements
// of what we send, its new data. A client that is there but late (its path loses or queues
// what it sends) still answers and acknowledges, late, and is judged as before. The watch also tells the
// session's microphone when the client's frames are late (held behind a lost packet, or the
// connection unheard for a moment), so that the microphone's own rule does not take late
// frames for missing ones, and how long they may lag without showing it: a client whose path
// lost packets a moment ago may be waiting on its own retransmission timer, while its
// acknowledgements and answers still come and nothing of its waits on our side.
//
//   OnAirPeer peer{.ended = …, .on_air = …, .heard = …, .data_held = …, .path_losses = …,
//                  .reader_behind = …, .watch_closely = …, .mic_delay = …};
//   const auto gone = co_await relay::watch_on_air(std::move(peer), clock);  // why the client is gone
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/clock.hpp"

namespace corvat::proxy::relay {

// What the watch reads of a session and asks of its connection.
struct OnAirPeer {
  // The session has been released: the watch ends.
  std::function<bool()> ended;
  // The radio reports its transmitter keyed for the session.
  std::function<bool()> on_air;
  // How often the client has proven it is there so far; none once its connection has ended.
  std::function<std::optional<std::uint64_t>()> heard;
  // How often the client has answered, acknowledged what we sent, or sent new data (only grows).
  std::function<std::uint64_t()> progress;
  // How often the client has sent again what we acknowledged, or checked its connection
  // itself (only grows).
  std::function<std::uint64_t()> asked_again;
  // Data the client sent has arrived and waits behind a packet lost on the way.
  std::function<bool()> data_held;
  // How often the client's path has shown a loss so far (only grows).
  std::function<std::uint64_t()> path_losses;
  // How far behind the thread that reads the client's datagrams is (see
  // `webrtc::network_thread_behind`).
  std::function<std::chrono::nanoseconds()> reader_behind = [] { return std::chrono::nanoseconds{}; };
  // Asks the client to prove it often (while on the air), or at the connection's own pace.
  std::function<void(bool)> watch_closely;
  // Whether the client's microphone frames are late now, and how long they may lag; said at
  // every check.
  std::function<void(audio::MicDelay)> mic_delay;
};

// How often the watch looks, and how long a client on the air may go unheard. The connection
// asks ten times a second while watched closely, and a client that is streamed to acknowledges
// many times a second, so a client that is there is heard many times in the limit and rides
// out a loss burst of most of a second; with the checks' own period a silent client's
// transmitter is released about a second after the last thing it sent.
inline constexpr std::chrono::milliseconds on_air_check_period{50};
inline constexpr std::chrono::milliseconds on_air_silence_limit{1000};
// A check that comes this long after the one before finds that this process stood still (the
// host stopped it): that time counts as no one's silence.
inline constexpr std::chrono::milliseconds on_air_stall{250};
// A client whose connection is unheard this long (of our running time) is sending late.
inline constexpr std::chrono::milliseconds client_late_after{150};
// A client that sent something again, or checked its connection, and then has not answered
// or brought anything new for this long (of our running time) is not hearing us: a client
// whose path comes back from a loss burst answers within a few of our requests, sent ten a
// second. It is judged by its answers from there on.
inline constexpr std::chrono::milliseconds unanswered_after_asking{500};
// A client whose path showed a loss this recently may be waiting on its retransmission timer,
// a second at least (RFC 4960's RTO.Min, which werift keeps; Chromium's is shorter), and twice
// that again when the packet it sends again is lost too: its frames may lag `mic_may_lag`. A
// client whose capture stopped on a lossy path is released that much later than on a clear
// one. (The association's round-trip estimate does not help: behind a deep uplink queue it
// read 10 ms while everything from the client came a second late.)
inline constexpr std::chrono::milliseconds path_lossy_for{10'000};
inline constexpr std::chrono::milliseconds mic_may_lag{3000};
// A reader this far behind is starved by the host (it comes round at least every consent request
// while the client is watched closely): the time until it reads again is ours, not the client's
// silence, up to `reader_excused` of one silence (a reader that never comes back still lets a gone
// client go).
inline constexpr std::chrono::milliseconds reader_late_after{100};
inline constexpr std::chrono::milliseconds reader_excused{3000};

// Why the watch let a client go: unheard for the limit (killed, its network gone), or heard all
// along while its answers stopped (the way to it cut, the way from it not).
enum class Gone : std::uint8_t { silent, answers_stopped };

// The watch's judgment, check by check: what the checks saw in, whether the client is gone
// and whether its frames are late out.
class OnAirJudge {
 public:
  struct Seen {
    bool on_air = false;
    std::uint64_t heard = 0;
    bool data_held = false;
    std::uint64_t path_losses = 0;
    std::uint64_t progress = 0;
    std::uint64_t asked_again = 0;
    std::chrono::nanoseconds reader_behind{};
  };
  struct Verdict {
    // Silent on the air for the limit, or answering nothing after asking again (the way to it cut).
    std::optional<Gone> gone;
    // Its frames are late (held behind a loss, unheard a moment, or we stalled), or may lag
    // this long (its path lost a packet a moment ago).
    audio::MicDelay mic;
  };

  // `path_losses`: the connection's count when the watch starts. Only losses after it are
  // news: the count only grows, and one lost while the connection was set up, or before a
  // release the watch starts again after, says nothing of the path now.
  explicit OnAirJudge(std::uint64_t path_losses = 0) : path_losses_(path_losses) {}

  Verdict check(const Seen& seen, base::Clock::time_point now);

 private:
  std::optional<base::Clock::time_point> last_check_;
  std::uint64_t heard_ = 0;
  bool was_on_air_ = false;
  std::uint64_t path_losses_;
  std::optional<base::Clock::time_point> last_loss_;
  // Running time since the client was last heard, and the part of it on the air.
  base::Clock::duration unheard_{};
  base::Clock::duration silent_on_air_{};
  // Running time of this silence that the client's reader was behind, and excused.
  base::Clock::duration reader_excused_{};
  // The client's progress and its asking again as of its last progress; running time on the
  // air since that progress, and since it first asked again after it.
  std::uint64_t progress_ = 0;
  std::uint64_t asked_again_ = 0;
  base::Clock::duration no_progress_on_air_{};
  std::optional<base::Clock::duration> unanswered_asking_;
};

// Watches until the session ends or its connection does (none), or until the client has not
// been heard for `on_air_silence_limit` of running time on the air, or has made no progress
// for that long while asking again unanswered (why it is gone). The connection is
// watched closely only while on the air, and no longer once this returns; the microphone is
// told its frames are neither late nor lagging once this returns.
boost::asio::awaitable<std::optional<Gone>> watch_on_air(OnAirPeer peer, base::Clock& clock);

// Watches until the session ends or its connection does, calling `release` each time its
// client is gone on the air, with why. `first` is false while the client has made no progress
// since the last release (the radio still shows the session on the air): it is released again,
// but what was said of it is not said again every second.
boost::asio::awaitable<void> release_while_gone(
    OnAirPeer peer, base::Clock& clock, std::function<boost::asio::awaitable<void>(bool first, Gone why)> release);

}  // namespace corvat::proxy::relay
