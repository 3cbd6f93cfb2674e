// The one asynchronous interface through which the proxy controls a CAT radio, with the
// selector and event types its operations carry and every model's capability record.
//
//   std::shared_ptr<Transceiver> rig = ...;             // built by the CAT opener
//   auto events = rig->subscribe_events();
//   auto hz = co_await rig->read_frequency();           // CatResult<std::uint64_t>
//   if (rig->capabilities().has_scope) co_await rig->set_scope(true);
//
// The operations keep a fixed order (it is the order of the dispatch table of every
// implementation). An operation a driver does not supply answers at once, without any
// traffic to the radio, with CatError::Unsupported naming the operation. Drivers are
// shared between tasks that call them concurrently: state that changes sits behind a
// mutex or in an atomic, and the transport serialises the requests on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/cat/error.hpp"
#include "corvat/cat/link_loss.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::cat {

using radio_messages::Mode;
using radio_messages::Vfo;

// The CAT-level mode of the mode and filter operations; always paired with a data flag.
struct CatMode {
  enum Kind : std::uint8_t { Lsb, Usb, Am, Fm, Cw, CwR, Other };
  Kind kind = Usb;
  std::uint8_t raw = 0;  // the radio's own mode code, for Other

  static constexpr CatMode other(std::uint8_t code) { return {Other, code}; }
  constexpr CatMode() = default;
  constexpr CatMode(Kind k, std::uint8_t code = 0) : kind(k), raw(k == Other ? code : 0) {}  // NOLINT
  bool operator==(const CatMode&) const = default;
};

enum class LevelKind : std::uint8_t { AfGain, RfGain, Squelch, Power, Monitor };
enum class MeterKind : std::uint8_t { Signal, Power, Swr, Alc };
enum class FunctionKind : std::uint8_t { Preamp, NoiseBlanker, NoiseReduction, SpeechProcessor, Vox };
enum class ControlLine : std::uint8_t { Dtr, Rts };

// "DTR" / "RTS".
std::string_view to_string(ControlLine line) noexcept;

// One assembled sweep of a radio's spectrum scope.
struct ScopeSweep {
  std::vector<std::uint8_t> points;  // one amplitude per display point, left to right
  std::uint64_t center_hz = 0;
  std::uint64_t span_hz = 0;  // the full width of the display
  std::uint8_t receiver = 0;  // 0: main
  std::uint8_t full_scale = 0;  // the amplitude of a full-scale point
  bool operator==(const ScopeSweep&) const = default;
};

// What a driver broadcasts to its subscribers (channel of 64 slots per driver).
struct CatEvent {
  struct Frequency {
    std::uint64_t hz;
    bool operator==(const Frequency&) const = default;
  };
  struct Mode {
    CatMode mode;
    bool data;
    bool operator==(const Mode&) const = default;
  };
  struct Ptt {
    bool on;
    bool operator==(const Ptt&) const = default;
  };
  using Scope = ScopeSweep;
  // The link is up but the radio has sent no receive audio for this long (told once).
  struct AudioSilent {
    std::uint32_t seconds;
    bool operator==(const AudioSilent&) const = default;
  };

  std::variant<Frequency, Mode, Ptt, Scope, AudioSilent> value;
  bool operator==(const CatEvent&) const = default;
};

inline constexpr std::size_t cat_event_capacity = 64;

// The audio handoff of an Icom radio reached over the LAN: blocks of float samples, one
// channel, full scale ±1.0.
struct NetworkAudio {
  base::Receiver<std::vector<float>> rx;
  base::Sender<std::vector<float>> tx;
  std::uint32_t sample_rate = 0;
  std::uint16_t rx_channels = 1;
  std::uint16_t tx_channels = 1;
};

// A model's static description; one constant per model, never changed at run time.
struct CatCapabilities {
  std::string_view name;
  std::span<const Mode> modes;
  std::span<const LevelKind> readable_levels;
  std::span<const LevelKind> settable_levels;
  std::span<const MeterKind> meters;
  std::span<const FunctionKind> readable_functions;
  std::span<const FunctionKind> settable_functions;
  std::span<const std::uint32_t> scope_spans_hz;  // empty: no scope; 0 entries are ignored
  std::int32_t audio_offset_hz = 0;
  bool has_ptt = false;
  bool has_vfo_b = false;
  bool has_split = false;
  bool vfo_direct = false;
  bool has_rit = false;
  bool has_xit = false;
  bool ptt_readable = false;
  bool filter_readable = false;
  bool filter_settable = false;
  bool has_power_control = false;
  bool reports_frequency = false;
  bool has_cw_text = false;
  bool has_scope = false;
  bool has_iq_mode = false;
  bool offset_follows_cw_pitch = false;

