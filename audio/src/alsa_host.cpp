// The sound-card stream facility over ALSA: device names from the PCM name hints and the
// cards' PCM devices, capabilities from hw_params ranges, and one worker thread per
// stream moving 32-bit float periods between the device and the stream's callback.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvat/base/last_words.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/thread_rank.hpp"
#include "device_retry.hpp"
#include "stream_pace.hpp"

namespace corvat::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view alsa_host_log_target = "corvat_audio::engine";
// Periods of 10 ms in a 40 ms buffer: low latency for the sidetone, room for jitter.
constexpr unsigned period_us = 10'000;
constexpr unsigned buffer_us = 40'000;
// Plugins such as "null" accept any channel count; list only what a sound card has.
constexpr unsigned max_listed_channels = 32;

// alsa-lib writes its own diagnostics to standard error; route them into our log instead.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // vsnprintf cuts a message longer than 511 characters and still terminates it, so a long
  // diagnostic is shortened rather than overrunning the array.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // An err of 0 carries no system error, so both the separator and the strerror text are then left
  // out.
  CORVAT_DEBUG(alsa_host_log_target, "alsa-lib {}:{} ({}): {}{}{}", file ? file : "?", line, function ? function : "?", text,
               err ? ": " : "", err ? snd_strerror(err) : "");
}

// The handler is process-wide, so call_once keeps it to one installation however many threads open
// devices. It has to run before the first ALSA call that may print, which is why both open_pcm and
// devices() begin with it.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_handler); });
}

std::string alsa_error(int rc) { return snd_strerror(rc); }

snd_pcm_stream_t direction(bool capture) { return capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK; }

// Gives none for the 64-bit integer formats, which have no counterpart in this mapping.
std::optional<snd_pcm_format_t> alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::I24: return SND_PCM_FORMAT_S24;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::U24: return SND_PCM_FORMAT_U24;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64;
    case SampleFormat::I64:
    case SampleFormat::U64: return std::nullopt;
  }
  return std::nullopt;
}

// Every entry must have a mapping in alsa_format, because the capability queries dereference its
// result unchecked. The order matters too: default_config takes the first entry the device accepts
// when it refuses F32.
constexpr SampleFormat all_formats[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                                        SampleFormat::U8,  SampleFormat::U16, SampleFormat::U24, SampleFormat::U32,
                                        SampleFormat::F32, SampleFormat::F64};

