#include "ice_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <agent.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include "consent.hpp"
#include "corvat/base/log.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view ice_log_target = "corvat_webrtc::ice";

// Whether this thread is the GLib thread, which owns the context for good. Asked on every
// datagram sent, from every thread: g_main_context_is_owner would take the context's lock,
// which the GLib thread holds through most of its iteration.
thread_local bool on_glib_thread = false;

// After a poll: reads the sockets we read ourselves and hides their readiness from libnice's
// sources (defined with the transports below).
void read_own_sockets(GPollFD* fds, int count);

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
    if (on_glib_thread) return work();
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
      g_main_context_push_thread_default(context_);
      // Owned for good, as a main loop would: the iterations below then skip acquiring it.
      g_main_context_acquire(context_);
      on_glib_thread = true;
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
      g_main_context_release(context_);
      g_main_context_pop_thread_default(context_);
      // DTLS records are decrypted on this thread: free OpenSSL's state of it.
      OPENSSL_thread_stop();
    });
  }
  ~GlibLoop() {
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
    if (count > 0 || timeout != 0) g_poll(fds_.data(), static_cast<guint>(count), timeout);
    read_own_sockets(fds_.data(), count);
    const bool ready = g_main_context_check(context_, max_priority, fds_.data(), count);
    g_main_context_dispatch(context_);
    return ready;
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

struct ServerAddress {
  std::string host;  // dotted IPv4 once resolved, else as written
  std::size_t host_at = 0;  // where the host stands in the URL
  std::uint16_t port = 0;
  bool turn = false;
  NiceRelayType relay = NICE_RELAY_TYPE_TURN_UDP;
};

// "stun:host[:port]", "turn:host[:port][?transport=tcp]", "turns:host[:port]"; the host as written.
std::expected<ServerAddress, std::string> parse_server(const std::string& url) {
  ServerAddress out;
  std::string_view rest = url;
  std::string_view scheme = rest.substr(0, rest.find(':'));
  if (scheme.size() == rest.size()) return std::unexpected("not a STUN or TURN URL: " + url);
  rest.remove_prefix(scheme.size() + 1);
  std::uint16_t default_port = 3478;
  if (scheme == "stun") {
  } else if (scheme == "turn") {
    out.turn = true;
  } else if (scheme == "turns") {
    out.turn = true;
    out.relay = NICE_RELAY_TYPE_TURN_TLS;
    default_port = 5349;
  } else {
    return std::unexpected("not a STUN or TURN URL: " + url);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto query = rest.substr(q + 1);
    if (query == "transport=tcp" && out.relay == NICE_RELAY_TYPE_TURN_UDP) out.relay = NICE_RELAY_TYPE_TURN_TCP;
    rest = rest.substr(0, q);
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  out.host_at = static_cast<std::size_t>(rest.data() - url.data());
  out.host = std::string(rest);
  std::uint16_t port = default_port;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    try {
      const int p = std::stoi(std::string(rest.substr(colon + 1)));
      if (p <= 0 || p > 65535) throw std::out_of_range("port");
      port = static_cast<std::uint16_t>(p);
    } catch (...) {
      return std::unexpected("bad port in " + url);
    }
  }
  out.port = port;
  return out;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::expected<std::string, std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::unexpected("cannot resolve " + host);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

struct Resolver {
  std::mutex mutex;
  HostResolver resolve;
};

Resolver& resolver() {
  static Resolver r;
  return r;
}

// The host as an IPv4 address: at once for an address, else through the resolver (blocking).
std::expected<std::string, std::string> resolve_host(const std::string& host) {
  if (is_ipv4_literal(host)) return host;
  HostResolver resolve;
  {
    std::lock_guard lock(resolver().mutex);
    resolve = resolver().resolve;
  }
  auto resolved = resolve ? resolve(host) : system_resolve(host);
  if (resolved && !is_ipv4_literal(*resolved)) return std::unexpected("cannot resolve " + host);
  return resolved;
}

// A server URL with its host resolved.
std::expected<ServerAddress, std::string> resolve_server(const std::string& url) {
  auto parsed = parse_server(url);
  if (!parsed) return parsed;
  auto address = resolve_host(parsed->host);
  if (!address) return std::unexpected(address.error());
  parsed->host = std::move(*address);
  return parsed;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  std::vector<std::string> loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : out).emplace_back(text);
  }
  freeifaddrs(list);
  return out.empty() ? loopback : out;
}

}  // namespace