  template <class K>
  static bool lists(std::span<const K> kinds, K kind) {
    for (K k : kinds)
      if (k == kind) return true;
    return false;
  }
};

// The modem-control levels a model's serial CAT port is set to once it is open.
struct SerialLineLevels {
  bool dtr = false;
  bool rts = false;
  bool operator==(const SerialLineLevels&) const = default;
};

namespace capabilities {
extern const CatCapabilities g90;
extern const CatCapabilities x6100;
extern const CatCapabilities qmx;
extern const CatCapabilities fx4cr_stock;
extern const CatCapabilities fx4cr_custom;
extern const CatCapabilities ft991a;
extern const CatCapabilities ftdx10;
extern const CatCapabilities ftdx3000;
extern const CatCapabilities ic705;
extern const CatCapabilities ic7300;
extern const CatCapabilities icom_net;

// The FX-4CR record for its firmware.
const CatCapabilities& fx4cr(bool custom_firmware) noexcept;

// The levels a model's serial port wants once open: both asserted for the G90 and the X6100,
// whose CAT interfaces are powered from them; both cleared for every other model, so that a
// radio keyed by a control line is never put into transmit by the open.
SerialLineLevels serial_lines(const CatCapabilities& model) noexcept;
}  // namespace capabilities

template <class T>
using CatTask = boost::asio::awaitable<CatResult<T>>;

class Transceiver {
 public:
  virtual ~Transceiver() = default;

  // 0
  virtual const CatCapabilities& capabilities() const = 0;
  // 1-8
  virtual CatTask<std::uint64_t> read_frequency() = 0;
  virtual CatTask<void> set_frequency(std::uint64_t hz) = 0;
  virtual CatTask<std::pair<CatMode, bool>> read_mode() = 0;
  virtual CatTask<void> set_mode(CatMode mode, bool data) = 0;
  virtual CatTask<Vfo> read_vfo() = 0;
  virtual CatTask<void> set_vfo(Vfo vfo) = 0;
  virtual CatTask<bool> read_split() = 0;
  virtual CatTask<void> set_split(bool on) = 0;
  // 9: selects the VFO, tunes it and selects the active one again (provided body).
  virtual CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz);
  // 10-13
  virtual CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo);
  virtual CatTask<void> vfo_swap();
  virtual CatTask<void> set_power(bool on);
  virtual CatTask<bool> read_ptt();
  // 14-18
  virtual CatTask<void> set_ptt(bool on) = 0;
  virtual CatTask<float> read_meter(MeterKind kind) = 0;
  virtual CatTask<float> read_smeter() = 0;  // dBm
  virtual CatTask<float> read_level(LevelKind kind) = 0;
  virtual CatTask<void> set_level(LevelKind kind, float level) = 0;
  // 19-25
  virtual CatTask<std::uint8_t> read_function(FunctionKind kind);
  virtual CatTask<void> set_function(FunctionKind kind, std::uint8_t value);
  virtual CatTask<std::uint32_t> read_filter_bw_hz();
  virtual CatTask<void> send_cw_text(std::string text);
  virtual CatTask<void> set_cw_key(ControlLine line, bool down);
  virtual CatTask<void> set_iq_mode(bool on);
  virtual CatTask<void> set_cw_pitch_hz(std::uint32_t hz);
  // 26: the selectable widths of a mode, in the driver's order; empty when none.
  virtual std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const;
  // 27-30
  virtual CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz);
  virtual CatTask<bool> read_iq_mode();
  virtual CatTask<void> set_scope(bool on);
  virtual CatTask<void> set_scope_span(std::uint32_t hz);
  // 31
  virtual base::BroadcastReceiver<CatEvent> subscribe_events() = 0;
  // 32: the network audio the first time it is asked, nothing afterwards.
  virtual std::optional<NetworkAudio> take_network_audio();
  // 33: the link to the radio, lost with its cause when nothing sent can reach the radio any
  // more (the transport's; a driver without one returns a link never lost).
  virtual LinkLoss link_loss() const;
  // 34: while `armed`, the link given up by its owner (a newer session took the radio) writes
  // the radio's PTT off as its last frame, and what is still queued (a key-down among it) is
  // dropped: a key of the session's own that may be on the radio never outlives the session.
  // A driver without a transport of its own does nothing.
  virtual void release_at_let_go(bool armed);
};

}  // namespace corvat::cat
