#include "corvat/webrtc/peer_connection.hpp"

#include <memory>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"
#include "glib_loop.hpp"
#include "ice_servers.hpp"
#include "peer_impl.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view peer_log_target = "corvat_webrtc::peer";
// What we send in one message at most, whatever the peer allows: the association's send
// buffer must hold a whole message.
constexpr std::uint64_t send_ceiling = 512 * 1024;

std::uint64_t random_session_id() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 31 ^ device()) & 0x7fffffffffffffffULL;
}

Error error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

// Wakes the waiters of `notify`. Called on the GLib thread for each datagram of a burst, it
// wakes them once, after the burst: every wake-up of a reader is a trip through the kernel
// and the scheduler, dearer than the datagram's own work.
std::function<void()> once_per_burst(base::Notify notify, std::shared_ptr<StrandGate> gate) {
  auto scheduled = std::make_shared<std::atomic<bool>>(false);
  return [notify = std::move(notify), gate = std::move(gate), scheduled] {
    if (scheduled->exchange(true)) return;  // the burst's wake-up is still to come
    const bool deferred = defer_on_glib_thread([notify, gate, scheduled] {
      scheduled->store(false);
      gate->wake(notify);
    });
    if (deferred) return;
    scheduled->store(false);
    gate->wake(notify);
  };
}

}  // namespace

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "new";
}

PeerConnection::Impl::Impl(boost::asio::any_io_executor executor, Configuration config)
    : gate(StrandGate::open(std::move(executor))),
      strand(gate->strand()),
      config(std::move(config)),
      session_id(random_session_id()) {}

PeerConnection::Impl::~Impl() {
  if (sctp) sctp->close();
  if (dtls) dtls->close();
  ice.reset();
}

namespace {

// What we send in one message at most: the peer's announced limit (0: none), within ours.
std::uint64_t send_limit(const std::optional<sdp::RemoteData>& remote) {
  const std::uint64_t remote_limit = remote ? remote->max_message_size : 65536;
  return remote_limit == 0 ? send_ceiling : std::min(remote_limit, send_ceiling);
}

}  // namespace

std::pair<std::shared_ptr<SctpAssociation>, std::uint64_t> PeerConnection::Impl::association_and_limit() const {
  std::lock_guard lock(mutex);
  return {sctp, send_limit(remote)};
}

void PeerConnection::Impl::set_state(PeerConnectionState s) {
  std::function<void(PeerConnectionState)> callback;
  {
    std::lock_guard lock(mutex);
    const auto now = state.load();
    if (now == s || now == PeerConnectionState::closed) return;
    if (now == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
    state = s;
    callback = on_state;
  }
  CORVAT_DEBUG(peer_log_target, "state {}", to_string(s));
  if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) {
    end_channels();
    ended.stop();
    gathered.stop();
  }
  if (callback) callback(s);
}

boost::asio::awaitable<std::expected<void, Error>> PeerConnection::Impl::resolve_servers() {
  {
    std::lock_guard lock(mutex);
    if (resolved_servers || servers_resolved(config.ice_servers)) co_return std::expected<void, Error>{};
  }
  // A name service can take seconds to answer: never on a runtime thread.
  auto lookup = [servers = config.ice_servers] { return webrtc::resolve_servers(servers); };
  auto resolved = co_await base::run_blocking(std::move(lookup));
  if (!resolved) co_return std::unexpected(error(Error::Kind::failed, "ICE setup failed: " + resolved.error()));
  std::lock_guard lock(mutex);
  resolved_servers = std::move(*resolved);
  co_return std::expected<void, Error>{};
}

std::expected<void, Error> PeerConnection::Impl::make_ice(bool controlling) {
  std::weak_ptr<Impl> weak = weak_from_this();
  auto post = [weak, gate = gate](auto f) {
    gate->post([weak, f] {
      if (auto me = weak.lock()) f(*me);
    });
  };
  IceTransport::Callbacks callbacks{
      .on_state = [post](IceTransport::State s) { post([s](Impl& me) { me.on_ice_state(s); }); },
      .on_gathering_done = [post] { post([](Impl& me) { me.gathered.stop(); }); },
      .on_packet =
          [weak](std::span<const std::uint8_t> datagram) {
            // RFC 7983: only DTLS goes on; STUN never reaches here, RTP is not ours.
            if (!is_dtls(datagram)) return;
            auto self = weak.lock();
            if (!self) return;
            if (auto* dtls = self->dtls_now.load(std::memory_order_acquire)) dtls->receive(datagram);
          },
  };
  auto made = IceTransport::create(
      {.controlling = controlling,
       .local_addresses = config.local_addresses,
       .servers = resolved_servers ? *resolved_servers : config.ice_servers},
      std::move(callbacks));
  if (!made) return std::unexpected(error(Error::Kind::failed, "ICE setup failed: " + made.error()));
  ice = std::move(*made);
  return {};
}

