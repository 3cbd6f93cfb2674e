/*
 * Logs in to an Icom radio over UDP and then keeps the session alive. IcomNetClient::connect binds
 * three sockets, shakes hands on the control one, then runs login, token confirmation and
 * negotiate in that order, since the later steps need the token and the last connects need the
 * ports that negotiate learns. During this phase recv_control drives the control stream and sends
 * idles and pings itself. Afterwards ControlStream::run takes the stream over, renews the token,
 * watches for silence and signs off. One inner_seq counter runs through the requests of both
 * phases.
 */
#include "corvat/cat/icom_net_client.hpp"

#include <algorithm>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/select.hpp"
#include "stream_runner.hpp"

namespace corvat::cat::icom_net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view control_target = "corvat_cat::icom_net::control_stream";
constexpr std::string_view client_target = "corvat_cat::icom_net::client";
struct ControlLog {
  static constexpr std::string_view target = control_target;
  static constexpr std::string_view kind = "control";
  static constexpr base::MissedTick missed = base::MissedTick::delay;
};

// recv_control's select sources, in order.
struct ControlSource {
  enum : std::size_t { datagram, idle, ping, deadline };
};

// Read little-endian, so the bytes on the wire are FF FF FF FE; only the last one differs from
// refused_word.
constexpr std::uint32_t login_refused = 0xFEFFFFFF;
constexpr std::uint32_t refused_word = 0xFFFFFFFF;

}  // namespace

// Waits for the next payload while keeping the session going. It yields bytes for a payload, an
// empty optional when the deadline passes, and an error when a socket call fails or the radio
// disconnects, so callers must test for both. Packets that the stream deals with itself, such as
// pings, just take the loop round again.
asio::awaitable<NetResult<std::optional<Bytes>>> ControlStream::recv_control(base::Clock::time_point deadline) {
  auto& clock = stream.clock();
  // Both intervals are locals, so they start anew on each call. The idle tick only offers a chance
  // to send: send_idle_if_quiet skips it if a tracked packet went out lately.
  base::Interval idle(clock, 100ms, base::MissedTick::delay);
  base::Interval ping(clock, 500ms, base::MissedTick::delay);
  base::Deadline until(clock, deadline);
  for (;;) {
    auto next = co_await base::select_fair(stream.datagrams(), idle, ping, until);
    switch (next.index()) {
      case ControlSource::datagram: {
        const auto got = std::get<ControlSource::datagram>(next);
        if (got.error) co_return std::unexpected(NetError{got.error, {}});
        auto [datagram, event] = co_await stream.handle_received(got.length);
        if (!event) co_return std::unexpected(event.error());
        if (*event == StreamEvent::Payload) co_return std::optional<Bytes>(std::move(datagram));
        if (*event == StreamEvent::Disconnect)
          co_return std::unexpected(NetError::of(std::errc::connection_reset, "radio disconnected"));
        break;
      }
      case ControlSource::idle:
        {
          auto sent = co_await stream.send_idle_if_quiet();
          if (!sent) co_return std::unexpected(sent.error());
        }
        break;
      case ControlSource::ping:
        {
          auto sent = co_await stream.send_ping();
          if (!sent) co_return std::unexpected(sent.error());
        }
        break;
      case ControlSource::deadline:
        co_return std::optional<Bytes>{};
    }
  }
}

// Takes the stream by value so that the coroutine frame owns it; the lambdas below hold references
// into that frame.
asio::awaitable<void> ControlStream::run(ControlStream control, SessionEnd end) {
  auto& s = control.stream;
  auto& clock = s.clock();
  base::Interval renew(clock, renewal_period, base::MissedTick::delay);
  // Uses up a tick that is already due, so that the first renewal doesn't follow straight after
  // the token was confirmed.
  renew.try_tick();
  // A floor for the silence check: if the radio was last heard 3 s before this point, the limit
  // still counts from here.
  const auto started = clock.now();
  std::optional<std::string> cause;
  // A reply of 64 bytes whose word at 48 is all ones: the radio refused a token renewal.
  auto on_payload = [&cause](const Bytes& datagram) -> asio::awaitable<bool> {
    if (datagram.size() != 64 || proto::get_u32le(datagram, 48) != refused_word) co_return true;
    CORVAT_ERROR(control_target, "Icom-net: token renewal rejected — session expired; tearing down for reconnect");
    cause = "token renewal rejected — session expired";
    co_return false;
  };
  auto renew_token = [&](auto) -> asio::awaitable<bool> {
    auto packet = proto::token_packet(s.local_id(), s.remote_id(), control.inner_seq, control.token_request_id,
                                      control.token, ControlRequest::TokenRenew);
    auto sent = co_await s.send_tracked(std::move(packet));
    if (!sent) co_return false;
    // Raised once the send has worked, so the next request, the closing TokenRemove included,
    // carries a fresh number.
    ++control.inner_seq;
    co_return true;
  };
  // Nothing at all from the radio (its pings included) for the silence limit.
  auto silent = [&] { return base::Deadline(clock, std::max(started, s.last_heard()) + silence_limit); };
  auto gone_silent = [&cause](auto) -> asio::awaitable<bool> {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence_limit).count();
    CORVAT_ERROR(control_target, "Icom-net: radio silent for {} s — tearing down", seconds);
    cause = fmt::format("radio silent for {} s", seconds);
    co_return false;
  };
  auto ended = co_await run_stream<ControlLog>(s, end.stop_flag(), "Icom-net", on_payload,
                                               duty([&]() -> base::Interval& { return renew; }, renew_token),
                                               duty(silent, gone_silent));
  // Without a reason from run_stream nothing is reported as lost. The cause set by a lambda above
  // is more exact and wins over the runner's own text. It is reported before the stop below, or
  // another task sharing this end could finish first and hide it.
  if (ended) end.lost(cause.value_or(std::move(*ended)));
  end.stop_flag().stop();
  // The token is given back before the disconnect, while the session still stands. Both sends are
  // best effort, as after a loss they may well fail.
  auto removal = proto::token_packet(s.local_id(), s.remote_id(), control.inner_seq, control.token_request_id,
                                     control.token, ControlRequest::TokenRemove);
  (void)co_await s.send_tracked(std::move(removal));
  (void)co_await s.send_disconnect();
  CORVAT_DEBUG(control_target, "Icom-net: control stream closed");
}

