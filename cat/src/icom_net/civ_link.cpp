#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "port_reader.hpp"

namespace corvat::cat::icom_net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view civ_link_log_target = "corvat_cat::icom_net::civ_link";
}

asio::awaitable<void> CivLink::run(IcomStream stream, std::shared_ptr<SerialPort> pipe, base::StopFlag stop,
                                   std::string label) {
  if (auto up = co_await stream.handshake(5s); !up) {
    CORVAT_ERROR(civ_link_log_target, "{}: CI-V handshake failed: {}", label, up.error().text());
    pipe->close();
    co_return;
  }
  CORVAT_INFO(civ_link_log_target, "{}: CI-V sub-stream ready", label);
  auto& clock = stream.clock();
  std::uint16_t counter = 0;
  bool radio_data_seen = false;
  auto send_open = [&]() -> asio::awaitable<void> {
    auto open = civ_link::open_close_packet(stream.local_id(), stream.remote_id(), counter++, true);
    (void)co_await stream.send_tracked(std::move(open));
  };
  co_await send_open();
  const auto open_until = clock.now() + open_resend_window;
  base::Interval open_tick(clock, 100ms, base::MissedTick::burst);
  base::Interval ping(clock, 500ms, base::MissedTick::burst);
  base::Interval idle(clock, 100ms, base::MissedTick::burst);
  base::Interval retransmit(clock, 100ms, base::MissedTick::burst);
  PortReader reader(pipe, co_await asio::this_coro::executor, 2048);
  std::vector<std::uint8_t> accumulated;

  for (bool running = true; running;) {
    auto next = co_await base::select_fair(stop, stream.datagrams(), reader.branch(), open_tick, ping, idle, retransmit);
    switch (next.index()) {
      case 0:
        running = false;
        break;
      case 1: {
        const auto got = std::get<1>(next);
        if (got.error) {
          CORVAT_WARN(civ_link_log_target, "{}: CI-V socket error: {}", label, got.error.message());
          running = false;
          break;
        }
        auto [datagram, event] = co_await stream.handle_received(got.length);
        if (!event) {
          CORVAT_WARN(civ_link_log_target, "{}: CI-V handle error: {}", label, event.error().text());
          running = false;
        } else if (*event == StreamEvent::Disconnect) {
          CORVAT_INFO(civ_link_log_target, "{}: CI-V radio disconnected", label);
          running = false;
        } else if (*event == StreamEvent::Payload) {
          const auto length = PacketHeader::read(datagram).length;
          if (length < 22 || length > datagram.size()) break;
          const std::span<const std::uint8_t> civ(datagram.data() + 21, length - 21);
          auto written = co_await pipe->write(civ);
          if (!written) running = false;
          radio_data_seen = true;
        }
        break;
      }
      case 2: {
        const auto read = std::get<2>(next);
        if (!read || *read == 0) {
          running = false;
          break;
        }
        const auto bytes = reader.bytes(*read);
        accumulated.insert(accumulated.end(), bytes.begin(), bytes.end());
        std::size_t dropped = 0;
        for (const auto& frame : civ::decode_frames_bounded(accumulated, civ::accumulation_limit, dropped)) {
          const auto encoded = civ::frame::encode_frame(frame);
          auto packet = civ_link::data_packet(encoded, counter++);
          (void)co_await stream.send_tracked(std::move(packet));
        }
        break;
      }
      case 3:
        if (!radio_data_seen && clock.now() <= open_until) co_await send_open();  // up to the deadline itself
        break;
      case 4:
        (void)co_await stream.send_ping();
        break;
      case 5:
        (void)co_await stream.send_idle_if_quiet();
        break;
      default:
        (void)co_await stream.request_retransmits();
    }
  }
  auto close = civ_link::open_close_packet(stream.local_id(), stream.remote_id(), counter, false);
  (void)co_await stream.send_tracked(std::move(close));
  (void)co_await stream.send_disconnect();
  pipe->close();
  CORVAT_DEBUG(civ_link_log_target, "{}: CI-V sub-stream closed", label);
}

}  // namespace corvat::cat::icom_net
