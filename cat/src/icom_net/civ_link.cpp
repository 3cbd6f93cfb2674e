/*
 * Bridges a local pipe and the radio's CI-V stream, so that code using the pipe can talk to the
 * radio as if over a serial port. After the handshake it sends an open request, then lets
 * run_stream serve the radio's datagrams, the pipe's bytes and the timer that repeats the request.
 * On the way out the reason is reported first, then the radio is told to close, and the pipe is
 * closed last.
 */
#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "port_reader.hpp"
#include "stream_runner.hpp"

namespace corvat::cat::icom_net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view civ_link_log_target = "corvat_cat::icom_net::civ_link";
struct CivLinkLog {
  static constexpr std::string_view target = civ_link_log_target;
  static constexpr std::string_view kind = "CI-V";
  static constexpr base::MissedTick missed = base::MissedTick::burst;
};
}  // namespace

asio::awaitable<void> CivLink::run(IcomStream stream, std::shared_ptr<SerialPort> pipe, SessionEnd end,
                                   std::string label) {
  auto up = co_await stream.handshake(5s);
  if (!up) {
    CORVAT_ERROR(civ_link_log_target, "{}: CI-V handshake failed: {}", label, up.error().text());
    // The cause first: the pipe's end would otherwise be the link's.
    end.lost(fmt::format("CI-V handshake failed: {}", up.error().text()));
    pipe->close();
    co_return;
  }
  CORVAT_INFO(civ_link_log_target, "{}: CI-V sub-stream ready", label);
  auto& clock = stream.clock();
  // Shared by the open, data and close packets, so they form one sequence.
  std::uint16_t counter = 0;
  bool radio_data_seen = false;
  auto send_open = [&]() -> asio::awaitable<bool> {
    auto open = civ_link::open_close_packet(stream.local_id(), stream.remote_id(), counter++, true);
    (void)co_await stream.send_tracked(std::move(open));
    co_return true;
  };
  co_await send_open();
  const auto open_until = clock.now() + open_resend_window;
  base::Interval open_tick(clock, 100ms, base::MissedTick::burst);
  auto executor = co_await asio::this_coro::executor;
  PortReader reader(pipe, executor, 2048);
  // Outlives a single read, so a frame split between two reads can still be completed.
  std::vector<std::uint8_t> accumulated;

  // The radio's CI-V bytes start at offset 21; they go into the pipe whole.
  auto from_radio = [&](const Bytes& datagram) -> asio::awaitable<bool> {
    const auto length = PacketHeader::read(datagram).length;
    // At least one CI-V byte must follow the 21-byte header; a length of 27 gives 6 bytes. Other
    // datagrams are ignored and do not stop the open requests.
    if (length < 22 || length > datagram.size()) co_return true;
    const std::span<const std::uint8_t> civ(datagram.data() + 21, length - 21);
    auto written = co_await pipe->write(civ);
    radio_data_seen = true;
    co_return written.has_value();
  };
  // Whole frames from the transport, one per packet; garbage between them is dropped.
  auto from_transport = [&](auto read) -> asio::awaitable<bool> {
    // A read error or an end of the pipe gives false, unlike the failed sends below, whose results
    // are ignored.
    if (!read || *read == 0) co_return false;
    const auto bytes = reader.bytes(*read);
    accumulated.insert(accumulated.end(), bytes.begin(), bytes.end());
    std::size_t dropped = 0;
    for (const auto& frame : civ::decode_frames_bounded(accumulated, civ::accumulation_limit, dropped)) {
      const auto encoded = civ::frame::encode_frame(frame);
      auto packet = civ_link::data_packet(encoded, counter++);
      (void)co_await stream.send_tracked(std::move(packet));
    }
    co_return true;
  };
  // Until the radio's first data, and up to the deadline itself.
  auto resend_open = [&](auto) -> asio::awaitable<bool> {
    // The timer keeps ticking after the radio has answered or the window has passed; those ticks
    // just do nothing.
    if (!radio_data_seen && clock.now() <= open_until) co_return co_await send_open();
    co_return true;
  };
  // The interval is handed over by reference, so its schedule carries on from one wait to the
  // next.
  auto ended = co_await run_stream<CivLinkLog>(stream, end.stop_flag(), label, from_radio,
                                               duty([&] { return reader.branch(); }, from_transport),
                                               duty([&]() -> base::Interval& { return open_tick; }, resend_open));
  // Must come before the pipe is closed, so that this reason is the one reported.
  if (ended) end.lost(std::move(*ended));
  // The counter is not advanced, as no numbered packet follows this one.
  auto close = civ_link::open_close_packet(stream.local_id(), stream.remote_id(), counter, false);
  (void)co_await stream.send_tracked(std::move(close));
  (void)co_await stream.send_disconnect();
  pipe->close();
  CORVAT_DEBUG(civ_link_log_target, "{}: CI-V sub-stream closed", label);
}

}  // namespace corvat::cat::icom_net
