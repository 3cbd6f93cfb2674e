// The RTL-SDR radio task: start-up, the main loop over commands and I/Q blocks, the
// receive and spectrum paths, and the stop sequence that waits for the dongle's release.
#include "corvat/base/last_words.hpp"
#include "corvat/base/thread_rank.hpp"
#include "corvat/radio/rtl_radio.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio.hpp"
#include "backend/backend_common.hpp"
#include "rtl/rtl_radio_task.hpp"

namespace corvat::radio {

namespace {

constexpr std::uint32_t rtl_audio_rate = 48'000;
constexpr std::size_t rtl_audio_block = 1024;
constexpr std::size_t rtl_spectrum_size = 4096;
// A meter reading every 9600 samples at 48 kHz: every tenth block, 213 ms.
constexpr std::uint32_t rtl_meter_interval = 9600;
// LSB, USB, CWL, CWU, FM, AM, SAM, DIGL, DIGU: the demodulators that run at 48 kHz.
constexpr std::uint16_t rtl_modes = 0x03FB;

Capabilities rtl_capabilities() {
  Capabilities caps;
  caps.supported_modes = rtl_modes;
  caps.rf_gain_min_db = 0;
  caps.rf_gain_max_db = 49;
  caps.flags = {false, false, false, false, false, false, true, false, true, true, true, false};
  return caps;
}

// Clamping before the integer division, which rounds down, keeps the result within 0 to 100 and so
// within a byte.
std::uint8_t gain_percent(std::int32_t tenths) {
  return static_cast<std::uint8_t>(std::clamp(tenths, 0, rtl_max_gain_tenths) * 100 / rtl_max_gain_tenths);
}

std::uint8_t squelch_percent(double level) {
  return static_cast<std::uint8_t>(std::clamp(std::round(std::clamp(level, 0.0, 1.0) * 100.0), 0.0, 255.0));
}

}  // namespace

RtlRates RtlRates::of(std::uint32_t native) noexcept {
  RtlRates r;
  r.native = native;
  // 2400000 Hz gives a factor of 50 and blocks of 12800. 2048000 Hz gives 42.67, rounded to 43,
  // and blocks of 11008; it is no multiple of 48000, so make_converter picks the resampler. The
  // lower bound of 1 keeps a rate of 0 from yielding empty blocks.
  r.factor = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(native / double(rtl_audio_rate))));
  r.block = r.factor * 256;
  // 81920 is 20 spectrum blocks of 4096 samples, so the skip thins the rows to roughly 20 a
  // second: 2400000 Hz gives 29, and 586 blocks a second become about 20 rows.
  r.spectrum_skip = std::max<std::uint32_t>(1, native / 81'920);
  r.integer = native != 0 && native % rtl_audio_rate == 0;
  return r;
}

RtlSdrRadio::RtlSdrRadio(std::unique_ptr<RtlSource> src, RtlRadioSettings s)
    : state(RadioState::create(protocol::HwType{}, protocol::ProtocolVersion::P1, 1)),
      settings(s),
      source(std::move(src)) {
  auto queues = make_radio_queues();
  task_ends = std::move(queues.task);
  ends = std::move(queues.ends);
  spectrum_pool = std::make_shared<FramePool>();

  // The rate has to be read while the source is still here; start_capture later moves it into the
  // capture thread.
  state.sample_rate = source->sample_rate();
  auto& rx = state.receivers[0];
  rx.frequency = settings.frequency;
  rx.mode = settings.mode;
  std::tie(rx.filter_low, rx.filter_high) = default_filter_edges_hz(settings.mode);
  (state.vfo.active_vfo == Vfo::B ? state.vfo.vfo_b_hz : state.vfo.vfo_a_hz) = settings.frequency;
}

// ---- processing ---------------------------------------------------------------------------

void DcBlocker::process(std::span<RtlSample> samples) noexcept {
  if (!enabled_) return;
  double xr = x_prev_.real(), xi = x_prev_.imag(), yr = y_prev_.real(), yi = y_prev_.imag();
  for (auto& s : samples) {
    const double nr = alpha_ * yr + (s.real() - xr);
    const double ni = alpha_ * yi + (s.imag() - xi);
    xr = s.real();
    xi = s.imag();
    yr = nr;
    yi = ni;
    s = {nr, ni};
  }
  x_prev_ = {xr, xi};
  y_prev_ = {yr, yi};
}

