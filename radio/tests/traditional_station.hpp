// A CAT radio's audio pump with everything around it, for the pump's and the transmit
// loop's tests: the card's two rings (the test plays the card: it fills the capture ring and
// empties the playback ring), the session's microphone, audio sink, spectrum and event
// queues, the frame pool, a fake CAT radio and the task's state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/audio/ring.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/radio_state.hpp"
#include "traditional/traditional_pump.hpp"
#include "traditional/traditional_tx_loop.hpp"
#include "corvat/testing/async.hpp"
#include "fake_transceiver.hpp"

namespace corvat::radio::traditional_station {

using namespace corvat::radio::traditional;

struct Station {
  explicit Station(std::uint16_t rx_channels = 1, std::uint16_t tx_channels = 2,
                   radio_messages::DspProfile profile = radio_messages::dsp_profile::Full{},
                   std::size_t tx_ring = 48'000)
      : state(RadioState::create(protocol::HwType{}, protocol::ProtocolVersion::P1, 1)),
        tx_backend(profile, state.tx.mode, 1024) {
    state.dsp_profile = profile;
    tx_backend.apply_tx_state(state.tx, 4096, 600.0);
    auto [rx_p, rx_c] = audio::make_sample_ring(48'000);
    auto [tx_p, tx_c] = audio::make_sample_ring(tx_ring);
    card_rx = std::move(rx_p);
    card_tx = std::move(tx_c);
    io.rx = std::move(rx_c);
    io.rx_channels = rx_channels;
    io.tx = std::move(tx_p);
    io.tx_channels = tx_channels;
    auto mic_parts = audio::MicBuffer::create();
    mic_writer.emplace(std::move(mic_parts.writer));
    mic = audio::mic::buffer_source(mic_parts.reader);
    std::tie(rx_out_tx, rx_out_rx) = base::channel<std::vector<float>>(64);
    std::tie(spectrum_tx, spectrum_rx) = base::channel<spectrum::SpectrumFrame>(8);
    std::tie(events_tx, events_rx) = base::channel<RadioEvent>(event_queue_capacity);
  }

  // One tick; an on-air loop that ended is unkeyed at once, as the radio task does.
  void tick() {
    PumpContext ctx{state,         io,          tx_backend, block_size, loop,
                    mic.get(),     &rx_out_tx,  pool.get(), spectrum_tx, events_tx,
                    rx_source,     client_tx_dsp, scope_active, rx_audio_gain, volume,
                    tx_audio_gain, tx_peak};
    if (!pump_audio(pump, ctx)) return;
    auto loop_ctx = loop_context();
    testing::run_awaitable(end_on_air_playback(loop_ctx));
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }

  TxLoopContext loop_context() { return TxLoopContext{loop, state.tx, *cat, events_tx, keying, mic.get(), &pump.tune, &clock}; }

  // The session's side: every stereo block received since the last call, flattened, each
  // buffer given back to the pool as the session's audio sender does.
  std::vector<float> sink() {
    std::vector<float> out;
    while (auto block = rx_out_rx.try_recv()) {
      out.insert(out.end(), block->begin(), block->end());
      pool->put(std::move(*block));
    }
    return out;
  }
  std::vector<spectrum::SpectrumFrame> frames() {
    std::vector<spectrum::SpectrumFrame> out;
    while (auto f = spectrum_rx.try_recv()) out.push_back(std::move(*f));
    return out;
  }
  std::vector<RadioEvent> events() {
    std::vector<RadioEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // What the card played since the last call (interleaved, tx_channels wide).
  std::vector<float> played() {
    std::vector<float> out(card_tx.available());
    out.resize(card_tx.pop(out));
    return out;
  }

  RadioState state;
  AudioIo io;
  audio::SampleProducer card_rx;
  audio::SampleConsumer card_tx;
  TxBackend tx_backend;
  std::size_t block_size = 1024;
  TxLoop loop;
  CatKeying keying;
  std::optional<audio::MicBuffer> mic_writer;
  std::unique_ptr<audio::MicSource> mic;
  std::shared_ptr<FramePool> pool = std::make_shared<FramePool>();
  base::Sender<std::vector<float>> rx_out_tx;
  base::Receiver<std::vector<float>> rx_out_rx;
  base::Sender<spectrum::SpectrumFrame> spectrum_tx;
  base::Receiver<spectrum::SpectrumFrame> spectrum_rx;
  base::Sender<RadioEvent> events_tx;
  base::Receiver<RadioEvent> events_rx;
  radio_messages::RxAudioSource rx_source = radio_messages::RxAudioSource::Radio;
  bool client_tx_dsp = false;
  bool scope_active = false;
  float rx_audio_gain = 1.0f;
  float volume = 1.0f;
  float tx_audio_gain = 1.0f;
  float tx_peak = 0.0f;
  cat::CatCapabilities caps;
  base::ManualClock clock;
  std::shared_ptr<fake_transceiver::FakeTransceiver> cat = std::make_shared<fake_transceiver::FakeTransceiver>(caps, clock);
  AudioPump pump;
};

}  // namespace corvat::radio::traditional_station
