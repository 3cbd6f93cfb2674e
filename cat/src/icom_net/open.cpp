/*
 * Turns a network configuration into a running transceiver. open_icom_net resolves the host,
 * connects and hands the client to start_icom_net, which splits it into three background tasks for
 * CI-V, audio and control. These share one SessionEnd, so the end of one can stop the others. The
 * caller's builder, or icom_net_transceiver by default, then wraps the remaining link in a
 * Transceiver. A host that can't be resolved or a failed connect is logged here and comes back as
 * a null pointer.
 */
#include "corvat/cat/icom_net_open.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/byte_pipe.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "executor.hpp"

namespace corvat::cat {

namespace asio = boost::asio;
using namespace icom_net;

namespace {

constexpr std::string_view open_target = "corvat_devices::cat";
constexpr std::string_view radio_target = "corvat_cat::radios::icom_net";
constexpr const char* label = "Icom-net";

asio::awaitable<std::optional<asio::ip::address_v4>> resolve(const std::string& host, std::uint16_t port) {
  const std::string trimmed(base::trim(host));
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address_v4(trimmed, ec);
  if (!ec) co_return literal;
  // Runs through run_blocking because resolve() blocks. It captures copies and uses its own
  // io_context, so it shares nothing with the calling coroutine.
  auto lookup = [trimmed, port]() -> std::optional<asio::ip::address_v4> {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = resolver.resolve(trimmed, std::to_string(port), error);
    if (error) {
      CORVAT_WARN(open_target, "CAT: DNS lookup for Icom host {} failed: {}", trimmed, error.message());
      return std::nullopt;
    }
    // The first IPv4 result wins. A host with only IPv6 addresses gives nothing, as the sockets
    // are IPv4.
    for (const auto& entry : results)
      if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_v4();
    return std::nullopt;
  };
  auto found = co_await base::run_blocking(std::move(lookup));
  co_return found;
}

}  // namespace

std::shared_ptr<Transceiver> icom_net_transceiver(const asio::any_io_executor& executor, IcomNetLink link) {
  auto rig = std::make_shared<IcomStock>(plain_executor(executor), std::move(link.civ), capabilities::icom_net, label);
  // Has to come before set_network, which is given the session by move and leaves link.session
  // empty.
  link.session->end().report_to(rig->event_sender());
  rig->set_network(std::move(link.audio), std::move(link.session));
  return rig;
}

// Splits the client's three streams among detached tasks and returns the ends that the transceiver
// uses. The CI-V transport talks to one side of a pipe, and CivLink serves the other side over the
// network.
asio::awaitable<IcomNetLink> start_icom_net(IcomNetClient client, base::Clock& clock) {
  auto current = co_await asio::this_coro::executor;
  const auto executor = plain_executor(current);
  auto [near, far] = byte_pipe();
  // The session's end is the CI-V transport's link loss: a network cause comes before the
  // pipe's own end, so the radio task hears why.
  auto civ = CivTransport::over_pipe(executor, near, client.radio.civ_addr, clock);
  const icom_net::SessionEnd end(base::StopFlag{}, civ.link_loss());
  // Received blocks go from the audio task to the transceiver and blocks to transmit go the other
  // way, so each side holds one sender and one receiver.
  auto [rx_sender, rx_receiver] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  auto [tx_sender, tx_receiver] = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  // Dropped handles detach: the tasks end on the stop flag and say goodbye to the radio themselves.
  (void)base::spawn(executor, CivLink::run(std::move(client.civ), far, end, label));
  (void)base::spawn(executor, IcomAudio::run(std::move(client.audio), std::move(rx_sender), std::move(tx_receiver), end,
                                             IcomNetClient::sample_rate, label));
  (void)base::spawn(executor, ControlStream::run(std::move(client.control), end));
  NetworkAudio audio{std::move(rx_receiver), std::move(tx_sender), IcomNetClient::sample_rate, 1, 1};
  // The radio record is still intact here: only the client's streams were moved into the tasks
  // above.
  co_return IcomNetLink{std::move(client.radio), std::move(civ), std::move(audio),
                        std::make_shared<IcomNetSession>(end)};
}

// The builder is called only after the link is up, so it never sees a failed connection.
asio::awaitable<std::shared_ptr<Transceiver>> open_icom_net(config::NetCfg net, IcomNetBuilder build,
                                                            base::Clock& clock) {
  const auto address = co_await resolve(net.host, net.control_port);
  if (!address) {
    CORVAT_ERROR(open_target, "CAT: can't resolve Icom network host {} — check the address/DNS", net.host);
    co_return nullptr;
  }
  // The user name is a credential: it stays out of the log.
  CORVAT_INFO(open_target, "CAT: connecting to Icom network radio at {}:{}", address->to_string(), net.control_port);
  auto client = co_await IcomNetClient::connect(*address, net.control_port, net.username, net.password, clock);
  if (!client) {
    CORVAT_ERROR(open_target, "CAT: Icom network connect to {}:{} failed: {}", address->to_string(), net.control_port,
                 client.error().text());
    co_return nullptr;
  }
  CORVAT_INFO(radio_target, "Icom-net: connected to '{}' at {} (civ 0x{:02X})", base::loggable(client->radio.name),
              address->to_string(), client->radio.civ_addr);
  auto link = co_await start_icom_net(std::move(*client), clock);
  co_return build(std::move(link));
}

asio::awaitable<std::shared_ptr<Transceiver>> open_icom_net(config::NetCfg net, base::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  // The builder captures the executor of this coroutine, so the stock transceiver runs where the
  // open was requested.
  IcomNetBuilder stock = [executor](IcomNetLink link) { return icom_net_transceiver(executor, std::move(link)); };
  co_return co_await open_icom_net(std::move(net), std::move(stock), clock);
}

}  // namespace corvat::cat
