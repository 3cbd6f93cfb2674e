// The FX-4CR: the TS-590S flavour of Kenwood-style ASCII commands, on stock or custom V2
// firmware (they differ only in the capability record).
//
//   auto rig = std::make_shared<Fx4cr>(std::move(transport), /*custom_v2=*/false);
//
// Nothing is sent at connect, nothing is polled and no events are produced; set commands
// are never answered and succeed once queued.
#pragma once

#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

class Fx4cr final : public Transceiver {
 public:
  Fx4cr(KenwoodTransport transport, bool custom_v2);

  const CatCapabilities& capabilities() const override { return capabilities::fx4cr(custom_v2_); }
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
  CatTask<void> set_ptt(bool on) override;
  void release_at_let_go(bool armed) override;
  CatTask<float> read_meter(MeterKind kind) override;
  CatTask<float> read_smeter() override;
  CatTask<float> read_level(LevelKind kind) override;
  CatTask<void> set_level(LevelKind kind, float level) override;
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return events_.subscribe(); }
  LinkLoss link_loss() const override { return transport_.link_loss(); }

 private:
  CatTask<KenwoodFrame> query(std::string_view command, std::string_view prefix);
  CatTask<std::uint32_t> query_number(std::string_view command, std::string_view prefix);
  CatTask<void> send(std::string_view text, Lane lane = Lane::InOrder);
  CatTask<Vfo> receive_vfo();

  KenwoodTransport transport_;
  base::BroadcastSender<CatEvent> events_;
  bool custom_v2_;
};

}  // namespace corvat::cat
