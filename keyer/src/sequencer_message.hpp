// A MIDI sequencer event as the paddle callback takes it: the message's bytes and the time the
// sequencer stamped on it when the controller sent it (microseconds on the subscription's queue,
// 0 when the event carries no real-time stamp).
//
//   if (auto m = sequencer_message(*ev)) callback(m->bytes(), m->timestamp_us);
#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvat::keyer {

struct SequencerMessage {
  std::array<std::uint8_t, 3> data{};
  std::size_t size = 0;
  std::uint64_t timestamp_us = 0;
  std::span<const std::uint8_t> bytes() const noexcept { return {data.data(), size}; }
};

// Note on, note off and controller events; nothing for the others.
std::optional<SequencerMessage> sequencer_message(const snd_seq_event_t& ev) noexcept;

}  // namespace corvat::keyer