// An exact multiple of 48 kHz goes to the Ddc, any other rate to the sinc resampler. A resampler
// that cannot be built is fatal, as no audio could be made without it.
RtlTask::Converter RtlTask::make_converter(const RtlRates& rates) {
  if (rates.integer) return Converter(std::in_place_type<dsp::Ddc>, double(rates.native), double(rtl_audio_rate));
  auto sinc = dsp::Resampler::sinc(rates.native, rtl_audio_rate, rates.block);
  if (!sinc) base::detail::fatal("RTL-SDR rate converter: " + sinc.error().message);
  return Converter(std::move(*sinc));
}

// Working buffers are sized here from the rates. converted_ holds 264 samples: the 256 that one
// input block nominally yields, plus 8 spare.
RtlTask::RtlTask(RtlSdrRadio& radio, const RtlRates& rates)
    : radio_(radio),
      rates_(rates),
      converter_(make_converter(rates)),
      rx_(radio_messages::dsp_profile::Full{}, radio.state.receivers[0].mode, rtl_audio_rate, rtl_audio_block),
      spectrum_(rtl_spectrum_size, spectrum::SpectrumWindow{3}),
      input_acc_(rates.block),
      audio_acc_(rtl_audio_block),
      spectrum_acc_(rtl_spectrum_size),
      in_block_(rates.block),
      converted_(rates.block / rates.factor + 8),
      block_48k_(rtl_audio_block),
      spectrum_block_(rtl_spectrum_size),
      scratch_(rtl_spectrum_size),
      audio_dc_(0.9995, radio.settings.dc_block),
      spectrum_dc_(0.9999, radio.settings.dc_block) {
  // Two floats for each 48 kHz sample, as send_audio writes them.
  audio_.reserve(2 * rtl_audio_block);
  spectrum_.set_averaging(spectrum::SpectrumAveraging::exponential(0.5));
  spectrum_.center_hz = rx0().frequency;
  spectrum_.sample_rate = rates.native;
  rx_.apply_rx_state(rx0(), radio_messages::taps(radio_.state.rx_filter_size));
}

void RtlTask::process_block(std::span<const RtlSample> block) {
  spectrum_path(block);
  receive_path(block);
}

void RtlTask::spectrum_path(std::span<const RtlSample> block) {
  // In slices of the scratch vector's size: a dongle read is several spectrum blocks long.
  for (std::size_t at = 0; at < block.size(); at += scratch_.size()) {
    const auto slice = block.subspan(at, std::min(scratch_.size(), block.size() - at));
    auto copy = std::span(scratch_).first(slice.size());
    std::copy(slice.begin(), slice.end(), copy.begin());
    // The blocker works in place, hence the copy: the receive path must get the samples as read,
    // and runs its own blocker after the conversion to 48 kHz.
    spectrum_dc_.process(copy);
    spectrum_acc_.push(copy);
    while (spectrum_acc_.pop_block(spectrum_block_)) {
      if (++spectrum_count_ < rates_.spectrum_skip) continue;
      spectrum_count_ = 0;
      // A pooled vector is reused when one has come back, otherwise the row starts empty. The send
      // does not wait, so a full queue costs a row and not reception.
      spectrum::SpectrumFrame row{radio_.spectrum_pool->take().value_or(std::vector<float>{})};
      spectrum_.process_into(spectrum_block_, row);
      (void)radio_.task_ends.spectrum.try_send(std::move(row));
    }
  }
}

// Dongle reads do not line up with the processing blocks, so two accumulators regroup them: one
// before the converter and one before the demodulator. At 2400000 Hz a block of 12800 becomes
// about 256 samples, so four of them feed one demodulator block of 1024. Leftovers wait for the
// next read.
void RtlTask::receive_path(std::span<const RtlSample> block) {
  input_acc_.push(block);
  while (input_acc_.pop_block(in_block_)) {
    convert_block();
    while (audio_acc_.pop_block(block_48k_)) demodulate_48k();
  }
}

// The Ddc writes its output over the front of in_block_ and returns the count, which is fine
// because the next pop_block refills it. The resampler may hold more than converted_ can take, so
// it is popped until it returns 0.
void RtlTask::convert_block() {
  std::visit(detail::Overloaded{
                 [&](dsp::Ddc& ddc) { audio_acc_.push(std::span(in_block_).first(ddc.process(in_block_))); },
                 [&](dsp::Resampler& sinc) {
                   sinc.push(in_block_);
                   while (std::size_t n = sinc.pop(converted_)) audio_acc_.push(std::span(converted_).first(n));
                 }},
             converter_);
}

void RtlTask::demodulate_48k() {
  audio_dc_.process(block_48k_);
  // Demodulates in place: the first `frames` samples of block_48k_ are now the audio that
  // send_audio reads.
  const std::size_t frames = rx_.process(block_48k_);
  meter_samples_ += rtl_audio_block;
  if (meter_samples_ >= rtl_meter_interval) {
    // Starting again from 0 keeps the readings ten blocks apart; carrying over the 640 surplus
    // samples would make the next one come after nine.
    meter_samples_ = 0;
    send_meter();
  }
  send_audio(frames);
}

