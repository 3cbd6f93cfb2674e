/*
 * Turns paddle contacts and queued Morse text into key and PTT events, one tick of simulated time
 * after another. Each tick moves an internal microsecond clock forward and lets the configured
 * mode's state machine return at most one event. Marks and gaps end at deadlines on that clock, so
 * nothing here reads real time and the caller must run one tick per elapsed millisecond. Paddle
 * updates between ticks set levels and memories that later ticks act on, and text is consumed only
 * when no paddle claims the next element. The class has no locking, so calls have to be serialised
 * by the owner.
 */
#include "corvat/keyer/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvat::keyer {

namespace {

constexpr std::uint64_t tick_us = 1000;
// A straight key opens only after both contacts have been open this many ticks, so
// contact bounce never chops a mark.
constexpr std::uint32_t straight_release_ticks = 20;

// Converting a double outside the target's range is undefined behaviour, so the ends are handled
// first. The negated comparison also sends NaN to 0.
std::uint32_t clamp_us(double us) {
  if (!(us > 0.0)) return 0;
  if (us >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(us);
}

}  // namespace

// The standard word PARIS lasts 50 dits, so a dit is 60 s / 50 / wpm. At 20 wpm that is 60,000 us;
// a speed of 0 is treated as 1 to avoid dividing by zero.
std::uint32_t dit_us_at(std::uint8_t speed_wpm) noexcept {
  return 1'200'000u / std::max<std::uint32_t>(speed_wpm, 1);
}

KeyerState::KeyerState(KeyerConfig config) : config_(std::move(config)) {}

std::uint32_t KeyerState::dit_us() const noexcept { return dit_us_at(config_.speed_wpm); }

// The dash length is the dit times a ratio, taken from the speed when the dynamic ratio applies
// and from the weight otherwise.
std::uint32_t KeyerState::dah_us() const noexcept {
  const auto& c = config_;
  double ratio;
  if (c.dynamic_ratio && c.speed_wpm > c.dynamic_ratio_low_wpm) {
    // High speeds sound better with a lighter dash: 3.0 at the low speed down to 2.4.
    double low = c.dynamic_ratio_low_wpm;
    // Kept at least one above the low speed, so the division below never has a zero divisor.
    double high = std::max<int>(c.dynamic_ratio_high_wpm, c.dynamic_ratio_low_wpm + 1);
    // With low 20, high 40 and a speed of 30, t is 0.5 and the ratio 2.7, which makes the dash
    // about 108 ms for a 40 ms dit.
    double t = std::clamp((c.speed_wpm - low) / (high - low), 0.0, 1.0);
    ratio = 3.0 - 0.6 * t;
  } else {
    // A weight of 50 gives the classic ratio of 3; 25 gives 2 and 75 gives 4.
    ratio = c.weight / 50.0 * 2.0 + 1.0;
  }
  return clamp_us(ratio * dit_us());
}

std::uint32_t KeyerState::space_unit_us() const noexcept {
  const auto& c = config_;
  if (c.farnsworth_wpm == 0 || c.farnsworth_wpm >= c.speed_wpm) return dit_us();
  // Stretch the 19 space units of PARIS so a word takes as long as at the Farnsworth
  // speed while the characters keep the full speed.
  double ch = 1'200'000.0 / c.speed_wpm;
  double f = 1'200'000.0 / c.farnsworth_wpm;
  // PARIS has 31 units of marks and inner gaps and 19 of spacing. At 20 wpm with Farnsworth 10, ch
  // is 60,000 and f 120,000, so the unit is (6,000,000 - 1,860,000) / 19, about 217,894 us.
  double unit = (50.0 * f - 31.0 * ch) / 19.0;
  unit = std::isnan(unit) ? ch : std::max(ch, unit);
  return clamp_us(unit);
}

std::uint32_t KeyerState::comp_us() const noexcept { return config_.keying_compensation_ms * 1000u; }

// Back-to-back elements chain from the exact previous deadline; after a pause the next
// one starts from the current clock.
std::uint64_t KeyerState::base() const noexcept {
  // At 35 wpm a dit is 34,285 us and is noticed at the 35,000 tick; the gap still counts from
  // 34,285, so rounding to ticks does not add up. A deadline still in the future is also returned,
  // and new time is then added behind it.
  return deadline_us_ + tick_us > clock_us_ ? deadline_us_ : clock_us_;
}

std::uint64_t KeyerState::remaining_us() const noexcept {
  return deadline_us_ > clock_us_ ? deadline_us_ - clock_us_ : 0;
}

// The closing part of an element, as a percentage of its length, in which sampled modes stop
// taking memory. For a 60 ms element at 40 percent it is 24 ms, so the paddle counts during the
// first 36 ms.
std::uint64_t KeyerState::window_us() const noexcept {
  return std::uint64_t{element_us_} * std::min<std::uint8_t>(config_.iambic_b_timing_percent, 100) / 100;
}

KeyerState::Event KeyerState::close_key() {
  key_closed_ = true;
  hang_ticks_ = 0;
  return KeyerEvent::KeyDown;
}

KeyerState::Event KeyerState::open_key() {
  key_closed_ = false;
  return KeyerEvent::KeyUp;
}

// A tick can return one event, so PTT goes up first and the key closes on the following tick, when
// the caller finds key_closed_ still false.
KeyerState::Event KeyerState::ptt_or_key() {
  if (!ptt_) {
    ptt_ = true;
    return KeyerEvent::PttOn;
  }
  return close_key();
}

// Starting an element uses up its own memory and leaves the other paddle's alone, which lets a
// squeeze alternate. Compensation lengthens the mark, while the gap after it keeps its full
// length.
KeyerState::Event KeyerState::start_element(bool dah) {
  std::uint32_t duration;
  if (dah) {
    phase_ = KeyerPhase::InDah;
    duration = dah_us() + comp_us();
    dash_memory_ = false;
  } else {
    phase_ = KeyerPhase::InDit;
    duration = dit_us() + comp_us();
    dit_memory_ = false;
  }
  deadline_us_ = base() + duration;
  // Holds the mark without the extra PTT tick, because window_us takes its percentage from this
  // value.
  element_us_ = duration;
  if (ptt_) return close_key();
  // The tick spent raising PTT is not taken from the element.
  ptt_ = true;
  deadline_us_ += tick_us;
  return KeyerEvent::PttOn;
}

KeyerState::Event KeyerState::start_symbol(MorseSymbol symbol) {
  // Text elements have a settled length. Without this, single-paddle mode would take a text dit
  // for a tap and cut it as soon as it saw no contact closed.
  element_fixed_ = true;
  switch (symbol) {
    case MorseSymbol::Dit: return start_element(false);
    case MorseSymbol::Dah: return start_element(true);
    case MorseSymbol::ElementGap: deadline_us_ = base() + dit_us(); break;
    case MorseSymbol::CharGap: deadline_us_ = base() + 3ull * space_unit_us(); break;
    case MorseSymbol::WordGap: deadline_us_ = base() + 7ull * space_unit_us(); break;
  }
  // Every gap from text waits in AfterDit, whatever came before it; once the deadline passes, the
  // next symbol can be taken.
  phase_ = KeyerPhase::AfterDit;
  return std::nullopt;
}

namespace {

// A word gap is a character (the space); an element opens a character unless an element gap
// ties it to the one before.
bool starts_character(MorseSymbol symbol, MorseSymbol before) noexcept {
  if (symbol == MorseSymbol::WordGap) return true;
  return (symbol == MorseSymbol::Dit || symbol == MorseSymbol::Dah) && before != MorseSymbol::ElementGap;
}

}  // namespace

// The queue must not be empty; callers check before calling.
KeyerState::Event KeyerState::take_text() {
  text_active_ = true;
  MorseSymbol symbol = text_queue_.front();
  text_queue_.pop_front();
  if (starts_character(symbol, last_taken_) && queued_characters_ > 0) --queued_characters_;
  last_taken_ = symbol;
  return start_symbol(symbol);
}

void KeyerState::clear_text() {
  text_queue_.clear();
  queued_characters_ = 0;
  // If text is cut off right after an element gap, the next text's first element would otherwise
  // look like part of the old character and not be counted.
  last_taken_ = MorseSymbol::CharGap;
  text_active_ = false;
}

// Runs on idle ticks, one per millisecond, and drops PTT once the hang time has passed with the
// key open. Closing the key restarts the count; a hang time of 0 drops PTT on the first such tick.
KeyerState::Event KeyerState::hang_step() {
  if (ptt_ && !key_closed_) {
    ++hang_ticks_;
    if (hang_ticks_ >= config_.hang_time_ms) {
      ptt_ = false;
      return KeyerEvent::PttOff;
    }
  }
  return std::nullopt;
}

// Takes the whole text or none of it. Characters are counted by the same rule take_text uses to
// count them down, so the total stays in step. "HI U" counts as four, the space included.
bool KeyerState::enqueue_text(std::string_view text) {
  auto symbols = encode_text(text);
  std::size_t characters = 0;
  MorseSymbol before = MorseSymbol::CharGap;
  for (MorseSymbol symbol : symbols) {
    if (starts_character(symbol, before)) ++characters;
    before = symbol;
  }
  if (queued_characters_ + characters > text_queue_limit) return false;
  text_queue_.insert(text_queue_.end(), symbols.begin(), symbols.end());
  queued_characters_ += characters;
  text_active_ = true;
  return true;
}

// The mark in progress is not cut: phase and deadline stay as they are, so it ends on time and is
// followed by the normal dit gap.
void KeyerState::abort_text() { clear_text(); }

// Returns the events needed to get off the air, key up before PTT off, and nothing if both are
// already off.
std::vector<KeyerEvent> KeyerState::release() {
  std::vector<KeyerEvent> events;
  if (key_closed_) events.push_back(*open_key());
  if (ptt_) {
    ptt_ = false;
    events.push_back(KeyerEvent::PttOff);
  }
  phase_ = KeyerPhase::Idle;
  // A cancelled element's deadline may lie ahead, and base would start the next element from
  // there.
  deadline_us_ = clock_us_;
  hang_ticks_ = 0;
  release_ticks_ = 0;
  dit_memory_ = dash_memory_ = false;
  element_fixed_ = false;
  last_pressed_ = Pressed::None;
  return events;
}

// Takes contact levels, not events, and finds new presses by comparing them with the previous
// levels. It never returns events; the effect shows at a later tick.
void KeyerState::paddle_update(bool dit, bool dash) {
  // Swapped on entry, so everything after this line deals in logical dit and dash.
  if (config_.keys_reversed) std::swap(dit, dash);
  const auto mode = config_.mode;
  bool memorise;
  bool abort = false;
  bool sampled = mode == KeyerMode::IambicB ||
                 (mode == KeyerMode::Ultimatic && config_.paddle_memory == PaddleMemory::ReleaseSampled);
  if ((phase_ == KeyerPhase::InDit || phase_ == KeyerPhase::InDah) && sampled) {
    // In the sampled modes a press during a mark is remembered only before the closing window
    // begins. While text is playing it is not remembered at all, since it serves to stop the text.
    memorise = remaining_us() > window_us() && !text_active_;
    if (!memorise && text_active_) abort = true;
  } else {
    abort = text_active_;
    memorise = !text_active_;
  }
  bool new_dit = dit && !dit_down_;
  bool new_dash = dash && !dash_down_;
  if (memorise) {
    if (new_dit) dit_memory_ = true;
    if (new_dash) dash_memory_ = true;
  }
  // Recorded even when the press is not memorised, because Ultimatic needs to know which paddle
  // went down last.
  if (new_dit) last_pressed_ = Pressed::Dit;
  if (new_dash) last_pressed_ = Pressed::Dash;
  dit_down_ = dit;
  dash_down_ = dash;
  if (!dit && !dash) return;
  // Any paddle press ends text sending; the element in progress completes.
  if (abort) clear_text();
}

// Called on each tick of a mark with the level of the opposite paddle, so a paddle held since
// before the mark counts as well as a new press.
void KeyerState::sample_memory(bool level, bool& memory) {
  const auto mode = config_.mode;
  const bool release_sampled = config_.paddle_memory == PaddleMemory::ReleaseSampled;
  if ((mode == KeyerMode::IambicB || mode == KeyerMode::Ultimatic) && release_sampled) {
    // The memory follows the level here, so letting go before the window clears it; the value at
    // the last sample before the window is the one that stays.
    if (remaining_us() > window_us()) memory = level;
  } else if (mode == KeyerMode::IambicB) {
    if (remaining_us() > window_us() && level) memory = true;
  } else if (level) {
    memory = true;  // Ultimatic latched, IambicA, Bug: at any time
  }
}

// Reached when a gap has run out and no paddle asks for another element.
KeyerState::Event KeyerState::finish_gap() {
  if (text_active_ && !text_queue_.empty()) {
    // Idle without settling, so text_active_ stays true and the next tick takes the following
    // symbol.
    phase_ = KeyerPhase::Idle;
    return std::nullopt;
  }
  if (config_.auto_spacing) {
    // One dit of the pause has already passed. At 20 wpm without Farnsworth spacing the rest is
    // 180,000 - 60,000 = 120,000 us.
    std::int64_t extra = 3ll * space_unit_us() - dit_us();
    if (extra > 0) {
      // Stretch the pause after a paddle element to a full character space.
      deadline_us_ = base() + static_cast<std::uint64_t>(extra);
      phase_ = KeyerPhase::AutoSpace;
      return std::nullopt;
    }
  }
  phase_ = KeyerPhase::Idle;
  settle_idle();
  return std::nullopt;
}

// Forgets leftover memories too, so an old press cannot start an element once the keyer has come
// to rest.
void KeyerState::settle_idle() {
  hang_ticks_ = 0;
  text_active_ = false;
  last_pressed_ = Pressed::None;
  element_fixed_ = false;
  dit_memory_ = dash_memory_ = false;
}

KeyerState::Event KeyerState::end_mark(bool dah) {
  auto up = open_key();
  if (text_active_) {
    phase_ = KeyerPhase::Idle;  // the text supplies its own spaces
  } else {
    // Counted from the mark's exact deadline through base, not from the tick that noticed it.
    deadline_us_ = base() + dit_us();
    phase_ = dah ? KeyerPhase::AfterDah : KeyerPhase::AfterDit;
  }
  return up;
}

// With both paddles closed the one pressed last repeats; when it is let go, the one still held
// takes over.
KeyerState::Event KeyerState::ultimatic_choice() {
  bool dit_any = dit_down_ || dit_memory_;
  bool dash_any = dash_down_ || dash_memory_;
  if (!dit_any && !dash_any) return finish_gap();
  switch (last_pressed_) {
    case Pressed::Dit:
      if (dit_any) return start_element(false);
      if (dash_down_) return start_element(true);
      break;
    case Pressed::Dash:
      if (dash_any) return start_element(true);
      if (dit_down_) return start_element(false);
      break;
    case Pressed::None:
      if (dit_down_) return start_element(false);
      if (dash_down_) return start_element(true);
      break;
  }
  return finish_gap();
}

// Waits out the gap after a mark and then picks the next element. The opposite paddle is asked
// first, so holding both alternates dits and dahs.
KeyerState::Event KeyerState::after_space(bool after_dah, bool bug) {
  if ((dit_down_ || dash_down_) && text_active_) clear_text();
  if (clock_us_ < deadline_us_) {
    // Just the opposite paddle is latched during the gap, so a short tap there is not missed.
    if (after_dah) {
      if (dit_down_) dit_memory_ = true;
    } else if (dash_down_) {
      dash_memory_ = true;
    }
    return std::nullopt;
  }
  const auto mode = config_.mode;
  if (mode == KeyerMode::Ultimatic) return ultimatic_choice();
  const bool iambic_b = mode == KeyerMode::IambicB;
  if (!after_dah) {
    // Memory counts here in Iambic B, which is why it adds an element after a squeeze is released.
    // Iambic A goes by the levels alone.
    if (iambic_b && dash_memory_ && !bug) return start_element(true);
    if (!bug && dash_down_) return start_element(true);
    if (iambic_b && dit_memory_) return start_element(false);
    if (dit_down_) return start_element(false);
  } else {
    if (iambic_b && dit_memory_) return start_element(false);
    if (dit_down_) return start_element(false);
    if (iambic_b && dash_memory_ && !bug) return start_element(true);
    if (!bug && dash_down_) return start_element(true);
  }
  return finish_gap();
}

KeyerState::Event KeyerState::tick_automatic(bool bug) {
  switch (phase_) {
    case KeyerPhase::Idle:
      // Paddles come before the text queue, so an operator's press wins over waiting text.
      if (dit_down_ || dit_memory_) return start_element(false);
      if (!bug && (dash_down_ || dash_memory_)) return start_element(true);
      if (bug && dash_down_) return hang_step();
      if (!text_queue_.empty()) return take_text();
      return hang_step();
    case KeyerPhase::Manual:
      phase_ = KeyerPhase::Idle;
      return std::nullopt;
    case KeyerPhase::InDit:
    case KeyerPhase::InDah: {
      // True on the tick after PTT was raised; the mark's deadline already allows for it.
      if (!key_closed_) return close_key();
      bool dah = phase_ == KeyerPhase::InDah;
      if (dah)
        sample_memory(dit_down_, dit_memory_);
      else
        sample_memory(dash_down_, dash_memory_);
      if (clock_us_ < deadline_us_) return std::nullopt;
      return end_mark(dah);
    }
    case KeyerPhase::AfterDit: return after_space(false, bug);
    case KeyerPhase::AfterDah: return after_space(true, bug);
    case KeyerPhase::AutoSpace:
      if (dit_down_ || dash_down_) {
        phase_ = KeyerPhase::Idle;
        deadline_us_ = clock_us_;
      } else if (clock_us_ >= deadline_us_) {
        phase_ = KeyerPhase::Idle;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// In this mode either contact keys the transmitter, and queued text is not taken.
KeyerState::Event KeyerState::tick_straight() {
  if (phase_ == KeyerPhase::Idle) {
    if (dit_down_ || dash_down_) {
      phase_ = KeyerPhase::Manual;
      release_ticks_ = 0;
      return ptt_or_key();
    }
    return hang_step();
  }
  // Phases of the automatic modes have no way forward here, which is why KeyerLoop releases the
  // keyer before it switches modes.
  if (phase_ != KeyerPhase::Manual) return std::nullopt;
  if (!key_closed_) return close_key();
  if (dit_down_ || dash_down_) {
    // Any closed tick restarts the count, so the key opens only on the twentieth open tick in a
    // row, about 20 ms after the contact was let go.
    release_ticks_ = 0;
    return std::nullopt;
  }
  if (++release_ticks_ < straight_release_ticks) return std::nullopt;
  phase_ = KeyerPhase::Idle;
  hang_ticks_ = 0;
  release_ticks_ = 0;
  return open_key();
}

KeyerState::Event KeyerState::tick_bug() {
  // The dash paddle is a plain manual key (no debounce); the dit paddle makes dits.
  if (dash_down_ && !dit_down_ && phase_ == KeyerPhase::Idle) {
    phase_ = KeyerPhase::Manual;
    return ptt_or_key();
  }
  if (phase_ == KeyerPhase::Manual) {
    if (!key_closed_) return close_key();
    // Once the dash has the key down, the dit paddle has no effect until the dash is released.
    if (dash_down_) return std::nullopt;
    phase_ = KeyerPhase::Idle;
    hang_ticks_ = 0;
    return open_key();
  }
  // Passing true keeps the dash paddle from starting timed dashes in the shared state machine.
  return tick_automatic(true);
}

// Either contact starts a mark whose length is open at first: let go early and it is a dit, hold
// on and it grows into a dash. Holding further repeats dashes.
KeyerState::Event KeyerState::tick_single_paddle() {
  const bool pressed = dit_down_ || dash_down_;
  switch (phase_) {
    case KeyerPhase::Idle:
      if (pressed) {
        element_fixed_ = false;
        return start_element(false);
      }
      if (!text_queue_.empty()) return take_text();
      return hang_step();
    case KeyerPhase::Manual:
      phase_ = KeyerPhase::Idle;
      return std::nullopt;
    case KeyerPhase::InDit:
      if (!key_closed_) return close_key();
      // Applies to paddle marks that are still undecided; text dits arrive fixed and fall through
      // to the plain timed ending.
      if (!element_fixed_) {
        if (!pressed) {
          // A tap shorter than a dit: cut the mark, keep the full dit slot.
          element_fixed_ = true;
          phase_ = KeyerPhase::AfterDit;
          deadline_us_ = base() + dit_us();
          return open_key();
        }
        if (clock_us_ < deadline_us_) return std::nullopt;
        // Held through the dit: the mark carries on as a dash.
        element_fixed_ = true;
        phase_ = KeyerPhase::InDah;
        std::uint32_t dah = dah_us() + comp_us();
        std::uint32_t dit = dit_us() + comp_us();
        // Only the difference is added, as the dit part has already sounded. At 20 wpm and ratio 3
        // that is 180 - 60 = 120 ms, with the key closed throughout; compensation cancels out.
        deadline_us_ = base() + (dah > dit ? dah - dit : 0);
        element_us_ = dah;
        return std::nullopt;
      }
      [[fallthrough]];
    case KeyerPhase::InDah: {
      if (!key_closed_) return close_key();
      if (clock_us_ < deadline_us_) return std::nullopt;
      return end_mark(phase_ == KeyerPhase::InDah);
    }
    case KeyerPhase::AfterDit:
    case KeyerPhase::AfterDah:
      if (pressed && text_active_) clear_text();
      if (clock_us_ < deadline_us_) return std::nullopt;
      if (pressed) {
        element_fixed_ = false;
        return start_element(false);
      }
      phase_ = KeyerPhase::Idle;
      // While symbols remain, text_active_ must survive; settling here would make the text's next
      // mark end with a paddle gap.
      if (!(text_active_ && !text_queue_.empty())) settle_idle();
      return std::nullopt;
    case KeyerPhase::AutoSpace: return tick_automatic(false);
  }
  return std::nullopt;
}

std::optional<KeyerEvent> KeyerState::tick() {
  // The clock moves first, so a deadline that falls on this tick is already seen as reached.
  clock_us_ += tick_us;
  switch (config_.mode) {
    case KeyerMode::Straight: return tick_straight();
    case KeyerMode::Bug: return tick_bug();
    case KeyerMode::SinglePaddle: return tick_single_paddle();
    case KeyerMode::IambicA:
    case KeyerMode::IambicB:
    case KeyerMode::Ultimatic: return tick_automatic(false);
  }
  return std::nullopt;
}

}  // namespace corvat::keyer
