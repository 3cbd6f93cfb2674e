// Passthrough: the browser speaks openHPSDR Protocol 1 itself and the proxy carries its
// datagrams to and from one radio on the local network, optionally cutting receive frames
// down to 16-bit I/Q without the microphone bytes (0xEE frames).
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/ostream.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "discovery/discovery.hpp"
#include "dsp/dsp_events.hpp"
#include "relay.hpp"

namespace corvat::proxy::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view relay_passthrough_log_target = "corvat_proxy::relay";
constexpr std::size_t frame_size = 1032;
constexpr std::size_t subframe_offsets[2] = {8, 520};
constexpr std::size_t subframe_data = 504;
constexpr int socket_receive_buffer = 512 * 1024;

bool has_sync(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] == 0x7F && bytes[at + 1] == 0x7F && bytes[at + 2] == 0x7F;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port"; no host names.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(v6, *port);
  }
  const auto octets = base::parse_ipv4(host);
  if (!octets) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4(*octets), *port);
}

// The radios a session may reach (the IPv4 rule the DSP connect and discovery apply too).
// The radios speak IPv4; over IPv6 only a radio on this machine (a simulator) is reached.
bool is_local_radio(const udp::endpoint& radio) {
  const auto address = radio.address();
  if (address.is_v6()) return base::reach_of(address.to_v6().to_bytes()) == base::AddressReach::this_machine;
  return discovery::is_radio_address(config::Ipv4Address{address.to_v4().to_bytes()});
}

}  // namespace

bool is_compactable(std::span<const std::uint8_t> d) {
  return d.size() == frame_size && d[0] == 0xEF && d[1] == 0xFE && d[2] == 0x01 && has_sync(d, 8) &&
         has_sync(d, 520);
}

std::size_t compact_iq_frame_into(std::span<const std::uint8_t> datagram, std::uint8_t nddc,
                                  std::span<std::uint8_t, max_compact_frame> out) {
  const std::size_t r = std::clamp<std::size_t>(nddc, 1, 8);
  const std::size_t slot = 6 * r + 2;
  const std::size_t s = subframe_data / slot;
  auto* w = out.data();
  *w++ = 0xEE;
  for (const auto sub : subframe_offsets) w = std::copy_n(datagram.data() + sub + 3, 5, w);
  for (const auto sub : subframe_offsets) {
    const std::uint8_t* data = datagram.data() + sub + 8;
    for (std::size_t k = 0; k < s; ++k) {
      const std::uint8_t* sample = data + k * slot;
      for (std::size_t j = 0; j < r; ++j, sample += 6) {
        *w++ = sample[0];
        *w++ = sample[1];
        *w++ = sample[3];
        *w++ = sample[4];
      }
    }
  }
  return static_cast<std::size_t>(w - out.data());
}