void PeerConnection::Impl::make_transports(DtlsTransport::Role role) {
  // Called with `mutex` held.
  std::weak_ptr<Impl> weak = weak_from_this();
  IceTransport* carrier = ice.get();
  auto association = std::make_shared<std::weak_ptr<SctpAssociation>>();
  auto dtls_made = DtlsTransport::create(
      gate, role, remote->fingerprint,
      {.send = [carrier](std::span<const std::uint8_t> datagram) { carrier->send(datagram); },
       .on_data = {},
       .on_state =
           [weak, association, gate = gate](DtlsTransport::State s, std::string why) {
             // The association starts here, on the thread that finished the handshake, before
             // the next datagram (perhaps the peer's INIT) is read.
             if (s == DtlsTransport::State::connected)
               if (auto sctp = association->lock(); sctp && !sctp->connect()) s = DtlsTransport::State::failed;
             gate->post([weak, s, why = std::move(why)] {
               if (auto me = weak.lock()) me->on_dtls_state(s, why);
             });
           }});
  sctp = SctpAssociation::create(config.sctp_port, remote->sctp_port, config.max_message_size,
                                 {.output = [dtls_made](std::span<const std::uint8_t> packet) { dtls_made->send(packet); },
                                  .on_readable = once_per_burst(readable, gate),
                                  .on_writable = once_per_burst(writable, gate),
                                  .on_refused =
                                      [weak, gate = gate](std::uint16_t stream) {
                                        gate->post([weak, stream] {
                                          if (auto me = weak.lock()) me->refused(stream);
                                        });
                                      }});
  std::weak_ptr<SctpAssociation> weak_sctp = sctp;
  *association = sctp;
  // The association hears DTLS only through a weak reference: it may be gone first.
  dtls_made->set_on_data([weak_sctp](std::span<const std::uint8_t> packet) {
    if (auto s = weak_sctp.lock()) s->receive(packet);
  });
  dtls = dtls_made;
  dtls_now.store(dtls.get(), std::memory_order_release);
  channels.set_dtls_client(role == DtlsTransport::Role::client);
  // Posted: the caller holds `mutex`, and a spawn may start at once.
  boost::asio::post(strand, [self = shared_from_this()] {
    boost::asio::co_spawn(self->strand, read_loop(self), boost::asio::detached);
  });
  if (ice_connected && !dtls_started) {
    dtls_started = true;
    boost::asio::post(strand, [dtls_made] { dtls_made->start(); });
  }
}

void PeerConnection::Impl::on_ice_state(IceTransport::State s) {
  switch (s) {
    case IceTransport::State::gathering:
    case IceTransport::State::checking:
      if (state == PeerConnectionState::new_) set_state(PeerConnectionState::connecting);
      break;
    case IceTransport::State::connected: {
      std::shared_ptr<DtlsTransport> start;
      bool secured = false;
      {
        std::lock_guard lock(mutex);
        ice_connected = true;
        if (dtls && !dtls_started) {
          dtls_started = true;
          start = dtls;
        }
        secured = dtls && dtls_started && !start && dtls->state() == DtlsTransport::State::connected;
      }
      // Back from "disconnected" (consent regained) or on the way up.
      if (state == PeerConnectionState::new_ || state == PeerConnectionState::disconnected)
        set_state(secured ? PeerConnectionState::connected : PeerConnectionState::connecting);
      if (start) start->start();
      break;
    }
    case IceTransport::State::disconnected:
      if (state == PeerConnectionState::connected) set_state(PeerConnectionState::disconnected);
      break;
    case IceTransport::State::failed:
      CORVAT_INFO(peer_log_target, "ICE failed");
      set_state(PeerConnectionState::failed);
      break;
  }
}

void PeerConnection::Impl::on_dtls_state(DtlsTransport::State s, const std::string& why) {
  switch (s) {
    case DtlsTransport::State::connecting: break;
    case DtlsTransport::State::connected: set_state(PeerConnectionState::connected); break;
    case DtlsTransport::State::failed:
      CORVAT_INFO(peer_log_target, "DTLS failed: {}", why);
      set_state(PeerConnectionState::failed);
      break;
    case DtlsTransport::State::closed:
      set_state(PeerConnectionState::closed);
      shutdown();
      break;
  }
}

