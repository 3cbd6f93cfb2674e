/*
 * Runs one UDP stream to the radio: handshake, numbered sends with a store for repeats, ping
 * replies and tracking of lost packets. A receive completion leaves its result in Shared and wakes
 * the waiters; the owner then takes it through datagrams() and passes the length to
 * handle_received, which copies the buffer and lets handle_packet react. One receive at most is
 * outstanding, and the next starts only once the last result was taken, so the buffer holds still
 * in between. The mutex guards that hand-over; the sequence and session fields have no lock and
 * need a single user at a time.
 */
#include "corvat/cat/icom_net_stream.hpp"

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/interval.hpp"
#include "corvat/base/select.hpp"

namespace corvat::cat::icom_net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// An address that isn't IPv4 becomes 0.0.0.0.
DatagramEndpoint endpoint_of(const udp::endpoint& e) {
  return {e.address().is_v4() ? e.address().to_v4() : asio::ip::address_v4::any(), e.port()};
}

class UdpSocket final : public DatagramSocket {
 public:
  explicit UdpSocket(const asio::any_io_executor& executor) : socket_(executor) {}

  std::error_code open_and_bind() {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    // Port 0 lets the system choose a free one; local_endpoint tells which.
    if (!ec) socket_.bind(udp::endpoint(udp::v4(), 0), ec);
    return ec;
  }
  std::error_code local_endpoint(DatagramEndpoint& out) const override {
    boost::system::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (!ec) out = endpoint_of(local);
    return ec;
  }
  // Sets the default peer, which send relies on, as async_send names no destination.
  std::error_code connect(DatagramEndpoint peer) override {
    boost::system::error_code ec;
    socket_.connect(udp::endpoint(peer.address, peer.port), ec);
    return ec;
  }
  asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram) override {
    boost::system::error_code ec;
    co_await socket_.async_send(asio::buffer(datagram.data(), datagram.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  // The handler keeps the socket's owner, and so the socket and `from_`, alive until it runs.
  void async_receive(std::span<std::uint8_t> buffer, ReceiveHandler done) override {
    // Both the buffer and from_ must stay in place until completion, so only one receive may run
    // at a time.
    socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from_,
                               [this, done = std::move(done)](const boost::system::error_code& error,
                                                              std::size_t length) mutable {
                                 done(error, length, endpoint_of(from_));
                               });
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  udp::endpoint from_;
};

// The handshake's select sources, in order.
struct HandshakeSource {
  enum : std::size_t { deadline, datagram, tick };
};

}  // namespace

// Sets error in either case and returns null on failure.
std::unique_ptr<DatagramSocket> bind_udp(const asio::any_io_executor& executor, std::error_code& error) {
  auto socket = std::make_unique<UdpSocket>(executor);
  error = socket->open_and_bind();
  if (error) return nullptr;
  return socket;
}

// The socket and the outstanding receive, shared with the receive's completion, which
// may come after the stream is gone.
struct IcomStream::Shared {
  explicit Shared(std::unique_ptr<DatagramSocket> s) : socket(std::move(s)) {}
  std::unique_ptr<DatagramSocket> socket;
  std::mutex mutex;
  base::WaitList waiters;
  bool outstanding = false;
  std::optional<Received> ready;
  DatagramEndpoint ready_from;
  std::array<std::uint8_t, datagram_size> buffer{};
  // Empty until connect, and until then datagrams from any sender are accepted.
  std::optional<DatagramEndpoint> peer;

  // Under the lock.
  static void arm(const std::shared_ptr<Shared>& self) {
    // Does nothing while a receive runs or a result waits, since a new receive would write over
    // the buffer that result describes.
    if (self->outstanding || self->ready) return;
    self->outstanding = true;
    // The captured self keeps the buffer alive even if the stream is destroyed. The handler takes
    // the mutex that the caller of arm holds now, so the socket must not call it from inside
    // async_receive.
    self->socket->async_receive(self->buffer, [self](std::error_code error, std::size_t length, DatagramEndpoint from) {
      base::WaiterBatch woken;
      {
        std::lock_guard lock(self->mutex);
        self->outstanding = false;
        // Connecting the socket doesn't remove datagrams that were queued before, so the sender is
        // checked here too. Errors pass through whoever the sender is.
        if (!error && self->peer && from != *self->peer) {
          // Not the radio: drop it and listen on.
          arm(self);
          return;
        }
        self->ready = Received{error, length};
        self->ready_from = from;
        self->waiters.take_into(woken);
      }
      // Waiters are woken after the lock is released, as they may call straight back into
      // try_take.
      base::wake_all(woken);
    });
  }
};

// Takes a finished result without arming again, so the bytes stay valid until the branch is next
// polled. With nothing ready, it makes sure a receive is running.
std::optional<Received> IcomStream::Branch::try_take() {
  auto& s = shared_;
  std::lock_guard lock(s->mutex);
  if (auto taken = std::exchange(s->ready, std::nullopt)) return taken;
  Shared::arm(s);
  return std::nullopt;
}

void IcomStream::Branch::subscribe(const base::WaiterPtr& waiter) {
  auto& s = shared_;
  std::lock_guard lock(s->mutex);
  // A result may have come in since try_take found none. Waking at once keeps that one from being
  // missed.
  if (s->ready) return waiter->wake();
  Shared::arm(s);
  s->waiters.add(waiter);
}

void IcomStream::Branch::unsubscribe(const base::Waiter* waiter) {
  std::lock_guard lock(shared_->mutex);
  shared_->waiters.remove(waiter);
}

std::span<const std::uint8_t> IcomStream::bytes(std::size_t length) const { return {shared_->buffer.data(), length}; }

// Copies the datagram out first, because the shared buffer is filled again by the next receive,
// which may start while the caller still uses the data.
asio::awaitable<IcomStream::Handled> IcomStream::handle_received(std::size_t length) {
  Handled out{Bytes(shared_->buffer.begin(), shared_->buffer.begin() + static_cast<std::ptrdiff_t>(length)), {}};
  // Any datagram counts as a sign of life, even one that is too short to parse.
  last_heard_ = clock_->now();
  out.event = co_await handle_packet(out.datagram);
  co_return out;
}

asio::awaitable<Received> IcomStream::receive() {
  co_return co_await base::wait_branch(datagrams());
}

IcomStream::IcomStream(std::shared_ptr<Shared> shared, base::Clock& clock, std::uint32_t local_id)
    : shared_(std::move(shared)),
      clock_(&clock),
      last_tracked_send_(clock.now()),
      last_heard_(clock.now()),
      local_id_(local_id) {}
IcomStream::IcomStream(IcomStream&&) noexcept = default;
IcomStream& IcomStream::operator=(IcomStream&&) noexcept = default;

IcomStream::~IcomStream() {
  // A moved-from stream has no Shared and nothing to close.
  if (!shared_) return;
  shared_->socket->close();  // ends an outstanding receive
}

NetResult<IcomStream> IcomStream::bind(const asio::any_io_executor& executor, base::Clock& clock) {
  std::error_code ec;
  auto socket = bind_udp(executor, ec);
  if (!socket) return std::unexpected(NetError{ec, {}});
  return over(std::move(socket), clock);
}

NetResult<IcomStream> IcomStream::over(std::unique_ptr<DatagramSocket> socket, base::Clock& clock) {
  DatagramEndpoint local;
  if (const auto ec = socket->local_endpoint(local)) {
    socket->close();
    return std::unexpected(NetError{ec, {}});
  }
  const auto a = local.address.to_bytes();
  const std::uint32_t id =
      local.port | (static_cast<std::uint32_t>(a[2]) << 24) | (static_cast<std::uint32_t>(a[3]) << 16);
  return IcomStream(std::make_shared<Shared>(std::move(socket)), clock, id);
}

std::uint16_t IcomStream::local_port() const noexcept {
  DatagramEndpoint local;
  (void)shared_->socket->local_endpoint(local);
  return local.port;
}

// The peer is set under the lock, as a receive may already be running and its completion reads it.
NetResult<void> IcomStream::connect(asio::ip::address_v4 address, std::uint16_t port) {
  const DatagramEndpoint peer{address, port};
  if (const auto ec = shared_->socket->connect(peer)) return std::unexpected(NetError{ec, {}});
  std::lock_guard lock(shared_->mutex);
  shared_->peer = peer;
  // A datagram from someone else that was taken before the connect is not the radio's.
  if (shared_->ready && !shared_->ready->error && shared_->ready_from != peer) shared_->ready.reset();
  return {};
}

Bytes IcomStream::header_only(PacketType type, std::uint16_t seq) const {
  return proto::write_header(16, type, seq, local_id_, remote_id_);
}

asio::awaitable<NetResult<void>> IcomStream::send_raw(std::span<const std::uint8_t> datagram) {
  const std::error_code ec = co_await shared_->socket->send(datagram);
  if (ec) co_return std::unexpected(NetError{ec, {}});
  co_return NetResult<void>{};
}

// Stamps number and ids over whatever the header held, so the packet must have at least 16 bytes.
// The copy is stored before the send, which lets the radio ask for it again. A failed send still
// uses up its number.
asio::awaitable<NetResult<void>> IcomStream::send_tracked(Bytes packet) {
  const std::uint16_t seq = next_seq_;
  proto::put_u16le(packet, 6, seq);
  proto::put_u32le(packet, 8, local_id_);
  proto::put_u32le(packet, 12, remote_id_);
  sent_.insert_or_assign(seq, packet);
  while (sent_.size() > store_limit) sent_.erase(sent_.begin());
  ++next_seq_;
  if (next_seq_ == 0) sent_.clear();  // a new round of numbers: old copies would answer the wrong request
  // Holds back the next idle packet, since any tracked packet does the same job.
  last_tracked_send_ = clock_->now();
  co_return co_await send_raw(packet);
}

asio::awaitable<NetResult<void>> IcomStream::send_idle_if_quiet() {
  // The 5 ms of slack let a 100 ms tick that comes slightly early still count: after 96 ms an idle
  // goes out, after 90 ms it doesn't.
  if (clock_->now() - last_tracked_send_ + std::chrono::milliseconds(5) < std::chrono::milliseconds(100))
    co_return NetResult<void>{};
  auto idle = header_only(PacketType::Data, 0);
  co_return co_await send_tracked(std::move(idle));
}

asio::awaitable<NetResult<void>> IcomStream::send_ping() {
  // Pings bypass send_tracked: they use up no sequence number and aren't stored for repeats.
  const auto ping = proto::ping_packet(0, local_id_, remote_id_, false, proto::time_of_day_ms());
  co_return co_await send_raw(ping);
}

asio::awaitable<NetResult<void>> IcomStream::send_disconnect() {
  const auto packet = header_only(PacketType::Disconnect, 0);
  co_return co_await send_raw(packet);
}

asio::awaitable<NetResult<void>> IcomStream::send_are_you_there() {
  const auto packet = header_only(PacketType::AreYouThere, 0);
  co_return co_await send_raw(packet);
}

asio::awaitable<NetResult<void>> IcomStream::send_are_you_ready() {
  const auto packet = header_only(PacketType::AreYouReady, 1);
  co_return co_await send_raw(packet);
}

// Asks for the numbers in missing_ again. Each one is asked for at most max_requests times and
// then dropped, so a packet that is gone for good doesn't keep the requests going.
asio::awaitable<NetResult<void>> IcomStream::request_retransmits() {
  std::vector<std::uint16_t> wanted;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (it->second >= max_requests) {
      it = missing_.erase(it);  // given up
      continue;
    }
    ++it->second;
    wanted.push_back(it->first);
    ++it;
  }
  if (wanted.empty()) co_return NetResult<void>{};
  const auto request = proto::retransmit_request(wanted, local_id_, remote_id_);
  co_return co_await send_raw(request);
}