namespace {

// Sends the credentials and waits at most 8 seconds in all for the answer. On success control
// holds the token that later requests must carry.
asio::awaitable<NetResult<void>> login(ControlStream& control, const std::string& user, const std::string& password) {
  auto& s = control.stream;
  auto packet = control::login_packet(s.local_id(), s.remote_id(), control.inner_seq, control.token_request_id, user,
                                      password, IcomNetClient::client_name);
  auto sent = co_await s.send_tracked(std::move(packet));
  if (!sent) co_return sent;
  ++control.inner_seq;
  const auto deadline = s.clock().now() + 8s;
  for (;;) {
    auto got = co_await control.recv_control(deadline);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(NetError::of(std::errc::timed_out, "no login response"));
    const auto& d = **got;
    // Only a 96-byte reply that echoes our request id counts; others are skipped without moving
    // the deadline. The size test also covers the fixed offsets read below, which end at 64 + 16 =
    // 80.
    if (d.size() != 96 || proto::get_u16le(d, 26) != control.token_request_id) continue;
    if (proto::get_u32le(d, 48) == login_refused)
      co_return std::unexpected(NetError::of(std::errc::permission_denied, "invalid username/password"));
    control.token = proto::get_u32le(d, 28);
    control.connection_class = proto::read_cstr(d, 64, 16);
    co_return NetResult<void>{};
  }
}

// Fills the request from the radio's own record. If tx_sample_caps is below 2 the stream is
// receive-only: tx_enable is false, and the transmit codec and rate are both 0.
StreamRequestRecord stream_request(const ControlStream& control, const RadioCap& radio, const std::string& user,
                                   std::uint16_t civ_port, std::uint16_t audio_port) {
  StreamRequestRecord r;
  r.radio_name = radio.name;
  r.user = user;
  r.token = control.token;
  r.inner_seq = control.inner_seq;
  r.token_request_id = control.token_request_id;
  r.civ_port = civ_port;
  r.audio_port = audio_port;
  r.tx_buffer = 150;
  r.rx_enable = true;
  r.tx_enable = radio.tx_sample_caps >= 2;
  r.rx_codec = 4;
  r.tx_codec = r.tx_enable ? 4 : 0;
  r.rx_sample_rate = IcomNetClient::sample_rate;
  r.tx_sample_rate = r.tx_enable ? IcomNetClient::sample_rate : 0;
  // The radio is named by its 16-byte GUID or, when common_cap is 0x8010, by its 6-byte MAC at the
  // front of identity. stream_request_packet picks the layout by the same flag.
  r.identity_is_guid = radio.common_cap != 0x8010;
  if (r.identity_is_guid)
    r.identity = radio.guid;
  else
    std::ranges::copy(radio.mac.bytes, r.identity.begin());
  return r;
}

// After the login: capabilities, the stream request (once) and the status.
asio::awaitable<NetResult<void>> negotiate(IcomNetClient& client, const std::string& user) {
  auto& control = client.control;
  auto& s = control.stream;
  const auto deadline = s.clock().now() + 8s;
  // Copied to client only with a good status, so a failed negotiation leaves client.radio as it
  // was.
  std::optional<RadioCap> kept;
  bool requested = false;
  for (;;) {
    auto got = co_await control.recv_control(deadline);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(NetError::of(std::errc::timed_out, "no stream status"));
    const auto& d = **got;
    const auto length = PacketHeader::read(d).length;
    if (length == 144 && d.size() >= 144) {
      if (proto::get_u32le(d, 96) != 0)
        CORVAT_WARN(control_target, "Icom-net: radio '{}' is in use by '{}' — connecting anyway",
                    proto::read_cstr(d, 64, 32), proto::read_cstr(d, 100, 16));
    } else if (length == 80 && d.size() >= 80) {
      if (proto::get_u32le(d, 48) == refused_word)
        co_return std::unexpected(
            NetError::of(std::errc::connection_refused, "radio reported connection failure (reboot/wait)"));
      if (d[64] == 1)
        co_return std::unexpected(NetError::of(std::errc::connection_reset, "radio disconnected the session"));
      // With no radio picked, no stream request has gone out, so this status can't be the answer
      // to one.
      if (!kept) co_return std::unexpected(NetError::of(std::errc::bad_message, "status before capabilities"));
      client.radio = *kept;
      client.civ_port = proto::get_u16be(d, 66);
      client.audio_port = proto::get_u16be(d, 70);
      co_return NetResult<void>{};
    } else if (length >= 168 && (length - 66) % 102 == 0) {
      // The head takes 66 bytes and each radio 102, so 168 means one radio and 270 two. The parser
      // checks the datagram's real size itself.
      auto caps = control::parse_capabilities(d);
      if (caps.empty()) continue;
      // The first radio listed is used. A repeated list refreshes the record, but requested stops
      // a second stream request.
      kept = caps.front();
      if (requested) continue;
      const auto record = stream_request(control, *kept, user, client.civ.local_port(), client.audio.local_port());
      auto packet = control::stream_request_packet(s.local_id(), s.remote_id(), record);
      auto sent = co_await s.send_tracked(std::move(packet));
      if (!sent) co_return sent;
      ++control.inner_seq;
      requested = true;
      CORVAT_INFO(control_target, "Icom-net: requesting stream for '{}' (civ addr 0x{:02X}, tx={})", base::loggable(kept->name),
                  kept->civ_addr, record.tx_enable);
    }
  }
}

}  // namespace