void set_host_resolver(HostResolver resolve) {
  std::lock_guard lock(resolver().mutex);
  resolver().resolve = std::move(resolve);
}

bool servers_resolved(const std::vector<IceServer>& servers) {
  for (const auto& server : servers)
    for (const auto& url : server.urls)
      if (auto parsed = parse_server(url); parsed && !is_ipv4_literal(parsed->host)) return false;
  return true;
}

std::expected<std::vector<IceServer>, std::string> resolve_servers(std::vector<IceServer> servers) {
  for (auto& server : servers)
    for (auto& url : server.urls) {
      auto parsed = parse_server(url);
      if (!parsed) return std::unexpected(parsed.error());
      if (is_ipv4_literal(parsed->host)) continue;
      auto address = resolve_host(parsed->host);
      if (!address) return std::unexpected(address.error());
      url.replace(parsed->host_at, parsed->host.size(), *address);
    }
  return servers;
}

bool defer_on_glib_thread(std::function<void()> work) {
  if (!on_glib_thread) return false;
  auto* loop = GlibLoop::instance().load();
  if (loop == nullptr) return false;
  loop->defer(std::move(work));
  return true;
}

void soon_on_glib_thread(std::function<void()> work) {
  if (on_glib_thread) return GlibLoop::get().defer(std::move(work));
  GlibLoop::get().post(std::move(work));
}

void stop_glib_thread() {
  if (auto* loop = GlibLoop::instance().load()) loop->stop();
}

struct IceTransport::Impl {
  // What the GLib callbacks reach; cleared (under the lock) when the transport goes.
  struct Link {
    std::mutex mutex;
    Callbacks callbacks;
    bool alive = true;  // cleared under both locks; read under either

    // Set at creation.
    NiceAgent* agent = nullptr;
    guint stream = 0;

    // Datagrams sent on the GLib thread (acknowledgements, and the data they let go) wait here
    // until the end of its main-loop iteration and leave together, with one sendmmsg. While
    // they wait, other threads' datagrams queue behind them: the peer sees them in order.
    std::mutex out_mutex;
    std::vector<std::uint8_t> out_bytes;
    std::vector<std::size_t> out_ends;  // where each datagram in out_bytes ends
    bool flush_pending = false;
    // Where a batch (or another thread's datagram) goes when the selected pair is a plain UDP
    // socket of ours; under `out_mutex`.
    bool route_known = false;
    int route_fd = -1;
    sockaddr_in route_to{};

    // Reading the selected pair's socket ourselves (see read_own_sockets). Set at creation:
    bool consent_ours = false;  // no TURN server: libnice checks no consent, we do
    std::chrono::milliseconds consent_timeout{30000};
    std::string remote_ufrag, remote_pwd;  // under `mutex`, once known
    std::atomic<bool> consent_lost{false};
    std::atomic<bool> reading{false};
    // GLib thread only, while reading.
    struct Direct {
      int fd = -1;
      sockaddr_in peer{};
      std::unique_ptr<ConsentStun> stun;
      gint64 last_consent = 0;  // g_get_monotonic_time() microseconds
      gint64 next_request = 0;
      gint64 unanswered_since = 0;  // when the oldest request still without an answer left; 0: none
      gint64 other_address_until = 0;  // until then, read one datagram at a time; 0: in batches
      GSource* timer = nullptr;
    };
    std::unique_ptr<Direct> direct;
  };

  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  // Each GLib callback holds a copy of `link` on the heap: the signals' copies are freed with
  // their connections, the receive callback's when it is detached.
  std::vector<gulong> signals;
  std::shared_ptr<Link>* receive_link = nullptr;

  template <class F>
  void with_callbacks(F&& f) {
    std::lock_guard lock(link->mutex);
    if (link->alive) f(link->callbacks);
  }
};

