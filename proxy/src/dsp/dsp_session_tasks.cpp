#include "dsp_session_tasks.hpp"

#include "dsp_audio_sender.hpp"
#include "dsp_cw_scheduler.hpp"
#include "dsp_events.hpp"
#include "corvat/base/log.hpp"

namespace corvat::proxy::dsp {

namespace {

// The operator's texts of the CW scheduler, sent on their own so that a client slow to take
// them never holds up the keying.
boost::asio::awaitable<void> notice_sender(base::Receiver<std::string> notices, std::shared_ptr<MediaSink> sink,
                                           base::Notify stop) {
  for (;;) {
    auto text = co_await next_unless_stopped(notices, stop);
    if (!text) break;
    (void)co_await send_error(*sink, std::move(*text));
  }
}

// Texts waiting for the client at most; more are dropped (each says how many it is about).
constexpr std::size_t notice_capacity = 8;

// What a change of the receive-only bands does to the running session: the client hears the
// new list (the band frame it had at the start), and a radio that may no longer transmit where
// it stands is unkeyed at once, as the keepalive's release does: the gate refuses only what
// starts a transmission, and one under way would otherwise go on in the band.
struct BandWatch {
  std::shared_ptr<const RxOnlyGate> gate;
  base::Sender<radio_messages::RadioCommand> commands;
  base::Sender<CwEvent> cw;
  std::shared_ptr<protocol::StreamRelease> stream_release;
};

boost::asio::awaitable<void> band_watch(base::Receiver<BandsChanged> changes, BandWatch watch,
                                        std::shared_ptr<MediaSink> sink, base::Notify stop) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    auto changed = co_await next_unless_stopped(changes, stop);
    if (!changed) break;
    // Unkeyed before the client is told: its channel may be slow to take the new list.
    if (const auto hz = watch.gate->blocks_tx()) {
      CORVAT_INFO(log_target, "proxy: receive-only bands changed — {} Hz is in one now; transmitter released", *hz);
      if (watch.stream_release) (void)watch.stream_release->release_now();
      (void)watch.cw.try_send(CwEvent::reset());
      auto release = radio_messages::RadioCommand{radio_messages::cmd::ReleaseTransmitter{}};
      (void)co_await base::select(watch.commands.send_branch(std::move(release)), stop);
    }
    const auto bands = watch.gate->bands();
    build_band_frame(bands, frame);
    (void)co_await sink->send(frame);
  }
}

}  // namespace

std::unique_ptr<SessionTasks> spawn_session_tasks(const boost::asio::any_io_executor& executor, RadioQueues radio,
                                                  std::shared_ptr<MediaSink> sink,
                                                  std::shared_ptr<MediaStateCell> media, base::Clock& clock) {
  auto gate = std::make_shared<RxOnlyGate>(session_rx_only_bands(radio.rx_only_bands), TxFrequencyCells::make(radio.tuning),
                                           std::move(radio.band_gate));
  auto band_changes = gate->take_changes();
  if (!radio.audio) radio.audio.emplace(base::channel<std::vector<float>>(1).second);  // closed at once
  auto writer = radio.mic_writer ? std::move(*radio.mic_writer) : audio::MicBuffer::create().writer;

  auto session = std::make_unique<SessionTasks>(executor, std::move(writer));
  auto& s = *session;
  const auto second_channel = make_cell(false);
  s.tasks.spawn(
      audio_sender(std::move(*radio.audio), sink, s.stop_notify, media, radio.frame_pool, second_channel));
  s.tasks.spawn(
      spectrum_sender(std::move(radio.spectrum), sink, s.stop_notify, media, clock, radio.spectrum_pool));
  s.frequencies = gate->frequencies();
  s.tasks.spawn(event_sender(gate->bands(), std::move(radio.events), sink, s.stop_notify,
                             EventSenderCells{s.frequencies, second_channel, media}, clock));
  s.tasks.spawn(monitor_spectrum_sender(std::move(radio.monitor_spectrum), sink, s.stop_notify));
  s.tasks.spawn(tx_spectrum_sender(std::move(radio.tx_spectrum), sink, s.stop_notify, media, clock));
  auto [cw_tx, cw_rx] = base::channel<CwEvent>(cw_queue_capacity);
  auto [notice_tx, notice_rx] = base::channel<std::string>(notice_capacity);
  s.tasks.spawn(notice_sender(std::move(notice_rx), sink, s.stop_notify));
  CwSchedulerOptions cw_options{.radio_places_keys = radio.radio_places_keys, .notices = std::move(notice_tx)};
  s.tasks.spawn(cw_scheduler(std::move(cw_rx), radio.command_tx, s.stop_notify, clock, std::move(cw_options)));

  s.gate = std::move(gate);
  s.command_tx = std::move(radio.command_tx);
  s.cw_tx = std::move(cw_tx);
  s.stream_release = std::move(radio.stream_release);
  BandWatch watch{s.gate, s.command_tx, s.cw_tx, s.stream_release};
  s.tasks.spawn(band_watch(std::move(*band_changes), std::move(watch), sink, s.stop_notify));
  s.intake = std::make_unique<ControlIntake>(s.command_tx, s.cw_tx, std::move(media), s.gate);
  return session;
}

}  // namespace corvat::proxy::dsp