// Returns a client with all three sockets connected, or the first error. The streams keep a
// pointer to the clock, so it must outlive the client.
asio::awaitable<NetResult<IcomNetClient>> IcomNetClient::connect(asio::ip::address_v4 address,
                                                                  std::uint16_t control_port, std::string user,
                                                                  std::string password, base::Clock& clock,
                                                                  SocketFactory sockets) {
  auto executor = co_await asio::this_coro::executor;
  if (!sockets) sockets = bind_udp;
  auto bind = [&]() -> NetResult<IcomStream> {
    std::error_code ec;
    auto socket = sockets(executor, ec);
    if (!socket) return std::unexpected(NetError{ec, {}});
    return IcomStream::over(std::move(socket), clock);
  };
  // CI-V and audio are bound now because the stream request has to carry their local ports.
  auto civ = bind();
  if (!civ) co_return std::unexpected(civ.error());
  auto audio = bind();
  if (!audio) co_return std::unexpected(audio.error());
  auto control = bind();
  if (!control) co_return std::unexpected(control.error());
  if (auto up = control->connect(address, control_port); !up) co_return std::unexpected(up.error());

  IcomNetClient client{{}, ControlStream{{}, std::move(*control), 0, 0x30, proto::token_request_id()},
                       std::move(*civ), std::move(*audio)};
  auto& s = client.control.stream;
  // For failures once the handshake has begun. Those above return directly, as nothing has been
  // sent to the radio by then.
  auto failed = [&](NetError error) -> asio::awaitable<NetResult<IcomNetClient>> {
    // Tell the radio at once rather than leaving it to time the session out.
    (void)co_await s.send_disconnect();
    co_return std::unexpected(std::move(error));
  };

  {
    auto up = co_await s.handshake(5s);
    if (!up) co_return co_await failed(up.error());
  }
  CORVAT_INFO(control_target, "Icom-net: control stream ready ({}:{})", address.to_string(), control_port);
  auto in = co_await login(client.control, user, password);
  if (!in) co_return co_await failed(in.error());

  auto confirm = proto::token_packet(s.local_id(), s.remote_id(), client.control.inner_seq,
                                     client.control.token_request_id, client.control.token,
                                     ControlRequest::TokenConfirm);
  auto sent = co_await s.send_tracked(std::move(confirm));
  if (!sent) co_return co_await failed(sent.error());
  ++client.control.inner_seq;
  CORVAT_INFO(control_target, "Icom-net: authenticated (connection class {})",
              client.control.connection_class.value_or(""));

  auto ready = co_await negotiate(client, user);
  if (!ready) co_return co_await failed(ready.error());
  CORVAT_INFO(client_target, "Icom-net: status OK — CI-V port {}, audio port {}", client.civ_port, client.audio_port);
  // The radio's ports come from its status, so these two streams can't be connected any sooner.
  if (auto up = client.civ.connect(address, client.civ_port); !up) co_return co_await failed(up.error());
  if (auto up = client.audio.connect(address, client.audio_port); !up) co_return co_await failed(up.error());
  co_return std::move(client);
}

}  // namespace corvat::cat::icom_net