namespace {

using Impl = IceTransport::Impl;
using Callbacks = IceTransport::Callbacks;
using LinkPtr = std::shared_ptr<Impl::Link>;

LinkPtr& link_of(gpointer data) { return *static_cast<LinkPtr*>(data); }

void drop_link(gpointer data, GClosure*) { delete static_cast<LinkPtr*>(data); }
void free_link(gpointer data) { delete static_cast<LinkPtr*>(data); }

template <class F>
void call(gpointer data, F&& f) {
  auto& link = link_of(data);
  std::lock_guard lock(link->mutex);
  if (link->alive) f(link->callbacks);
}

// The selected pair or the component's state changed: the next batch asks libnice again.
void forget_route(gpointer data) {
  auto& link = link_of(data);
  std::lock_guard lock(link->out_mutex);
  link->route_known = false;
  link->route_fd = -1;
}

// Whether the batch can go straight to the selected pair's socket: a connected component
// (libnice stops sending itself once the peer's consent is lost) whose local candidate has a
// UDP socket of ours (not one relayed through TURN) and whose remote address is IPv4.
// Called with `out_mutex` held (the agent's calls take its own lock).
bool find_route(Impl::Link& link) {
  if (link.route_known) return link.route_fd >= 0;
  link.route_known = true;
  link.route_fd = -1;
  const auto state = nice_agent_get_component_state(link.agent, link.stream, 1);
  if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return false;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(link.agent, link.stream, 1, &local, &remote) || remote == nullptr ||
      nice_address_ip_version(&remote->addr) != 4)
    return false;
  GSocket* socket = nice_agent_get_selected_socket(link.agent, link.stream, 1);
  if (socket == nullptr) return false;
  // The agent keeps the socket open as long as the stream, which outlives `alive`.
  link.route_fd = g_socket_get_fd(socket);
  g_object_unref(socket);
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&link.route_to));
  return link.route_fd >= 0;
}

// Whether the kernel cuts one send into datagrams for us (UDP generic segmentation offload):
// cleared for good the first time a send with it fails (a kernel without it, or a device
// that cannot checksum for it), and the datagrams go one by one again.
std::atomic<bool> udp_segmentation{true};

}  // namespace

void use_udp_segmentation(bool on) { udp_segmentation = on; }

