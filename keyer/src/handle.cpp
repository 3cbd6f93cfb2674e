/*
 * Runs the keyer on a thread of its own and gives the owner a handle to steer it. `spawn` joins
 * the two sides by a command channel, an event channel and a shared running flag. The thread then
 * repeats one round: wait for the paddles, apply the queued commands, advance the loop that holds
 * the event sender. Destruction and move assignment both go through `stop`, which clears the flag
 * and joins the thread.
 */
#include "corvat/base/last_words.hpp"
#include "corvat/keyer/handle.hpp"

#include <pthread.h>
#include <sched.h>

#include <exception>

#include "corvat/base/log.hpp"
#include "corvat/keyer/thread_priority.hpp"
#include "keyer_loop.hpp"

namespace corvat::keyer {

namespace {

constexpr std::string_view handle_log_target = "corvat_keyer::handle";
using std::chrono::milliseconds;

// Whether the calling thread runs at a real-time priority (its elevation was granted).
bool runs_realtime() {
  // Zero means the calling thread on Linux. A failed query counts as not real-time.
  const int policy = ::sched_getscheduler(0);
  if (policy < 0) return false;
  // The kernel may report this flag mixed into the policy, and then neither comparison below would
  // match.
  const int base_policy = policy & ~SCHED_RESET_ON_FORK;
  return base_policy == SCHED_RR || base_policy == SCHED_FIFO;
}

void run_keyer(KeyerConfig config, std::unique_ptr<PaddleInput> input, std::shared_ptr<audio::Sidetone> sidetone,
               std::shared_ptr<std::atomic<bool>> running, base::Receiver<KeyerCommand> commands,
               base::Sender<TimedKeyerEvent> events) {
  // Must come before `runs_realtime`, which reports whether the request was granted.
  thread_priority::raise_current();
  KeyerLoop loop(std::move(config), std::move(sidetone), std::move(events), std::chrono::steady_clock::now());
  loop.set_realtime(runs_realtime());
  while (running->load(std::memory_order_relaxed)) {
    // Read before the wait, so `advance` learns the state the wait began in, even if a command
    // changes it meanwhile.
    bool active = loop.scheduler().active();
    // Commands do not end this wait, so an idle keyer may take one up to about 100 ms late.
    PaddleState paddle = input->wait_change(active ? milliseconds(1) : milliseconds(100));
    while (auto command = commands.try_recv()) loop.handle(*command, *running);
    loop.advance(std::chrono::steady_clock::now(), paddle, active);
  }
  // Leave the transmitter unkeyed: the owner may not release what it never saw keyed.
  loop.release(true);
}

}  // namespace

std::pair<KeyerHandle, base::Receiver<TimedKeyerEvent>> KeyerHandle::spawn(KeyerConfig config,
                                                                      std::unique_ptr<PaddleInput> input,
                                                                      std::shared_ptr<audio::Sidetone> sidetone) {
  auto [command_tx, command_rx] = base::channel<KeyerCommand>(command_capacity);
  auto [event_tx, event_rx] = base::channel<TimedKeyerEvent>(event_capacity);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;
  try {
    // `running` is copied because the handle keeps a share; the other captures move to the thread.
    thread = std::thread(
        [config = std::move(config), input = std::move(input), sidetone = std::move(sidetone), running,
         command_rx = std::move(command_rx), event_tx = std::move(event_tx)]() mutable {
          pthread_setname_np(pthread_self(), "cw-keyer");
          base::install_signal_stack();
          // An exception that left the thread function would terminate the whole process.
          try {
            run_keyer(std::move(config), std::move(input), std::move(sidetone), std::move(running),
                      std::move(command_rx), std::move(event_tx));
          } catch (...) {
            // An uncaught failure ends this thread only; stop() discards it.
          }
        });
  } catch (const std::exception&) {
    base::detail::fatal("failed to spawn cw-keyer thread");
  }
  return {KeyerHandle(std::move(command_tx), std::move(running), std::move(thread)), std::move(event_rx)};
}

KeyerHandle& KeyerHandle::operator=(KeyerHandle&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first, as assigning over a joinable `std::thread` terminates
    // the process.
    stop();
    commands_ = std::move(other.commands_);
    running_ = std::move(other.running_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

KeyerHandle::~KeyerHandle() { stop(); }

void KeyerHandle::update_config(KeyerConfig config) {
  (void)commands_.send_blocking(UpdateConfig{std::make_unique<KeyerConfig>(std::move(config))});
}

void KeyerHandle::send_text(std::string text) { (void)commands_.send_blocking(SendText{std::move(text)}); }

void KeyerHandle::abort_macro() {
  if (!commands_.send_blocking(AbortMacro{}))
    CORVAT_ERROR(handle_log_target, "failed to send abort_macro: {}", "sending on a disconnected channel");
}

// May be called again, or on a moved-from handle: the flag pointer may then be null and the thread
// is not joinable.
void KeyerHandle::stop() {
  if (running_) running_->store(false, std::memory_order_relaxed);
  if (!thread_.joinable()) return;
  (void)commands_.send_blocking(Stop{});
  thread_.join();
}

}  // namespace corvat::keyer