boost::asio::awaitable<void> PeerConnection::Impl::read_loop(std::shared_ptr<Impl> self) {
  auto association = self->association();
  while (association && !self->ended.is_stopped()) {
    auto armed = self->readable.select_branch();
    while (auto event = association->read()) {
      co_await self->handle(std::move(*event));
      if (self->ended.is_stopped()) co_return;
    }
    co_await base::select(std::move(armed), self->ended);
  }
}

boost::asio::awaitable<void> PeerConnection::Impl::handle(SctpAssociation::Event event) {
  using Kind = SctpAssociation::Event::Kind;
  switch (event.kind) {
    case Kind::connected:
      CORVAT_DEBUG(peer_log_target, "association up");
      open_waiting_channels();
      co_return;
    case Kind::closed:
      if (!closing) {
        CORVAT_DEBUG(peer_log_target, "association closed by the peer");
        set_state(PeerConnectionState::closed);
        shutdown();
      }
      co_return;
    case Kind::streams_reset: remote_closed_streams(event.streams); co_return;
    case Kind::message: co_await on_stream_message(std::move(event)); co_return;
  }
}

void PeerConnection::Impl::shutdown() {
  std::shared_ptr<SctpAssociation> association;
  std::shared_ptr<DtlsTransport> transport;
  std::unique_ptr<IceTransport> carrier;
  {
    std::lock_guard lock(mutex);
    if (closing) return;
    closing = true;
    association = sctp;
    transport = dtls;
  }
  end_channels();
  // In order: the association's abort still travels over DTLS, close_notify over ICE.
  if (association) association->close();
  if (transport) transport->close();
  {
    std::lock_guard lock(mutex);
    carrier = std::move(ice);
  }
  carrier.reset();
  ended.stop();
  gathered.stop();
}

// --- PeerConnection ---

std::shared_ptr<PeerConnection> PeerConnection::create(boost::asio::any_io_executor executor, Configuration config) {
  return std::shared_ptr<PeerConnection>(
      new PeerConnection(std::make_shared<Impl>(std::move(executor), std::move(config))));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // Nobody listens any more: the close that follows reports to no one.
  {
    std::lock_guard lock(impl_->mutex);
    impl_->on_state = {};
    impl_->on_channel = {};
  }
  // Through the gate: the last handle may go after the runtime (a session left behind at exit),
  // and then there is no strand to close on; the transports stay as they are until exit.
  impl_->gate->post([impl = impl_] {
    impl->shutdown();
    impl->set_state(PeerConnectionState::closed);
  });
}

void PeerConnection::on_data_channel(std::function<void(DataChannel)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_channel = std::move(callback);
}

void PeerConnection::on_state_change(std::function<void(PeerConnectionState)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_state = std::move(callback);
}

PeerConnectionState PeerConnection::state() const { return impl_->state; }

std::expected<void, Error> PeerConnection::set_remote_description(std::string_view text) {
  auto parsed = sdp::parse(text);
  if (!parsed) return std::unexpected(error(Error::Kind::invalid_sdp, parsed.error()));
  auto data = sdp::remote_data(*parsed);
  if (!data) return std::unexpected(error(Error::Kind::unusable_sdp, data.error()));
  auto& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (impl.closing) return std::unexpected(error(Error::Kind::closed, "peer connection is closed"));
  if (impl.remote) return std::unexpected(error(Error::Kind::failed, "remote description already set"));
  impl.remote_description = std::move(*parsed);
  impl.remote = std::move(*data);
  impl.answering = !impl.local_set;
  if (impl.answering) return {};
  // The answer to our offer: the answerer's setup decides who starts DTLS.
  if (impl.remote->setup == sdp::Setup::actpass) impl.remote->setup = sdp::Setup::active;
  impl.make_transports(impl.remote->setup == sdp::Setup::active ? DtlsTransport::Role::server
                                                                : DtlsTransport::Role::client);
  if (!impl.ice->set_remote(impl.remote->ice_ufrag, impl.remote->ice_pwd, impl.remote->candidates))
    return std::unexpected(error(Error::Kind::unusable_sdp, "ICE refused the remote credentials"));
  return {};
}