// Owns a PCM handle, so that every early return after a successful open closes the device again.
// Copying is deleted because two owners would close the same handle twice.
struct Pcm {
  snd_pcm_t* pcm = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

// Non-blocking mode makes reads and writes return -EAGAIN instead of sleeping inside ALSA; the
// stream's worker then waits with a time limit and can notice a stop request. On failure the
// result is a negative ALSA code and pcm stays null.
int open_pcm(Pcm& pcm, const std::string& name, bool capture) {
  quiet_alsa();
  return snd_pcm_open(&pcm.pcm, name.c_str(), direction(capture), SND_PCM_NONBLOCK);
}

// Saturates instead of wrapping where unsigned long has 64 bits: 5,000,000,000 frames become
// 4,294,967,295, not the 705,032,704 that a plain cast would give.
std::uint32_t clamp_u32(unsigned long v) { return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// Both limits are needed; if ALSA refuses either one, the range counts as unknown. The result
// covers whatever hw still allows, so call it before narrowing hw to get the device's full range.
std::optional<BufferSizeRange> buffer_range(snd_pcm_hw_params_t* hw) {
  snd_pcm_uframes_t lo = 0, hi = 0;
  if (snd_pcm_hw_params_get_buffer_size_min(hw, &lo) < 0 || snd_pcm_hw_params_get_buffer_size_max(hw, &hi) < 0)
    return std::nullopt;
  return BufferSizeRange{clamp_u32(lo), clamp_u32(hi)};
}

// ---- Streams ------------------------------------------------------------------------------

// A PCM opened and configured for a stream: interleaved 32-bit float at the stream's rate
// and channels, 10 ms periods, started by the first period.
struct ConfiguredPcm {
  // A plain handle without an owner: whoever receives this struct has to close it.
  snd_pcm_t* pcm = nullptr;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

// Narrows the device's full parameter space step by step, commits it, reads back what the device
// really chose, then sets the wake-up and start rules. Used both for the first open and by
// AlsaStream::reopen, so a returning device gets the same setup.
std::expected<ConfiguredPcm, std::string> open_configured(const std::string& name, StreamSettings settings,
                                                          bool capture) {
  Pcm pcm;
  if (int rc = open_pcm(pcm, name, capture); rc < 0) return std::unexpected(alsa_error(rc));
  HwParams hw;
  // Each step runs only if the ones before it succeeded, so rc keeps the first refusal for the
  // message. The rate is set with direction 0, which demands exactly that rate: a device limited
  // to 44100 Hz fails a request for 48000 instead of running at the wrong speed.
  int rc = snd_pcm_hw_params_any(pcm.pcm, hw.p);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm.pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm.pcm, hw.p, SND_PCM_FORMAT_FLOAT);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, settings.channels);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm.pcm, hw.p, settings.rate, 0);
  if (rc < 0)
    return std::unexpected(
        fmt::format("{} Hz, {} ch, f32 not supported: {}", settings.rate, settings.channels, alsa_error(rc)));
  // These are wishes, not demands: the "near" calls may settle on other values, so the actual
  // sizes are read back after the commit. At 48000 Hz the wishes come to a 1920-frame buffer and
  // 480-frame periods.
  unsigned period_time = period_us;
  unsigned buffer_time = buffer_us;
  snd_pcm_hw_params_set_buffer_time_near(pcm.pcm, hw.p, &buffer_time, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm.pcm, hw.p, &period_time, nullptr);
  if (rc = snd_pcm_hw_params(pcm.pcm, hw.p); rc < 0) return std::unexpected(alsa_error(rc));
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw.p, &period, nullptr);
  // Falls back to 10 ms of frames, 480 at 48000 Hz, because a period of 0 would leave the worker
  // with an empty transfer buffer.
  if (period == 0) period = settings.rate / 100;
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_hw_params_get_buffer_size(hw.p, &buffer);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm.pcm, sw);
  // A waiting worker is woken only once a whole period can be moved, and playback starts by itself
  // as soon as one whole period has been written.
  snd_pcm_sw_params_set_avail_min(pcm.pcm, sw, period);
  snd_pcm_sw_params_set_start_threshold(pcm.pcm, sw, period);
  snd_pcm_sw_params(pcm.pcm, sw);
  if (rc = snd_pcm_prepare(pcm.pcm); rc < 0) return std::unexpected(alsa_error(rc));
  // Taking the handle out of the guard leaves it null, so its destructor does not close the PCM
  // that is being returned.
  return ConfiguredPcm{std::exchange(pcm.pcm, nullptr), period, buffer};
}

class AlsaStream final : public Stream {
 public:
  // Takes over the handle in pcm; the destructor closes it, or reopen does when the device is
  // lost.
  AlsaStream(ConfiguredPcm pcm, std::string name, StreamSettings settings, bool capture, CaptureCallback in,
             PlaybackCallback out, ErrorCallback error)
      : pcm_(pcm.pcm), name_(std::move(name)), settings_(settings), capture_(capture), period_(pcm.period),
        buffer_(pcm.buffer), in_(std::move(in)), out_(std::move(out)), error_(std::move(error)),
        pace_(base::default_clock(), settings.rate, std::chrono::microseconds(buffer_us)) {
    // Started in the body, once every other member is initialized, since run() uses them at once.
    // Until play() is called the worker only idles.
    worker_ = std::thread([this] { run(); });
  }
  // The order is essential: the worker uses pcm_ without a lock, so it must have ended before the
  // handle is closed here. The join waits for a callback in progress, so destroying the stream
  // from its own callback would make the worker join itself.
  ~AlsaStream() override {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    if (pcm_) snd_pcm_close(pcm_);
  }

