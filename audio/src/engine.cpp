/*
 * Opens and closes an engine's capture and playback streams on the selected devices and gives the
 * caller the other end of each stream's sample ring. On capture, the device callback passes blocks
 * through a CaptureAdapter into the ring and counts what does not fit, which a helper thread logs.
 * On playback, the callback lets a PlaybackState fill the device's buffer from the ring. Capture
 * retries with formats the device advertises; playback makes one attempt. Starting a stream first
 * stops the previous one in that direction, and a newly selected device takes effect at the next
 * start.
 */
#include "corvat/base/last_words.hpp"
#include "corvat/audio/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>
#include <stop_token>
#include <thread>

#include "capture_adapt.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/thread_rank.hpp"
#include "playback.hpp"

namespace corvat::audio {

namespace {

constexpr std::string_view engine_log_target = "corvat_audio::engine";
// The engine never asks for a buffer size: the device's default is always requested.
constexpr std::string_view buffer_request = "Default";

using Candidate = std::pair<std::uint32_t, std::uint16_t>;

// A device fits when its channel count is the wanted one, or when mono is wanted and it has
// several channels to mix down. So 2 to 1 passes, while 1 to 2 and 6 to 2 do not.
bool compatible(std::uint16_t device_channels, std::uint16_t wanted) {
  return device_channels == wanted || (wanted == 1 && device_channels >= 2);
}

// The open stream together with the reading end of the ring that its callback fills.
struct BuiltInput {
  std::unique_ptr<Stream> stream;
  CaptureConsumer consumer;
};

// One attempt at opening the device in the given device format while delivering the caller's. Each
// attempt makes its own adapter and ring, so a failed one leaves nothing behind for the next; only
// the drop counter is shared.
std::expected<BuiltInput, std::string> build_input_stream(StreamHost& host, const AudioDevice& device,
                                                          std::uint32_t device_rate, std::uint16_t device_channels,
                                                          std::uint32_t rate, std::uint16_t channels,
                                                          std::size_t capacity,
                                                          std::shared_ptr<std::atomic<std::size_t>> overrun) {
  // The adapter comes first, so a conversion it refuses ends the attempt before the device is
  // touched.
  auto adapter = CaptureAdapter::create(device_rate, device_channels, rate, channels);
  if (!adapter) return std::unexpected(adapter.error());
  // The ring holds samples already converted, so its capacity is counted in the caller's format
  // and not in the device's.
  auto [producer, consumer] = make_sample_ring(capacity);
  auto shared_adapter = std::make_shared<CaptureAdapter>(std::move(*adapter));
  // The callback holds the writing end of the ring and shares the adapter and the counter. None of
  // them lives in the engine object, so the engine can be moved while the stream runs.
  auto data = [shared_adapter, producer = std::move(producer), overrun](std::span<const float> block) mutable {
    shared_adapter->process(block, producer, *overrun);
  };
  auto error = [](const std::string& text) { CORVAT_ERROR(engine_log_target, "Input stream error: {}", text); };
  auto stream = host.build_input_stream(device, StreamSettings{device_rate, device_channels}, std::move(data), error);
  if (!stream) return std::unexpected(stream.error());
  return BuiltInput{std::move(*stream), std::move(consumer)};
}

// One line per second with drops. A stop wakes the wait at once, so stopping a capture (and
// the engine) never waits out a second; drops of the last partial second are reported then.
void overrun_log_thread(std::stop_token stop, const std::string& name,
                        const std::shared_ptr<std::atomic<std::size_t>>& overrun) {
  // The mutex protects no data; the condition variable just needs a lock to wait on.
  std::mutex mutex;
  std::condition_variable_any wake;
  for (bool stopped = false; !stopped;) {
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only by the one-second timeout or by a stop
    // request. A stop still lets this pass finish, which reports the last drops.
    stopped = wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested();
    // Reading and zeroing in one step keeps drops that the audio callback adds at the same moment;
    // they go into the next line.
    std::size_t dropped = overrun->exchange(0);
    if (dropped != 0)
      CORVAT_WARN(engine_log_target, "Input overrun on '{}': dropped {} samples in the last second", name, dropped);
  }
}

}  // namespace

// ---- Engine ------------------------------------------------------------------------------

std::expected<AudioEngine, std::string> AudioEngine::create(std::shared_ptr<StreamHost> host) {
  // A missing default device is not an error here: the engine is still created, and starting that
  // direction fails until a device is selected.
  AudioEngine engine(std::move(host));
  engine.output_device_ = engine.host_->default_device(false);
  engine.input_device_ = engine.host_->default_device(true);
  if (engine.output_device_)
    CORVAT_INFO(engine_log_target, "Default output device: {}", engine.output_device_->name);
  else
    CORVAT_WARN(engine_log_target, "No default output device found");
  if (engine.input_device_)
    CORVAT_INFO(engine_log_target, "Default input device: {}", engine.input_device_->name);
  else
    CORVAT_WARN(engine_log_target, "No default input device found");
  return engine;
}

AudioEngine& AudioEngine::operator=(AudioEngine&& other) noexcept {
  if (this == &other) return *this;
  // The streams being replaced are stopped in the usual way before their members are overwritten.
  // A null host marks an engine that was moved from and has nothing to stop.
  if (host_) {
    stop_playback();
    stop_capture();
  }
  // Moving the host out leaves the other engine with a null one, which is how its destructor knows
  // that it has nothing to stop.
  host_ = std::move(other.host_);
  output_device_ = std::move(other.output_device_);
  input_device_ = std::move(other.input_device_);
  output_stream_ = std::move(other.output_stream_);
  input_stream_ = std::move(other.input_stream_);
  overrun_log_ = std::move(other.overrun_log_);
  return *this;
}

AudioEngine::~AudioEngine() {
  if (!host_) return;  // moved from
  stop_playback();
  stop_capture();
}

// Takes the first capture device with exactly this name. On failure the earlier selection stays,
// and in either case a running capture goes on with the device it was started on.
std::expected<void, std::string> AudioEngine::set_input_device(std::string_view name) {
  auto devices = host_->devices();
  if (!devices) return std::unexpected(fmt::format("Failed to enumerate input devices: {}", devices.error()));
  for (auto& d : *devices) {
    if (d.capture && d.name == name) {
      input_device_ = std::move(d);
      CORVAT_INFO(engine_log_target, "Input device set to '{}'", name);
      return {};
    }
  }
  return std::unexpected(fmt::format("Input device '{}' not found", name));
}

std::expected<void, std::string> AudioEngine::set_output_device(std::string_view name) {
  auto devices = host_->devices();
  if (!devices) return std::unexpected(fmt::format("Failed to enumerate output devices: {}", devices.error()));
  for (auto& d : *devices) {
    if (d.playback && d.name == name) {
      output_device_ = std::move(d);
      CORVAT_INFO(engine_log_target, "Output device set to '{}'", name);
      return {};
    }
  }
  // Some entries are listed only among all devices: prefer one that cannot capture, as
  // it is the playback side of the name.
  auto all = host_->devices();
  if (!all) return std::unexpected(fmt::format("Failed to enumerate all devices: {}", all.error()));
  std::optional<AudioDevice> remembered;
  for (auto& d : *all) {
    if (d.name != name) continue;
    if (!host_->default_config(d, true)) {
      output_device_ = std::move(d);
      CORVAT_INFO(engine_log_target,
                  "Output device set to '{}' (via devices() fallback — output_devices() didn't enumerate it)", name);
      return {};
    }
    // Kept as a copy because the loop goes on looking for an entry without a capture
    // configuration. The first match is used only when no such entry turns up.
    if (!remembered) remembered = d;
  }
  if (remembered) {
    output_device_ = std::move(remembered);
    CORVAT_INFO(engine_log_target, "Output device set to '{}' (fallback to input-flavored Device)", name);
    return {};
  }
  return std::unexpected(fmt::format("Output device '{}' not found", name));
}

// Harmless when nothing is running: the thread is then not joinable and the stream pointer is
// null. start_capture relies on this and calls it every time.
void AudioEngine::stop_capture() {
  if (overrun_log_.joinable()) {
    // The stop request wakes the logger from its wait, so the join does not have to sit out the
    // rest of the second.
    overrun_log_.request_stop();
    overrun_log_.join();
  }
  // Moving the pointer out empties the member, so a second call finds no stream and logs nothing.
  if (auto stream = std::move(input_stream_)) {
    stream.reset();
    CORVAT_INFO(engine_log_target, "Input stream stopped");
  }
}

void AudioEngine::stop_playback() {
  if (auto stream = std::move(output_stream_)) {
    stream.reset();
    CORVAT_INFO(engine_log_target, "Output stream stopped");
  }
}

// The consumer returned yields samples at the requested rate and channel count, whatever format
// the device ends up running in. The previous capture is stopped first, so it is gone even if this
// start fails.
std::expected<CaptureConsumer, std::string> AudioEngine::start_capture(std::uint32_t rate, std::uint16_t channels) {
  stop_capture();
  if (!input_device_) return std::unexpected(std::string("No input device selected"));
  const AudioDevice device = *input_device_;
  const std::string& name = device.name;
  const std::size_t capacity = ring_capacity(rate, channels);
  auto overrun = std::make_shared<std::atomic<std::size_t>>(0);
  CORVAT_INFO(engine_log_target, "Input '{}': requesting {} Hz, {} ch, f32, buffer {}", name, rate, channels,
              buffer_request);

  Candidate used{rate, channels};
  // The first attempt asks the device for the caller's own format, which needs no conversion.
  auto built = build_input_stream(*host_, device, rate, channels, rate, channels, capacity, overrun);
  if (!built) {
    std::string last_error = built.error();
    CORVAT_INFO(engine_log_target, "Input '{}': build failed for {} Hz, {} ch, f32 ({}) — device capabilities follow", name,
                rate, channels, last_error);
    engine::log_device_capabilities(*host_, device, name, true);
    // Either query may fail. The default or the ranges are then simply absent, and with no
    // candidates at all the first build error is the one returned.
    std::optional<DeviceConfig> default_config;
    if (auto d = host_->default_config(device, true)) default_config = *d;
    std::vector<DeviceConfigRange> ranges;
    if (auto r = host_->supported_configs(device, true)) ranges = std::move(*r);
    // Candidates come best first and the first one that opens wins. The ring capacity stays the
    // same throughout, since the caller's format does not change.
    for (auto [r, c] : engine::capture_fallbacks(default_config, ranges, rate, channels)) {
      CORVAT_INFO(engine_log_target, "Input '{}': retrying at {} Hz, {} ch (device-advertised), converting to {} Hz, {} ch",
                  name, r, c, rate, channels);
      built = build_input_stream(*host_, device, r, c, rate, channels, capacity, overrun);
      if (built) {
        used = {r, c};
        break;
      }
      CORVAT_INFO(engine_log_target, "Input '{}': {} Hz, {} ch rejected too ({})", name, r, c, built.error());
      last_error = built.error();
    }
    if (!built)
      return std::unexpected(fmt::format("Failed to build input stream on '{}': {}", name, last_error));
  }

  (void)built->stream->play();
  if (used == Candidate{rate, channels})
    CORVAT_INFO(engine_log_target, "Input stream started: {} Hz, {} ch on '{}'", rate, channels, name);
  else
    CORVAT_INFO(engine_log_target, "Input stream started: {} Hz, {} ch on '{}', converted to {} Hz, {} ch for the caller",
                used.first, used.second, name, rate, channels);

  try {
    // `name` refers into the local `device`, so the thread takes its own copy of the string, and
    // its share of the counter keeps that alive after this function returns.
    overrun_log_ = std::jthread([name, overrun](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "input-overrun-log");
      base::install_signal_stack();
      base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
      overrun_log_thread(stop, name, overrun);
    });
  } catch (const std::exception&) {
    // Drops are still counted, just never reported.
  }
  input_stream_ = std::move(built->stream);
  return std::move(built->consumer);
}