namespace {

// One send of a run of datagrams of one size (the last may be shorter), lying end to end in
// the batch: with segmentation the kernel routes and builds them as one, which costs about
// what one datagram costs.
struct Run {
  std::size_t count = 0;
  std::uint16_t size = 0;  // of each but perhaps the last
};

// At most 64 datagrams and 64 KiB in one send (the limits of Linux's UDP segmentation).
constexpr std::size_t max_run_datagrams = 64;
constexpr std::size_t max_run_bytes = 60000;

// Sends the queued datagrams; with `out_mutex` held, on the GLib thread.
void send_queued(Impl::Link& link) {
  if (link.consent_lost) return;  // the peer no longer wants them
  constexpr std::size_t chunk = 64;
  const std::size_t count = link.out_ends.size();
  auto begin_of = [&](std::size_t i) { return i == 0 ? std::size_t{0} : link.out_ends[i - 1]; };
  auto size_of = [&](std::size_t i) { return link.out_ends[i] - begin_of(i); };
  if (find_route(link)) {
    std::array<mmsghdr, chunk> headers{};
    std::array<iovec, chunk> vectors{};
    std::array<Run, chunk> runs{};
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, chunk> controls{};
    for (std::size_t done = 0; done < count;) {
      const bool segment = udp_segmentation.load(std::memory_order_relaxed);
      // The next sends: runs of equal datagrams with segmentation, single datagrams without.
      std::size_t n = 0;
      for (std::size_t i = done; i < count && n < chunk; ++n) {
        Run run{1, static_cast<std::uint16_t>(size_of(i))};
        std::size_t bytes = run.size;
        if (segment)
          while (i + run.count < count && run.count < max_run_datagrams &&
                 bytes + size_of(i + run.count) <= max_run_bytes && size_of(i + run.count - 1) == run.size &&
                 size_of(i + run.count) <= run.size) {
            bytes += size_of(i + run.count);
            ++run.count;
          }
        runs[n] = run;
        vectors[n] = {link.out_bytes.data() + begin_of(i), bytes};
        headers[n] = {};
        auto& h = headers[n].msg_hdr;
        h.msg_name = &link.route_to;
        h.msg_namelen = sizeof link.route_to;
        h.msg_iov = &vectors[n];
        h.msg_iovlen = 1;
        if (run.count > 1) {
          h.msg_control = controls[n].data();
          h.msg_controllen = controls[n].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::memcpy(CMSG_DATA(c), &run.size, sizeof run.size);
        }
        i += run.count;
      }
      const int sent = sendmmsg(link.route_fd, headers.data(), static_cast<unsigned>(n), 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && segment && runs[0].count > 1 &&
          (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
        // The first send used segmentation and the kernel refused it (EIO: the device cannot
        // checksum for it): one by one from now on.
        CORVAT_INFO(ice_log_target, "UDP segmentation offload refused ({}): datagrams go one by one", errno);
        udp_segmentation = false;
        continue;
      }
      // A full socket buffer loses the rest, as it would datagram by datagram: SCTP resends.
      if (sent <= 0) break;
      for (int k = 0; k < sent; ++k) done += runs[static_cast<std::size_t>(k)].count;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    nice_agent_send(link.agent, link.stream, 1, static_cast<guint>(size_of(i)),
                    reinterpret_cast<const gchar*>(link.out_bytes.data() + begin_of(i)));
}

void flush(const LinkPtr& link) {
  // `out_mutex` alone: a batch flushed off the GLib thread does not wait while that thread
  // handles a datagram of the same transport (under `mutex`).
  std::lock_guard lock(link->out_mutex);
  link->flush_pending = false;
  if (link->alive) send_queued(*link);
  link->out_bytes.clear();
  link->out_ends.clear();
}

// This thread's SendBatch: whether one is open, and the transports it holds datagrams for.
struct Batch {
  bool open = false;
  std::vector<LinkPtr> links;
};
thread_local Batch batch;

// Reading the selected pair's socket ourselves. libnice reads a socket one datagram at a time:
// one poll, one recvmsg and one address object per datagram, on the one thread that serves
// every connection. Once the component is ready (the pair nominated and checked) and the pair
// is a UDP socket of ours, the GLib thread reads that socket here instead, a batch per
// recvmmsg, right after each poll (GlibLoop::iterate), and hides its readiness from
// libnice's source so that the two never read the same socket. Datagrams are told apart by
// their first byte (RFC 7983): DTLS goes up as before; STUN from the peer (its consent checks
// and keepalives) is answered here, and our own consent requests go out from here, since
// libnice no longer sees their answers (its consent freshness is off whenever this can
// happen: without a TURN server). STUN from any other address means the peer is checking
// another path (a host with two addresses keeps doing so every few seconds), which libnice
// must see, while the peer's answers to our consent requests must reach us whoever would read
// them: each read first peeks at the datagram at the socket's head, and one from another
// address is left for libnice's source to read in that iteration. One found inside a batch
// was taken from libnice (the peer sends its check again): for a while after, the socket is
// read one datagram at a time, so that the next ones are found at the head.

// GLib thread only: the sockets read here, by descriptor.
std::unordered_map<int, LinkPtr>& own_sockets() {
  static std::unordered_map<int, LinkPtr> table;
  return table;
}

// How long datagrams are read one at a time after another address's check was taken from libnice
// (a peer with two addresses checks the other pair every few seconds).
constexpr gint64 one_at_a_time_us = 2'000'000;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void send_to(int fd, std::span<const std::uint8_t> datagram, const sockaddr_in& to) {
  // Lost like any datagram when the socket buffer is full: the peer asks again.
  (void)sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A sixth of the consent timeout (5 s of 30), give or take a fifth, as RFC 7675 spreads them.
gint64 consent_interval(const Impl::Link& link) {
  static std::minstd_rand random{std::random_device{}()};
  const gint64 base = std::max<gint64>(link.consent_timeout.count() * 1000 / 6, 5);
  return base * 4 / 5 + static_cast<gint64>(random() % static_cast<std::uint64_t>(base * 2 / 5 + 1));
}

// GLib thread: libnice reads the socket again.
void stop_reading(Impl::Link& link) {
  auto direct = std::move(link.direct);
  if (!direct) return;
  auto& table = own_sockets();
  if (const auto it = table.find(direct->fd); it != table.end() && it->second.get() == &link) table.erase(it);
  g_source_destroy(direct->timer);
  g_source_unref(direct->timer);
  link.reading = false;
  CORVAT_DEBUG(ice_log_target, "libnice reads the selected pair's socket again");
}

void lose_consent(const LinkPtr& link) {
  CORVAT_INFO(ice_log_target, "consent lost: the peer answered no consent request for {} ms",
              (g_get_monotonic_time() - link->direct->last_consent) / 1000);
  link->consent_lost = true;
  stop_reading(*link);
  std::lock_guard lock(link->mutex);
  if (link->alive && link->callbacks.on_state) link->callbacks.on_state(IceTransport::State::failed);
}

// Consent requests go out every sixth of the timeout. Once one goes unanswered, one goes out
// at every tick, and a sixth of the timeout without any answer ends consent: a peer that is
// gone (a closed browser tab sends nothing) is noticed within seconds, as libnice's own
// checks notice it, and its session is freed; a few lost datagrams are ridden out.
gboolean consent_tick(gpointer data) {
  const LinkPtr link = link_of(data);
  auto* d = link->direct.get();
  if (d == nullptr) return G_SOURCE_REMOVE;
  const gint64 now = g_get_monotonic_time();
  const gint64 timeout = link->consent_timeout.count() * 1000;
  if (now - d->last_consent > timeout || (d->unanswered_since != 0 && now - d->unanswered_since > timeout / 6)) {
    lose_consent(link);
    return G_SOURCE_REMOVE;
  }
  if (now >= d->next_request || d->unanswered_since != 0) {
    std::array<std::uint8_t, ConsentStun::max_size> request;
    if (const auto size = d->stun->request(request)) send_to(d->fd, std::span(request).first(size), d->peer);
    if (d->unanswered_since == 0) d->unanswered_since = now;
    d->next_request = now + consent_interval(*link);
  }
  return G_SOURCE_CONTINUE;
}

// GLib thread, whenever the component's state or selected pair changes: reads the selected
// pair's socket here when it can, else leaves it to libnice.
void update_reading(const LinkPtr& link) {
  if (!link->consent_ours || link->consent_lost) return stop_reading(*link);
  std::string remote_ufrag;
  std::string remote_pwd;
  {
    std::lock_guard lock(link->mutex);
    if (!link->alive) return stop_reading(*link);
    remote_ufrag = link->remote_ufrag;
    remote_pwd = link->remote_pwd;
  }
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  int fd = -1;
  sockaddr_in peer{};
  if (!remote_ufrag.empty() &&
      nice_agent_get_component_state(link->agent, link->stream, 1) == NICE_COMPONENT_STATE_READY &&
      nice_agent_get_selected_pair(link->agent, link->stream, 1, &local, &remote) && local != nullptr &&
      remote != nullptr && local->type != NICE_CANDIDATE_TYPE_RELAYED && nice_address_ip_version(&remote->addr) == 4)
    if (GSocket* socket = nice_agent_get_selected_socket(link->agent, link->stream, 1)) {
      fd = g_socket_get_fd(socket);
      g_object_unref(socket);
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&peer));
    }
  if (fd < 0) return stop_reading(*link);
  if (link->direct && link->direct->fd == fd && same_address(link->direct->peer, peer)) return;
  stop_reading(*link);

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(link->agent, link->stream, &ufrag, &pwd);
  gboolean controlling = FALSE;
  g_object_get(link->agent, "controlling-mode", &controlling, nullptr);
  auto d = std::make_unique<Impl::Link::Direct>();
  d->fd = fd;
  d->peer = peer;
  // PRIORITY: what a peer-reflexive candidate of this base would have.
  d->stun = std::make_unique<ConsentStun>(ConsentStun::Credentials{
      .controlling = controlling != FALSE,
      .local_ufrag = ufrag ? ufrag : "",
      .local_pwd = pwd ? pwd : "",
      .remote_ufrag = std::move(remote_ufrag),
      .remote_pwd = std::move(remote_pwd),
      .priority = (110u << 24) | (local->priority & 0x00ffffffu)});
  g_free(ufrag);
  g_free(pwd);
  const gint64 now = g_get_monotonic_time();
  d->last_consent = now;  // the pair's checks have just succeeded
  d->next_request = now + consent_interval(*link);
  const auto tick = std::clamp<gint64>(link->consent_timeout.count() / 30, 10, 1000);
  d->timer = g_timeout_source_new(static_cast<guint>(tick));
  g_source_set_callback(d->timer, &consent_tick, new LinkPtr(link), &free_link);
  g_source_attach(d->timer, GlibLoop::get().context());
  link->direct = std::move(d);
  own_sockets()[fd] = link;
  link->reading = true;
  CORVAT_DEBUG(ice_log_target, "reading the selected pair's socket directly");
}

// A STUN datagram from the selected peer: its checks are answered, its answers to our
// consent requests renew consent.
void answer_stun(Impl::Link& link, std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
  auto& d = *link.direct;
  std::array<std::uint8_t, ConsentStun::max_size> reply;
  const auto seen = d.stun->handle(datagram, from, reply);
  if (seen.reply_size != 0) send_to(d.fd, std::span(reply).first(seen.reply_size), from);
  if (seen.consent) {
    d.last_consent = g_get_monotonic_time();
    d.unanswered_since = 0;
  }
}

// One datagram read from the selected pair's socket; with `link.mutex` held.
void take_datagram(Impl::Link& link, std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
  auto& d = *link.direct;
  const std::uint8_t first = datagram[0];
  if (!same_address(from, d.peer)) {
    // Another address's check, taken from libnice: the peer sends it again, and the next
    // datagrams are read one at a time so that its next ones reach libnice.
    if (first <= 3 && d.other_address_until == 0)
      CORVAT_DEBUG(ice_log_target, "STUN from another address: datagrams are read one at a time for a while");
    if (first <= 3) d.other_address_until = g_get_monotonic_time() + one_at_a_time_us;
    return;
  }
  if (first >= 20 && first <= 63) {  // DTLS
    if (link.callbacks.on_packet) link.callbacks.on_packet(datagram);
  } else if (first <= 3) {
    answer_stun(link, datagram, from);
  }
}

// Where one recvmmsg puts its datagrams (GLib thread only). A slot is larger than any
// datagram a peer sends on a 1200-byte path; a longer one is cut short and dropped.
struct ReadBatch {
  static constexpr std::size_t count = 32;
  static constexpr std::size_t slot = 4096;
  std::array<std::array<std::uint8_t, slot>, count> data;
  std::array<mmsghdr, count> headers;
  std::array<iovec, count> vectors;
  std::array<sockaddr_in, count> from;
};

enum class Head : std::uint8_t { empty, peer, other };

// Who sent the datagram at the head of the socket, left in place.
Head peek_head(int fd, const sockaddr_in& peer) {
  // A pending ICMP error is reported (and cleared) by a read of its own.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint8_t first = 0;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) >= 0)
      return same_address(from, peer) ? Head::peer : Head::other;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Head::empty;
  }
  return Head::empty;
}

// Reads the selected pair's socket. Returns true when a datagram from another address is at
// its head: the socket is libnice's for this iteration.
bool read_socket(const LinkPtr& link) {
  static ReadBatch batch;
  // A bounded number of datagrams at a time: the other sockets get their turn.
  for (std::size_t taken = 0; taken < 8 * ReadBatch::count && link->direct;) {
    auto& d = *link->direct;
    const Head head = peek_head(d.fd, d.peer);
    if (head != Head::peer) return head == Head::other;
    if (d.other_address_until != 0 && g_get_monotonic_time() >= d.other_address_until) d.other_address_until = 0;
    const std::size_t count = d.other_address_until != 0 ? 1 : ReadBatch::count;
    for (std::size_t i = 0; i < count; ++i) {
      batch.vectors[i] = {batch.data[i].data(), ReadBatch::slot};
      batch.headers[i] = {};
      batch.headers[i].msg_hdr.msg_name = &batch.from[i];
      batch.headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
      batch.headers[i].msg_hdr.msg_iov = &batch.vectors[i];
      batch.headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(d.fd, batch.headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got <= 0) return false;
    taken += static_cast<std::size_t>(got);
    std::lock_guard lock(link->mutex);
    if (!link->alive) return false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const auto& header = batch.headers[i];
      if ((header.msg_hdr.msg_flags & MSG_TRUNC) || header.msg_len == 0) continue;
      take_datagram(*link, std::span(batch.data[i].data(), header.msg_len), batch.from[i]);
    }
    if (static_cast<std::size_t>(got) < count) return false;
  }
  return false;
}

void read_own_sockets(GPollFD* fds, int count) {
  auto& table = own_sockets();
  if (table.empty()) return;
  for (int i = 0; i < count; ++i) {
    if (!(fds[i].revents & G_IO_IN)) continue;
    const auto it = table.find(fds[i].fd);
    if (it == table.end()) continue;
    const LinkPtr link = it->second;
    // Left readable for libnice's source only when another address's datagram waits.
    if (!read_socket(link)) fds[i].revents = static_cast<gushort>(fds[i].revents & ~G_IO_IN);
  }
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  CORVAT_DEBUG(ice_log_target, "gathering done");
  call(data, [](Callbacks& c) {
    if (c.on_gathering_done) c.on_gathering_done();
  });
}

// One GLib thread reads every agent's sockets: a few milliseconds without a CPU on a busy host
// would overflow the default receive buffer of a connection carrying a few thousand datagrams
// a second, and every loss costs SCTP a retransmission. The kernel caps the size at
// net.core.rmem_max.
void enlarge_receive_buffer(NiceAgent* agent, guint stream, guint component) {
  constexpr int bytes = 1024 * 1024;
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (socket == nullptr) return;  // relayed or TCP: not a plain UDP socket of ours
  const int fd = g_socket_get_fd(socket);
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  g_object_unref(socket);
}

void on_component_state(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
  forget_route(data);
  IceTransport::State mapped;
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: mapped = IceTransport::State::gathering; break;
    case NICE_COMPONENT_STATE_CONNECTING: mapped = IceTransport::State::checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      mapped = IceTransport::State::connected;
      enlarge_receive_buffer(agent, stream, component);
      break;
    case NICE_COMPONENT_STATE_FAILED: mapped = IceTransport::State::failed; break;
    case NICE_COMPONENT_STATE_DISCONNECTED: mapped = IceTransport::State::disconnected; break;
    default: return;
  }
  CORVAT_DEBUG(ice_log_target, "component state {}",
               nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  update_reading(link_of(data));
  if (link_of(data)->consent_lost) return;  // already failed
  call(data, [mapped](Callbacks& c) {
    if (c.on_state) c.on_state(mapped);
  });
}

void on_new_pair(NiceAgent*, guint, guint, gchar*, gchar*, gpointer data) {
  forget_route(data);
  update_reading(link_of(data));
}

void on_receive(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
  // Called for every datagram that is not STUN: the hot path, so no copy here.
  auto& link = link_of(data);
  std::lock_guard lock(link->mutex);
  if (link->alive && link->callbacks.on_packet)
    link->callbacks.on_packet({reinterpret_cast<const std::uint8_t*>(buffer), length});
}

}  // namespace

std::expected<std::unique_ptr<IceTransport>, std::string> IceTransport::create(Options options,
                                                                               Callbacks callbacks) {
  std::vector<ServerAddress> servers;
  for (const auto& server : options.servers)
    for (const auto& url : server.urls) {
      auto parsed = resolve_server(url);
      if (!parsed) return std::unexpected(parsed.error());
      servers.push_back(*parsed);
    }
  auto impl = std::make_unique<Impl>();
  impl->link->callbacks = std::move(callbacks);
  // Through a TURN server the selected pair may be relayed: libnice then keeps reading it and
  // checks the peer's consent itself.
  impl->link->consent_ours = std::none_of(servers.begin(), servers.end(), [](const auto& s) { return s.turn; });
  impl->link->consent_timeout = options.consent_timeout;
  auto& loop = GlibLoop::get();
  bool ok = true;
  loop.run([&] {
    impl->agent = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                                      impl->link->consent_ours ? NICE_AGENT_OPTION_NONE
                                                               : NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    g_object_set(impl->agent, "controlling-mode", options.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp",
                 TRUE, "upnp", FALSE, nullptr);
    auto addresses = options.local_addresses.empty() ? interface_addresses() : options.local_addresses;
    for (const auto& a : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, a.c_str()) && nice_address_ip_version(&address) == 4)
        nice_agent_add_local_address(impl->agent, &address);
    }
    for (const auto& s : servers)
      if (!s.turn) g_object_set(impl->agent, "stun-server", s.host.c_str(), "stun-server-port", guint(s.port), nullptr);
    impl->stream = nice_agent_add_stream(impl->agent, 1);
    if (impl->stream == 0) {
      ok = false;
      return;
    }
    impl->link->agent = impl->agent;
    impl->link->stream = impl->stream;
    const IceServer* credentials = nullptr;
    std::size_t index = 0;
    for (const auto& server : options.servers)
      for (std::size_t u = 0; u < server.urls.size(); ++u, ++index) {
        credentials = &server;
        const auto& s = servers[index];
        if (s.turn)
          nice_agent_set_relay_info(impl->agent, impl->stream, 1, s.host.c_str(), s.port,
                                    credentials->username.c_str(), credentials->credential.c_str(), s.relay);
      }
    auto connect = [&](const char* name, GCallback handler) {
      impl->signals.push_back(g_signal_connect_data(impl->agent, name, handler, new LinkPtr(impl->link), &drop_link,
                                                    GConnectFlags(0)));
    };
    connect("candidate-gathering-done", G_CALLBACK(&on_gathering_done));
    connect("component-state-changed", G_CALLBACK(&on_component_state));
    connect("new-selected-pair", G_CALLBACK(&on_new_pair));
    impl->receive_link = new LinkPtr(impl->link);
    nice_agent_attach_recv(impl->agent, impl->stream, 1, loop.context(), &on_receive, impl->receive_link);
  });
  if (!ok) return std::unexpected(std::string("cannot add an ICE stream"));
  return std::unique_ptr<IceTransport>(new IceTransport(std::move(impl)));
}