std::string compact_iq_frame(std::span<const std::uint8_t> datagram, std::uint8_t nddc) {
  std::array<std::uint8_t, max_compact_frame> out;
  const auto size = compact_iq_frame_into(datagram, nddc, out);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

void track_nddc(PeerSession& session, std::span<const std::uint8_t> m) {
  if (m.size() != frame_size || m[0] != 0xEF || m[1] != 0xFE || m[2] != 0x01 || m[3] != 0x02) return;
  for (const auto sub : subframe_offsets) {
    if (!has_sync(m, sub)) continue;
    const std::uint8_t c0 = m[sub + 3];
    if (c0 != 0 && c0 != 1) continue;
    // Register 0, C4 bits 3..5: the number of receivers minus one.
    const auto count = static_cast<std::uint8_t>(((m[sub + 7] >> 3) & 0x07) + 1);
    const auto old = session.nddc.exchange(count);
    if (old != count) CORVAT_INFO(relay_passthrough_log_target, "detected nddc change: {} → {}", old, count);
    return;
  }
}

asio::awaitable<void> handle_passthrough_text(Session session, std::string line) {
  if (line.starts_with("connect:")) {
    co_await passthrough_connect(std::move(session), std::move(line));
    co_return;
  }
  CORVAT_WARN(relay_passthrough_log_target, "unexpected text message: {}", base::loggable(line));
}

asio::awaitable<void> passthrough_connect(Session session, std::string line) {
  const std::string target(base::trim(std::string_view(line).substr(std::string_view("connect:").size())));
  auto radio = parse_socket_address(target);
  if (!radio) radio = parse_socket_address(target + ":1024");
  if (!radio) {
    CORVAT_WARN(relay_passthrough_log_target, "invalid radio address '{}': {}", base::loggable(target),
                "invalid socket address syntax");
    co_return;
  }
  if (!is_local_radio(*radio)) {
    CORVAT_WARN(relay_passthrough_log_target, "rejected connect to non-local address {} (only private/loopback/link-local allowed)",
                fmt::streamed(*radio));
    co_return;
  }
  CORVAT_INFO(relay_passthrough_log_target, "connecting UDP relay to radio at {}", fmt::streamed(*radio));
  // Read by the relay thread: the radio's datagrams go from the socket to the data channel
  // without a hand-off between threads.
  auto socket = std::make_shared<udp::socket>(relay_executor());
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    CORVAT_ERROR(relay_passthrough_log_target, "failed to bind UDP socket: {}", ec.message());
    co_return;
  }
  socket->connect(*radio, ec);
  if (ec) {
    CORVAT_ERROR(relay_passthrough_log_target, "failed to connect UDP socket to {}: {}", fmt::streamed(*radio), ec.message());
    co_return;
  }
  const auto local = socket->local_endpoint(ec);
  CORVAT_INFO(relay_passthrough_log_target, "UDP socket bound to {}, relaying to {}", ec ? std::string("?") : fmt::format("{}", fmt::streamed(local)),
              fmt::streamed(*radio));
  // The first socket stays the one client data goes to while a relay reads it: the radio
  // streams to whoever sent its Start. A socket that no relay reads any more is replaced.
  auto link = std::make_shared<RadioLink>(std::move(socket));
  auto current = session->radio_link.load();
  while (!current || !current->relayed.load())
    if (session->radio_link.compare_exchange_weak(current, link)) break;
  const auto* media = session->media_dc.get();
  if (!media) {
    CORVAT_WARN(relay_passthrough_log_target, "passthrough connect: media channel not ready, aborting");
    co_return;
  }
  start_relay(std::move(link), *media, std::move(session));
}

namespace {

// Tells the client once another session has started its radio; ends quietly with the session.
asio::awaitable<void> tell_when_taken(Session session, base::StopFlag taken) {
  // Armed before `closed` is read: a close in between is still seen.
  auto closing = session->close_notify.select_branch();
  if (session->closed.load()) co_return;
  enum : std::size_t { radio_taken, session_closed };
  auto woke = co_await base::select(taken.select_branch(), std::move(closing));
  if (woke.index() != radio_taken || session->closed.load()) co_return;
  CORVAT_WARN(relay_passthrough_log_target, "passthrough: {}", protocol::stream_taken_text);
  const auto* media = session->media_dc.get();
  if (!media) co_return;
  webrtc::DataChannel channel = *media;
  std::vector<std::uint8_t> frame;
  dsp::build_error_frame(protocol::stream_taken_text, frame);
  auto message = webrtc::Message::bytes(frame);
  auto sent = co_await channel.send(std::move(message));
  if (!sent) CORVAT_DEBUG(relay_passthrough_log_target, "radio-taken event not sent: {}", sent.error().text());
}

}  // namespace

void end_passthrough(PeerSession& session) {
  const auto frames = session.passthrough.closing_frames();
  const auto link = session.radio_link.load();
  if (frames.empty() || !link) return;
  for (const auto& frame : frames) {
    boost::system::error_code ec;
    link->socket->send(asio::buffer(frame), 0, ec);
    if (ec) {
      CORVAT_WARN(relay_passthrough_log_target, "passthrough end: UDP send error: {}", ec.message());
      return;
    }
  }
  const bool stopped = frames.back().size() == protocol::protocol1::control_packet_size;
  const bool unkeyed = frames.front().size() == protocol::protocol1::data_packet_size;
  CORVAT_INFO(relay_passthrough_log_target, "passthrough end: {} sent to the radio",
              unkeyed && stopped ? "unkeying packet and Stop" : stopped ? "Stop" : "unkeying packet");
}

