// The radio object of a Hermes-class radio (and, with another link in its place, the
// FLEX-1500): its whole mutable state, the hardware link, the five queues to its session,
// the transmit meters with SWR protection, and the operations every state change goes through.
//
//   Radio radio(device);                                  // state, queues, Protocol 1 link
//   auto events = radio.ends.take_events();               // the session takes each end once
//   radio.set_rx_mode(0, Mode::CWU);                      // state + RxMode, RxFilter events
//   radio.handle_command_offline(cmd, rx, tx, ...);       // while the link is down
//   if (radio.process_link_status(status, mic, out, alc)) radio.queue_swr_cut();
//
// After construction one radio task owns the object; the queue senders may be copied to any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/protocol/device.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/radio/ends.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/link.hpp"
#include "corvat/radio/radio_state.hpp"
#include "corvat/spectrum/processor.hpp"

namespace corvat::audio {
class StreamHost;
}

namespace corvat::radio {

using radio_messages::ChangeOrigin;
using radio_messages::RadioCommand;
using spectrum::SpectrumFrame;
using spectrum::SpectrumProcessor;

// Spare receive audio buffers shared by the radio task (takes) and the session's audio
// sender (gives back), so a steady stream allocates nothing.
class FramePool {
 public:
  static constexpr std::size_t max_kept = 8;
  // The most recently returned buffer (empty, capacity kept), or none.
  std::optional<std::vector<float>> take();
  // Keeps the buffer for reuse, or frees it when max_kept are kept already.
  void put(std::vector<float> buffer);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> spare_;
};

// A copy of each received I/Q block for a composite radio's consumer, while `enabled` holds.
struct IqTap {
  base::Sender<protocol::IqBlock> sender;
  std::shared_ptr<std::atomic<bool>> enabled;
};

// A meter that holds a reached level for 500 ms, then decays toward the reading.
struct HeldMeter {
  double value = 0.0;
  bool hold_set = false;
  double until_ms = 0.0;
};

// The transmit meters and their published snapshot.
struct TxMeterState {
  HeldMeter fwd_w, rev_w, swr, out_level_db, alc_gain_db, mic_level_db;
  double exciter = 0.0;
  event::TxMeters snapshot;
  bool snapshot_set = false;
  double snapshot_at_ms = 0.0;
};

using radio_messages::DirtyFlags;

struct RunOptions {
  // Times the ticks, rate limits, PTT trail timeout and reconnect waits; none: the clock
  // the radio was built with.
  base::Clock* clock = nullptr;
  // The sound-card facility for the local output and microphone threads; none: ALSA.
  std::shared_ptr<audio::StreamHost> audio_host;
};

class Radio {
 public:
  // The state for the device's boards and receivers (at least one), the five queues, a
  // Protocol 1 link. `clock` times the meters and SWR protection.
  explicit Radio(const protocol::DiscoveredDevice& device, base::Clock& clock = base::default_clock());
  Radio(Radio&&) noexcept = default;
  Radio& operator=(Radio&&) noexcept = default;

  // The radio task: runs the radio from connection to shutdown. All receive and transmit
  // processing happens inside it, clocked by the received I/Q blocks; commands arrive on the
  // command queue, results leave as events, spectrum rows and audio frames. A lost link is
  // re-found (by MAC, also at a new address) and reconnected with waits of 2, 4, 8, 16, 30,
  // 30 … s, commands meanwhile changing the stored state. Refuses Protocol 2 radios; a
  // second run of one radio is refused too (its command queue has been taken). Ends on Stop.
  static boost::asio::awaitable<std::expected<void, RadioError>> run(Radio& radio, RunOptions options = {});

  void set_frame_pool(std::shared_ptr<FramePool> pool) { frame_pool = std::move(pool); }

  // The session's microphone (headless mode): installed before the run loop starts, which
  // takes it once; replaces (and drops) a source installed earlier.
  void set_mic_source(audio::MicReader reader);
  void set_mic_source(std::unique_ptr<audio::MicSource> source);
  // Empties the slot; none when nothing was installed.
  std::unique_ptr<audio::MicSource> take_mic_source();

  // Offers an event without waiting; a full or closed queue drops it.
  void send_event(RadioEvent event);

  // ---- receiver state and VFOs ------------------------------------------------------------
  // Mode with its default pass band (the preset is left as it is); RxMode, RxFilter events.
  void set_rx_mode(std::size_t rx, Mode mode);
  void set_rx_filter(std::size_t rx, std::int32_t low, std::int32_t high);
  // A receiver's own frequency, outside the VFOs; RxFrequency event.
  void set_rx_frequency(std::size_t rx, std::uint64_t hz);
  void set_tx_drive(std::uint8_t drive);
  void set_ptt_state(bool on);
  // RxState of receiver 0 (whichever receiver changed), carrying `origin`.
  void emit_rx_state(std::optional<ChangeOrigin> origin);
  void emit_tx_state(std::optional<ChangeOrigin> origin);
  void emit_vfo_state();
  // Frequency, mode and filter of every receiver, then the VFO block.
  void emit_receiver_status();
  // Receiver 0 and the transmitter tuned from the VFO rules.
  void resolve_vfo();
  // Resolves, then tunes the full chains and both spectrum processors; RxFrequency and
  // VfoState events. Returns (rx_hz, tx_hz).
  std::pair<std::uint64_t, std::uint64_t> apply_vfo(RxBackend& rx_backend, TxBackend& tx_backend,
                                                    SpectrumProcessor& rx_spectrum, SpectrumProcessor& tx_spectrum);
  // apply_vfo, then the two frequencies (with the QRG offset) to the hardware, waiting for
  // room in the link's queue. A frequency the hardware cannot hold is not sent.
  boost::asio::awaitable<void> push_vfo_to_link(RxBackend& rx_backend, TxBackend& tx_backend,
                                                SpectrumProcessor& rx_spectrum, SpectrumProcessor& tx_spectrum,
                                                base::Sender<protocol::Protocol1Command>& link_commands);

