// Paddle sources for the keyer thread.
//
//   auto [keyboard, handle] = KeyboardPaddle::create();
//   std::vector<std::unique_ptr<PaddleInput>> sources;
//   sources.push_back(std::move(keyboard));
//   sources.push_back(std::make_unique<LazyExternalPaddle>(config, midi_tx));
//   auto input = std::make_unique<MergedInput>(std::move(sources));
//   handle.inject(PaddleEvent::DitDown);          // from the radio task
//   PaddleState s = input->wait_change(1ms);     // on the keyer thread
//
// Every source time-stamps a change where it is observed (event drain, pin poll, MIDI
// timestamp), so the keyer can place it on the tick it belongs to rather than on the tick
// at which its thread happened to wake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/keyer_config.hpp"

namespace corvat::keyer {

using Instant = std::chrono::steady_clock::time_point;
using Timeout = std::optional<std::chrono::steady_clock::duration>;
using radio_messages::MidiBinding;
using radio_messages::MidiMessageKind;
using radio_messages::PaddleEvent;
using radio_messages::PaddleLine;

struct PaddleState {
  Instant changed_at{};
  bool dit = false;
  bool dash = false;
};

class PaddleInput {
 public:
  virtual ~PaddleInput() = default;
  // Blocks until the levels change or the timeout passes; without a timeout until a change.
  virtual PaddleState wait_change(Timeout timeout) = 0;
  virtual PaddleState state() const = 0;
  virtual std::string description() const = 0;
};

// ---- Keyboard paddle: events from the browser client -------------------------------

namespace detail {
struct Notifier {
  std::mutex mutex;
  std::condition_variable cv;
  bool changed = false;
};
// The latest state of one or more producers, published under a lock with a change counter.
struct SharedPaddle {
  explicit SharedPaddle(Instant now) : state{now, false, false} {}
  mutable std::mutex mutex;
  std::condition_variable cv;
  PaddleState state;
  std::uint64_t generation = 0;
};
}  // namespace detail

class KeyboardPaddleHandle {
 public:
  // Never blocks; an input that has gone away is ignored.
  void inject(PaddleEvent event);

 private:
  friend class KeyboardPaddle;
  KeyboardPaddleHandle(base::Sender<PaddleEvent> tx, std::shared_ptr<detail::Notifier> n)
      : tx_(std::move(tx)), notifier_(std::move(n)) {}
  base::Sender<PaddleEvent> tx_;
  std::shared_ptr<detail::Notifier> notifier_;
};

class KeyboardPaddle final : public PaddleInput {
 public:
  static std::pair<std::unique_ptr<KeyboardPaddle>, KeyboardPaddleHandle> create();

  PaddleState wait_change(Timeout timeout) override;
  PaddleState state() const override { return state_; }
  std::string description() const override { return "Keyboard paddle input"; }

  KeyboardPaddle(base::Receiver<PaddleEvent> rx, std::shared_ptr<detail::Notifier> n);

 private:
  void drain();
  base::Receiver<PaddleEvent> rx_;
  std::shared_ptr<detail::Notifier> notifier_;
  PaddleState state_;
};

// ---- Merged input: one thread per source, the last reported change wins ------------

class MergedInput final : public PaddleInput {
 public:
  explicit MergedInput(std::vector<std::unique_ptr<PaddleInput>> sources);
  ~MergedInput() override;
  MergedInput(const MergedInput&) = delete;
  MergedInput& operator=(const MergedInput&) = delete;

  PaddleState wait_change(Timeout timeout) override;
  PaddleState state() const override;
  std::string description() const override;

 private:
  std::shared_ptr<detail::SharedPaddle> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<std::thread> threads_;
  std::size_t source_count_;
  std::uint64_t seen_generation_ = 0;
};

// ---- Serial paddle: contacts on the modem-status lines -----------------------------

class SerialPaddle final : public PaddleInput {
 public:
  ~SerialPaddle() override;
  SerialPaddle(const SerialPaddle&) = delete;
  SerialPaddle& operator=(const SerialPaddle&) = delete;

  PaddleState wait_change(Timeout timeout) override;
  PaddleState state() const override { return state_; }
  std::string description() const override;