asio::awaitable<void> forward_to_radio(Session session, std::string message) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  track_nddc(*session, bytes);
  const auto link = session->radio_link.load();
  if (!link) {
    CORVAT_WARN(relay_passthrough_log_target, "received binary data before connect, ignoring");
    co_return;
  }
  boost::system::error_code ec;
  const auto radio = link->socket->remote_endpoint(ec);
  if (ec) co_return;  // not connected: nothing can reach the radio through it
  auto seen = session->passthrough.on_client_frame(bytes, radio);
  if (seen.claimed) {
    // Owns itself: it ends with the session, or once it has told the client.
    asio::co_spawn(session->executor, tell_when_taken(session, std::move(*seen.claimed)), asio::detached);
  }
  if (!seen.send) {
    // Dropped after the session's end too (a late packet must not key the radio again).
    if (!session->closed.load() && link->taken_drops.fetch_add(1) == 0)
      CORVAT_INFO(relay_passthrough_log_target, "passthrough: {}; the client's packets no longer go to it",
                  protocol::stream_taken_text);
    co_return;
  }
  link->socket->send(asio::buffer(message), 0, ec);
  if (!ec) co_return;
  // A radio that restarts refuses the client's frames until it listens again (about 1,000 a
  // second while the client streams): one line a second says so.
  if (ec.category() == boost::system::system_category() && is_transient_udp_error(ec.value()))
    link->send_errors.note("UDP send error", ec.message(), session->clock.now());
  else
    CORVAT_WARN(relay_passthrough_log_target, "UDP send error: {}", ec.message());
}

namespace {

// The relay of one radio socket. The socket stays Asio's (opened, connected, and the client's
// frames sent through it on the session's side); only the relay thread reads it.
struct Relay {
  std::shared_ptr<RadioLink> link;
  int fd = -1;
  webrtc::DataChannel media{nullptr};
  Session session;
  std::atomic<bool> cancelled{false};  // the session closed once the relay was started
  // Relay thread only.
  bool ended = false;
  TransientErrorLog receive_errors;
};
using RelayPtr = std::shared_ptr<Relay>;

// The thread of every passthrough relay, "corvat-relay": one epoll loop. A datagram from the
// radio wakes it directly; it reads every datagram that is queued with one recvmmsg, cuts
// each to the compact form on the stack and hands it to the SCTP send there and then; the
// encrypted packets leave together at the end of the wake-up. On the shared runtime each
// datagram would wake a runtime thread, hop to the session's strand and wake another, which
// cost more than the relaying itself.
//
// With several busy relays the datagrams come tens of microseconds apart and a thread that
// waits on them at once wakes for each one: the wake-up, not the relaying, is then most of
// the cost. So when they come that close, the thread lets them gather for a moment before
// it waits again and relays them all with one wake-up (and one sendmmsg per client).
class RelayThread {
 public:
  enum class Command : std::uint8_t { start, cancel, resume, fail };

