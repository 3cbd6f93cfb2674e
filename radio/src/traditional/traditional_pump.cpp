#include "traditional/traditional_pump.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "corvat/base/log.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::traditional {

namespace {

constexpr std::string_view pump_log_target = "corvat_radio::traditional";
// One diagnostic line per 50 transmitting ticks (500 ms), at debug level: a transmission of a
// few minutes would otherwise fill the log with hundreds of them.
constexpr std::uint32_t pump_diagnostic_every = 50;
// Transmit audio kept beyond one DSP block while the card takes nothing (a stalled stream):
// 100 ms. Older audio is dropped rather than held without bound and sent late.
constexpr std::size_t tx_stall_kept = 4'800;

// What one transmitting tick took in, for its diagnostic line.
struct TxIntake {
  std::size_t mic_available = 0;
  std::size_t taken = 0;
  float mic_peak = 0;
};

void pump_receive(AudioPump& pump, PumpContext& ctx) {
  const bool wanted = ctx.rx_source == radio_messages::RxAudioSource::Radio && !ctx.loop.previewing();
  const auto kept = pump.rx.take(ctx.audio.rx, ctx.audio.rx_channels, wanted, ctx.rx_audio_gain, ctx.volume);
  if (ctx.rx_out) send_stereo(*ctx.rx_out, kept, ctx.pool);
  if (ctx.scope_active) return;
  const auto& rx0 = ctx.state.receivers.at(0);
  pump.panadapter.push(pump.rx.whole_tick(), rx0.mode, rx0.frequency, ctx.spectrum, ctx.pool);
}

void pump_preview(AudioPump& pump, PumpContext& ctx) {
  if (!ctx.loop.previewing()) return;
  pump.preview.resize(tx_samples_per_tick);
  bool ended = false;
  const std::size_t n = play_loop(*ctx.loop.buffer, pump.preview, ended);
  if (ctx.rx_out) send_stereo(*ctx.rx_out, std::span(pump.preview).first(n), ctx.pool);
  if (!ended) return;
  ctx.loop.playing = false;
  send_loop_status(ctx.loop, ctx.events);
}

// Appends the microphone's next samples (at most one tick, at most the scratch size).
TxIntake take_voice(AudioPump& pump, audio::MicSource& mic) {
  TxIntake in{.mic_available = mic.available()};
  const std::size_t want = std::min({in.mic_available, pump.mic_scratch.size(), tx_samples_per_tick});
  in.taken = mic.read(std::span(pump.mic_scratch).first(want));
  for (float s : std::span(pump.mic_scratch).first(in.taken)) {
    pump.tx_waiting.push_back(s);
    in.mic_peak = std::max(in.mic_peak, std::abs(s));
  }
  return in;
}

// Appends one tick of the loop's playback; the operator's live audio meanwhile is dropped.
TxIntake take_loop(AudioPump& pump, PumpContext& ctx, bool& ended) {
  TxIntake in{.mic_available = ctx.mic ? ctx.mic->available() : 0};
  if (ctx.mic) drain_mic(*ctx.mic);
  const std::size_t start = pump.tx_waiting.size();
  pump.tx_waiting.resize(start + tx_samples_per_tick);
  const std::size_t n = play_loop(*ctx.loop.buffer, std::span(pump.tx_waiting).subspan(start), ended);
  pump.tx_waiting.resize(start + n);
  return in;
}

void log_tx_diagnostics(const AudioPump& pump, const PumpContext& ctx, const TxIntake& in) {
  CORVAT_DEBUG(pump_log_target,
              "pump_tx_audio: mic_avail={} taken={} mic_peak={:.4f} tx_dsp_buf={} tx_ring_free={} block_size={} "
              "server_dsp={}",
              in.mic_available, in.taken, in.mic_peak, pump.tx_waiting.size(), ctx.audio.tx.room(), ctx.block_size,
              !ctx.client_tx_dsp);
}

// Whole DSP blocks, while the card's ring has room for one in every channel.
void write_tx_blocks(AudioPump& pump, PumpContext& ctx) {
  const TxState& tx = ctx.state.tx;
  const bool plain = tx.tune_enabled || ctx.client_tx_dsp;
  const double gain = plain ? 1.0 : std::pow(10.0, tx.mic_gain_db / 20.0);
  dsp::TxDsp* chain = plain ? nullptr : ctx.tx_dsp.full();
  const std::size_t block = std::max<std::size_t>(ctx.block_size, 1);
  const std::size_t channels = std::max<std::uint16_t>(ctx.audio.tx_channels, 1);
  pump.tx_block.resize(block);
  pump.tx_out.resize(block);
  std::size_t used = 0;
  while (pump.tx_waiting.size() - used >= block && ctx.audio.tx.room() >= block * channels) {
    for (std::size_t i = 0; i < block; ++i) pump.tx_block[i] = {gain * pump.tx_waiting[used + i], 0.0};
    used += block;
    if (chain) chain->process_audio(pump.tx_block);
    for (std::size_t i = 0; i < block; ++i) pump.tx_out[i] = static_cast<float>(pump.tx_block[i].real());
    write_tx_block(pump.tx_out, ctx.tx_audio_gain, ctx.audio.tx_channels, ctx.audio.tx, ctx.tx_peak);
  }
  const std::size_t kept = std::min(pump.tx_waiting.size() - used, block + tx_stall_kept);
  pump.tx_waiting.erase(pump.tx_waiting.begin(), pump.tx_waiting.end() - static_cast<std::ptrdiff_t>(kept));
}

// True when a one-shot on-air playback ended in this tick.
bool pump_transmit(AudioPump& pump, PumpContext& ctx) {
  const TxState& tx = ctx.state.tx;
  TxIntake in;
  bool loop_ended = false;
  if (tx.tune_enabled) {
    in.mic_available = ctx.mic ? ctx.mic->available() : 0;
    pump.tune.produce(tx.tune_power, ctx.mic, pump.tx_waiting);
  } else if (ctx.loop.playing_on_air()) {
    in = take_loop(pump, ctx, loop_ended);
  } else if (!ctx.mic) {
    CORVAT_INFO(pump_log_target, "pump_tx_audio: PTT on but no mic_source attached");
    return false;
  } else {
    in = take_voice(pump, *ctx.mic);
    pump.mic_heard = in.taken;
  }
  if (++pump.tx_pump_ticks % pump_diagnostic_every == 0) log_tx_diagnostics(pump, ctx, in);
  write_tx_blocks(pump, ctx);
  return loop_ended;
}

}  // namespace

bool pump_audio(AudioPump& pump, PumpContext& ctx) {
  pump.mic_heard = 0;
  pump_receive(pump, ctx);
  feed_mic_to_loop(ctx.loop, ctx.mic, pump.mic_scratch, ctx.events);
  pump_preview(pump, ctx);
  if (ctx.state.tx.ptt) return pump_transmit(pump, ctx);
  pump.tx_waiting.clear();
  write_rx_silence(ctx.audio.tx, ctx.audio.tx_channels, pump.mic_scratch.size());
  return false;
}

}  // namespace corvat::radio::traditional