IceTransport::IceTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IceTransport::~IceTransport() {
  {
    std::lock_guard lock(impl_->link->mutex);
    std::lock_guard out_lock(impl_->link->out_mutex);
    impl_->link->alive = false;
  }
  // Detached and freed on the GLib thread, where its sources run.
  struct Gone {
    NiceAgent* agent;
    guint stream;
    std::vector<gulong> signals;
    LinkPtr* receive_link;
    LinkPtr link;
  };
  auto* gone = new Gone{impl_->agent, impl_->stream, impl_->signals, impl_->receive_link, impl_->link};
  g_main_context_invoke(
      GlibLoop::get().context(),
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Gone*>(data);
        stop_reading(*g->link);  // before libnice closes the socket
        for (const auto id : g->signals) g_signal_handler_disconnect(g->agent, id);
        nice_agent_attach_recv(g->agent, g->stream, 1, nullptr, nullptr, nullptr);
        delete g->receive_link;
        nice_agent_remove_stream(g->agent, g->stream);
        nice_agent_close_async(
            g->agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
        delete g;
        return G_SOURCE_REMOVE;
      },
      gone);
}

std::pair<std::string, std::string> IceTransport::local_credentials() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(impl_->agent, impl_->stream, &ufrag, &pwd);
  std::pair<std::string, std::string> out{ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(impl_->agent, impl_->stream, 1);
  for (GSList* i = list; i != nullptr; i = i->next) {
    auto* candidate = static_cast<NiceCandidate*>(i->data);
    if (nice_address_ip_version(&candidate->addr) != 4) continue;
    gchar* line = nice_agent_generate_local_candidate_sdp(impl_->agent, candidate);
    std::string text = line ? line : "";
    g_free(line);
    if (text.starts_with("a=")) text.erase(0, 2);
    if (!text.empty()) out.push_back(std::move(text));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

bool IceTransport::gather() { return nice_agent_gather_candidates(impl_->agent, impl_->stream); }

bool IceTransport::set_remote(const std::string& ufrag, const std::string& pwd,
                              const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str())) return false;
  {
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->remote_ufrag = ufrag;
    impl_->link->remote_pwd = pwd;
  }
  GSList* list = nullptr;
  for (const auto& c : candidates) {
    const std::string line = "a=" + c;
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, line.c_str());
    if (candidate == nullptr) {
      CORVAT_DEBUG(ice_log_target, "skipping remote candidate '{}'", c);
      continue;
    }
    if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&candidate->addr) != 4) {
      nice_candidate_free(candidate);
      continue;
    }
    list = g_slist_append(list, candidate);
  }
  // With no usable candidate the peer's checks still reach us (peer-reflexive).
  const int added = list != nullptr ? nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list) : 0;
  CORVAT_DEBUG(ice_log_target, "remote credentials set, {} of {} candidates usable", added, candidates.size());
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return true;
}

