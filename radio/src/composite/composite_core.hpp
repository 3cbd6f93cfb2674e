// The composite orchestrator's working state and the rules it applies: command routing, the
// VFO model and tracking, transmit sequencing, the child-event filter and capability merging.
// Private to the radio library; owned by the orchestrator task alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/radio/composite_radio.hpp"

namespace corvat::radio::detail {

inline constexpr std::string_view composite_log_target = "corvat_radio::composite";

// Room for every child's start-up burst (a dozen events or so each) while the session is slow
// to read; beyond it the children's own queues take the back-pressure.
inline constexpr std::size_t composite_merged_queue_capacity = 512;

// One child's event, tagged with the child's index.
struct ChildEvent {
  std::size_t child = 0;
  RadioEvent event;
};

// f + offset + round(f * ppm / 1e6), never below 0: the frequency a child must be tuned to
// for the composite to hear or show `f`.
std::uint64_t corrected_hz(std::uint64_t f, std::int64_t offset_hz, double ppm) noexcept;
// The inverse the spectrum forwarder applies to a child's reported centre: f - offset -
// round(f * ppm / 1e6), 0 when that is below 1.
std::uint64_t uncorrected_hz(std::uint64_t f, std::int64_t offset_hz, double ppm) noexcept;

// A child's frequency offset and calibration.
struct Correction {
  std::int64_t offset_hz = 0;
  double ppm = 0.0;
};

// The child serving each role (the first with the flag set); `control` falls back to the
// transmitter, then to the receiver.
struct RoleIndex {
  std::optional<std::size_t> tx, rx_audio, spectrum, control;
  static RoleIndex resolve(const std::vector<RoleFlags>& roles);
};

// The correction that maps the spectrum child's reported centre back onto the composite's
// frequency: the same one tracking applies when it tunes that child.
Correction spectrum_correction(const RoleIndex& index, const std::vector<RoleFlags>& roles,
                               const CompositeSettings& settings);

// One record from the transmitter's and the receiver's capabilities (none: that side's
// defaults): a mode is offered only when both radios support it.
Capabilities merge_capabilities(const std::optional<Capabilities>& tx, const std::optional<Capabilities>& rx);

// The state shared with the forwarders and the delayed PTT tasks.
struct TxShared {
  std::atomic<bool> tx_active{false};
  std::atomic<std::uint64_t> ptt_generation{0};
};

class CompositeCore {
 public:
  // `gate`: the receive-only bands the transmitter judges its retunes with (none: no bands).
  CompositeCore(const std::vector<ChildLink>& children, const CompositeSettings& settings, base::Clock& clock,
                boost::asio::any_io_executor executor, base::Sender<RadioEvent> events,
                std::shared_ptr<TxShared> shared, std::shared_ptr<const BandGate> gate = nullptr);

  // Every client command but Stop.
  boost::asio::awaitable<void> handle_command(const radio_messages::RadioCommand& command);
  // The releases queued in `commands` go ahead of the backlog also while a send to a child
  // waits for room: a knob that filled a slow child's queue never holds a PTT or TUNE off.
  void take_releases_from(const base::Receiver<radio_messages::RadioCommand>& commands) { releases_ = &commands; }
  // A release taken ahead of the commands queued before it (with the key-downs it ended);
  // a Stop among them ends the composite (`stop_asked`).
  boost::asio::awaitable<void> handle_release(base::WentAhead<radio_messages::RadioCommand> ahead);
  bool stop_asked() const noexcept { return stop_asked_; }
  // One event of one child, through the filter.
  boost::asio::awaitable<void> handle_event(ChildEvent entry);

  boost::asio::awaitable<void> retune_children(std::optional<std::size_t> except = std::nullopt);
  boost::asio::awaitable<void> send_vfo_state();
  boost::asio::awaitable<void> send_to_role(std::optional<std::size_t> child, radio_messages::RadioCommand command);
  boost::asio::awaitable<void> broadcast(const radio_messages::RadioCommand& command);

 private:
  // What tracking last sent to a child.
  struct Commanded {
    std::uint64_t vfo_a = 0;
    std::uint64_t vfo_b = 0;
    std::optional<bool> split;  // none: never sent
  };

  // The composite's VFOs, as they were before a change.
  struct Model {
    std::uint64_t rx_hz = 0;
    std::uint64_t tx_hz = 0;
    bool split = false;
  };
  Model model() const noexcept { return {rx_freq_hz_, tx_freq_hz_, split_}; }
  boost::asio::awaitable<bool> undo_refused_retune(const Model& before);

