// The tasks and shared state of one server-side DSP session, started from the queues of an
// opened radio: audio, spectrum, event, monitor spectrum and transmit spectrum senders and
// the CW scheduler, in that order, plus the control-line intake and the microphone decoder.
//
//   auto session = dsp::spawn_session_tasks(executor, std::move(queues), sink, media);
//   co_await session->intake->handle_line(line);       // control lines, JSON commands, CW
//   dsp::handle_mic_frame(*session->mic, session->mic_writer, frame);
//   session->stop();                                     // the tasks end; dropping aborts them
//
// The receive-only bands start here as the process-wide list as it is now, then the radio's
// own bands, put in force in the radio's own gate too; a change of the settings replaces them
// in the gate while the session runs (the client is told the new list, and a transmitter keyed
// where it may no longer transmit is released).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/protocol/stream_release.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/config.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "dsp_control_lines.hpp"
#include "dsp_media.hpp"
#include "dsp_mic.hpp"
#include "dsp_spectrum.hpp"

namespace corvat::radio {
class FramePool;
}

namespace corvat::proxy::dsp {

// What opening a radio hands to its DSP session.
struct RadioQueues {
  config::BandList rx_only_bands;
  base::Sender<radio_messages::RadioCommand> command_tx;
  base::Receiver<radio::RadioEvent> events;
  std::shared_ptr<radio::FramePool> frame_pool;
  base::Receiver<SpectrumFrame> spectrum;
  base::Receiver<SpectrumFrame> monitor_spectrum;
  base::Receiver<SpectrumFrame> tx_spectrum;
  // None for a radio without receive audio: the audio sender then ends at once.
  std::optional<base::Receiver<std::vector<float>>> audio;
  // None: the session makes its own (19200 samples) that nothing reads.
  std::optional<audio::MicBuffer> mic_writer;
  // Where the spectrum sender gives the rows' bins back for the radio to fill again; none: freed.
  std::shared_ptr<radio::FramePool> spectrum_pool;
  // The radio keys a client's key changes at the spacing of the instants they carry (an
  // openHPSDR radio's transmit stream), so its CW scheduler hands it each change as soon as it is
  // ready, ahead of its instant.
  bool radio_places_keys = false;
  // Unkeys the radio's transmit stream without waiting on its task (`RadioEnds`); none: only
  // through the task.
  std::shared_ptr<protocol::StreamRelease> stream_release = nullptr;
  // Where the radio's task judges its key-downs and retunes (`RadioEnds`); the session puts the
  // bands in force into it. None: the session judges alone.
  std::shared_ptr<radio::BandGate> band_gate = nullptr;
  // Which tuning commands the radio acts on (`RadioEnds`): the session's asks follow them alone.
  radio::TuningReach tuning = radio::TuningReach::every;
};

struct SessionTasks {
  explicit SessionTasks(const boost::asio::any_io_executor& executor, audio::MicBuffer writer)
      : tasks(executor), mic_writer(std::move(writer)) {}

  // Wakes the session's tasks so they end (each also ends when its queue closes).
  void stop() const { stop_notify.notify_waiters(); }

  base::Notify stop_notify;
  base::TaskSet<void> tasks;
  TxFrequencyCells frequencies = TxFrequencyCells::make();
  std::shared_ptr<RxOnlyGate> gate;
  base::Sender<radio_messages::RadioCommand> command_tx;
  base::Sender<CwEvent> cw_tx;
  std::shared_ptr<protocol::StreamRelease> stream_release;
  std::unique_ptr<ControlIntake> intake;
  audio::MicBuffer mic_writer;
  std::unique_ptr<MicFrameDecoder> mic = std::make_unique<MicFrameDecoder>();
};

std::unique_ptr<SessionTasks> spawn_session_tasks(const boost::asio::any_io_executor& executor, RadioQueues radio,
                                                  std::shared_ptr<MediaSink> sink,
                                                  std::shared_ptr<MediaStateCell> media,
                                                  base::Clock& clock = base::default_clock());

}  // namespace corvat::proxy::dsp
