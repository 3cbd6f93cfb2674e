// A radio's queues as one value, the same for every radio kind (a Hermes-class radio, a CAT
// radio, an RTL-SDR dongle, a composite): commands in; events, the receive, monitor and
// transmit spectrum rows and the receive audio out. The radio task keeps `TaskEnds`; whoever
// drives the radio (a DSP session, a composite over its children) holds `RadioEnds`.
//
//   auto [task, ends] = make_radio_queues();              // in the radio's constructor
//   RadioEnds held = radio.ends.take();                   // the opener: each receiver once
//   radio.audio_sink = open_audio(held);                  // the receive audio queue (256)
//   auto events = held.take_events();
//
// A receiver nobody takes stays with the radio object: the radio's sends to it still succeed
// until the queue is full and are then dropped, as for a consumer that is slow.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/protocol/stream_release.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/band_gate.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/tuning.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::radio {

// The session reads spectrum rows slower than a fast radio makes them, and a full queue
// drops rows rather than stalling the radio.
inline constexpr std::size_t spectrum_queue_capacity = 64;
inline constexpr std::size_t command_queue_capacity = 256;
// Room beside a full command queue for the releases (`RadioCommand::ends_transmission`), which
// never wait behind the others and may be taken ahead of them.
inline constexpr std::size_t command_release_reserve = 32;
// Stereo f32 blocks at 48 kHz between a radio task and its driver.
inline constexpr std::size_t audio_queue_capacity = 256;

// What the client is told of a key-down that a release went ahead of, so that it was never
// sent: "SetPtt not sent: released before the radio was free to key".
std::string never_keyed_text(const radio_messages::RadioCommand& key_down);

struct QueueCapacities {
  std::size_t commands = command_queue_capacity;
  std::size_t events = event_queue_capacity;
  std::size_t spectrum = spectrum_queue_capacity;
};

// The driver's ends: a command sender (copies may go to any task) and the receivers, each
// taken once.
struct RadioEnds {
  base::Sender<radio_messages::RadioCommand> commands;
  std::optional<base::Receiver<RadioEvent>> events;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> spectrum;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> monitor_spectrum;
  std::optional<base::Receiver<spectrum::SpectrumFrame>> tx_spectrum;
  // Interleaved stereo f32 blocks at 48 kHz; none until `open_audio` made the queue.
  std::optional<base::Receiver<std::vector<float>>> audio;
  // Unkeys the radio's transmit stream without waiting on the radio task, where the radio
  // offers it (an openHPSDR radio while its link is up); shared with the task.
  std::shared_ptr<protocol::StreamRelease> stream_release;
  // The receive-only bands the driver puts in force for the radio; shared with the task, which
  // judges its key-downs and retunes against them (a composite's is its transmitter's).
  std::shared_ptr<BandGate> band_gate;
  // Which tuning commands the radio acts on: its driver judges what is asked by those alone.
  TuningReach tuning = TuningReach::every;

  // A copy of the command sender and of what the driver shares with the task (the stream
  // release, the band gate); no receiver.
  RadioEnds share() const;
  // share(), and every receiver still here, moved out.
  RadioEnds take();
  // Each once: a second take is a broken invariant and stops the process.
  base::Receiver<RadioEvent> take_events();
  base::Receiver<spectrum::SpectrumFrame> take_spectrum();
  base::Receiver<spectrum::SpectrumFrame> take_monitor_spectrum();
  base::Receiver<spectrum::SpectrumFrame> take_tx_spectrum();
};

// The radio task's ends: the command receiver (taken once, when the task starts) and the senders.
struct TaskEnds {
  std::optional<base::Receiver<radio_messages::RadioCommand>> commands;
  base::Sender<RadioEvent> events;
  base::Sender<spectrum::SpectrumFrame> spectrum;
  base::Sender<spectrum::SpectrumFrame> monitor_spectrum;
  base::Sender<spectrum::SpectrumFrame> tx_spectrum;
  // Where the task offers its transmit stream to its driver's releases (`RadioEnds`).
  std::shared_ptr<protocol::StreamRelease> stream_release;
  // The bands its driver puts in force (`RadioEnds`): a session's opener puts them in before it
  // hands the radio over; none in force until then.
  std::shared_ptr<const BandGate> band_gate;
};

struct RadioQueues {
  TaskEnds task;
  RadioEnds ends;
};

// The five queues of a radio: commands, events and the three spectrum streams.
RadioQueues make_radio_queues(QueueCapacities capacities = {});

// The receive audio queue: its receiver goes into `ends`, its sender is the radio's `audio_sink`.
base::Sender<std::vector<float>> open_audio(RadioEnds& ends);

}  // namespace corvat::radio
