/*
 * Finds radios on the network by sending discovery requests and collecting the replies until a
 * deadline. A plan pairs each local address to bind with a target to send to; `probe` opens one
 * socket for each pair, sends from all of them, then hands each socket to its own listener task.
 * The listeners send parsed records through one channel to `probe`, which keeps one for each MAC
 * address. The channel closing is what ends the collection, so every sender must be dropped in
 * time.
 */
#include "corvat/protocol/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/protocol2.hpp"
#include "pending_receive.hpp"

namespace corvat::protocol {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace discovery {

namespace {

constexpr std::string_view discovery_log_target = "corvat_protocol::discovery";
constexpr int sends_per_socket = 2;
constexpr std::size_t reply_channel_capacity = 64;

using Parser = std::optional<DiscoveredDevice> (*)(std::span<const std::uint8_t>, const udp::endpoint&);

Parser parser_for(ProtocolVersion variant) {
  return variant == ProtocolVersion::P1 ? &protocol1::parse_discovery_reply : &protocol2::parse_discovery_reply;
}

// The listener's select sources, in order.
struct ReplySource {
  // The values are the positions of the sources in the `select` call below, so both must change
  // together.
  enum : std::size_t { datagram, deadline };
};

// One socket's listener: parses every datagram until the deadline and forwards the records.
asio::awaitable<void> receive_replies(ProtocolVersion variant, udp::socket socket, base::Clock& clock,
                                      base::Clock::time_point deadline, base::Sender<DiscoveredDevice> replies) {
  const Parser parse = parser_for(variant);
  {
    // The inner scope ends the pending receive, which refers to the socket, before the socket is
    // closed.
    detail::PendingReceive rx(socket);
    for (;;) {
      auto next = co_await base::select(rx.select_branch(), base::Deadline(clock, deadline));
      if (next.index() == ReplySource::deadline) break;
      const auto datagram = std::get<ReplySource::datagram>(next);
      if (datagram.error) {
        CORVAT_WARN(discovery_log_target, "Discovery recv error: {}", datagram.error.message());
        continue;
      }
      auto device = parse(rx.bytes(datagram.length), rx.sender());
      // Other traffic on the port does not parse as a reply and is passed over; the listener goes
      // on, since several radios may answer one request.
      if (!device) continue;
      auto sent = co_await replies.send(std::move(*device));
      if (!sent) break;  // the probe has gone away
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // Dropping the last sender closes the channel for the probe: only after the socket is gone.
  const auto done = std::move(replies);
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  // A failed lookup gives nullopt, while a host without IPv4 addresses gives an empty list.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // `getifaddrs` may list an interface with no address at all, so the null test must come before
    // the family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto v4 = [](const sockaddr* sa) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      // The socket address is in network byte order, and `address_v4` takes an integer in host
      // order.
      return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    };
    InterfaceAddress entry{ifa->ifa_name != nullptr ? ifa->ifa_name : "", v4(ifa->ifa_addr), std::nullopt};
    // The flag must be tested first: on a point-to-point interface the same field can hold the
    // peer's address instead of a broadcast address.
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
        ifa->ifa_broadaddr->sa_family == AF_INET)
      entry.broadcast = v4(ifa->ifa_broadaddr);
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

// `binds` and `targets` run in parallel: entry i of one belongs to entry i of the other. An
// interface gets a pair for the limited broadcast and, if it has a broadcast address of its own, a
// second pair for that. Loopback, one interface with a broadcast address and one without therefore
// give three pairs.
ProbePlan broadcast_plan(const std::optional<std::vector<InterfaceAddress>>& interfaces, std::uint16_t port) {
  const udp::endpoint limited(asio::ip::address_v4::broadcast(), port);
  ProbePlan plan;
  if (interfaces) {
    for (const auto& entry : *interfaces) {
      if (entry.address.is_loopback()) continue;
      // Port 0 lets the system pick a free port, so the two sockets bound to one interface address
      // do not collide.
      const udp::endpoint bind(entry.address, 0);
      plan.binds.push_back(bind);
      plan.targets.push_back(limited);
      if (entry.broadcast) {
        plan.binds.push_back(bind);
        plan.targets.emplace_back(*entry.broadcast, port);
      }
    }
  }
  // Reached when the lookup failed and also when it found nothing but loopback: one socket on the
  // wildcard address leaves the choice of interface to the system.
  if (plan.binds.empty()) {
    plan.binds.emplace_back(asio::ip::address_v4::any(), 0);
    plan.targets.push_back(limited);
  }
  return plan;
}

// `binds` and `targets` are views, and the clock is a reference: the caller must keep them all
// alive until the probe has finished.
asio::awaitable<DiscoveryResult> probe(ProtocolVersion variant, std::span<const udp::endpoint> binds,
                                       std::span<const udp::endpoint> targets, Timeout timeout, base::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;

  struct Kept {
    udp::socket socket;
    udp::endpoint target;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < std::min(binds.size(), targets.size()); ++i) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(binds[i].protocol(), ec);
    if (!ec) socket.bind(binds[i], ec);
    // An address that cannot be bound costs only its own pair; the probe fails only when no socket
    // is left.
    if (ec) continue;
    // The system refuses sends to a broadcast address without this option. A failure to set it is
    // not checked, and the socket is kept.
    socket.set_option(asio::socket_base::broadcast(true), ec);
    kept.push_back({std::move(socket), targets[i]});
  }
  if (kept.empty()) co_return std::unexpected(ProtocolError::io("Failed to bind any discovery sockets"));

  const auto request =
      variant == ProtocolVersion::P1 ? protocol1::discovery_request() : protocol2::discovery_request();
  for (auto& [socket, target] : kept) {
    for (int i = 0; i < sends_per_socket; ++i) {
      boost::system::error_code ignored;  // a down interface fails here and still listens
      co_await socket.async_send_to(asio::buffer(request), target, asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Taken after the sends, so the listeners get the whole timeout, and they all share one end.
  // Replies that come while requests are still going out wait in the sockets' receive buffers.
  const auto deadline = clock.now() + timeout;
  auto [replies_tx, replies_rx] = base::channel<DiscoveredDevice>(reply_channel_capacity);
  // Owned here: a probe that is cancelled (its HTTP stream reset) closes its sockets at once
  // instead of holding them to the deadline.
  base::TaskSet<void> receivers(executor);
  // Each listener takes over its socket and a copy of the sender. The original sender has to go as
  // well, or the channel would stay open and the loop below would never end.
  for (auto& entry : kept)
    receivers.spawn(receive_replies(variant, std::move(entry.socket), clock, deadline, replies_tx));
  // From here on the channel closes when the last receive task has ended.
  { const auto drop = std::move(replies_tx); }

  std::vector<DiscoveredDevice> found;
  for (;;) {
    auto device = co_await replies_rx.recv();
    // Empty once every listener has ended and the queued records are read. This normally happens
    // at the deadline, as a reply does not end the probe early.
    if (!device) break;
    // One radio may answer both requests on several sockets: two sockets with two sends each can
    // bring four replies. The first is kept, with the address it came from.
    const bool seen = std::ranges::any_of(found, [&](const DiscoveredDevice& d) { return d.mac == device->mac; });
    if (seen) continue;
    CORVAT_DEBUG(discovery_log_target, "Discovered: {}", *device);
    found.push_back(std::move(*device));
  }
  // No radio found is an empty list, not an error.
  co_return found;
}

asio::awaitable<DiscoveryResult> discover(ProtocolVersion variant, std::uint16_t port, Timeout timeout,
                                          base::Clock& clock) {
  // The plan lives in this coroutine's frame, which outlasts the awaited probe and so keeps the
  // spans valid.
  const ProbePlan plan = broadcast_plan(interface_addresses(), port);
  co_return co_await probe(variant, plan.binds, plan.targets, timeout, clock);
}

asio::awaitable<DiscoveryResult> discover_at(ProtocolVersion variant, asio::ip::address_v4 ip, std::uint16_t port,
                                             Timeout timeout, base::Clock& clock) {
  // A single known address needs no interface list: the wildcard bind lets the system's routing
  // choose the way out.
  const std::array binds{udp::endpoint(asio::ip::address_v4::any(), 0)};
  const std::array targets{udp::endpoint(ip, port)};
  co_return co_await probe(variant, binds, targets, timeout, clock);
}

}  // namespace discovery

namespace protocol1 {
asio::awaitable<DiscoveryResult> discover(Timeout timeout) { return discover(timeout, base::default_clock()); }
asio::awaitable<DiscoveryResult> discover(Timeout timeout, base::Clock& clock) {
  return discovery::discover(ProtocolVersion::P1, openhpsdr_port, timeout, clock);
}
asio::awaitable<DiscoveryResult> discover_at(asio::ip::address_v4 ip, Timeout timeout) {
  return discover_at(ip, timeout, base::default_clock());
}
asio::awaitable<DiscoveryResult> discover_at(asio::ip::address_v4 ip, Timeout timeout, base::Clock& clock) {
  return discovery::discover_at(ProtocolVersion::P1, ip, openhpsdr_port, timeout, clock);
}
}  // namespace protocol1

namespace protocol2 {
// Both protocols use the same port here; the variant passed on selects the request sent and the
// parser for the replies.
asio::awaitable<DiscoveryResult> discover(Timeout timeout) { return discover(timeout, base::default_clock()); }
asio::awaitable<DiscoveryResult> discover(Timeout timeout, base::Clock& clock) {
  return discovery::discover(ProtocolVersion::P2, openhpsdr_port, timeout, clock);
}
asio::awaitable<DiscoveryResult> discover_at(asio::ip::address_v4 ip, Timeout timeout) {
  return discover_at(ip, timeout, base::default_clock());
}
asio::awaitable<DiscoveryResult> discover_at(asio::ip::address_v4 ip, Timeout timeout, base::Clock& clock) {
  return discovery::discover_at(ProtocolVersion::P2, ip, openhpsdr_port, timeout, clock);
}
}  // namespace protocol2

}  // namespace corvat::protocol
