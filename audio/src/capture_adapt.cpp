/*
 * Converts blocks of interleaved device samples to the caller's channel count and rate and pushes
 * them into a sample ring. Creation decides which stages are needed: averaging all channels to
 * mono, resampling through soxr, both or neither. Processing runs a block through those stages in
 * that order, so the resampler works on the caller's channels. Frames that do not fill a resampler
 * chunk are kept for the next block, so blocks must arrive in order and the adapter carries state
 * between calls.
 */
#include "capture_adapt.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvat::audio {

namespace {
constexpr std::size_t initial_scratch_frames = 4096;
// 5 ms of device audio per conversion call bounds the latency the chunking adds.
constexpr std::size_t min_chunk_frames = 64;
}  // namespace

void CaptureAdapter::SoxrDeleter::operator()(void* soxr) const noexcept {
  soxr_delete(static_cast<soxr_t>(soxr));
}

std::expected<CaptureAdapter, std::string> CaptureAdapter::create(std::uint32_t device_rate,
                                                                  std::uint16_t device_channels,
                                                                  std::uint32_t caller_rate,
                                                                  std::uint16_t caller_channels) {
  // Channel counts must match unless the caller wants mono from a wider device: 2 to 1 is
  // accepted, 1 to 2 and 6 to 2 are refused.
  if (device_channels != caller_channels && !(caller_channels == 1 && device_channels >= 2))
    return std::unexpected(
        fmt::format("cannot present a {}-channel device as {} channels", device_channels, caller_channels));
  CaptureAdapter adapter;
  if (device_channels != caller_channels)
    adapter.mixdown_.reset(new Mixdown{device_channels, std::vector<float>(initial_scratch_frames, 0.0f)});
  if (device_rate == caller_rate) return adapter;

  auto r = std::make_unique<Resampler>();
  r->channels = std::max<std::size_t>(caller_channels, 1);
  // 48000 Hz gives chunks of 240 frames; 8000 Hz would give 40 and is raised to 64.
  r->chunk_frames = std::max<std::size_t>(device_rate / 200, min_chunk_frames);
  if (device_rate == 0 || caller_rate == 0)
    return std::unexpected(fmt::format("no {} -> {} Hz resampler: {}", device_rate, caller_rate, "invalid io-rate"));
  soxr_error_t error = nullptr;
  // The _S types are split: soxr reads and writes one buffer per channel, hence the pointer arrays
  // below.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t converter = soxr_create(device_rate, caller_rate, static_cast<unsigned>(r->channels), &error, &io, &quality,
                                 &runtime);
  if (error || !converter) {
    if (converter) soxr_delete(converter);
    return std::unexpected(
        fmt::format("no {} -> {} Hz resampler: {}", device_rate, caller_rate, error ? error : "unknown error"));
  }
  r->converter.reset(converter);
  double ratio = static_cast<double>(caller_rate) / device_rate;
  // The converter may hand out a little more than the ratio in one call while it drains
  // its own buffering; what does not fit stays inside it for the next call.
  r->max_out = static_cast<std::size_t>(std::ceil(r->chunk_frames * ratio)) + 64;
  r->input.assign(r->channels, std::vector<float>(r->chunk_frames, 0.0f));
  r->output.assign(r->channels, std::vector<float>(r->max_out, 0.0f));
  // These pointers stay valid because the channel buffers are not resized afterwards.
  for (auto& c : r->input) r->input_ptrs.push_back(c.data());
  for (auto& c : r->output) r->output_ptrs.push_back(c.data());
  r->interleaved.assign(r->channels * r->max_out, 0.0f);
  adapter.resampler_ = std::move(r);
  return adapter;
}

void CaptureAdapter::push_counted(std::span<const float> samples, SampleProducer& ring,
                                  std::atomic<std::size_t>& overrun) {
  std::size_t taken = ring.push(samples);
  // Samples that find no room are dropped and counted: if 400 of 480 fit, 80 are added.
  if (taken < samples.size()) overrun.fetch_add(samples.size() - taken, std::memory_order_relaxed);
}

void CaptureAdapter::process(std::span<const float> block, SampleProducer& ring, std::atomic<std::size_t>& overrun) {
  if (passthrough()) return push_counted(block, ring, overrun);

  std::span<const float> signal = block;
  if (mixdown_) {
    std::size_t channels = mixdown_->device_channels;
    std::size_t frames = block.size() / channels;
    if (mixdown_->scratch.size() < frames) mixdown_->scratch.resize(frames, 0.0f);
    // Averaging instead of summing keeps the mix within the range of its inputs: 0.5 and 0.3 give
    // 0.4.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += block[i * channels + c];
      mixdown_->scratch[i] = sum * scale;
    }
    signal = std::span<const float>(mixdown_->scratch.data(), frames);
  }
  if (!resampler_) return push_counted(signal, ring, overrun);

  Resampler& r = *resampler_;
  std::size_t frames = signal.size() / r.channels;
  std::size_t consumed = 0;
  while (consumed < frames) {
    // With 240-frame chunks, 100 frames held over and a 480-frame block, the passes take 140, 240
    // and 100 frames; the last 100 wait for the next block.
    std::size_t take = std::min(frames - consumed, r.chunk_frames - r.filled);
    for (std::size_t c = 0; c < r.channels; ++c)
      for (std::size_t i = 0; i < take; ++i) r.input[c][r.filled + i] = signal[(consumed + i) * r.channels + c];
    r.filled += take;
    consumed += take;
    if (r.filled < r.chunk_frames) break;  // the rest of the chunk comes with the next block
    r.filled = 0;
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    soxr_process(static_cast<soxr_t>(r.converter.get()), r.input_ptrs.data(), r.chunk_frames, &in_done,
                 r.output_ptrs.data(), r.max_out, &out_done);
    // Only the out_done frames are interleaved again and pushed; a call may yield none while the
    // converter fills its own buffering.
    for (std::size_t i = 0; i < out_done; ++i)
      for (std::size_t c = 0; c < r.channels; ++c) r.interleaved[i * r.channels + c] = r.output[c][i];
    push_counted(std::span<const float>(r.interleaved.data(), out_done * r.channels), ring, overrun);
  }
}

}  // namespace corvat::audio

