// The run loop's sound output: the sound-card thread or the session's sink, and the frames.
#include "hermes/run_loop_output.hpp"

#include <atomic>

#include "corvat/base/log.hpp"

namespace corvat::radio::detail {

namespace {

constexpr std::string_view output_log_target = "corvat_radio::radio";

// Drops of full headless sinks, counted over every radio of the process.
std::atomic<std::uint64_t> sink_drops{0};

}  // namespace

SoundOutput::SoundOutput(Radio& radio, std::shared_ptr<audio::StreamHost> host)
    : radio_(radio), host_(std::move(host)) {}

// The sidetone is kept in a member so that a later set_device() can hand the same one to the new
// output thread.
boost::asio::awaitable<void> SoundOutput::start(std::shared_ptr<audio::Sidetone> sidetone) {
  sidetone_ = std::move(sidetone);
  sink_ = radio_.audio_sink;
  pool_ = radio_.frame_pool ? radio_.frame_pool : std::make_shared<FramePool>();
  // headless() tests sink_, so the sink has to be taken before this check.
  if (headless()) co_return;
  auto started = co_await start_output_thread(host_, radio_.audio_output_device, sidetone_);
  adopt(started, false);
}

// The name is stored even when headless; only the restart is skipped.
boost::asio::awaitable<void> SoundOutput::set_device(std::optional<std::string> name) {
  radio_.audio_output_device = name;
  if (headless()) {
    CORVAT_DEBUG(output_log_target, "Ignoring SetAudioOutputDevice in headless mode");
    co_return;
  }
  // The old output goes first. If the new one fails to start, playback_ stays empty and active()
  // turns false.
  stop();
  auto started = co_await start_output_thread(host_, std::move(name), sidetone_);
  adopt(started, true);
}

void SoundOutput::stop() {
  threads_.clear();
  playback_.reset();
}

// A start has three outcomes: a producer, an error text, or neither when the thread ended without
// reporting. Testing for the missing error first makes the later dereferences valid.
void SoundOutput::adopt(SoundStart<audio::PlaybackProducer>& started, bool restart) {
  if (started.value) {
    playback_ = std::move(started.value);
    threads_.push_back(std::move(started.thread));
    if (restart)
      CORVAT_INFO(output_log_target, "Audio output restarted");
    else
      CORVAT_DEBUG(output_log_target, "Audio output started (48kHz stereo)");
  } else if (!started.error) {
    CORVAT_WARN(output_log_target, "Audio output thread exited unexpectedly");
  } else if (restart) {
    CORVAT_WARN(output_log_target, "Audio output restart failed: {}", *started.error);
  } else {
    CORVAT_WARN(output_log_target, "{}", *started.error);
  }
}

// Two floats per sample: a block of 512 gives 1024, all silent.
void SoundOutput::set_block(std::size_t block) {
  stereo_.assign(2 * block, 0.0f);
  inverted_.assign(2 * block, 0.0f);
}

void SoundOutput::send_receive(bool out_of_phase) { send(false, out_of_phase); }

void SoundOutput::send_monitor() { send(true, false); }

void SoundOutput::send(bool monitor, bool out_of_phase) {
  if (playback_) {
    if (out_of_phase) {
      // Right becomes the negated left and its own content is dropped: (0.3, 0.1) goes out as
      // (0.3, -0.3). stereo_ stays unchanged for the sink.
      for (std::size_t k = 0; 2 * k + 1 < stereo_.size(); ++k) {
        inverted_[2 * k] = stereo_[2 * k];
        inverted_[2 * k + 1] = -stereo_[2 * k];
      }
      playback_->push(inverted_);
    } else {
      playback_->push(stereo_);
    }
  }
  if (!sink_) return;
  // An empty pool yields a new vector. The samples are copied, so stereo_ keeps its size for the
  // next block.
  auto frame = pool_->take().value_or(std::vector<float>{});
  frame.assign(stereo_.begin(), stereo_.end());
  if (sink_->try_send(std::move(frame)) || monitor) return;
  // fetch_add returns the count before this drop, hence the + 1. Warnings come at drops 1, 100,
  // 200 and so on.
  const auto drops = sink_drops.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (drops == 1 || drops % 100 == 0)
    CORVAT_WARN(output_log_target, "headless audio sink full, dropping frame ({} drops so far)", drops);
}

}  // namespace corvat::radio::detail
