// The control session with an Icom network radio: handshake, login, token, capabilities,
// stream request and status on the control port, then the keeper that holds the session
// (pings, idles, retransmits, token renewal) until the stop flag or the radio ends it.
//
//   auto client = co_await IcomNetClient::connect(radio, 50001, user, password);
//   if (!client) fail(client.error().text());
//   base::StopFlag stop;
//   spawn(executor, ControlStream::run(std::move(client->control), stop));
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/icom_net_end.hpp"
#include "corvat/cat/icom_net_stream.hpp"

namespace corvat::cat::icom_net {

struct ControlStream {
  std::optional<std::string> connection_class;
  IcomStream stream;
  std::uint32_t token = 0;
  std::uint16_t inner_seq = 0x30;
  std::uint16_t token_request_id = 0;

  static constexpr std::chrono::seconds renewal_period{60};
  // A radio answers our pings every 500 ms; this long without any datagram means it is gone.
  static constexpr std::chrono::seconds silence_limit{5};

  // The next payload datagram; nothing once `deadline` has passed.
  boost::asio::awaitable<NetResult<std::optional<Bytes>>> recv_control(base::Clock::time_point deadline);
  // The keeper: ends on the stop flag, on the radio's disconnect, a refused renewal, a silent
  // radio or a socket failure (each of these told to `end` as the link's cause); then raises
  // the stop flag, removes the token and disconnects.
  static boost::asio::awaitable<void> run(ControlStream control, SessionEnd end);
};

struct IcomNetClient {
  RadioCap radio;
  ControlStream control;
  IcomStream civ;    // connected to the radio's CI-V port, handshake still to do
  IcomStream audio;  // connected to the radio's audio port, handshake still to do
  std::uint16_t civ_port = 0;
  std::uint16_t audio_port = 0;

  static constexpr std::uint32_t sample_rate = 48000;
  static constexpr std::string_view client_name = "corvat";

  // The password and the user name are sent scrambled and never logged. `sockets` makes the
  // three streams' sockets (UDP when empty).
  static boost::asio::awaitable<NetResult<IcomNetClient>> connect(boost::asio::ip::address_v4 address,
                                                                   std::uint16_t control_port, std::string user,
                                                                   std::string password,
                                                                   base::Clock& clock = base::default_clock(),
                                                                   SocketFactory sockets = {});
};

}  // namespace corvat::cat::icom_net