bool IceTransport::reading_directly() const { return impl_->link->reading; }

bool IceTransport::send(std::span<const std::uint8_t> datagram) {
  auto& link = *impl_->link;
  if (link.consent_lost) return false;  // RFC 7675: nothing more to a peer that no longer consents
  std::lock_guard lock(link.out_mutex);
  if (!link.flush_pending) {
    if (batch.open) {
      batch.links.push_back(impl_->link);
    } else if (!on_glib_thread) {
      // Another thread, nothing queued ahead: straight to the selected pair's socket, without
      // the agent's lock (which the GLib thread holds while it reads) and GIO's layers.
      if (find_route(link))
        return ::sendto(link.route_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&link.route_to), sizeof link.route_to) >= 0;
      return nice_agent_send(impl_->agent, impl_->stream, 1, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data())) >= 0;
    } else {
      defer_on_glib_thread([link = impl_->link] { flush(link); });
    }
    link.flush_pending = true;
  }
  link.out_bytes.insert(link.out_bytes.end(), datagram.begin(), datagram.end());
  link.out_ends.push_back(link.out_bytes.size());
  return true;
}

SendBatch::SendBatch() {
  // Not on the GLib thread, whose iterations batch already; an inner batch adds nothing.
  owner_ = !on_glib_thread && !batch.open;
  if (owner_) batch.open = true;
}

SendBatch::~SendBatch() {
  if (!owner_) return;
  batch.open = false;
  for (const auto& link : batch.links) flush(link);
  batch.links.clear();
}

}  // namespace corvat::webrtc
