// How a CAT radio's audio reaches the radio task's two rings: a thread that owns the radio's
// USB sound card, or two bridge tasks for a radio that sends its audio over the LAN.
//
//   auto io = co_await spawn_audio_thread(options.audio_in, options.audio_out);
//   if (!io) fail(fmt::format("audio device unavailable: {}", io.error()));
//   io->rx.pop(samples);                       // capture ring, interleaved, rx_channels wide
//   io->tx.push(samples);                      // playback ring, tx_channels wide
//   // dropping *io stops both streams, ends the thread and releases the card
//
// Sound-card streams are created, run and dropped on one thread ("traditional-radio-audio");
// the task meets it only through the single-producer single-consumer rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/ring.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"

namespace corvat::radio::traditional {

struct DeviceLoss {
  std::atomic<bool> input{false};
  std::atomic<bool> output{false};
};

struct AudioIo {
  audio::CaptureConsumer rx;
  std::uint32_t rx_rate = 48'000;
  std::uint16_t rx_channels = 1;
  audio::PlaybackProducer tx;
  std::uint32_t tx_rate = 48'000;
  std::uint16_t tx_channels = 1;
  // Whether the card's capture or playback device went away (unplugged); the streams go on
  // by themselves once it is back. Kept current by the audio thread every 100 ms.
  std::shared_ptr<DeviceLoss> loss = std::make_shared<DeviceLoss>();
  // Joined when the record goes, after `stop` (declared after it, so dropped first) has told
  // it to end: the card is released before the radio task's end is reported.
  std::jthread thread;
  base::OneshotSender<bool> stop;
};

// Starts the audio thread on the named devices (the host's defaults when not named) and waits
// until it has opened capture (48000 Hz, 1 channel preferred) and playback (48000 Hz, 2
// channels preferred), or failed with the engine's message.
boost::asio::awaitable<std::expected<AudioIo, std::string>> spawn_audio_thread(
    std::optional<std::string> audio_in, std::optional<std::string> audio_out,
    std::shared_ptr<audio::StreamHost> host = audio::alsa_host());

// The receive ring of a network radio (48000 samples) and its transmit ring (24000).
inline constexpr std::size_t network_rx_ring = 48'000;
inline constexpr std::size_t network_tx_ring = 24'000;

// Moves the radio's received blocks into the receive ring, dropping what does not fit; ends
// with the radio's stream.
boost::asio::awaitable<void> network_rx_bridge(base::Receiver<std::vector<float>> blocks, audio::SampleProducer ring);

// Every 20 ms sends what the transmit ring holds (at most 4096 samples) to the radio, waiting
// while the radio's queue is full; ends when the radio's stream is gone.
boost::asio::awaitable<void> network_tx_bridge(audio::SampleConsumer ring, base::Sender<std::vector<float>> blocks,
                                               base::Clock& clock);

}  // namespace corvat::radio::traditional
