// A CAT radio's 10 ms audio pump: the radio's receive audio to the session and the
// panadapter, the microphone to a capture or a transmit-loop recording, a loop preview to
// the session, and while transmitting one tick of TUNE tone, loop playback or microphone
// audio (through the transmit chain up to its modulator) to the radio's audio input.
//
//   AudioPump pump;                                       // a loop resource of the radio task
//   PumpContext ctx{state, io, tx_backend, block_size, ...};
//   if (pump_audio(pump, ctx)) co_await end_on_air_playback(loop_ctx);   // every 10 ms
//
// A tick allocates nothing once its buffers have grown: session blocks and panadapter rows
// come from the frame pool when the session gives them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"
#include "traditional/traditional_audio.hpp"
#include "traditional/traditional_audio_io.hpp"
#include "traditional/traditional_tx_loop.hpp"

namespace corvat::radio {
class FramePool;
}

namespace corvat::radio::traditional {

// The pump's own buffers and counters, kept from tick to tick.
struct AudioPump {
  RxAudio rx;
  AudioPanadapter panadapter;
  TuneTone tune;                                      // holds the tone's phase
  std::vector<float> mic_scratch = std::vector<float>(960);
  std::vector<float> preview;                         // one tick of loop preview
  std::vector<float> tx_waiting;                      // transmit samples short of a DSP block
  std::vector<IqSample> tx_block;
  std::vector<float> tx_out;
  std::uint32_t tx_pump_ticks = 0;
  // Microphone samples the last tick took for a voice transmission (0 in any other tick).
  std::size_t mic_heard = 0;
};

// What one tick reads and writes of the radio task; references into its record.
struct PumpContext {
  RadioState& state;      // the transmitter's PTT, TUNE and microphone gain; receiver 0
  AudioIo& audio;         // the card's (or network radio's) rings
  TxBackend& tx_dsp;      // its full chain processes voice when the server does
  std::size_t block_size;  // the transmit DSP block: 64 in CW modes, 1024 otherwise
  TxLoop& loop;
  audio::MicSource* mic;                      // none until the session installs one
  base::Sender<std::vector<float>>* rx_out;   // none until the opener installs one
  FramePool* pool;                            // none: every block is a new one
  base::Sender<spectrum::SpectrumFrame>& spectrum;
  base::Sender<RadioEvent>& events;
  radio_messages::RxAudioSource rx_source;
  bool client_tx_dsp;
  bool scope_active;      // the radio's own scope draws the panadapter
  float rx_audio_gain;
  float volume;
  float tx_audio_gain;
  float& tx_peak;         // the largest transmit level since the last meter tick
};

// One 10 ms tick. True when a one-shot on-air loop playback reached its end in this tick:
// the caller then unkeys with `end_on_air_playback` at once.
bool pump_audio(AudioPump& pump, PumpContext& ctx);

}  // namespace corvat::radio::traditional
