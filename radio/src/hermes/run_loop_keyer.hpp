// The run loop's keyer control: the keyer thread and its events, the paddle the client's
// paddle messages reach, the external (MIDI) input, the keyer configuration and the sidetone
// the keyer and the local output share. Private to the radio library.
//
//   KeyerControl keyer(radio);
//   keyer.handle(command, is_cw(tx_mode));          // SetKeyer*, macros, paddle events
//   keyer.mode_changed(is_cw(rx_mode));             // starts or stops with CW
//   while (auto ev = keyer.next_event()) { … }      // key and PTT edges for the chain, timed
#pragma once

#include <memory>
#include <optional>

#include "corvat/audio/sidetone.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/keyer/handle.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::detail {

class KeyerControl {
 public:
  explicit KeyerControl(Radio& radio);
  KeyerControl(const KeyerControl&) = delete;
  KeyerControl& operator=(const KeyerControl&) = delete;
  ~KeyerControl();

  // True when the command was a keyer command (taken here whatever its effect).
  bool handle(const RadioCommand& command, bool tx_is_cw);
  // A receive-mode change: an enabled keyer runs only in CW.
  void mode_changed(bool cw);
  // At the loop's start: a keyer the radio's settings want runs at once in CW (a session that
  // connected to this radio again, or a link that came back).
  void resume(bool tx_is_cw);
  // The straight key from a client: the sidetone follows it.
  void key_sidetone(bool down);
  void stop();

  bool running() const { return keyer_.has_value(); }
  // Practice: the keyer keys the sidetone, never the transmitter.
  bool practice() const { return settings_.practice; }
  std::optional<keyer::TimedKeyerEvent> next_event();
  // The external input's messages go to the session as keyer output.
  void forward_midi();
  const std::shared_ptr<audio::Sidetone>& sidetone() const { return sidetone_; }

 private:
  struct Commands;
  void start();
  void restart_inputs();

  Radio& radio_;
  // The radio's own: they outlive this loop.
  KeyerSettings& settings_;
  std::shared_ptr<audio::Sidetone> sidetone_;
  std::optional<keyer::KeyerHandle> keyer_;
  std::optional<base::Receiver<keyer::TimedKeyerEvent>> events_;
  std::optional<keyer::KeyboardPaddleHandle> paddle_;
  std::optional<base::Receiver<keyer::MidiMessage>> midi_;
};

}  // namespace corvat::radio::detail