// Unlike capture there is no conversion or retry: the device has to accept this rate and channel
// count, or the start fails after its capabilities are logged. The previous playback is already
// stopped by then.
std::expected<PlaybackProducer, std::string> AudioEngine::start_playback(std::uint32_t rate, std::uint16_t channels,
                                                                         std::shared_ptr<Sidetone> sidetone,
                                                                         bool low_latency) {
  stop_playback();
  if (!output_device_) return std::unexpected(std::string("No output device selected"));
  const AudioDevice device = *output_device_;
  auto [producer, consumer] = make_sample_ring(ring_capacity(rate, channels));
  CORVAT_INFO(engine_log_target, "Output '{}': requesting {} Hz, {} ch, f32, buffer {}", device.name, rate, channels,
              buffer_request);
  // The playback state takes the reading end of the ring and is kept alive by the callback; the
  // caller gets the writing end.
  auto state = std::make_shared<PlaybackState>(rate, channels, std::move(consumer), std::move(sidetone), low_latency);
  auto data = [state](std::span<float> buffer) { state->fill(buffer); };
  auto error = [](const std::string& text) { CORVAT_ERROR(engine_log_target, "Output stream error: {}", text); };
  auto stream = host_->build_output_stream(device, StreamSettings{rate, channels}, std::move(data), error);
  if (!stream) {
    CORVAT_INFO(engine_log_target, "Output '{}': build failed for {} Hz, {} ch, f32, buffer {} — device capabilities follow",
                device.name, rate, channels, buffer_request);
    engine::log_device_capabilities(*host_, device, device.name, false);
    return std::unexpected(fmt::format("Failed to build output stream on '{}': {}", device.name, stream.error()));
  }
  (void)(*stream)->play();
  CORVAT_INFO(engine_log_target, "Output stream started: {} Hz, {} ch on '{}'", rate, channels, device.name);
  output_stream_ = std::move(*stream);
  return std::move(producer);
}

