#include "dsp_session_tasks.hpp"

#include "dsp_audio_sender.hpp"
#include "dsp_cw_scheduler.hpp"
#include "dsp_events.hpp"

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

}  // namespace

std::unique_ptr<SessionTasks> spawn_session_tasks(const boost::asio::any_io_executor& executor, RadioQueues radio,
                                                  std::shared_ptr<MediaSink> sink,
                                                  std::shared_ptr<MediaStateCell> media, base::Clock& clock) {
  auto bands = session_rx_only_bands(radio.rx_only_bands);
  if (!radio.audio) radio.audio.emplace(base::channel<std::vector<float>>(1).second);  // closed at once
  auto writer = radio.mic_writer ? std::move(*radio.mic_writer) : audio::MicBuffer::create().writer;

  auto session = std::make_unique<SessionTasks>(executor, std::move(writer));
  auto& s = *session;
  const auto second_channel = make_cell(false);
  s.tasks.spawn(
      audio_sender(std::move(*radio.audio), sink, s.stop_notify, media, radio.frame_pool, second_channel));
  s.tasks.spawn(
      spectrum_sender(std::move(radio.spectrum), sink, s.stop_notify, media, clock, radio.spectrum_pool));
  s.tasks.spawn(event_sender(bands, std::move(radio.events), sink, s.stop_notify,
                             EventSenderCells{s.frequencies, second_channel, media}, clock));
  s.tasks.spawn(monitor_spectrum_sender(std::move(radio.monitor_spectrum), sink, s.stop_notify));
  s.tasks.spawn(tx_spectrum_sender(std::move(radio.tx_spectrum), sink, s.stop_notify, media, clock));
  auto [cw_tx, cw_rx] = base::channel<CwEvent>(cw_queue_capacity);
  auto [notice_tx, notice_rx] = base::channel<std::string>(notice_capacity);
  s.tasks.spawn(notice_sender(std::move(notice_rx), sink, s.stop_notify));
  CwSchedulerOptions cw_options{.radio_places_keys = radio.radio_places_keys, .notices = std::move(notice_tx)};
  s.tasks.spawn(cw_scheduler(std::move(cw_rx), radio.command_tx, s.stop_notify, clock, std::move(cw_options)));

  s.gate = std::make_shared<const RxOnlyGate>(std::move(bands), s.frequencies);
  s.command_tx = std::move(radio.command_tx);
  s.cw_tx = std::move(cw_tx);
  s.stream_release = std::move(radio.stream_release);
  s.intake = std::make_unique<ControlIntake>(s.command_tx, s.cw_tx, std::move(media), s.gate);
  return session;
}

}  // namespace corvat::proxy::dsp
