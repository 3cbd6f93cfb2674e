// The CW keyer: a "cw-keyer" thread that turns paddles and text into timed key and PTT
// events, owned by the radio task through a KeyerHandle.
//
//   auto [keyer, events] = KeyerHandle::spawn(config, std::move(paddle_input), sidetone);
//   keyer.send_text(config.expand_macro(0));
//   while (auto ev = events.try_recv()) …   // PttOn, KeyDown, KeyUp, PttOff, each with its time
//   keyer.stop();                            // also on drop
//
// The thread works in ticks of exactly 1 ms of its own time base and reports every key
// edge to the sidetone with the ticks since the previous edge, so the operator hears the
// keyer's timing sample for sample. Every event carries the instant of the tick that made it,
// so an owner that reads them late (a busy host) still places each edge where it belongs. Events
// leave over a bounded channel of 256 and are dropped with a warning when the owner does not
// keep up; commands wait for room (64).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "corvat/audio/sidetone.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/keyer/paddle.hpp"
#include "corvat/keyer/scheduler.hpp"

namespace corvat::keyer {

struct UpdateConfig {
  std::unique_ptr<KeyerConfig> config;
};
struct SendText {
  std::string text;  // already expanded
};
struct AbortMacro {};
struct Stop {};
using KeyerCommand = std::variant<UpdateConfig, SendText, AbortMacro, Stop>;

// An event and the instant of its tick on the keyer's time line: a thread that wakes late runs
// the ticks it missed, each stamped with its own instant, not with the wake-up's.
struct TimedKeyerEvent {
  KeyerEvent event = KeyerEvent::PttOff;
  Instant at{};
  friend bool operator==(const TimedKeyerEvent&, const TimedKeyerEvent&) = default;
};

inline constexpr std::size_t command_capacity = 64;
inline constexpr std::size_t event_capacity = 256;

class KeyerHandle {
 public:
  static std::pair<KeyerHandle, base::Receiver<TimedKeyerEvent>> spawn(KeyerConfig config,
                                                                  std::unique_ptr<PaddleInput> input,
                                                                  std::shared_ptr<audio::Sidetone> sidetone);

  KeyerHandle(KeyerHandle&&) noexcept = default;
  KeyerHandle& operator=(KeyerHandle&& other) noexcept;
  ~KeyerHandle();

  void update_config(KeyerConfig config);
  void send_text(std::string text);
  void abort_macro();
  // Ends the thread and waits for it. The key is opened and PTT dropped on the way out.
  void stop();

 private:
  KeyerHandle(base::Sender<KeyerCommand> commands, std::shared_ptr<std::atomic<bool>> running, std::thread thread)
      : commands_(std::move(commands)), running_(std::move(running)), thread_(std::move(thread)) {}

  base::Sender<KeyerCommand> commands_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

}  // namespace corvat::keyer