  RelayThread() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || wake_ < 0) die("cannot make the relay thread's epoll or eventfd");
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) die("cannot watch the relay thread's eventfd");
    thread_ = std::jthread([this] { run(); });
  }

  // Sockets are made on this context; nothing runs it (the relay thread waits on them itself).
  asio::any_io_executor executor() { return parked_.get_executor(); }

  // From any thread.
  void post(Command command, RelayPtr relay) {
    post_work([this, command, relay = std::move(relay)] { apply(command, relay); });
  }
  // Runs `work` on the relay thread after everything posted before it.
  void post_work(std::function<void()> work) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      was_empty = commands_.empty();
      commands_.push_back(std::move(work));
    }
    if (!was_empty) return;  // the thread is already woken for the earlier ones
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  static constexpr unsigned batch = 16;
  static constexpr std::size_t receive_buffer = 2048;
  // How long datagrams gather before the next wait once they come close together: about five
  // per wake-up with eight receivers at 384 kHz (24,000 datagrams/s), for an added delay of
  // half of it on average and at most this plus the kernel's 50 us timer slack, well under a
  // millisecond. A command (start, cancel) cuts the pause short.
  static constexpr auto gather_time = std::chrono::microseconds(200);
  // Datagrams count as close together when a wait without a pause found one within this time,
  // or a pause gathered more than one; a single receiver's (about 330 us apart) do not, and a
  // pause would only add a wake-up for them.
  static constexpr auto close_together = gather_time / 2;

  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "relay: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  void run() {
    pthread_setname_np(pthread_self(), "corvat-relay");
    for (unsigned i = 0; i < batch; ++i) {
      vectors_[i] = {buffers_[i].data(), receive_buffer};
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    std::array<epoll_event, 64> events;
    bool gather = false;
    for (;;) {
      const bool paused = gather;
      if (paused) pause_for_datagrams();
      const auto waiting = std::chrono::steady_clock::now();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait failed");
      }
      const auto waited = std::chrono::steady_clock::now() - waiting;
      bool woken = false;
      received_ = 0;
      {
        // What this wake-up sends leaves at its end, one system call per client.
        webrtc::SendBatch batch;
        for (int i = 0; i < n; ++i) {
          auto* relay = static_cast<Relay*>(events[static_cast<std::size_t>(i)].data.ptr);
          if (relay == nullptr)
            woken = true;
          else if (!relay->ended)
            drain(*relay);
        }
      }
      // After the sockets: a command may end a relay whose event is still in this batch.
      if (woken) take_commands();
      ended_.clear();
      // A pause pays only while it gathers more than one datagram; one that found a full batch
      // is behind already (the next wait returns at once).
      const bool close = paused ? received_ > 1 : received_ > 0 && waited < close_together;
      gather = close && received_ < batch;
    }
  }

  // Waits up to `gather_time` for a command, not for datagrams; they queue on their sockets.
  void pause_for_datagrams() {
    pollfd command{.fd = wake_, .events = POLLIN, .revents = 0};
    const auto ns = std::chrono::nanoseconds(gather_time).count();
    const timespec timeout{.tv_sec = 0, .tv_nsec = static_cast<long>(ns)};
    ::ppoll(&command, 1, &timeout, nullptr);
  }

  void take_commands() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
    {
      std::lock_guard lock(mutex_);
      taken_.swap(commands_);
    }
    for (auto& work : taken_) work();
    taken_.clear();
  }

  void apply(Command command, const RelayPtr& relay) {
    if (relay->ended) return;
    const bool started = relays_.contains(relay.get());
    switch (command) {
      case Command::start:
        // The close watcher is armed before this look at `closed`: a close after it cancels.
        if (relay->session->closed.load() || relay->cancelled.load()) {
          CORVAT_INFO(relay_passthrough_log_target, "UDP→DataChannel loop cancelled (session closed)");
          relay->ended = true;
          relay->link->relayed.store(false);
          CORVAT_INFO(relay_passthrough_log_target, "UDP→DataChannel relay loop ended");
          return;
        }
        relays_.emplace(relay.get(), relay);
        watch(*relay);
        return;
      case Command::cancel:
        // Before its start the start sees the close itself.
        if (!started) return;
        CORVAT_INFO(relay_passthrough_log_target, "UDP→DataChannel loop cancelled (DataChannel closed)");
        end(*relay);
        return;
      case Command::resume:
        if (started) watch(*relay);
        return;
      case Command::fail:
        if (started) end(*relay);
        return;
    }
  }

  // A socket that cannot be watched ends its relay; the other relays go on.
  void watch(Relay& relay) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &relay;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay.fd, &event) == 0) return;
    CORVAT_ERROR(relay_passthrough_log_target, "UDP relay: cannot watch the radio's socket: {}",
                 std::generic_category().message(errno));
    end(relay);
  }

  // Not watched while held (an error on the socket would still be reported, at once and again).
  void unwatch(Relay& relay) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, relay.fd, nullptr); }

  void end(Relay& relay) {
    relay.ended = true;
    relay.link->relayed.store(false);
    unwatch(relay);
    // Let go at the end of this wake-up: its epoll batch may still name the relay.
    if (const auto it = relays_.find(&relay); it != relays_.end()) {
      ended_.push_back(std::move(it->second));
      relays_.erase(it);
    }
    CORVAT_INFO(relay_passthrough_log_target, "UDP→DataChannel relay loop ended");
  }

  // Every datagram queued on the socket, in order. The radio sends about 3,050 datagrams/s per
  // receiver and never waits: a late wake-up on a busy host finds several.
  void drain(Relay& relay) {
    for (;;) {
      const int n = ::recvmmsg(relay.fd, headers_.data(), batch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        const auto text = std::generic_category().message(error);
        // A radio that went away (a restart) answers "port unreachable" until it listens
        // again; reading clears the error, and the relay goes on for when it answers.
        if (is_transient_udp_error(error)) {
          relay.receive_errors.note("UDP recv error", text, relay.session->clock.now());
          continue;
        }
        CORVAT_WARN(relay_passthrough_log_target, "UDP recv error: {}", text);
        end(relay);
        return;
      }
      if (n > 0)
        if (const auto missed = relay.receive_errors.clear())
          CORVAT_INFO(relay_passthrough_log_target, "UDP relay: the radio answers again after {} receive errors", missed);
      received_ += static_cast<unsigned>(n);
      for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::span datagram(buffers_[k].data(), headers_[k].msg_len);
        if (!forward(relay, datagram, static_cast<unsigned>(i + 1), static_cast<unsigned>(n))) return;
      }
      if (static_cast<unsigned>(n) < batch) return;  // drained (level-triggered: more wakes again)
    }
  }

  // What goes to the client for a datagram: its compact form (in `compact_`, valid until the
  // next call) or the datagram itself.
  std::span<const std::uint8_t> frame_of(const Relay& relay, std::span<const std::uint8_t> datagram) {
    if (!relay.session->compact_iq.load() || !is_compactable(datagram)) return datagram;
    return std::span(compact_.data(), compact_iq_frame_into(datagram, relay.session->nddc.load(), compact_));
  }

  // Sends datagram `index` - 1 of the `count` just read; false when the relay stops reading.
  bool forward(Relay& relay, std::span<const std::uint8_t> datagram, unsigned index, unsigned count) {
    const auto frame = frame_of(relay, datagram);
    auto sent = relay.media.try_send(frame);
    if (!sent) {
      CORVAT_WARN(relay_passthrough_log_target, "DataChannel send error: {}", sent.error().text());
      end(relay);
      return false;
    }
    if (*sent) return true;
    // No room in the association (or the channel is still opening): this frame and the rest
    // of the batch go with a task that waits for room, and the socket is not read until it is
    // done; what arrives meanwhile waits in the socket's buffer, in order.
    CORVAT_DEBUG(relay_passthrough_log_target, "relay waits for room in the association ({} frames held)", count - index + 1);
    std::vector<std::string> held;
    held.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
    for (unsigned i = index; i < count; ++i) {
      const auto rest = frame_of(relay, std::span(buffers_[i].data(), headers_[i].msg_len));
      held.emplace_back(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
    unwatch(relay);
    const auto it = relays_.find(&relay);
    // Owns itself: it holds the relay and ends when the frames are sent or the channel refuses
    // them (a closed channel fails its sends), and reports either way to this thread.
    asio::co_spawn(relay.session->executor, send_held(it->second, std::move(held)), asio::detached);
    return false;
  }

  asio::awaitable<void> send_held(RelayPtr relay, std::vector<std::string> frames);

  int epoll_;
  int wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  asio::io_context parked_;
  // Relay thread only.
  std::vector<std::function<void()>> taken_;
  std::unordered_map<Relay*, RelayPtr> relays_;
  std::vector<RelayPtr> ended_;
  unsigned received_ = 0;  // datagrams read in this wake-up
  std::array<std::array<std::uint8_t, receive_buffer>, batch> buffers_{};
  std::array<iovec, batch> vectors_{};
  std::array<mmsghdr, batch> headers_{};
  std::array<std::uint8_t, max_compact_frame> compact_{};
  std::jthread thread_;
};

RelayThread& relay_thread() {
  // Never destroyed: sockets of sessions that outlive main's end may still name it.
  static RelayThread* thread = new RelayThread;
  return *thread;
}

asio::awaitable<void> RelayThread::send_held(RelayPtr relay, std::vector<std::string> frames) {
  for (auto& frame : frames) {
    auto message = webrtc::Message::bytes(std::move(frame));
    auto sent = co_await relay->media.send(std::move(message));
    if (!sent) {
      CORVAT_WARN(relay_passthrough_log_target, "DataChannel send error: {}", sent.error().text());
      relay_thread().post(Command::fail, std::move(relay));
      co_return;
    }
  }
  relay_thread().post(Command::resume, std::move(relay));
}

asio::awaitable<void> cancel_relay_on_close(RelayPtr relay) {
  // Armed before `closed` is read: a close in between is still seen.
  auto closing = relay->session->close_notify.select_branch();
  if (!relay->session->closed.load()) co_await base::select(std::move(closing));
  relay->cancelled.store(true);
  relay_thread().post(RelayThread::Command::cancel, std::move(relay));
}

}  // namespace

asio::any_io_executor relay_executor() { return relay_thread().executor(); }

void run_on_relay_thread(std::function<void()> work) { relay_thread().post_work(std::move(work)); }

void start_relay(std::shared_ptr<RadioLink> link, webrtc::DataChannel media, Session session) {
  // About 150 ms of one receiver's stream at 384 kHz (the kernel doubles the figure asked
  // and caps it at net.core.rmem_max; a queued datagram costs about twice its size): rides
  // out a stall of the relay thread on a busy host.
  boost::system::error_code ignored;
  link->socket->set_option(asio::socket_base::receive_buffer_size(socket_receive_buffer), ignored);
  link->relayed.store(true);
  auto relay = std::make_shared<Relay>();
  relay->fd = link->socket->native_handle();
  relay->link = std::move(link);
  relay->media = std::move(media);
  relay->session = std::move(session);
  // Owns itself: it ends when the session closes, which every session does.
  asio::co_spawn(relay->session->executor, cancel_relay_on_close(relay), asio::detached);
  relay_thread().post(RelayThread::Command::start, std::move(relay));
}

}  // namespace corvat::proxy::relay