  // Only raises a flag that the worker polls every 2 ms, so device trouble shows up through the
  // error callback and not in this result.
  std::expected<void, std::string> play() override {
    playing_.store(true);
    return {};
  }

  bool device_lost() const noexcept override { return lost_.load(); }

 private:
  // Recovers from an xrun or a suspend; false when the device was gone and had to be opened
  // again (the period in progress is lost).
  bool recover(snd_pcm_sframes_t rc) {
    // snd_pcm_recover handles interruptions, xruns and suspends, and hands other errors back as
    // failures; those are treated here as a lost device. The last argument, 1, keeps it from
    // printing its own message. A successful recovery is still reported through error_.
    if (snd_pcm_recover(pcm_, static_cast<int>(rc), 1) >= 0) {
      pace_.restart();
      error_(alsa_error(static_cast<int>(rc)));
      return true;
    }
    reopen(alsa_error(static_cast<int>(rc)));
    return false;
  }

  // The device is gone: opens it again, with pauses, until it is back or the stream stops.
  void reopen(std::string error) {
    lost_.store(true);
    // The handle is cleared as it is closed. If the stream stops during the wait below, pcm_ stays
    // null, and both run() and the destructor then skip it instead of closing it twice.
    snd_pcm_close(std::exchange(pcm_, nullptr));
    DeviceRetry retry(base::default_clock());
    for (;;) {
      auto step = retry.failed(error);
      if (step.report) error_(*step.report);
      if (!pause(step.wait)) return;
      auto pcm = open_configured(name_, settings_, capture_);
      if (pcm) {
        // The new sizes are taken along with the handle, since the device may come back with other
        // ones. lost_ is cleared only after all of this is in place.
        pcm_ = pcm->pcm;
        pace_.restart();
        period_ = pcm->period;
        buffer_ = pcm->buffer;
        retry.recovered();
        lost_.store(false);
        CORVAT_INFO(alsa_host_log_target, "{} device '{}' is back", capture_ ? "Input" : "Output", name_);
        return;
      }
      // The next round passes on the latest reason for failure, not the one that first broke the
      // stream.
      error = pcm.error();
    }
  }

