// The relay thread, "corvat-relay": one epoll loop that carries every passthrough session's
// radio datagrams to its browser, cut to the compact form when the client asked for it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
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

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/thread_rank.hpp"
#include "corvat/protocol/compact_iq.hpp"
#include "relay.hpp"

namespace corvat::proxy::relay {
namespace {

namespace asio = boost::asio;
namespace protocol1 = protocol::protocol1;

constexpr std::string_view relay_thread_log_target = "corvat_proxy::relay";
constexpr int socket_receive_buffer = 512 * 1024;

// A send the channel refused: a closed channel (the client left, or the session ended) is the
// relay's ordinary end; anything else is a fault worth a warning.
void tell_send_failure(const webrtc::Error& error) {
  if (error.kind == webrtc::Error::Kind::closed)
    CORVAT_DEBUG(relay_thread_log_target, "relay ends with its channel: {}", error.text());
  else
    CORVAT_WARN(relay_thread_log_target, "DataChannel send error: {}", error.text());
}

// The relay of one radio socket. The socket stays Asio's (opened, connected, and the client's
// frames sent through it on the session's side); only the relay thread reads it.
//
// The relay holds its session, and the session its executor (a strand of the runtime): the
// last hold of a relay must never be the relay thread's, or the session and its strand would
// go on that thread, perhaps after the runtime they refer to. The session's side keeps a hold
// until the relay thread has let go (RelayThread::cancel); the relay thread's commands after
// the start name the relay without holding it.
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
  enum class Command : std::uint8_t { resume, fail };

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

  // From any thread. The relay thread holds the relay from its start until it ends.
  void start(RelayPtr relay) {
    post_work([this, relay = std::move(relay)] { take(relay); });
  }
  // From any thread holding the relay; nothing when the relay has ended.
  void post(Command command, Relay* relay) {
    post_work([this, command, relay] { apply(command, relay); });
  }
  // From the session's side once the session has closed: ends the relay and returns once the
  // relay thread has let go of it, so the caller's hold is the last. The wait is one wake-up of
  // the relay thread, which never waits on anything but its sockets and its commands.
  void cancel(Relay& relay) {
    auto let_go = std::make_shared<std::promise<void>>();
    auto done = let_go->get_future();
    post_work([this, relay = &relay, let_go] {
      if (const auto it = relays_.find(relay); it != relays_.end()) {
        CORVAT_INFO(relay_thread_log_target, "UDP→DataChannel loop cancelled (DataChannel closed)");
        end(*relay);
      }
      let_go_.push_back(let_go);
    });
    done.wait();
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
    base::install_signal_stack();
    // Its rank is its own, not its starter's (the first passthrough "connect:" starts it on a
    // runtime thread, which serves requests at nice 0): it carries what a passthrough client
    // hears, up to 24,000 datagrams a second, beside the network thread that sends them on.
    base::thread_rank::raise_current(base::thread_rank::Rank::service);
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
      for (const auto& waiting : let_go_) waiting->set_value();
      let_go_.clear();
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

  void take(const RelayPtr& relay) {
    // The close watcher is armed before this look at `closed`: a close after it cancels (its
    // cancel comes after this start).
    if (relay->session->closed.load() || relay->cancelled.load()) {
      CORVAT_INFO(relay_thread_log_target, "UDP→DataChannel loop cancelled (session closed)");
      relay->ended = true;
      relay->link->relayed.store(false);
      CORVAT_INFO(relay_thread_log_target, "UDP→DataChannel relay loop ended");
      return;
    }
    relays_.emplace(relay.get(), relay);
    watch(*relay);
  }

  // `relay` is looked at only while the relay thread holds it: a command posted while its
  // sender held a relay that has ended since names nothing here (a new relay at the same
  // address is started after the command).
  void apply(Command command, Relay* relay) {
    if (!relays_.contains(relay)) return;
    switch (command) {
      case Command::resume:
        watch(*relay);
        return;
      case Command::fail:
        end(*relay);
        return;
    }
  }

  // A socket that cannot be watched ends its relay; the other relays go on.
  void watch(Relay& relay) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &relay;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, relay.fd, &event) == 0) return;
    CORVAT_ERROR(relay_thread_log_target, "UDP relay: cannot watch the radio's socket: {}",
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
    CORVAT_INFO(relay_thread_log_target, "UDP→DataChannel relay loop ended");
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
        CORVAT_WARN(relay_thread_log_target, "UDP recv error: {}", text);
        end(relay);
        return;
      }
      if (n > 0)
        if (const auto missed = relay.receive_errors.clear())
          CORVAT_INFO(relay_thread_log_target, "UDP relay: the radio answers again after {} receive errors", missed);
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
    if (!relay.session->compact_iq.load() || !protocol1::is_compactable(datagram)) return datagram;
    return std::span(compact_.data(), protocol1::compact_iq_frame_into(datagram, relay.session->nddc.load(), compact_));
  }

  // Sends datagram `index` - 1 of the `count` just read; false when the relay stops reading.
  bool forward(Relay& relay, std::span<const std::uint8_t> datagram, unsigned index, unsigned count) {
    const auto frame = frame_of(relay, datagram);
    auto sent = relay.media.try_send(frame);
    if (!sent) {
      tell_send_failure(sent.error());
      end(relay);
      return false;
    }
    if (*sent) return true;
    // No room in the association (or the channel is still opening): this frame and the rest
    // of the batch go with a task that waits for room, and the socket is not read until it is
    // done; what arrives meanwhile waits in the socket's buffer, in order.
    CORVAT_DEBUG(relay_thread_log_target, "relay waits for room in the association ({} frames held)", count - index + 1);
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
  // Cancels that wait for the end of this wake-up, when `ended_` has let go.
  std::vector<std::shared_ptr<std::promise<void>>> let_go_;
  unsigned received_ = 0;  // datagrams read in this wake-up
  std::array<std::array<std::uint8_t, receive_buffer>, batch> buffers_{};
  std::array<iovec, batch> vectors_{};
  std::array<mmsghdr, batch> headers_{};
  std::array<std::uint8_t, protocol1::max_compact_frame> compact_{};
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
      tell_send_failure(sent.error());
      relay_thread().post(Command::fail, relay.get());
      co_return;
    }
  }
  relay_thread().post(Command::resume, relay.get());
}

asio::awaitable<void> cancel_relay_on_close(RelayPtr relay) {
  // Armed before `closed` is read: a close in between is still seen.
  auto closing = relay->session->close_notify.select_branch();
  if (!relay->session->closed.load()) co_await base::select(std::move(closing));
  relay->cancelled.store(true);
  // This task's hold on the relay outlasts the relay thread's.
  relay_thread().cancel(*relay);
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
  relay_thread().start(std::move(relay));
}

}  // namespace corvat::proxy::relay