void RtlTask::send_meter() {
  const double level = rx_.rx_level_db() + radio_.settings.level_offset_db;
  // Maps -121 dB to 0 and -13 dB to 1, so -73 dB reads 0.44. The level itself is sent unclamped.
  const double s_meter = std::clamp((level + 121.0) / 108.0, 0.0, 1.0);
  const auto* chain = rx_.full();
  send_event(event::RxMeter{level, s_meter, chain ? chain->agc_gain_db() : 0.0});
}

void RtlTask::send_audio(std::size_t frames) {
  audio_.clear();
  for (std::size_t i = 0; i < frames; ++i) {
    // The audio is in the real part. Each sample is written twice, so 1024 frames become 2048
    // floats.
    const float v = static_cast<float>(block_48k_[i].real()) * radio_.volume;
    audio_.push_back(v);
    audio_.push_back(v);
  }
  if (!radio_.audio_sink) return;
  std::vector<float> copy;
  if (radio_.frame_pool)
    if (auto spare = radio_.frame_pool->take()) copy = std::move(*spare);
  // The sink gets a copy, in a recycled vector if the pool had one, and audio_ keeps its capacity
  // for the next block.
  copy.assign(audio_.begin(), audio_.end());
  (void)radio_.audio_sink->try_send(std::move(copy));
}

// Drops partial blocks and filter history so that old samples cannot mix with those that follow.
// The demodulator, the spectrum averaging and the meter count are left as they are.
void RtlTask::reset_pipeline() {
  input_acc_ = protocol::IqAccumulator(rates_.block);
  audio_acc_ = protocol::IqAccumulator(rtl_audio_block);
  spectrum_acc_ = protocol::IqAccumulator(rtl_spectrum_size);
  std::visit(detail::Overloaded{[](dsp::Ddc& ddc) { ddc.reset(); }, [](dsp::Resampler& sinc) { sinc.reset(); }},
             converter_);
  audio_dc_.reset();
  spectrum_dc_.reset();
  spectrum_count_ = 0;
}

// ---- the task -------------------------------------------------------------------------------

namespace {

// The capture thread, joined when the task's frame goes away without the stop sequence
// (a cancelled task): a running std::thread must never be destroyed.
struct CaptureThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  CaptureThread(CaptureThread&&) noexcept = default;
  // Assigning over an object whose thread is still joinable would end the process, as
  // std::thread's own move assignment does.
  CaptureThread& operator=(CaptureThread&&) noexcept = default;
  explicit CaptureThread(std::shared_ptr<std::atomic<bool>> flag) : stop(std::move(flag)) {}
  ~CaptureThread() {
    // A moved-from object has no joinable thread, so it returns here before touching its null stop
    // pointer.
    if (!thread.joinable()) return;
    // The flag must be set before the join: capture_thread tests it after each read, and would
    // otherwise run on while this waits.
    stop->store(true);
    thread.join();
  }
};

// Declared first, the thread is joined last: its queues close before the join.
struct CaptureHandle {
  CaptureThread thread;
  base::Receiver<std::vector<RtlSample>> iq;
  base::Sender<std::vector<RtlSample>> recycle;
};