  // False when the stream is stopping.
  bool pause(std::chrono::milliseconds wait) {
    // Sleeps in slices of at most 20 ms so that a long wait does not hold up the destructor's
    // join: a 1000 ms wait still notices a stop within about one slice.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 20ms));
    }
    return false;
  }

  // The worker's loop: it moves one period per pass and checks stop_ between passes. Both
  // callbacks run on this thread, so a slow one delays the device transfer.
  void run() {
    pthread_setname_np(pthread_self(), capture_ ? "alsa-capture" : "alsa-playback");
    base::install_signal_stack();
    // Its own rank, not its starter's: the card's clock paces it, and 10 ms periods in a 40 ms
    // buffer leave it room to wait its turn with ordinary work.
    base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
    std::vector<float> buffer;
    while (!stop_.load()) {
      // pcm_ is null here only when reopen gave up because the stream is stopping, and the loop
      // condition then ends the loop.
      if (!playing_.load() || !pcm_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      buffer.resize(period_ * settings_.channels);  // a reopened device may have chosen another period
      if (capture_)
        capture_once(buffer);
      else
        playback_once(buffer);
    }
    // Discards what is still queued instead of playing it out, so stopping does not wait for the
    // buffer to empty.
    if (pcm_) snd_pcm_drop(pcm_);
  }

  // Makes one attempt at reading a period; when nothing is ready it returns to run(), which checks
  // for a stop before trying again.
  void capture_once(std::vector<float>& buffer) {
    // A capture PCM gathers nothing until it is started. Recovery from an overrun leaves it
    // prepared again, hence the check on every pass and not just once.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer.data(), period_);
    if (got == -EAGAIN) {
      snd_pcm_wait(pcm_, 100);
      return;
    }
    if (got < 0) {
      // The result does not matter here: either way this read yielded nothing, and the next pass
      // sizes its buffer anew from period_.
      recover(got);
      return;
    }
    // A read may return fewer frames than asked for, so only those received are passed on: 300
    // stereo frames become a span of 600 samples.
    in_(std::span<const float>(buffer.data(), static_cast<std::size_t>(got) * settings_.channels));
    keep_pace(static_cast<std::uint64_t>(got));
  }

  // A device that keeps no time of its own (alsa-lib's "null" PCM takes and gives periods at
  // once) is held to its rate; a sound card is left to its own clock (see StreamPace). Its
  // position tells which: right after a period, a card has less than its whole buffer free
  // (playback) or waiting (capture); the null device always shows the whole buffer.
  void keep_pace(std::uint64_t frames) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    // An unknown buffer size counts as keeping time, so such a device is not held back. With a
    // 1920-frame buffer, a card that has just taken its first 480 frames shows about 1440 free and
    // passes as a clock; 1920 free does not.
    const bool keeps_time = buffer_ == 0 || (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < buffer_);
    const auto hold = pace_.moved(frames, keeps_time);
    // The cast drops fractions of a millisecond, so 1 ms is added to avoid waking early: a hold of
    // 9.6 ms becomes 9 + 1 = 10 ms.
    if (hold > base::Clock::duration::zero())
      (void)pause(std::chrono::duration_cast<std::chrono::milliseconds>(hold) + 1ms);
  }

  // Asks the callback for one whole period, then writes it out in as many pieces as the device
  // accepts.
  void playback_once(std::vector<float>& buffer) {
    out_(std::span<float>(buffer));
    snd_pcm_uframes_t offset = 0;
    while (offset < period_ && !stop_.load()) {
      // offset counts frames while the buffer holds samples, hence the multiplication. If a stereo
      // write of 480 frames takes 200, the next starts at sample 400 and offers the remaining 280
      // frames.
      snd_pcm_sframes_t put = snd_pcm_writei(pcm_, buffer.data() + offset * settings_.channels, period_ - offset);
      if (put == -EAGAIN) {
        snd_pcm_wait(pcm_, 100);
        continue;
      }
      if (put < 0) {
        // After a plain recovery the rest of the period is still written from offset. After a
        // reopen it is dropped, because period_ may have changed and no longer match this buffer.
        if (!recover(put)) return;
        continue;
      }
      offset += static_cast<snd_pcm_uframes_t>(put);
    }
    keep_pace(offset);
  }

  // Used by the worker alone between construction and the join, and therefore not atomic; the same
  // holds for period_ and buffer_, which reopen rewrites.
  snd_pcm_t* pcm_;
  std::string name_;
  StreamSettings settings_;
  bool capture_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  CaptureCallback in_;
  PlaybackCallback out_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> lost_{false};
  StreamPace pace_;
  // Declared last so that everything the thread uses is constructed before it.
  std::thread worker_;
};

std::expected<std::unique_ptr<Stream>, std::string> open_stream(const AudioDevice& device, StreamSettings settings,
                                                                bool capture, CaptureCallback in, PlaybackCallback out,
                                                                ErrorCallback error) {
  // Opening on the caller's thread lets an unsupported format or absent device come back as the
  // result of the build call, before any worker exists.
  auto pcm = open_configured(device.name, settings, capture);
  if (!pcm) return std::unexpected(std::move(pcm.error()));
  return std::make_unique<AlsaStream>(*pcm, device.name, settings, capture, std::move(in), std::move(out),
                                      std::move(error));
}

// ---- Host -----------------------------------------------------------------------------------

