// Icom radios on their stock CI-V firmware: the IC-7300 and IC-705 on a serial port, and
// any Icom radio reached over the LAN (its CI-V transport then runs over the network
// link's pipe).
//
//   auto rig = co_await IcomStock::open("/dev/ttyUSB0", 19200, 0x94, capabilities::ic7300, "IC-7300");
//   if (!rig) return fail(rig.error().description);
//   co_await (*rig)->set_power(true);   // a run of 0xFE first wakes a sleeping radio
//
// The radio is never asked which VFO is active: the driver remembers the last one it
// selected, and addresses the other VFO relative to it (command 0x25).
#pragma once

#include <memory>
#include <mutex>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

class IcomStock final : public Transceiver {
 public:
  // Opens the serial transport (DTR and RTS low) and builds the driver; the wake-up run
  // before a power-on is one 0xFE per 768 baud, rounded up (enough bytes to cover the
  // radio's wake-up time at that rate).
  static boost::asio::awaitable<std::expected<std::shared_ptr<IcomStock>, SerialError>> open(
      std::string path, std::uint32_t baud, std::uint8_t address, const CatCapabilities& record, std::string name,
      LineControl lines = {}, base::Clock& clock = base::default_clock());

  // Starts the transceive event task and, for a radio with a scope, the scope assembler.
  IcomStock(const boost::asio::any_io_executor& executor, CivTransport transport, const CatCapabilities& record,
            std::string name);

  // The network opener's handoff: the audio (taken once) and the session kept alive for as
  // long as the driver lives.
  void set_network(NetworkAudio audio, std::shared_ptr<void> session);
  // The sender of this driver's events, for a link that reports its own state.
  base::BroadcastSender<CatEvent> event_sender() const { return events_; }
  std::size_t wake_count() const noexcept { return wake_count_; }

  const CatCapabilities& capabilities() const override { return record_; }
  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<std::pair<CatMode, bool>> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> set_vfo_frequency(Vfo vfo, std::uint64_t hz) override;
  CatTask<std::uint64_t> read_vfo_frequency(Vfo vfo) override;
  CatTask<void> vfo_swap() override;
  CatTask<void> set_power(bool on) override;
  CatTask<bool> read_ptt() override;
  CatTask<void> set_ptt(bool on) override;
  void release_at_let_go(bool armed) override;
  CatTask<float> read_meter(MeterKind kind) override;
  CatTask<float> read_smeter() override;
  CatTask<float> read_level(LevelKind kind) override;
  CatTask<void> set_level(LevelKind kind, float level) override;
  CatTask<std::uint8_t> read_function(FunctionKind kind) override;
  CatTask<void> set_function(FunctionKind kind, std::uint8_t value) override;
  CatTask<std::uint32_t> read_filter_bw_hz() override;
  CatTask<void> send_cw_text(std::string text) override;
  CatTask<void> set_cw_key(ControlLine line, bool down) override;
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  CatTask<void> set_scope(bool on) override;
  CatTask<void> set_scope_span(std::uint32_t hz) override;
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return events_.subscribe(); }
  LinkLoss link_loss() const override { return civ_.link_loss(); }
  std::optional<NetworkAudio> take_network_audio() override;

 private:
  Vfo active() const;
  std::uint8_t selector(Vfo vfo) const { return vfo == active() ? 0x00 : 0x01; }

  CivTransport civ_;
  base::BroadcastSender<CatEvent> events_;
  const CatCapabilities& record_;
  mutable std::mutex vfo_mutex_;
  Vfo active_vfo_ = Vfo::A;
  std::mutex audio_mutex_;
  std::optional<NetworkAudio> network_audio_;
  std::shared_ptr<void> net_session_;
  std::size_t wake_count_ = 0;
};

namespace icom {
// The width of filter index `index` (two BCD digits already decoded) in a mode; none for
// FM and other modes.
std::optional<std::uint32_t> filter_index_hz(CatMode mode, std::uint32_t index);
// The index nearest to `hz` (a width exactly between two steps goes to the upper one).
std::optional<std::uint8_t> filter_index_of(CatMode mode, std::uint32_t hz);
}  // namespace icom

}  // namespace corvat::cat
