/*
 * Gathers paddle contacts from several kinds of source behind one blocking call that returns the
 * current dit and dash levels with the time they changed. Keyboard events come through a channel,
 * while device threads publish into a shared state guarded by a mutex, a condition variable and a
 * generation counter. The merged input runs one thread per source and feeds such a shared state.
 * The lazy paddle opens its configured devices on demand, retries while none is available, and
 * then passes its calls on to whatever it opened.
 */
#include <pthread.h>

#include <exception>

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/keyer/thread_priority.hpp"

namespace corvat::keyer {

namespace {

constexpr std::string_view lazy_target = "corvat_keyer::input::lazy_external";
// Also bounds how long a merged source waits before its thread looks at the stop flag again.
constexpr auto source_poll = std::chrono::milliseconds(100);
constexpr auto retry_interval = std::chrono::seconds(2);

Instant now() { return std::chrono::steady_clock::now(); }

// Waits on `cv` until `done()` or the deadline; no deadline waits for `done()` alone.
template <class Pred>
void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Timeout timeout, Pred done) {
  // The predicate overloads are used, so a spurious wake or a notify sent before the wait began is
  // handled by testing the condition itself.
  if (timeout)
    cv.wait_until(lock, now() + *timeout, done);
  else
    cv.wait(lock, done);
}

}  // namespace

// ---- Keyboard paddle ----------------------------------------------------------------

void KeyboardPaddleHandle::inject(PaddleEvent event) {
  (void)tx_.try_send(event);
  // The event is queued before the flag is set, so a reader woken by the flag finds it in the
  // channel. The flag stays set until a wait consumes it, which covers an event injected between
  // two waits.
  std::lock_guard lock(notifier_->mutex);
  notifier_->changed = true;
  notifier_->cv.notify_one();
}

KeyboardPaddle::KeyboardPaddle(base::Receiver<PaddleEvent> rx, std::shared_ptr<detail::Notifier> n)
    : rx_(std::move(rx)), notifier_(std::move(n)), state_{now(), false, false} {}

// The paddle and the handle share one notifier: the handle sets it from the injecting side, the
// paddle waits on it.
std::pair<std::unique_ptr<KeyboardPaddle>, KeyboardPaddleHandle> KeyboardPaddle::create() {
  auto [tx, rx] = base::unbounded_channel<PaddleEvent>();
  auto notifier = std::make_shared<detail::Notifier>();
  return {std::make_unique<KeyboardPaddle>(std::move(rx), notifier), KeyboardPaddleHandle(std::move(tx), notifier)};
}

// Folds all waiting events into state_ in order, so the latest event for each contact decides its
// level.
void KeyboardPaddle::drain() {
  while (auto event = rx_.try_recv()) {
    switch (*event) {
      case PaddleEvent::DitDown: state_.dit = true; break;
      case PaddleEvent::DitUp: state_.dit = false; break;
      case PaddleEvent::DashDown: state_.dash = true; break;
      case PaddleEvent::DashUp: state_.dash = false; break;
    }
    // Keyboard events carry no time of their own, so the change is dated when it is taken from the
    // channel.
    state_.changed_at = now();
  }
}

PaddleState KeyboardPaddle::wait_change(Timeout timeout) {
  drain();
  // If an event slipped in after the first drain there is no need to sleep; the second drain picks
  // it up.
  if (rx_.size() == 0) {
    std::unique_lock lock(notifier_->mutex);
    wait_until(notifier_->cv, lock, timeout, [&] { return notifier_->changed; });
    notifier_->changed = false;
  }
  drain();
  return state_;
}

// ---- Merged input ---------------------------------------------------------------------

MergedInput::MergedInput(std::vector<std::unique_ptr<PaddleInput>> sources)
    : shared_(std::make_shared<detail::SharedPaddle>(now())),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      source_count_(sources.size()) {
  // Each source moves into its own thread, which from then on is its sole user.
  for (auto& source : sources) {
    try {
      // The baseline is taken here, not when the thread gets going, so a change made
      // right after construction is never mistaken for the starting state.
      PaddleState baseline = source->state();
      threads_.emplace_back([source = std::move(source), shared = shared_, stop = stop_, baseline]() mutable {
        pthread_setname_np(pthread_self(), "keyer-input");
        base::install_signal_stack();
        thread_priority::raise_current();
        // Starting from the baseline means that a source whose contacts are already closed does
        // not report them as a new change.
        PaddleState prev = baseline;
        while (!stop->load()) {
          PaddleState s = source->wait_change(source_poll);
          // A wait that merely timed out returns the same levels and is not published, so the
          // consumer wakes for real changes only.
          if (s.dit == prev.dit && s.dash == prev.dash) continue;
          prev = s;
          std::lock_guard lock(shared->mutex);
          shared->state = s;
          ++shared->generation;
          shared->cv.notify_one();
        }
        // Destroyed on this thread, so the join in the destructor also waits for the device to be
        // shut down.
        source.reset();
      });
    } catch (const std::exception&) {
      base::detail::fatal("failed to spawn keyer-input thread");
    }
  }
}

