// One logical radio made of up to four others: the transmitter (`tx`), the receiver the client
// hears (`rx_audio`), the radio whose spectrum the client sees (`spectrum`) and the radio whose
// own tuning the composite follows (`control`). The session drives it like any radio task.
//
//   CompositeRadio radio(std::move(children), std::move(streams), CompositeSettings::of(entry));
//   radio.child_tasks = std::move(handles);                 // the children's running tasks
//   radio.audio_sink = audio_tx;                            // the session's receive audio queue
//   auto events = std::move(*radio.ends.events);         // the session takes each end
//   auto commands = radio.ends.commands;
//   base::spawn(ex, CompositeRadio::run(std::move(radio)));
//
// The children are ordinary radio tasks behind their own command and event queues; the
// composite routes each client command to the child of one role, keeps every child tuned to
// the frequency its roles call for, sequences PTT (a pre-transmit delay, a hang time that mutes
// the receiver and freezes the spectrum) and merges the children's events into one stream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/config.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/ends.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::config {
struct CompositeEntry;
}

namespace corvat::radio {

// The roles one child serves; one radio may serve several.
struct RoleFlags {
  bool tx = false;
  bool rx_audio = false;
  bool spectrum = false;
  bool control = false;
  friend bool operator==(const RoleFlags&, const RoleFlags&) = default;
};

// One child radio as the composite sees it. Its position in the list is its index.
struct ChildLink {
  // Shown to the user before the child's own error texts ("<name>: ...").
  std::string name;
  base::Sender<radio_messages::RadioCommand> commands;
  base::Receiver<RadioEvent> events;
  RoleFlags roles;
};

// The children's streams the client gets: the `rx_audio` child's audio (stereo f32 blocks at
// 48 kHz) and the `spectrum` child's spectrum, monitor and transmit spectrum rows.
struct RoleStreams {
  base::Receiver<std::vector<float>> rx_audio;
  base::Receiver<spectrum::SpectrumFrame> spectrum;
  base::Receiver<spectrum::SpectrumFrame> monitor_spectrum;
  base::Receiver<spectrum::SpectrumFrame> tx_spectrum;
};

// Tracking (how each child is tuned relative to the composite's frequency) and transmit
// sequencing. Offsets in Hz, calibrations in parts per million, times in ms.
struct CompositeSettings {
  config::SpectrumFollows spectrum_follows = config::SpectrumFollows::Rx;
  std::int64_t rx_offset_hz = 0;
  double rx_cal_ppm = 0.0;
  std::int64_t spectrum_offset_hz = 0;
  double spectrum_cal_ppm = 0.0;
  // Between the client's PTT and the transmitter's (a receiver's relay or preamp settles).
  std::uint64_t pre_tx_delay_ms = 0;
  // After PTT drops, the receiver stays muted and the spectrum frozen this long.
  std::uint64_t hang_ms = 0;
  bool rx_mute_on_tx = true;
  bool spectrum_freeze_on_tx = true;

  static CompositeSettings of(const config::CompositeEntry& entry);
};

class CompositeRadio {
 public:
  // Creates the composite's queues; touches no child.
  CompositeRadio(std::vector<ChildLink> children, RoleStreams streams, CompositeSettings settings,
                 base::Clock& clock = base::default_clock());

  // The orchestrator. Ends on Stop, a closed command queue or the end of every child; each
  // way it stops every child and waits up to 3 s for `child_tasks`. Fails at once, touching
  // nothing, with "composite: streams already taken" or "composite: cmd_rx already taken".
  static boost::asio::awaitable<std::expected<void, std::string>> run(CompositeRadio radio);

  std::vector<ChildLink> children;
  // The children's own tasks, filled in by the opener before the orchestrator starts.
  std::vector<base::JoinHandle<void>> child_tasks;
  CompositeSettings settings;
  base::Clock* clock;

  TaskEnds task_ends;
  RadioEnds ends;
  std::optional<RoleStreams> role_streams;
  // Where the client's receive audio goes; none: the `rx_audio` child's audio is discarded.
  std::optional<base::Sender<std::vector<float>>> audio_sink;
};

}  // namespace corvat::radio
