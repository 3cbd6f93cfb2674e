#include "dsp_session_tasks.hpp"

#include "dsp_audio_sender.hpp"
#include "dsp_cw_scheduler.hpp"
#include "dsp_events.hpp"

namespace corvat::proxy::dsp {

std::unique_ptr<SessionTasks> spawn_session_tasks(const boost::asio::any_io_executor& executor, RadioQueues radio,
                                                  std::shared_ptr<MediaSink> sink, StreamSettingCells settings,
                                                  ReceiveModeCells mode, base::Clock& clock) {
  auto bands = session_rx_only_bands(radio.rx_only_bands);
  if (!radio.audio) radio.audio.emplace(base::channel<std::vector<float>>(1).second);  // closed at once
  auto writer = radio.mic_writer ? std::move(*radio.mic_writer) : audio::MicBuffer::create().writer;

  auto session = std::make_unique<SessionTasks>(executor, std::move(writer));
  auto& s = *session;
  const auto second_channel = make_cell(false);
  s.tasks.spawn(
      audio_sender(std::move(*radio.audio), sink, s.stop_notify, settings, mode, radio.frame_pool, second_channel));
  s.tasks.spawn(spectrum_sender(std::move(radio.spectrum), sink, s.stop_notify, settings.waterfall,
                                settings.spectrum_bins, settings.spectrum_rate_hz, clock, radio.spectrum_pool));
  s.tasks.spawn(event_sender(bands, std::move(radio.events), sink, s.stop_notify,
                             EventSenderCells{s.frequencies, second_channel, mode}, clock));
  s.tasks.spawn(monitor_spectrum_sender(std::move(radio.monitor_spectrum), sink, s.stop_notify));
  s.tasks.spawn(
      tx_spectrum_sender(std::move(radio.tx_spectrum), sink, s.stop_notify, settings.spectrum_rate_hz, clock));
  auto [cw_tx, cw_rx] = base::channel<CwEvent>(cw_queue_capacity);
  s.tasks.spawn(cw_scheduler(std::move(cw_rx), radio.command_tx, s.stop_notify, clock));

  s.gate = std::make_shared<const RxOnlyGate>(std::move(bands), s.frequencies);
  s.command_tx = std::move(radio.command_tx);
  s.cw_tx = std::move(cw_tx);
  s.intake = std::make_unique<ControlIntake>(s.command_tx, s.cw_tx, std::move(mode), s.gate);
  return session;
}

}  // namespace corvat::proxy::dsp