// Keeps the list of gaps up to date from the number of each data packet. A number that fills a gap
// is only crossed off, so last_ doesn't move back.
void IcomStream::note_received(std::uint16_t seq) {
  if (missing_.erase(seq) > 0) return;
  if (!last_) {
    last_ = seq;
    return;
  }
  if (seq == *last_) return;
  // The subtraction wraps in 16 bits, so being ahead shows up as a large value. With last 10,
  // number 13 gives 65533, a step of 3; 60 gives 65486, the largest step accepted; 61 gives 65485
  // and starts afresh.
  const auto behind = static_cast<std::uint16_t>(*last_ - seq);
  if (behind < 65486) {  // not 1 to 50 ahead: a restart or an old packet, start afresh
    missing_.clear();
    last_ = seq;
    return;
  }
  // Counts across the wrap as well: from 65534 to 1 the missing numbers are 65535 and 0.
  for (auto s = static_cast<std::uint16_t>(*last_ + 1); s != seq; ++s) missing_.try_emplace(s, 0);
  last_ = seq;
  // Past the limit the whole list is dropped and not asked for.
  if (missing_.size() > missing_limit) missing_.clear();
}

// Updates the stream's state for one datagram, sends any reply it calls for and tells the caller
// what it was. A datagram shorter than the header is ignored.
asio::awaitable<NetResult<StreamEvent>> IcomStream::handle_packet(std::span<const std::uint8_t> d) {
  if (d.size() < PacketHeader::size) co_return StreamEvent::Handled;
  const auto h = PacketHeader::read(d);
  // The radio's id is learned from the first packet that has one and is then kept; earlier sends
  // carry 0.
  if (remote_id_ == 0 && h.sender != 0) remote_id_ = h.sender;
  switch (static_cast<PacketType>(h.type)) {
    case PacketType::Data:
      note_received(h.seq);
      // A data packet with no more than a header is an idle: its number counts for the gaps, but
      // there is nothing to pass on.
      co_return h.length < 17 ? StreamEvent::Handled : StreamEvent::Payload;
    case PacketType::Retransmit:
      for (auto seq : proto::retransmit_list(d)) {
        NetResult<void> sent;
        if (auto kept = sent_.find(seq); kept != sent_.end()) {
          sent = co_await send_raw(kept->second);
        } else {
          // For a number no longer in the store, a bare header with the same number closes the gap
          // on the radio's side.
          const auto stand_in = header_only(PacketType::Data, seq);
          sent = co_await send_raw(stand_in);
        }
        if (!sent) co_return std::unexpected(sent.error());
      }
      co_return StreamEvent::Handled;
    case PacketType::IAmHere:
      i_am_here_ = true;
      co_return StreamEvent::IAmHere;
    case PacketType::Disconnect:
      co_return StreamEvent::Disconnect;
    // The reply to our own AreYouReady comes with the same type, so it is reported as IAmReady.
    case PacketType::AreYouReady:
      i_am_ready_ = true;
      co_return StreamEvent::IAmReady;
    case PacketType::Ping: {
      // A flag other than 0 at byte 16 marks a reply to one of our pings, which must not be
      // answered in turn.
      if (d.size() < 21 || d[16] != 0) co_return StreamEvent::Handled;
      const auto reply = proto::ping_packet(h.seq, local_id_, remote_id_, true, proto::get_u32le(d, 17));
      auto sent = co_await send_raw(reply);
      if (!sent) co_return std::unexpected(sent.error());
      co_return StreamEvent::Handled;
    }
    default:
      // Unknown types are treated like data: numbered, and passed on if they hold more than a
      // header.
      if (h.length < 17) co_return StreamEvent::Handled;
      note_received(h.seq);
      co_return StreamEvent::Payload;
  }
}