  // Whether a frequency from a client may be stored: with the widest RIT/XIT and the current
  // QRG offset it must fit the hardware's 32-bit register. Logs a warning and says false
  // otherwise (the command is then ignored as a whole).
  bool accepts_frequency(std::string_view what, std::uint64_t hz) const;

  // ---- link down ---------------------------------------------------------------------------
  // Applies one command (not Stop) to the stored state and the backends without touching the
  // hardware, as a run loop does while its link is down: nothing keys, and the next connect
  // starts from the result. The backends run at the stored sample rate and `block_size`; a
  // mode, rate or profile change rebuilds them in place (`block_size` changes with CW).
  void handle_command_offline(RadioCommand command, RxBackend& rx_backend, TxBackend& tx_backend,
                              SpectrumProcessor& rx_spectrum, SpectrumProcessor& tx_spectrum, std::size_t& block_size);

  // ---- transmit meters ---------------------------------------------------------------------
  // Meters from one status record; TxMeters and LinkStatus events. True when SWR protection
  // wants the transmission cut (again on every record until PTT goes off).
  bool process_link_status(const protocol::LinkStatus& status, double mic_level_db, double out_level_db,
                           double alc_gain_db);
  // Puts SetPtt(false) into the radio's own command queue without waiting. False when the
  // queue cannot take it: then the caller must drop PTT itself at once (a cut never waits
  // behind a full queue, which only the radio task itself drains).
  bool queue_swr_cut();

  // ---- run-loop support --------------------------------------------------------------------
  boost::asio::awaitable<std::expected<LinkStreams, RadioError>> connect_link() const;
  // A second receiver on VFO B while dual watch is on (full profile only).
  std::optional<RxBackend> build_dual_watch_backend(const DspProfile& profile, std::uint32_t iq_rate,
                                                    std::size_t block_size) const;
  // Milliseconds since the radio was built, on its clock.
  double elapsed_ms() const;
  base::Clock& clock() const noexcept { return *clock_; }

  RadioState state;
  TxMeterState meters;
  std::optional<double> swr_trip_since_ms;
  std::optional<std::string> audio_output_device;
  std::optional<std::string> audio_input_device;
  base::Clock::time_point created_at;
  std::unique_ptr<RadioLink> link;

  // The run loop's ends and its driver's (the radio keeps a command sender of its own for
  // the SWR cut).
  TaskEnds task_ends;
  RadioEnds ends;

  double volume = 0.5;
  KeyerSettings keyer;
  double adc_gain_calibration = 0.0;
  std::optional<base::Sender<std::vector<float>>> audio_sink;
  std::optional<IqTap> iq_tap_a;
  std::optional<IqTap> iq_tap_b;
  std::shared_ptr<FramePool> frame_pool;
  // Spare spectrum rows (bins) the consumer of spectrum_receiver may give back.
  std::shared_ptr<FramePool> spectrum_pool = std::make_shared<FramePool>();
  protocol::DiscoveredDevice device;
  bool swr_tripped = false;
  bool out_of_phase = false;

 private:
  struct MicSlot {
    std::mutex mutex;
    std::unique_ptr<audio::MicSource> source;
  };
  base::Clock* clock_;
  // Shared with no one: behind a pointer only so that the radio stays movable.
  std::unique_ptr<MicSlot> mic_slot_ = std::make_unique<MicSlot>();
};

// One list from a targeted discovery's two probes: every Protocol 1 radio, then the Protocol 2
// radios not already listed by MAC. A failed probe is logged and contributes nothing.
std::vector<protocol::DiscoveredDevice> merge_discovery_results(const protocol::DiscoveryResult& p1,
                                                                const protocol::DiscoveryResult& p2);

// The most samples a loaded transmit loop buffer may have at 48 kHz: the longest loop.
inline constexpr std::size_t max_resampled_samples =
    static_cast<std::size_t>(radio_messages::limits::max_loop_seconds * 48'000);

// Transmit audio a client loaded at `rate`, taken to 48 kHz by linear interpolation (no
// filtering); rate 0 or 48000 copies. The output's length follows from a client's length and
// rate, so it is bounded before anything is allocated: none when it would pass `max_out`.
std::optional<std::vector<float>> resample_to_48k(std::span<const float> samples, std::uint32_t rate,
                                                  std::size_t max_out = max_resampled_samples);

// The mode a receiver gets for `mode`: wide FM needs the full profile at 192 kHz or more,
// narrow FM stands in otherwise.
Mode effective_rx_mode(Mode mode, const DspProfile& profile, std::uint32_t sample_rate) noexcept;

}  // namespace corvat::radio