// All threads are told to stop before the first join, so their last polls run out side by side and
// not one after another.
MergedInput::~MergedInput() {
  stop_->store(true);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

// The last generation seen is kept between calls, so a change published while the caller was busy
// ends the next wait at once. Several changes in that time collapse into the latest state.
PaddleState MergedInput::wait_change(Timeout timeout) {
  std::unique_lock lock(shared_->mutex);
  wait_until(shared_->cv, lock, timeout, [&] { return shared_->generation != seen_generation_; });
  seen_generation_ = shared_->generation;
  return shared_->state;
}

PaddleState MergedInput::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

std::string MergedInput::description() const { return fmt::format("Merged input ({} sources)", source_count_); }

// ---- MIDI paddle (the sequencer side lives in midi.cpp) ---------------------------------

MidiPaddle::MidiPaddle(std::unique_ptr<Connection> connection, std::shared_ptr<detail::SharedPaddle> shared)
    : shared_(std::move(shared)), connection_(std::move(connection)) {}

// For a paddle made by open_midi, dropping the connection stops and joins the reader thread and
// closes the sequencer.
MidiPaddle::~MidiPaddle() = default;

PaddleState MidiPaddle::wait_change(Timeout timeout) {
  std::unique_lock lock(shared_->mutex);
  std::uint64_t generation = shared_->generation;
  // Without a timeout this waits one second at most, then returns the current state even if
  // nothing changed.
  shared_->cv.wait_until(lock, now() + timeout.value_or(std::chrono::seconds(1)),
                         [&] { return shared_->generation != generation; });
  return shared_->state;
}

PaddleState MidiPaddle::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// ---- Lazy external paddle -----------------------------------------------------------------

LazyExternalPaddle::Openers LazyExternalPaddle::Openers::real() {
  // The real device functions sit behind replaceable members, so another set of openers can stand
  // in for the hardware.
  Openers o;
  o.serial = [](const std::string& path, PaddleLine dit, PaddleLine dash)
      -> std::expected<std::unique_ptr<PaddleInput>, std::string> {
    // The lambda exists to convert the concrete port type to the PaddleInput pointer that the
    // opener must return.
    auto port = open_serial(path, dit, dash);
    if (!port) return std::unexpected(port.error());
    return std::unique_ptr<PaddleInput>(std::move(*port));
  };
  o.midi = open_midi;
  return o;
}

LazyExternalPaddle::LazyExternalPaddle(radio_messages::KeyerConfig config, base::Sender<MidiMessage> midi_out,
                                       Openers openers, base::Clock& clock)
    : midi_out_(std::move(midi_out)),
      config_(std::move(config)),
      openers_(std::move(openers)),
      clock_(clock),
      next_attempt_(clock.now()),
      cached_{clock.now(), false, false} {}

// Opens whatever the configuration names and leaves inner_ empty if nothing opened. Failures are
// logged, not thrown, so one missing device does not keep the other from being used.
void LazyExternalPaddle::try_open() {
  // Set before the attempt, so a failure is followed by a pause of two seconds and not by a new
  // try on every wait.
  next_attempt_ = clock_.now() + retry_interval;
  std::vector<std::unique_ptr<PaddleInput>> sources;
  if (config_.serial_port) {
    auto port = openers_.serial(*config_.serial_port, config_.dit_pin, config_.dash_pin);
    if (port)
      sources.push_back(std::move(*port));
    else
      CORVAT_WARN(lazy_target, "[Keyer] Serial port {} failed to open: {}", *config_.serial_port, port.error());
  }
  if (config_.midi_device) {
    auto midi = openers_.midi(*config_.midi_device, config_.midi_dit, config_.midi_dah);
    if (midi) {
      sources.push_back(std::move(midi->paddle));
      // The raw messages travel apart from the paddle state; wait_change forwards them to
      // midi_out_.
      midi_in_ = std::move(midi->messages);
    } else {
      CORVAT_WARN(lazy_target, "[Keyer] MIDI device {} failed to open: {}", *config_.midi_device, midi.error());
    }
  }
  if (sources.empty()) return;
  // A single device is used directly, which saves the extra thread and hand-over of a merged
  // input.
  if (sources.size() == 1)
    inner_ = std::move(sources.front());
  else
    inner_ = std::make_unique<MergedInput>(std::move(sources));
  CORVAT_INFO(lazy_target, "[Keyer] external paddle device acquired ({})", inner_->description());
}

PaddleState LazyExternalPaddle::wait_change(Timeout timeout) {
  if (!inner_ && clock_.now() >= next_attempt_) try_open();
  if (!inner_) {
    // With no device to block on, the sleep keeps the caller from spinning. A 500 ms timeout
    // sleeps 500 ms; none, or a longer one, sleeps two seconds so that the next attempt is not put
    // off.
    auto pause = std::min<std::chrono::steady_clock::duration>(timeout.value_or(retry_interval), retry_interval);
    std::this_thread::sleep_for(pause);
    return cached_;
  }
  // Remembered so that the same levels can be returned whenever there is no device to ask.
  cached_ = inner_->wait_change(timeout);
  if (midi_in_)
    while (auto message = midi_in_->try_recv()) (void)midi_out_.try_send(*message);
  return cached_;
}

PaddleState LazyExternalPaddle::state() const { return inner_ ? inner_->state() : cached_; }

std::string LazyExternalPaddle::description() const {
  return inner_ ? inner_->description() : std::string("External paddle (awaiting device)");
}

}  // namespace corvat::keyer
