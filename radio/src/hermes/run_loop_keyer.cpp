// The run loop's keyer control: its commands, start and stop with CW, the keyer's events.
#include "hermes/run_loop_keyer.hpp"

#include <algorithm>
#include <cstdint>

#include "corvat/base/log.hpp"
#include "hermes/run_support.hpp"

namespace corvat::radio::detail {

namespace {

namespace cmd = radio_messages::cmd;

// Runs the CW keyer for the run loop and decides when it lives. Commands, mode changes and the
// loop's start all lead to start(), which builds the inputs, spawns the keyer on the shared
// sidetone and keeps its handle, event receiver and paddle. The loop then polls next_event() and
// forward_midi(). Settings are written through a reference into the radio, so a change made while
// no keyer runs is picked up by the next start().
constexpr std::string_view keyer_log_target = "corvat_radio::radio";

// Compares just the fields that choose the input sources. A new speed or sidetone pitch still
// counts as the same inputs, so a running keyer is updated in place instead of restarted.
bool same_inputs(const radio_messages::KeyerConfig& a, const radio_messages::KeyerConfig& b) {
  return a.serial_port == b.serial_port && a.dit_pin == b.dit_pin && a.dash_pin == b.dash_pin &&
         a.midi_device == b.midi_device && a.midi_dit == b.midi_dit && a.midi_dah == b.midi_dah;
}

}  // namespace

// The sidetone is created from settings_, so settings_ must stay declared before sidetone_ in the
// class.
KeyerControl::KeyerControl(Radio& radio)
    : radio_(radio),
      settings_(radio.keyer),
      sidetone_(audio::Sidetone::create(settings_.config.sidetone_freq,
                                        static_cast<float>(settings_.config.sidetone_volume))) {}

KeyerControl::~KeyerControl() = default;

void KeyerControl::start() {
  // The settings may have changed since the sidetone was created. The same object is updated, not
  // replaced, because others hold it too.
  sidetone_->frequency_hz = settings_.config.sidetone_freq;
  sidetone_->volume = settings_.config.sidetone_volume;
  auto input = build_keyer_input(settings_.config);
  paddle_.emplace(std::move(input.keyboard));
  midi_ = std::move(input.external_receiver);
  keyer_.reset();
  auto [handle, events] = keyer::KeyerHandle::spawn(settings_.config, std::move(input.input), sidetone_);
  keyer_.emplace(std::move(handle));
  events_.emplace(std::move(events));
}

// Leaves events_ and midi_ in place, so the loop can go on polling them until the next start()
// replaces them. The sidetone is keyed up last, so that a keyer stopped in the middle of an
// element leaves no tone sounding.
void KeyerControl::stop() {
  if (keyer_) {
    keyer_->stop();
    keyer_.reset();
  }
  paddle_.reset();
  key_sidetone(false);
}

void KeyerControl::key_sidetone(bool down) {
  sidetone_->key_down = down;
  sidetone_->push_key_edge(0, down);
}

void KeyerControl::mode_changed(bool cw) {
  if (!cw) {
    stop();
    return;
  }
  // A change between two CW modes finds the keyer running and leaves it alone.
  if (!keyer_ && settings_.enabled) {
    start();
    CORVAT_INFO(keyer_log_target, "[CW Keyer] Started (mode changed to CW)");
  }
}

void KeyerControl::resume(bool tx_is_cw) {
  if (keyer_ || !settings_.enabled || !tx_is_cw) return;
  start();
  CORVAT_INFO(keyer_log_target, "[CW Keyer] Started (sidetone: {}Hz, vol={:.2f})", settings_.config.sidetone_freq,
              settings_.config.sidetone_volume);
}

// Lets go of the old inputs, the MIDI receiver included, before start() builds new ones from the
// changed configuration.
void KeyerControl::restart_inputs() {
  if (keyer_) {
    keyer_->stop();
    keyer_.reset();
  }
  paddle_.reset();
  midi_.reset();
  if (settings_.enabled) {
    start();
    CORVAT_INFO(keyer_log_target, "[CW Keyer] Restarted with new input sources");
  }
}

// Gives nothing both before the first start and when the channel has no event ready, so a caller
// can loop until it is empty without checking for a running keyer.
std::optional<keyer::TimedKeyerEvent> KeyerControl::next_event() {
  if (!events_) return std::nullopt;
  auto event = events_->try_recv();
  if (!event) return std::nullopt;
  return *event;
}

void KeyerControl::forward_midi() {
  if (!midi_) return;
  while (auto message = midi_->try_recv()) {
    KeyerNotice notice;
    notice.kind = static_cast<std::uint8_t>(message->kind);
    notice.data = {static_cast<std::uint8_t>(message->on), message->channel, message->number, message->value};
    radio_.send_event(event::KeyerOutput{notice});
  }
}

// Each keyer command answers true even when it has no effect, such as a macro with no keyer
// running; otherwise the loop would go on to offer it to the other handlers.
struct KeyerControl::Commands {
  KeyerControl& k;
  bool tx_is_cw;

