/*
 * Builds the queues that join a radio task to its session and hands out the session's receiving
 * ends. make_radio_queues puts opposite ends of each channel in the two halves, which also share
 * one stream release and one band gate. Commands can be sent from several copies of the ends,
 * while each receiver has a single owner and is moved out of its slot.
 */
#include "corvat/radio/ends.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvat/base/wait.hpp"

namespace corvat::radio {

namespace {

bool goes_ahead(const radio_messages::RadioCommand& command) { return command.ends_transmission(); }

// A release from the session (its client's, its on-air watch's, its end's) never waits for room
// behind a backlog of settings, and a radio task may take it ahead of them: what it ends of the
// key-downs it passes is never sent.
constexpr base::Overtaking<radio_messages::RadioCommand> releases_go_ahead{
    .reserve = command_release_reserve,
    .goes_ahead = &goes_ahead,
    .passes = &radio_messages::stands_after_release,
};

// The slot is reset explicitly because an optional that has been moved from still holds a value.
// Without the reset a second take would pass the check and return an emptied receiver; with it,
// that take ends in the fatal call.
template <class T>
T take_once(std::optional<T>& slot, const char* what) {
  if (!slot) base::detail::fatal(what);
  T taken = std::move(*slot);
  slot.reset();
  return taken;
}

}  // namespace

std::string never_keyed_text(const radio_messages::RadioCommand& key_down) {
  return fmt::format("{} not sent: released before the radio was free to key", key_down.name());
}

// Copies only what several holders may use together. The receivers stay behind, so the copy's
// slots are empty and calling one of its take functions is fatal.
RadioEnds RadioEnds::share() const {
  RadioEnds shared;
  shared.commands = commands;
  shared.stream_release = stream_release;
  shared.band_gate = band_gate;
  shared.tuning = tuning;
  return shared;
}

// The source keeps its command sender and shared objects but loses its receivers. Taking twice is
// not fatal here: the second result simply has empty receiver slots.
RadioEnds RadioEnds::take() {
  RadioEnds taken = share();
  taken.events = std::exchange(events, std::nullopt);
  taken.spectrum = std::exchange(spectrum, std::nullopt);
  taken.monitor_spectrum = std::exchange(monitor_spectrum, std::nullopt);
  taken.tx_spectrum = std::exchange(tx_spectrum, std::nullopt);
  taken.audio = std::exchange(audio, std::nullopt);
  return taken;
}

base::Receiver<RadioEvent> RadioEnds::take_events() { return take_once(events, "event receiver not yet taken"); }
base::Receiver<spectrum::SpectrumFrame> RadioEnds::take_spectrum() {
  return take_once(spectrum, "spectrum receiver not yet taken");
}
base::Receiver<spectrum::SpectrumFrame> RadioEnds::take_monitor_spectrum() {
  return take_once(monitor_spectrum, "monitor spectrum receiver not yet taken");
}
base::Receiver<spectrum::SpectrumFrame> RadioEnds::take_tx_spectrum() {
  return take_once(tx_spectrum, "tx spectrum receiver not yet taken");
}

RadioQueues make_radio_queues(QueueCapacities capacities) {
  // Only the command channel gets the overtaking policy; the others are created with a capacity
  // alone.
  auto [command_tx, command_rx] = base::channel<radio_messages::RadioCommand>(capacities.commands, releases_go_ahead);
  auto [event_tx, event_rx] = base::channel<RadioEvent>(capacities.events);
  auto [spectrum_tx, spectrum_rx] = base::channel<spectrum::SpectrumFrame>(capacities.spectrum);
  auto [monitor_tx, monitor_rx] = base::channel<spectrum::SpectrumFrame>(capacities.spectrum);
  auto [tx_spectrum_tx, tx_spectrum_rx] = base::channel<spectrum::SpectrumFrame>(capacities.spectrum);
  RadioQueues queues;
  queues.task.commands = std::move(command_rx);
  queues.task.events = std::move(event_tx);
  queues.task.spectrum = std::move(spectrum_tx);
  queues.task.monitor_spectrum = std::move(monitor_tx);
  queues.task.tx_spectrum = std::move(tx_spectrum_tx);
  queues.ends.commands = std::move(command_tx);
  queues.ends.events = std::move(event_rx);
  queues.ends.spectrum = std::move(spectrum_rx);
  queues.ends.monitor_spectrum = std::move(monitor_rx);
  queues.ends.tx_spectrum = std::move(tx_spectrum_rx);
  queues.task.stream_release = std::make_shared<protocol::StreamRelease>();
  queues.ends.stream_release = queues.task.stream_release;
  // Both halves point at the same gate, so bands replaced through the session's ends are what the
  // task's next check reads.
  queues.ends.band_gate = std::make_shared<BandGate>();
  queues.task.band_gate = queues.ends.band_gate;
  return queues;
}

// Audio has no channel until this is called, so call it before take() if the taken ends are to
// carry audio. A later call overwrites the stored receiver.
base::Sender<std::vector<float>> open_audio(RadioEnds& ends) {
  auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(audio_queue_capacity);
  ends.audio = std::move(audio_rx);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(audio_tx);
}

}  // namespace corvat::radio
