// Starting a radio of each kind from its entry: the device brought up, the radio object built,
// the ends its driver asked for taken, and its task spawned. Both drivers call these: the
// session's openers (`open.hpp`, every end) and the composite's (the ends of a child's roles).
//
//   auto started = co_await start_cat(entry, Wiring::all(), log, clock);
//   if (!started) ... started.error() ...                 // the caller words the failure
//   auto events = started->ends.take_events();
//   co_await started->ready->recv_for(...);               // CAT and RTL-SDR radios report ready
//
// A receiver the driver did not ask for stays with the radio object (its rows are dropped
// when the queue is full).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/radio/ends.hpp"

namespace corvat::radio {
class FramePool;
class Radio;
}

namespace corvat::devices {

// What a radio task sends once its device is up, or why it is not.
using Readiness = std::expected<void, std::string>;

// The ends a driver takes from the radio; the event receiver and a command sender always.
struct Wiring {
  bool audio = true;           // the receive audio queue (256 stereo blocks) and a frame pool
  bool spectrum = true;        // the receive spectrum rows
  bool transmit_rows = true;   // the monitor and transmit spectrum rows
  bool mic = true;             // a microphone buffer whose reader the radio gets

  static Wiring all() { return {}; }
};

// How the task reports its end, under `target` (the driver's log target): `exited` followed
// by the error's text at error level when it ended with an error, then `finished` at debug
// level unless it is empty.
struct TaskLog {
  std::string_view target;
  std::string exited;
  std::string finished;
};

// A started radio: the ends taken, the task, and for a CAT or RTL-SDR radio its readiness.
struct StartedRadio {
  radio::RadioEnds ends;
  // The writer of the microphone buffer the radio reads (when wired).
  std::optional<audio::MicBuffer> mic;
  // Spent audio blocks go back to the radio through it (when audio is wired).
  std::shared_ptr<radio::FramePool> frame_pool;
  // Where spectrum rows' bins go back to once sent; none for a radio that makes its rows anew.
  std::shared_ptr<radio::FramePool> spectrum_pool;
  base::JoinHandle<void> task;
  // None for a Hermes-class radio: its task reports nothing before it connects.
  std::optional<base::OneshotReceiver<Readiness>> ready;
};

// Why a device could not be brought up; the caller words it for its operator.
struct StartFailure {
  // The device's own text.
  std::string cause;
  // The blocking open ended abnormally (an RTL-SDR dongle).
  bool panicked = false;
};

using StartResult = std::expected<StartedRadio, StartFailure>;

// The transceiver opened (five attempts on a serial port) and wrapped in a CAT radio. With
// `reopen` a radio whose link drops (a network radio gone silent, a serial port gone) is
// opened again while the task lives.
boost::asio::awaitable<StartResult> start_cat(config::TraditionalCfg entry, Wiring wiring, TaskLog log,
                                              base::Clock& clock, bool reopen = false);

// The dongle opened on the blocking pool and read by an RTL-SDR radio. A receiver has no
// microphone: a wired microphone's reader is dropped, its writer kept for the driver.
boost::asio::awaitable<StartResult> start_rtl(config::RtlEntry entry, Wiring wiring, TaskLog log);

// What a Hermes-class radio object held when its task ended (its settings as its session left
// them), for a caller that opens the same radio again later.
using RadioLeft = std::function<void(const radio::Radio&)>;

// A Hermes-class radio (or the FLEX-1500 behind its own link) built by the caller, its task
// spawned on `executor`; `left`, when given, is called with the radio once its task has run
// to its end (not when the task is aborted).
StartedRadio start_hermes(const boost::asio::any_io_executor& executor, radio::Radio radio, Wiring wiring, TaskLog log,
                          RadioLeft left = {});

}  // namespace corvat::devices