std::expected<void, Error> PeerConnection::set_local_description() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (impl.closing) return std::unexpected(error(Error::Kind::closed, "peer connection is closed"));
  if (impl.local_set) return std::unexpected(error(Error::Kind::failed, "local description already set"));
  auto made = impl.make_ice(!impl.answering);
  if (!made) return made;
  impl.local_set = true;
  if (!impl.ice->gather()) return std::unexpected(error(Error::Kind::failed, "ICE gathering could not start"));
  if (impl.answering) {
    // An offer that would be active makes us the DTLS server; otherwise we are active.
    impl.make_transports(impl.remote->setup == sdp::Setup::active ? DtlsTransport::Role::server
                                                                  : DtlsTransport::Role::client);
    if (!impl.ice->set_remote(impl.remote->ice_ufrag, impl.remote->ice_pwd, impl.remote->candidates))
      return std::unexpected(error(Error::Kind::unusable_sdp, "ICE refused the remote credentials"));
  }
  return {};
}

boost::asio::awaitable<void> PeerConnection::gathering_complete() { co_await base::select(impl_->gathered); }

std::optional<std::string> PeerConnection::local_description() const {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (!impl.local_set || !impl.ice) return std::nullopt;
  sdp::Local local;
  std::tie(local.ice_ufrag, local.ice_pwd) = impl.ice->local_credentials();
  local.fingerprint = local_fingerprint();
  local.sctp_port = impl.config.sctp_port;
  local.max_message_size = impl.config.max_message_size;
  local.candidates = impl.ice->local_candidates();
  local.session_id = impl.session_id;
  if (!impl.answering) {
    local.setup = sdp::Setup::actpass;
    return sdp::write_offer(local);
  }
  local.setup = impl.remote->setup == sdp::Setup::active ? sdp::Setup::passive : sdp::Setup::active;
  return sdp::write_answer(*impl.remote_description, *impl.remote, local);
}

namespace {

// finish_local's select sources, in order.
struct GatheredOrLimit {
  enum : std::size_t { gathered, limit };
};

boost::asio::awaitable<std::expected<std::string, Error>> finish_local(PeerConnection& pc, base::StopFlag gathered,
                                                                       base::Clock& clock,
                                                                       base::Clock::time_point deadline) {
  auto waited = co_await base::select(gathered, base::Deadline(clock, deadline));
  if (waited.index() == GatheredOrLimit::limit) co_return std::unexpected(error(Error::Kind::timed_out, "ICE gathering timed out"));
  auto local = pc.local_description();
  if (!local) co_return std::unexpected(error(Error::Kind::failed, "no local description after ICE gathering"));
  co_return std::move(*local);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, Error>> PeerConnection::answer(std::string offer, base::Clock& clock,
                                                                                 std::chrono::milliseconds limit) {
  // The limit covers the name resolution too.
  const auto deadline = clock.now() + limit;
  if (auto set = set_remote_description(offer); !set) co_return std::unexpected(set.error());
  auto resolved = co_await impl_->resolve_servers();
  if (!resolved) co_return std::unexpected(resolved.error());
  if (auto set = set_local_description(); !set) co_return std::unexpected(set.error());
  co_return co_await finish_local(*this, impl_->gathered, clock, deadline);
}

boost::asio::awaitable<std::expected<std::string, Error>> PeerConnection::offer(base::Clock& clock,
                                                                                std::chrono::milliseconds limit) {
  const auto deadline = clock.now() + limit;
  auto resolved = co_await impl_->resolve_servers();
  if (!resolved) co_return std::unexpected(resolved.error());
  if (auto set = set_local_description(); !set) co_return std::unexpected(set.error());
  co_return co_await finish_local(*this, impl_->gathered, clock, deadline);
}

namespace {

boost::asio::awaitable<void> close_on_strand(std::shared_ptr<PeerConnection::Impl> impl) {
  impl->shutdown();
  impl->set_state(PeerConnectionState::closed);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> PeerConnection::close() {
  // The close is one short step on the connection's strand, and nothing cancels it: the
  // awaiting task's cancellation slot is kept from it. Were it bound, a cancellation arriving
  // as the close finishes would be carried over to the strand holding a bare pointer into that
  // slot's handler, which the task frees as it goes on past the close; a shutdown aborts its
  // sessions' tasks while their connections close, and the strand then touched freed memory.
  auto unbound = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  co_await boost::asio::co_spawn(impl_->strand, close_on_strand(impl_), std::move(unbound));
}

}  // namespace corvat::webrtc