class AlsaHost final : public StreamHost {
 public:
  std::expected<std::vector<AudioDevice>, std::string> devices() override {
    quiet_alsa();
    std::vector<AudioDevice> list;
    // The first entry for a name wins, directions included, so a device found through the hints
    // keeps the flags from there when the card scan meets the same name again.
    auto add = [&](std::string name, bool capture, bool playback) {
      for (const auto& d : list)
        if (d.name == name) return;
      list.push_back(AudioDevice{std::move(name), capture, playback});
    };
    bool default_in = default_device(true).has_value();
    bool default_out = default_device(false).has_value();
    if (default_in || default_out) add("default", default_in, default_out);

    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return std::unexpected(alsa_error(rc));
    // The hint array ends with a null pointer. The strings taken from each hint are malloc'ed
    // copies that belong to the caller, hence the std::free deleters.
    for (void** hint = hints; *hint; ++hint) {
      std::unique_ptr<char, decltype(&std::free)> name(snd_device_name_get_hint(*hint, "NAME"), &std::free);
      std::unique_ptr<char, decltype(&std::free)> ioid(snd_device_name_get_hint(*hint, "IOID"), &std::free);
      if (!name) continue;
      // No IOID: the device works both ways.
      std::string_view io = ioid ? std::string_view(ioid.get()) : std::string_view();
      add(name.get(), io.empty() || io == "Input", io.empty() || io == "Output");
    }
    snd_device_name_free_hint(hints);

    // -1 asks for the first card, and ALSA sets it back to -1 after the last; the device loop
    // below works the same way. A card whose control interface does not open is skipped without
    // failing the whole listing.
    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
      snd_ctl_t* ctl = nullptr;
      if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
      snd_pcm_info_t* info = nullptr;
      snd_pcm_info_alloca(&info);
      int dev = -1;
      while (snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0) {
        // Asks the card's control interface about one direction of dev, which avoids opening the
        // PCM itself.
        auto supports = [&](snd_pcm_stream_t stream) {
          snd_pcm_info_set_device(info, static_cast<unsigned>(dev));
          snd_pcm_info_set_subdevice(info, 0);
          snd_pcm_info_set_stream(info, stream);
          return snd_ctl_pcm_info(ctl, info) >= 0;
        };
        bool cap = supports(SND_PCM_STREAM_CAPTURE);
        bool play = supports(SND_PCM_STREAM_PLAYBACK);
        for (const char* prefix : {"hw", "plughw"}) add(fmt::format("{}:CARD={},DEV={}", prefix, card, dev), cap, play);
      }
      snd_ctl_close(ctl);
    }
    return list;
  }

  // Opening the device is the test, and the guard closes it at once. A default that cannot be
  // opened at the moment therefore counts as absent. The flags state only the direction asked
  // about.
  std::optional<AudioDevice> default_device(bool capture) override {
    Pcm pcm;
    if (open_pcm(pcm, "default", capture) < 0) return std::nullopt;
    return AudioDevice{"default", capture, !capture};
  }

  // Picks format, then channels, then rate, fixing each choice in hw before the next so that the
  // three are valid together. The buffer range is read first, while hw still covers everything the
  // device offers.
  std::expected<DeviceConfig, std::string> default_config(const AudioDevice& device, bool capture) override {
    Pcm pcm;
    if (int rc = open_pcm(pcm, device.name, capture); rc < 0) return std::unexpected(alsa_error(rc));
    HwParams hw;
    if (int rc = snd_pcm_hw_params_any(pcm.pcm, hw.p); rc < 0) return std::unexpected(alsa_error(rc));
    DeviceConfig config;
    config.buffer = buffer_range(hw.p);
    std::optional<SampleFormat> format;
    if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, SND_PCM_FORMAT_FLOAT) == 0) format = SampleFormat::F32;
    for (auto f : all_formats)
      if (!format && snd_pcm_hw_params_test_format(pcm.pcm, hw.p, *alsa_format(f)) == 0) format = f;
    if (!format) return std::unexpected(std::string("no supported sample format"));
    config.format = *format;
    snd_pcm_hw_params_set_format(pcm.pcm, hw.p, *alsa_format(*format));
    unsigned channels = 2;
    // Stereo is preferred; a device without it gets its smallest channel count, so a mono
    // microphone yields 1.
    if (snd_pcm_hw_params_test_channels(pcm.pcm, hw.p, channels) != 0) snd_pcm_hw_params_get_channels_min(hw.p, &channels);
    snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, channels);
    unsigned rate = 48000;
    // rate is rewritten with the nearest rate the device has: one that runs only at 44100 Hz gives
    // 44100.
    if (int rc = snd_pcm_hw_params_set_rate_near(pcm.pcm, hw.p, &rate, nullptr); rc < 0)
      return std::unexpected(alsa_error(rc));
    config.channels = static_cast<std::uint16_t>(channels);
    config.rate = rate;
    return config;
  }

  std::expected<std::vector<DeviceConfigRange>, std::string> supported_configs(const AudioDevice& device,
                                                                               bool capture) override {
    Pcm pcm;
    if (int rc = open_pcm(pcm, device.name, capture); rc < 0) return std::unexpected(alsa_error(rc));
    HwParams hw;
    if (int rc = snd_pcm_hw_params_any(pcm.pcm, hw.p); rc < 0) return std::unexpected(alsa_error(rc));
    unsigned min_ch = 0, max_ch = 0;
    snd_pcm_hw_params_get_channels_min(hw.p, &min_ch);
    snd_pcm_hw_params_get_channels_max(hw.p, &max_ch);
    // The cap never falls below the device's own minimum. A plugin offering 1 to 10000 channels is
    // listed up to 32, while a device fixed at 64 is still listed with 64.
    max_ch = std::min(max_ch, std::max(min_ch, max_listed_channels));
    auto buffer = buffer_range(hw.p);
    std::vector<DeviceConfigRange> out;
    HwParams narrowed;
    for (auto f : all_formats) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, *alsa_format(f)) != 0) continue;
      for (unsigned ch = std::max(min_ch, 1u); ch <= max_ch; ++ch) {
        // Setting a parameter narrows the space for good, so each combination starts from a fresh
        // copy of the full one. The rate limits read below then hold for this format and channel
        // count together; refused combinations are skipped.
        snd_pcm_hw_params_copy(narrowed.p, hw.p);
        if (snd_pcm_hw_params_set_format(pcm.pcm, narrowed.p, *alsa_format(f)) < 0) continue;
        if (snd_pcm_hw_params_set_channels(pcm.pcm, narrowed.p, ch) < 0) continue;
        unsigned lo = 0, hi = 0;
        if (snd_pcm_hw_params_get_rate_min(narrowed.p, &lo, nullptr) < 0) continue;
        if (snd_pcm_hw_params_get_rate_max(narrowed.p, &hi, nullptr) < 0) continue;
        out.push_back(DeviceConfigRange{static_cast<std::uint16_t>(ch), lo, hi, f, buffer});
      }
    }
    return out;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const AudioDevice& device,
                                                                         StreamSettings settings,
                                                                         CaptureCallback data,
                                                                         ErrorCallback error) override {
    // The callback for the other direction stays empty; the worker chooses by the capture flag and
    // does not call it.
    return open_stream(device, settings, true, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const AudioDevice& device,
                                                                          StreamSettings settings,
                                                                          PlaybackCallback data,
                                                                          ErrorCallback error) override {
    return open_stream(device, settings, false, {}, std::move(data), std::move(error));
  }
};

}  // namespace

// One host serves all callers. It is created on the first call, which C++ makes thread-safe for a
// local static, and it lives until the program exits.
std::shared_ptr<StreamHost> alsa_host() {
  static auto host = std::make_shared<AlsaHost>();
  return host;
}

}  // namespace corvat::audio
