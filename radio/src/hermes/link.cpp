/*
 * Opens a Protocol 1 session to a radio, loads it with the stored state and hands its stream ends
 * to the caller, while a spawned task runs the session until it ends. Connecting goes in a fixed
 * order: settings, stream ends, start, initial registers, and last the move of the session into
 * its task. Finding a lost radio again goes through two replaceable search functions, first at its
 * last address and then by broadcast, and accepts a reply only by its MAC address.
 */
#include "corvat/radio/link.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/protocol/protocol1_session.hpp"

namespace corvat::radio {

namespace asio = boost::asio;
using protocol::DiscoveredDevice;
using protocol::ProtocolError;
using protocol::protocol1::Protocol1Session;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view link_log_target = "corvat_radio::link";
constexpr auto rediscovery_timeout = 2s;
constexpr std::size_t max_receivers = 12;

// Runs the session to its end and says how it ended; the session (socket, channel ends) is
// gone by the time the line is written.
asio::awaitable<void> stream(Protocol1Session session, base::Clock& clock) {
  const auto ended = co_await Protocol1Session::run(std::move(session), clock);
  if (ended) co_return;
  if (ended.error().kind() == ProtocolError::Kind::ConnectionLost)
    CORVAT_WARN(link_log_target, "Protocol client: connection lost");
  else
    CORVAT_ERROR(link_log_target, "Protocol client error: {}", ended.error());
}

// A failed search and one that heard only other radios both give nullopt, so `reconnect` treats
// them alike and a failed targeted search still leads to the broadcast.
std::optional<DiscoveredDevice> with_mac(const protocol::DiscoveryResult& found, const protocol::MacAddress& mac) {
  if (!found) return std::nullopt;
  const auto it = std::ranges::find_if(*found, [&](const DiscoveredDevice& d) { return d.mac == mac; });
  if (it == found->end()) return std::nullopt;
  return *it;
}

}  // namespace

// The search functions capture the clock by reference and the link keeps a pointer to it, so the
// clock must outlive the link and its copies.
Protocol1Link::Protocol1Link(base::Clock& clock)
    : Protocol1Link(clock, Rediscovery{
                               .targeted =
                                   [&clock](asio::ip::address_v4 ip, protocol::Timeout timeout) {
                                     return protocol::protocol1::discover_at(ip, timeout, clock);
                                   },
                               .broadcast = [&clock](protocol::Timeout timeout) {
                                 return protocol::protocol1::discover(timeout, clock);
                               }}) {}

Protocol1Link::Protocol1Link(base::Clock& clock, Rediscovery rediscovery)
    : clock_(&clock), rediscovery_(std::move(rediscovery)) {}

asio::awaitable<std::expected<LinkStreams, RadioError>> Protocol1Link::connect(const DiscoveredDevice& device,
                                                                               const RadioState& state) const {
  auto opened = co_await Protocol1Session::connect(device);
  if (!opened) co_return std::unexpected(RadioError::protocol(opened.error()));
  Protocol1Session& session = *opened;

  session.set_sample_rate(state.sample_rate);
  session.set_ddc_count(1);
  const std::size_t receivers = std::min(state.receivers.size(), max_receivers);
  // A frequency the 32-bit register cannot hold is not sent: the radio keeps its own rather
  // than one cut to fit (the radio object refuses such frequencies when they arrive).
  for (std::size_t i = 0; i < receivers; ++i) {
    if (const auto hz = hardware_frequency(state.receivers[i].frequency, state.qrg_offset_hz))
      session.set_ddc_frequency(i, *hz);
  }
  if (const auto hz = hardware_frequency(state.tx.frequency, state.qrg_offset_hz)) session.set_tx_frequency(*hz);
  session.set_drive(state.tx.drive);

  // The stream ends are taken while the session is still a local object, because it is moved into
  // its task below and can't be asked for them afterwards.
  auto rx_iq = session.rx_iq_stream(0);
  auto status = session.status_stream();
  if (!status) co_return std::unexpected(RadioError::other("status_stream already taken"));
  auto tx_iq = session.tx_iq_sink();
  auto command = session.command_sender();

  // Nothing has been spawned yet, so a failure here or in the register write just returns the
  // error, and the session is destroyed along with the ends taken from it.
  auto started = co_await session.start();
  if (!started) co_return std::unexpected(RadioError::protocol(started.error()));
  auto sent = co_await session.send_initial_registers();
  if (!sent)
    co_return std::unexpected(RadioError::protocol(sent.error()));
  CORVAT_DEBUG(link_log_target, "Protocol client connected to {}", device);

  // Must come before the session is moved into `stream`.
  auto claim = session.claim();
  auto executor = co_await asio::this_coro::executor;
  // The session runs on the caller's executor from here on. The task holds a reference to the
  // clock, which therefore has to outlive the task as well as this link.
  auto task = base::spawn(executor, stream(std::move(session), *clock_));
  co_return LinkStreams{std::move(rx_iq), std::move(*status), std::move(tx_iq), std::move(command), std::move(task),
                        std::move(claim)};
}

void Protocol1Link::adjust_capabilities(Capabilities&) const {}

std::vector<std::uint32_t> Protocol1Link::supported_sample_rates() const { return {}; }

asio::awaitable<std::optional<DiscoveredDevice>> Protocol1Link::reconnect(asio::ip::udp::endpoint last_address,
                                                                          protocol::MacAddress mac) const {
  // The targeted search takes only an IPv4 address, so any other last address goes straight to the
  // broadcast. Each search is given 2 s, so a radio that answers neither can hold the caller for
  // about 4 s.
  if (last_address.address().is_v4()) {
    auto replies = co_await rediscovery_.targeted(last_address.address().to_v4(), rediscovery_timeout);
    // The address may belong to another device by now, so a reply from it counts only when the MAC
    // matches.
    const auto found = with_mac(std::move(replies), mac);
    if (found) {
      CORVAT_INFO(link_log_target, "Rediscovered {} at last known address", *found);
      co_return found;
    }
  }
  auto heard = co_await rediscovery_.broadcast(rediscovery_timeout);
  const auto found = with_mac(std::move(heard), mac);
  if (found) CORVAT_INFO(link_log_target, "Rediscovered {} by broadcast", *found);
  co_return found;
}

}  // namespace corvat::radio