// ---- Free functions ----------------------------------------------------------------------

namespace engine {

// The rate is fixed at 48000 Hz; only the channel count is chosen. F32 ranges are searched before
// the others, so for one wanted channel, a stereo F32 range beats a mono I16 one and gives 48000
// Hz, 2 ch.
std::pair<std::uint32_t, std::uint16_t> choose_stream_config(std::span<const DeviceConfigRange> ranges,
                                                             std::uint16_t wanted) {
  constexpr std::uint32_t rate = 48000;
  auto pick = [&](bool float_only) -> std::optional<std::uint16_t> {
    std::optional<std::uint16_t> smallest;
    for (const auto& r : ranges) {
      if (float_only && r.format != SampleFormat::F32) continue;
      if (r.min_rate > rate || r.max_rate < rate) continue;
      if (r.channels == wanted) return wanted;
      // Without an exact match, the fewest channels on offer win.
      if (!smallest || r.channels < *smallest) smallest = r.channels;
    }
    return smallest;
  };
  if (auto c = pick(true)) return {rate, *c};
  if (auto c = pick(false)) return {rate, *c};
  // Ranges exist but none includes 48000 Hz. An empty list gives the same answer without the
  // warning.
  if (!ranges.empty())
    CORVAT_WARN(engine_log_target, "device does not advertise {} Hz; requesting it anyway (host may resample)", rate);
  return {rate, wanted};
}

// "1..2 ch, 8000..192000 Hz, I16 I32 F32": the span of channels and rates and the formats.
std::string summarise_configs(std::span<const DeviceConfigRange> configs) {
  // Needs at least one entry, as front() on an empty span is undefined; log_supported_configs
  // returns before calling it with none.
  std::uint16_t min_channels = configs.front().channels;
  std::uint16_t max_channels = min_channels;
  std::uint32_t min_rate = configs.front().min_rate;
  std::uint32_t max_rate = configs.front().max_rate;
  std::vector<SampleFormat> formats;
  for (const auto& c : configs) {
    // Channels and rates are widened separately, so the summary can cover more than the device
    // offers: 1 ch at 8000..16000 Hz and 2 ch at 44100..48000 Hz read as "1..2 ch, 8000..48000
    // Hz".
    min_channels = std::min(min_channels, c.channels);
    max_channels = std::max(max_channels, c.channels);
    min_rate = std::min(min_rate, c.min_rate);
    max_rate = std::max(max_rate, c.max_rate);
    if (std::find(formats.begin(), formats.end(), c.format) == formats.end()) formats.push_back(c.format);
  }
  std::sort(formats.begin(), formats.end());
  std::string out = min_channels == max_channels ? fmt::format("{} ch", min_channels)
                                                 : fmt::format("{}..{} ch", min_channels, max_channels);
  out += fmt::format(", {}..{} Hz,", min_rate, max_rate);
  for (auto format : formats) fmt::format_to(std::back_inserter(out), " {}", to_string(format));
  return out;
}

void log_supported_configs(std::string_view kind, std::string_view name, std::span<const DeviceConfigRange> configs) {
  if (configs.empty()) {
    CORVAT_INFO(engine_log_target, "{} '{}': device advertises no supported configs at all", kind, name);
    return;
  }
  // An ALSA plug device lists every combination of channels, formats and access it can
  // convert to (hundreds): one line says what was found, each combination goes to debug.
  CORVAT_INFO(engine_log_target, "{} '{}': device advertises {} config(s): {}", kind, name, configs.size(),
              summarise_configs(configs));
  for (const auto& c : configs)
    CORVAT_DEBUG(engine_log_target, "{} '{}' supports: {} ch, {}..{} Hz, {}, buffer {}", kind, name, c.channels, c.min_rate,
                 c.max_rate, to_string(c.format), format_buffer_range(c.buffer));
}

// Only logs: a failed query becomes a line of its own, so the caller's build error is left as it
// was.
void log_device_capabilities(StreamHost& host, const AudioDevice& device, std::string_view name, bool input) {
  std::string_view kind = input ? "Input" : "Output";
  if (auto d = host.default_config(device, input))
    CORVAT_INFO(engine_log_target, "{} '{}': device default config is {} Hz, {} ch, {}, buffer {}", kind, name, d->rate,
                d->channels, to_string(d->format), format_buffer_range(d->buffer));
  else
    CORVAT_INFO(engine_log_target, "{} '{}': device reports no default config ({})", kind, name, d.error());
  if (auto configs = host.supported_configs(device, input))
    log_supported_configs(kind, name, *configs);
  else
    CORVAT_INFO(engine_log_target, "{} '{}': can't query supported configs ({})", kind, name, configs.error());
}

std::vector<Candidate> capture_fallbacks(const std::optional<DeviceConfig>& default_config,
                                         std::span<const DeviceConfigRange> ranges, std::uint32_t rate,
                                         std::uint16_t channels) {
  std::vector<Candidate> ranged;
  for (const auto& r : ranges) {
    if (!compatible(r.channels, channels)) continue;
    // Only the two ends of a range are candidates. A range with equal ends adds the same pair
    // twice, and the search in `kept` drops the second.
    ranged.emplace_back(r.min_rate, r.channels);
    ranged.emplace_back(r.max_rate, r.channels);
  }
  // The rates are unsigned, so the smaller is taken from the larger to avoid wrapping round.
  auto distance = [rate](std::uint32_t r) { return r > rate ? r - rate : rate - r; };
  std::stable_sort(ranged.begin(), ranged.end(), [&](const Candidate& a, const Candidate& b) {
    if (distance(a.first) != distance(b.first)) return distance(a.first) < distance(b.first);
    bool a_exact = a.second == channels;
    bool b_exact = b.second == channels;
    if (a_exact != b_exact) return a_exact;
    // At equal distance and equal channel match the higher rate goes first: for 16000 Hz, 24000
    // comes before 8000.
    return a.first > b.first;
  });
  std::vector<Candidate> all;
  if (default_config) all.emplace_back(default_config->rate, default_config->channels);
  all.insert(all.end(), ranged.begin(), ranged.end());
  std::vector<Candidate> kept;
  for (const auto& c : all) {
    if (kept.size() == 3) break;
    // The default was not filtered above, so its channels are checked here. The requested format
    // itself is skipped because start_capture has just failed with it.
    if (c.first == 0 || !compatible(c.second, channels) || c == Candidate{rate, channels}) continue;
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
    kept.push_back(c);
  }
  return kept;
}

}  // namespace engine

}  // namespace corvat::audio
