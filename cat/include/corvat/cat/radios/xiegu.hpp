// The Xiegu X6100 on its alternative firmware: Icom CI-V at address 0xA4, with its own
// mode exchange (mode and data together, 0x1A 0x06), its own filter index and a readable
// active VFO (0x07).
//
//   auto rig = std::make_shared<X6100>(executor, std::move(civ));
//   co_await rig->set_vfo_frequency(Vfo::B, 7'100'000);   // reads the active VFO first
//
// Nothing is cached: every read goes to the radio.
#pragma once

#include <atomic>
#include <mutex>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

class X6100 final : public Transceiver {
 public:
  // Starts the transceive event task.
  X6100(const boost::asio::any_io_executor& executor, CivTransport transport);

  const CatCapabilities& capabilities() const override { return capabilities::x6100; }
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
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return events_.subscribe(); }
  LinkLoss link_loss() const override { return civ_.link_loss(); }

 private:
  CatTask<std::uint8_t> selector(Vfo vfo);

  CivTransport civ_;
  base::BroadcastSender<CatEvent> events_;
};

// The Xiegu G90: Icom CI-V at address 0x70. It selects its filter by slot (FIL1..FIL3,
// carried with the mode), is never asked its active VFO, and may not know the data-mode
// command at all: once refused, that command is never sent again.
class G90 final : public Transceiver {
 public:
  enum class DataModeSupport : std::uint8_t { Untested, Available, Refused };

  // Starts the transceive event task.
  G90(const boost::asio::any_io_executor& executor, CivTransport transport);

  const CatCapabilities& capabilities() const override { return capabilities::g90; }
  CatTask<std::uint64_t> read_frequency() override;
  CatTask<void> set_frequency(std::uint64_t hz) override;
  CatTask<std::pair<CatMode, bool>> read_mode() override;
  CatTask<void> set_mode(CatMode mode, bool data) override;
  CatTask<Vfo> read_vfo() override;
  CatTask<void> set_vfo(Vfo vfo) override;
  CatTask<bool> read_split() override;
  CatTask<void> set_split(bool on) override;
  CatTask<void> vfo_swap() override;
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
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return events_.subscribe(); }
  LinkLoss link_loss() const override { return civ_.link_loss(); }

  DataModeSupport data_mode_support() const noexcept { return data_mode_.load(std::memory_order_relaxed); }

 private:
  CivTransport civ_;
  base::BroadcastSender<CatEvent> events_;
  mutable std::mutex vfo_mutex_;
  Vfo active_vfo_ = Vfo::A;
  std::atomic<DataModeSupport> data_mode_{DataModeSupport::Untested};
};

namespace x6100 {
// The width of a filter index: AM and FM 200 Hz steps from 100 Hz; every other mode 50 Hz
// steps from 25 Hz up to index 4, then 100 Hz steps (index 5 is 50 Hz).
std::uint32_t filter_index_hz(CatMode mode, std::uint32_t index);
}  // namespace x6100

}  // namespace corvat::cat
