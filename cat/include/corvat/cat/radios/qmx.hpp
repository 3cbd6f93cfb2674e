// The QRP Labs QMX and QMX+: Kenwood-style ASCII commands, 11-digit frequencies, the
// receive filter and CW pitch set through the radio's menu ("MM").
//
//   auto rig = co_await Qmx::open(executor, std::move(transport));   // sends QB0; SS0;
//   if (!rig) return fail(rig.error());
//
// The driver keeps no copy of the radio's state; set commands are never answered and
// succeed once queued.
#pragma once

#include <memory>
#include <optional>

#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

class Qmx final : public Transceiver {
 public:
  // Starts the frequency event task, then sends QB0 and SS0.
  static boost::asio::awaitable<CatResult<std::shared_ptr<Qmx>>> open(const boost::asio::any_io_executor& executor,
                                                                      KenwoodTransport transport);
  Qmx(const boost::asio::any_io_executor& executor, KenwoodTransport transport);

  const CatCapabilities& capabilities() const override { return capabilities::qmx; }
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
  CatTask<void> set_iq_mode(bool on) override;
  CatTask<void> set_cw_pitch_hz(std::uint32_t hz) override;
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const override;
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) override;
  CatTask<bool> read_iq_mode() override;
  base::BroadcastReceiver<CatEvent> subscribe_events() override { return events_.subscribe(); }
  LinkLoss link_loss() const override { return transport_.link_loss(); }

 private:
  CatTask<KenwoodFrame> query(std::string_view command, std::string_view prefix, Lane lane = Lane::InOrder);
  CatTask<std::uint32_t> query_number(std::string_view command);
  CatTask<void> send(std::string_view command, Lane lane = Lane::InOrder);
  // "FA" or "FB": the VFO the radio receives on.
  CatTask<std::string_view> active_vfo_command();
  // A one-character payload that must be "0" or "1".
  CatTask<bool> query_flag(std::string_view command, const char* malformed, Lane lane = Lane::InOrder);
  CatTask<void> write_menu_if_different(std::string path, std::uint32_t target);

  KenwoodTransport transport_;
  base::BroadcastSender<CatEvent> events_;
};

namespace qmx {
// The value of a menu reply's payload: the text after the last "=", trimmed, as an
// unsigned decimal number with an optional "+".
std::optional<std::uint32_t> parse_menu_value(std::span<const std::uint8_t> payload);
}  // namespace qmx

}  // namespace corvat::cat