// Moves the dongle's source into the new thread, so radio.source is null afterwards. From then on
// retunes and gain changes reach the dongle through the control channel, which the thread empties
// before each read.
std::expected<CaptureHandle, std::error_code> start_capture(RtlSdrRadio& radio) {
  auto [control_tx, control_rx] = base::unbounded_channel<CaptureCommand>();
  auto [iq_tx, iq_rx] = base::channel<std::vector<RtlSample>>(rtl_iq_queue_capacity);
  auto [recycle_tx, recycle_rx] = base::channel<std::vector<RtlSample>>(rtl_recycle_queue_capacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CaptureLink link{std::move(radio.source), std::move(control_rx), std::move(iq_tx), std::move(recycle_rx), stop};
  CaptureHandle handle{CaptureThread(stop), std::move(iq_rx), std::move(recycle_tx)};
  try {
    handle.thread.thread = std::thread([link = std::move(link)]() mutable {
      pthread_setname_np(pthread_self(), "rtlsdr-capture");
      base::install_signal_stack();
      base::thread_rank::raise_current(base::thread_rank::Rank::ordinary);
      // An exception leaving a thread function would end the process. Here it is logged, and
      // unwinding destroys the I/Q sender, which the main loop sees as the end of the stream.
      try {
        capture_thread(std::move(link));
      } catch (const std::exception& e) {
        CORVAT_ERROR(rtl_log_target, "RTL-SDR capture thread failed: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    // The source went into the closure and is destroyed with it, so the radio cannot start capture
    // a second time after this.
    return std::unexpected(e.code());
  }
  radio.capture_control.emplace(std::move(control_tx));
  return handle;
}

void send_initial_events(RtlTask& task, const RtlSdrRadio& radio) {
  const auto& rx = radio.state.receivers[0];
  task.send_event(event::Capabilities{rtl_capabilities()});
  // Without a configured gain no gain event is sent, so the session is not told a made-up
  // percentage.
  if (radio.settings.gain_tenths_db) task.send_event(event::RfGain{gain_percent(*radio.settings.gain_tenths_db)});
  task.send_event(event::Squelch{squelch_percent(rx.squelch_level)});
  task.emit_vfo_state();
  task.emit_rx_state();
  task.send_event(event::RxFrequency{0, rx.frequency});
  task.send_event(event::RxMode{0, rx.mode});
}

// Ends on Stop, a closed command queue or the end of capture.
boost::asio::awaitable<void> rtl_main_loop(RtlTask& task, base::Receiver<radio_messages::RadioCommand>& commands,
                                           CaptureHandle& capture) {
  for (;;) {
    auto next = co_await base::select_fair(commands, capture.iq);
    const bool go_on = std::visit(
        detail::Overloaded{[&](std::optional<radio_messages::RadioCommand>& command) {
                     // An empty optional means the command queue has closed. Testing it first
                     // keeps handle from dereferencing nothing, and either false ends the loop.
                     return command && task.handle(*command);
                   },
                   [&](std::optional<std::vector<RtlSample>>& block) {
                     if (!block) {
                       CORVAT_WARN(rtl_log_target, "RTL-SDR: capture stream ended");
                       task.send_event(event::Error{"RTL-SDR stream ended"});
                       return false;
                     }
                     task.process_block(*block);
                     // Clearing keeps the capacity, so the capture thread can refill the vector
                     // without allocating. If the recycle queue is full, the vector is simply
                     // freed.
                     block->clear();
                     (void)capture.recycle.try_send(std::move(*block));
                     return true;
                   }},
        next);
    if (!go_on) co_return;
  }
}

}  // namespace

// Owns the radio for the whole life of the task; the processing state and the main loop refer to
// objects in this coroutine's frame. Failure to start capture returns before `ready` is signalled,
// while a later end of the stream goes through the normal stop sequence and returns success.
boost::asio::awaitable<std::expected<void, std::error_code>> RtlSdrRadio::run(
    RtlSdrRadio radio, base::OneshotSender<std::expected<void, std::string>> ready) {
  if (!radio.task_ends.commands) base::detail::fatal("cmd_rx already taken");
  auto commands = std::move(*radio.task_ends.commands);
  radio.task_ends.commands.reset();
  // The task never commands itself; holding its own sender would keep the queue open after
  // the session dropped its end, and the dongle would never be released.
  radio.ends.commands = {};
  if (!radio.source) base::detail::fatal("source already taken");
  // Must come before start_capture, which takes the source away.
  const auto rates = RtlRates::of(radio.source->sample_rate());

  // The processing state is built before the dongle streams, so no block waits on it.
  RtlTask task(radio, rates);
  auto capture = start_capture(radio);
  if (!capture) co_return std::unexpected(capture.error());
  task.retune_capture();
  if (!rates.integer)
    CORVAT_INFO(rtl_log_target, "[RTL] native rate {} Hz is not a multiple of {} Hz — using the rational resampler",
                rates.native, rtl_audio_rate);
  send_initial_events(task, radio);
  (void)ready.send({});
  co_await rtl_main_loop(task, commands, *capture);

  CORVAT_INFO(rtl_log_target, "RTL-SDR: stopping — joining capture thread to release the dongle");
  capture->thread.stop->store(true);
  // The join lasts until the read in progress returns, so it runs as blocking work and does not
  // hold up the executor. Afterwards the thread is no longer joinable and ~CaptureThread has
  // nothing to do.
  co_await base::run_blocking([&thread = capture->thread.thread] { thread.join(); });
  // capture_thread resets the source before it returns, so a session that sees Disconnected finds
  // the dongle already released.
  CORVAT_DEBUG(rtl_log_target, "RTL-SDR: capture thread joined; device released");
  (void)radio.task_ends.events.try_send(event::Disconnected{});
  co_return std::expected<void, std::error_code>{};
}

}  // namespace corvat::radio