  boost::asio::awaitable<void> send_event(RadioEvent event);
  boost::asio::awaitable<void> send_taking_releases(std::size_t child, radio_messages::RadioCommand command);
  boost::asio::awaitable<void> tell_never_keyed(const std::vector<radio_messages::RadioCommand>& dropped);
  boost::asio::awaitable<void> send_frequency(std::uint64_t hz);
  std::optional<Commanded> target_of(std::size_t child) const;
  boost::asio::awaitable<void> retune_child(std::size_t child, const Commanded& target);

  boost::asio::awaitable<void> handle_own_command(const radio_messages::RadioCommand& command);
  boost::asio::awaitable<void> set_vfo_a(std::uint64_t hz);
  boost::asio::awaitable<void> set_ptt(bool on);
  // The session's release: the transmitter child unkeys what it keyed, dropping its backlog,
  // and the composite's own PTT ends as a key-up ends it.
  boost::asio::awaitable<void> release_transmitter();
  void release_tx(std::uint64_t generation);
  void over_ended() noexcept;
  std::uint64_t next_generation() noexcept;

  boost::asio::awaitable<void> on_frequency(std::size_t child, std::uint64_t hz);
  boost::asio::awaitable<void> on_mode(std::size_t child, radio_messages::Mode mode);
  void on_ptt(std::size_t child, bool on);
  void on_tx_lost(std::size_t child);
  void on_tune(std::size_t child, bool on);
  boost::asio::awaitable<void> on_capabilities(std::size_t child, const Capabilities& caps);

  RoleIndex index_;
  std::vector<base::Sender<radio_messages::RadioCommand>> senders_;
  std::vector<RoleFlags> roles_;
  std::vector<std::string> names_;
  std::vector<Commanded> commanded_;
  std::vector<std::optional<std::uint64_t>> expected_;
  std::vector<std::optional<Capabilities>> capabilities_;
  std::uint64_t rx_freq_hz_ = 7'074'000;
  std::uint64_t tx_freq_hz_ = 7'074'000;
  Vfo active_vfo_ = Vfo::A;
  bool split_ = false;
  CompositeSettings settings_;
  base::Clock* clock_;
  // Where the delayed PTT and hang tasks run.
  boost::asio::any_io_executor executor_;
  std::optional<Capabilities> merged_;
  base::Sender<RadioEvent> events_;
  std::shared_ptr<TxShared> shared_;
  bool connected_sent_ = false;
  std::shared_ptr<const BandGate> gate_;
  // The transmitter reports TUNE on: on the air as with PTT.
  bool tx_tuning_ = false;
  // Whether this over's refused retunes were told (once an over; see undo_refused_retune).
  bool retune_refusal_told_ = false;
  const base::Receiver<radio_messages::RadioCommand>* releases_ = nullptr;
  // A release is being carried out: its own sends take no other release ahead of them.
  bool taking_release_ = false;
  bool stop_asked_ = false;
};

}  // namespace corvat::radio::detail

namespace corvat::radio::detail {

// ---- forwarding tasks, each ending when its input closes or its output's receiver is gone ----

// One child's events onto the merged queue, tagged with its index.
boost::asio::awaitable<void> forward_child_events(std::size_t child, base::Receiver<RadioEvent> events,
                                                  base::Sender<ChildEvent> merged);
// The receiver's audio to the client, zeroed while transmitting when `mute` is set.
boost::asio::awaitable<void> forward_rx_audio(base::Receiver<std::vector<float>> audio,
                                              base::Sender<std::vector<float>> sink, std::shared_ptr<TxShared> shared,
                                              bool mute);
// Reads and discards the receiver's audio when the client takes none.
boost::asio::awaitable<void> drain_rx_audio(base::Receiver<std::vector<float>> audio);
// The spectrum child's rows with their centre mapped back onto the composite's frequency;
// none while transmitting when `freeze` is set.
boost::asio::awaitable<void> forward_spectrum(base::Receiver<spectrum::SpectrumFrame> rows,
                                              base::Sender<spectrum::SpectrumFrame> out,
                                              std::shared_ptr<TxShared> shared, bool freeze, Correction correction);
// Monitor and transmit spectrum rows, unchanged.
boost::asio::awaitable<void> forward_rows(base::Receiver<spectrum::SpectrumFrame> rows,
                                          base::Sender<spectrum::SpectrumFrame> out);

}  // namespace corvat::radio::detail