 private:
  friend std::expected<std::unique_ptr<SerialPaddle>, std::string> open_serial(const std::string&, PaddleLine,
                                                                               PaddleLine);
  SerialPaddle(std::string path, int fd, PaddleLine dit, PaddleLine dash);
  bool read_pin(PaddleLine pin) const;

  std::string path_;
  int fd_;
  PaddleLine dit_pin_;
  PaddleLine dash_pin_;
  PaddleState state_;
};

// Opens `path` at 9600 8N1 without flow control; only the input lines are ever read.
std::expected<std::unique_ptr<SerialPaddle>, std::string> open_serial(const std::string& path, PaddleLine dit_pin,
                                                                      PaddleLine dash_pin);

// ---- MIDI paddle over the ALSA sequencer --------------------------------------------

struct MidiMessage {
  MidiMessageKind kind = MidiMessageKind::NoteOn;
  bool on = false;
  std::uint8_t channel = 1;  // 1 to 16
  std::uint8_t number = 0;
  std::uint8_t value = 0;
  friend bool operator==(const MidiMessage&, const MidiMessage&) = default;
};

// A raw message as a MIDI controller sends it; nullopt for what a paddle cannot use.
std::optional<MidiMessage> decode_midi(std::span<const std::uint8_t> bytes);

// What the MIDI input thread runs for each message: passes it on and moves the bound
// paddle levels. Kept apart from the sequencer so that it can be driven directly.
class MidiCallback {
 public:
  MidiCallback(base::Sender<MidiMessage> out, std::shared_ptr<detail::SharedPaddle> shared,
               std::optional<MidiBinding> dit, std::optional<MidiBinding> dah);
  // `timestamp_us`: the device's time of the message on the monotonic clock's scale, or 0.
  void operator()(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us);

 private:
  base::Sender<MidiMessage> out_;
  std::shared_ptr<detail::SharedPaddle> shared_;
  std::optional<MidiBinding> dit_;
  std::optional<MidiBinding> dah_;
  std::optional<std::chrono::steady_clock::duration> time_offset_;
  bool priority_raised_ = false;
};

class MidiPaddle final : public PaddleInput {
 public:
  class Connection {
   public:
    virtual ~Connection() = default;
  };
  MidiPaddle(std::unique_ptr<Connection> connection, std::shared_ptr<detail::SharedPaddle> shared);
  ~MidiPaddle() override;

  PaddleState wait_change(Timeout timeout) override;
  PaddleState state() const override;
  std::string description() const override { return "MIDI paddle input"; }

 private:
  std::shared_ptr<detail::SharedPaddle> shared_;
  std::unique_ptr<Connection> connection_;
};

struct OpenedMidi {
  std::unique_ptr<MidiPaddle> paddle;
  base::Receiver<MidiMessage> messages;
};

// Connects the sequencer client "corvat-keyer" (port "corvat-paddle") to the input port
// named `device` ("client:port c:p").
std::expected<OpenedMidi, std::string> open_midi(const std::string& device, std::optional<MidiBinding> dit,
                                                 std::optional<MidiBinding> dah);

// ---- Lazy external paddle: opens configured devices once they appear ---------------

class LazyExternalPaddle final : public PaddleInput {
 public:
  // How devices are opened; tests replace them.
  struct Openers {
    std::function<std::expected<std::unique_ptr<PaddleInput>, std::string>(const std::string&, PaddleLine,
                                                                           PaddleLine)>
        serial;
    std::function<std::expected<OpenedMidi, std::string>(const std::string&, std::optional<MidiBinding>,
                                                          std::optional<MidiBinding>)>
        midi;
    static Openers real();
  };

  LazyExternalPaddle(radio_messages::KeyerConfig config, base::Sender<MidiMessage> midi_out,
                     Openers openers = Openers::real(), base::Clock& clock = base::default_clock());

  PaddleState wait_change(Timeout timeout) override;
  PaddleState state() const override;
  std::string description() const override;

 private:
  void try_open();

  base::Sender<MidiMessage> midi_out_;
  std::optional<base::Receiver<MidiMessage>> midi_in_;
  radio_messages::KeyerConfig config_;
  Openers openers_;
  base::Clock& clock_;
  Instant next_attempt_;
  PaddleState cached_;
  std::unique_ptr<PaddleInput> inner_;
};

}  // namespace corvat::keyer