// Sends AreYouThere, waits for IAmHere, sends AreYouReady and is done on IAmReady. The timeout
// covers the whole exchange, repeats included.
asio::awaitable<NetResult<void>> IcomStream::handshake(std::chrono::milliseconds timeout) {
  base::Deadline deadline(*clock_, clock_->now() + timeout);
  {
    auto sent = co_await send_are_you_there();
    if (!sent) co_return sent;
  }
  base::Interval tick(*clock_, std::chrono::milliseconds(500), base::MissedTick::delay);
  // Uses up a tick that is already due, so the first repeat doesn't follow right after the send
  // above.
  tick.try_tick();
  for (;;) {
    auto next = co_await base::select_fair(deadline, datagrams(), tick);
    if (next.index() == HandshakeSource::deadline)
      co_return std::unexpected(NetError::of(std::errc::timed_out, "handshake timed out"));
    if (next.index() == HandshakeSource::datagram) {
      const auto got = std::get<HandshakeSource::datagram>(next);
      if (got.error) co_return std::unexpected(NetError{got.error, {}});
      auto [datagram, event] = co_await handle_received(got.length);
      if (!event) co_return std::unexpected(event.error());
      if (*event == StreamEvent::IAmHere) {
        auto sent = co_await send_are_you_ready();
        if (!sent) co_return sent;
      } else if (*event == StreamEvent::IAmReady) {
        co_return NetResult<void>{};
      } else if (*event == StreamEvent::Disconnect) {
        co_return std::unexpected(
            NetError::of(std::errc::connection_reset, "radio disconnected during handshake"));
      }
      continue;
    }
    NetResult<void> sent;
    // UDP may lose either question or answer, so each tick repeats the question that is still
    // open.
    if (!i_am_here_)
      sent = co_await send_are_you_there();
    else if (!i_am_ready_)
      sent = co_await send_are_you_ready();
    if (!sent) co_return sent;
  }
}

}  // namespace corvat::cat::icom_net
