// One live Protocol 1 connection to one Hermes-class radio: its UDP socket, register image and
// the streams that carry I/Q blocks, status records, transmit samples and commands.
//
//   auto session = co_await Protocol1Session::connect(device);       // binds, sends nothing
//   session->set_sample_rate(192'000);
//   auto iq = session->rx_iq_stream(0);
//   auto status = *session->status_stream();
//   auto tx = session->tx_iq_sink();
//   auto commands = session->command_sender();
//   co_await session->start();
//   co_await session->send_initial_registers();
//   auto ended = co_await Protocol1Session::run(std::move(*session));  // until Stop or silence
//
// `run` owns the session from then on; the streams are the only way to reach it. When it
// ends, for whatever reason, the I/Q and status channels close. A Stop packet goes out only
// in answer to the `Stop` command, or once every sender of the commands is gone (nobody drives
// the stream any more), and not once a newer session has claimed the radio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/protocol/device.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "corvat/protocol/tx_ring.hpp"

namespace corvat::protocol::protocol1 {

// Capacities of the streams a session hands out.
inline constexpr std::size_t iq_channel_capacity = 256;
inline constexpr std::size_t status_channel_capacity = 64;
inline constexpr std::size_t command_channel_capacity = 64;

class Protocol1Session {
 public:
  using Result = std::expected<void, ProtocolError>;

  // Binds a UDP socket on the caller's executor (any address, ephemeral port) and sets up the
  // register image and channels. Nothing is sent. Fails with an I/O error when it cannot bind.
  static boost::asio::awaitable<std::expected<Protocol1Session, ProtocolError>> connect(DiscoveredDevice radio);

  Protocol1Session(Protocol1Session&&) noexcept;
  Protocol1Session& operator=(Protocol1Session&&) noexcept;
  ~Protocol1Session();

  // The register image before streaming starts (afterwards only commands change it).
  void set_sample_rate(std::uint32_t hz);
  void set_ddc_count(std::uint8_t count);  // stored as at least 1
  void set_ddc_frequency(std::size_t ddc, std::uint32_t hz);  // ddc < 12, others ignored
  void set_tx_frequency(std::uint32_t hz);
  void set_drive(std::uint8_t level);

  // I/Q blocks of one DDC. A second call for the same DDC orphans the first receiver.
  base::Receiver<IqBlock> rx_iq_stream(std::size_t ddc);
  // The status records: on the first call only.
  std::optional<base::Receiver<LinkStatus>> status_stream();
  // A fresh transmit ring whose consumer the session keeps; a second call orphans the first.
  TxIqProducer tx_iq_sink();
  base::Sender<Protocol1Command> command_sender();

  // Sends Start; the radio begins streaming to this socket, and the session claims its stream.
  boost::asio::awaitable<Result> start();
  // The claim of the last Start (none before it): taken once another session starts the radio.
  std::shared_ptr<const StreamClaim> claim() const;
  // Control-only packets for registers 0, 1, each DDC's frequency (at most seven) and 9.
  boost::asio::awaitable<Result> send_initial_registers();

  // The streaming loop. Success after a Stop command or once the command senders are all
  // gone; `ConnectionLost` after 10 s without a datagram from the radio; `Io` when a send fails.
  static boost::asio::awaitable<Result> run(Protocol1Session session, base::Clock& clock = base::default_clock());

  struct Impl;

 private:
  explicit Protocol1Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvat::protocol::protocol1
