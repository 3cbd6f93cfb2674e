// The command layer shared by the Yaesu radios that speak NewCAT (FT-991A, FTDX10,
// FTDX3000): one body for every operation the three answer alike, and the task that turns
// the radio's unsolicited frequency frames into CatEvents.
//
//   Newcat cat(executor, transport, ft991a_smeter, "FT-991A", 9, ft991a_filters);
//   co_await yaesu_newcat::disable_auto_info(cat);   // "AI0;"
//   auto hz = co_await cat.read_frequency("FA");
//
// Set commands are never answered by these radios: they succeed once queued, but for the
// frequency, mode, VFO, split and PTT, which are read back and succeed only when the radio
// shows the value set (a refusal otherwise). Nothing is cached between operations; every read
// asks the radio.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/cat/kenwood_transport.hpp"
#include "corvat/cat/smeter.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

struct WidthCode {
  std::uint8_t code;
  std::uint32_t hz;
};

// The widths of one group of modes: the normal table, the narrow table (chosen by the
// radio's "NA0" switch) and the steps offered to clients.
struct WidthFamily {
  std::span<const WidthCode> normal;
  std::span<const WidthCode> narrow;
  std::span<const std::uint32_t> ladder;
};

struct NewcatFilterModel {
  std::string_view sh_param;  // between "SH" and the two-digit width code
  WidthFamily ssb;            // LSB/USB without data
  WidthFamily cw;             // CW, CW-R
  WidthFamily data;           // LSB/USB with data
  bool has_narrow = false;
};

class Newcat {
 public:
  Newcat(const boost::asio::any_io_executor& executor, KenwoodTransport transport,
         std::span<const smeter::Point> smeter_table, std::string label, std::uint32_t freq_digits,
         const NewcatFilterModel& filter_model, base::Clock& clock = base::default_clock());

  // The views must stay valid until the operation is awaited (literals or named locals).
  CatTask<KenwoodFrame> query(std::string_view command, std::string_view prefix, Lane lane = Lane::InOrder);
  CatTask<std::uint32_t> query_u32(std::string_view command, std::string_view prefix);
  CatTask<void> command(std::string_view text, Lane lane = Lane::InOrder);

  CatTask<std::uint64_t> read_frequency(std::string_view prefix);
  CatTask<void> set_frequency(std::string_view prefix, std::uint64_t hz);
  CatTask<std::pair<CatMode, bool>> read_mode();
  // The radio's own mode code ("MD0C": 'C').
  CatTask<std::uint8_t> read_mode_code();
  CatTask<void> set_mode(CatMode mode, bool data);
  CatTask<bool> read_ptt();
  CatTask<void> set_ptt(bool on);
  void release_at_let_go(bool armed) const;
  CatTask<float> read_meter(MeterKind kind);
  CatTask<float> read_smeter();
  CatTask<float> read_level(LevelKind kind);
  CatTask<void> set_level(LevelKind kind, float value);
  CatTask<std::uint8_t> read_function(FunctionKind kind);
  CatTask<void> set_function(FunctionKind kind, std::uint8_t value);
  CatTask<std::uint32_t> read_filter_bw_hz();
  CatTask<void> set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz);
  std::span<const std::uint32_t> filter_bw_ladder(CatMode mode, bool data) const;
  CatTask<void> send_cw_text(std::string text);
  CatTask<void> vfo_swap();
  // One digit at `position` of a reply that begins with a two-letter command ("FT1").
  CatTask<std::uint8_t> query_digit(std::string_view command, std::string_view prefix, std::size_t position,
                                    Lane lane = Lane::InOrder);
  base::BroadcastReceiver<CatEvent> subscribe_events() const { return events_.subscribe(); }
  const LinkLoss& link_loss() const noexcept { return transport_.link_loss(); }

  std::uint32_t freq_digits() const noexcept { return freq_digits_; }

 private:
  KenwoodTransport transport_;
  base::BroadcastSender<CatEvent> events_;
  std::span<const smeter::Point> smeter_table_;
  const NewcatFilterModel& filter_model_;
  std::uint32_t freq_digits_;
  base::Clock& clock_;
};

namespace yaesu_newcat {
// "AI0": the radio stops sending automatic information.
CatTask<void> disable_auto_info(Newcat& cat);
}  // namespace yaesu_newcat

// The digit at `position` of a reply: "kenwood: expected single digit" when absent.
CatResult<std::uint8_t> reply_digit(std::span<const std::uint8_t> reply, std::size_t position);

// v clamped to 0..1, times `scale`, rounded half away from zero; NaN gives 0.
std::uint32_t scaled_level(float value, std::uint32_t scale);

}  // namespace corvat::cat