  bool operator()(const cmd::SetKeyerEnabled& c) {
    k.settings_.enabled = c.value;
    if (!c.value) {
      k.stop();
      // Enabling outside CW just records the wish; mode_changed() or resume() starts the keyer
      // later.
      CORVAT_INFO(keyer_log_target, "[CW Keyer] Stopped");
    } else if (!k.keyer_ && tx_is_cw) {
      k.start();
      CORVAT_INFO(keyer_log_target, "[CW Keyer] Started (sidetone: {}Hz, vol={:.2f})", k.settings_.config.sidetone_freq,
                  k.settings_.config.sidetone_volume);
    }
    return true;
  }
  bool operator()(const cmd::SetKeyerPractice& c) {
    k.settings_.practice = c.value;
    CORVAT_INFO(keyer_log_target, "[CW Keyer] Practice mode: {}", c.value);
    return true;
  }
  bool operator()(const cmd::SetKeyerSpeed& c) {
    // The clamped value is what gets stored: a request for 3 becomes 5, and 80 becomes 60.
    k.settings_.config.speed_wpm = std::clamp<std::uint8_t>(c.value, 5, 60);
    if (k.keyer_) k.keyer_->update_config(k.settings_.config);
    CORVAT_DEBUG(keyer_log_target, "[CW Keyer] speed set to {} wpm", k.settings_.config.speed_wpm);
    return true;
  }
  bool operator()(const cmd::SetKeyerConfig& c) {
    k.sidetone_->frequency_hz = c.value.sidetone_freq;
    k.sidetone_->volume = c.value.sidetone_volume;
    // Compared before the assignment below, after which both sides would be equal and new inputs
    // would go unnoticed.
    const bool same = same_inputs(k.settings_.config, c.value);
    k.settings_.config = c.value;
    if (!same)
      k.restart_inputs();
    else if (k.keyer_)
      k.keyer_->update_config(k.settings_.config);
    return true;
  }
  bool operator()(const cmd::SendCwMacro& c) {
    const auto text = k.settings_.config.expand_macro(static_cast<std::size_t>(c.value));
    if (text.empty() || !k.keyer_) return true;
    k.keyer_->send_text(text);
    CORVAT_DEBUG(keyer_log_target, "[CW Keyer] Sending macro M{}", c.value + 1);
    return true;
  }
  bool operator()(const cmd::SendCwText& c) {
    if (c.value.empty() || !k.keyer_) return true;
    k.keyer_->send_text(c.value);
    CORVAT_DEBUG(keyer_log_target, "[CW Keyer] Sending text via rigctl");
    return true;
  }
  bool operator()(const cmd::AbortCwMacro&) {
    if (k.keyer_) k.keyer_->abort_macro();
    return true;
  }
  bool operator()(const cmd::KeyerPaddleEvent& c) {
    if (k.paddle_) k.paddle_->inject(c.value);
    return true;
  }
  template <class Other>
  bool operator()(const Other&) {
    return false;
  }
};

bool KeyerControl::handle(const RadioCommand& command, bool tx_is_cw) {
  return command.visit(Commands{*this, tx_is_cw});
}

}  // namespace corvat::radio::detail
