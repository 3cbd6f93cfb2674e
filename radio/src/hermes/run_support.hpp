// Small pieces the run loop is built from: the microphone source over a sound-card capture
// ring, and the CW keyer's paddle input made from the keyer settings.
//
//   RingMicSource mic(std::move(capture));        // what the microphone thread hands back
//   mic.read(buffer);                             // never waits
//   auto input = build_keyer_input(config);       // keyboard paddle (+ serial/MIDI paddle)
//   input.keyboard.inject(event);                 // the client's paddle events
//   KeyerHandle::spawn(config, std::move(input.input), sidetone);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/audio/ring.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/radio-messages/keyer_config.hpp"

namespace corvat::radio {

// A microphone source over the consuming end of a capture ring (single producer: the
// sound card's callback; single consumer: the radio task).
class RingMicSource final : public audio::MicSource {
 public:
  explicit RingMicSource(audio::CaptureConsumer ring) : ring_(std::move(ring)) {}
  std::size_t available() override { return ring_.available(); }
  std::size_t read(std::span<float> dest) override { return ring_.pop(dest); }

 private:
  audio::CaptureConsumer ring_;
};

struct KeyerInput {
  keyer::KeyboardPaddleHandle keyboard;
  std::unique_ptr<keyer::PaddleInput> input;
  // The MIDI messages an external paddle sees; present exactly when one is configured.
  std::optional<base::Receiver<keyer::MidiMessage>> external_receiver;
};

// The keyboard paddle alone, or merged with a lazily opened serial or MIDI paddle when the
// settings name one (one "keyer-input" thread per source).
KeyerInput build_keyer_input(const radio_messages::KeyerConfig& config);

}  // namespace corvat::radio
