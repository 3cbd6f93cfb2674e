/*
 * Drives the radio over CI-V, mostly by passing calls to the shared civ_ops exchanges with its own
 * meter table and filter widths. What it adds is memory: the active VFO is the one last selected
 * through set_vfo, and a flag records whether the data-mode command works, so that later calls can
 * skip it. Meters, levels and functions are checked against capabilities() before any traffic.
 * Filters are three fixed slots per mode family, read and set together with the mode.
 */
#include "civ_common.hpp"
#include "corvat/cat/civ_events.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "corvat/cat/radios/xiegu.hpp"

namespace corvat::cat {

namespace {

using namespace civ_ops;

// Raw reading against dB relative to S9; the shared reader subtracts 73 to get dBm. Raw 120 is -6
// dB, so -79 dBm.
constexpr smeter::Point g90_smeter[] = {{0, -54},  {5, -29},   {15, -27},  {43, -22},  {68, -17},
                                        {92, -12}, {120, -6},  {141, 2},   {162, 13},  {182, 25},
                                        {202, 38}, {222, 47},  {241, 57},  {255, 63}};

// Widths of FIL1, FIL2, FIL3, and the same widths ascending.
struct SlotFamily {
  // Position is meaning here: index 0 is FIL1, so the order must not be sorted. The ladder repeats
  // the same widths ascending for callers that step through them; a change to one array needs the
  // same change in the other.
  std::array<std::uint32_t, 3> slots;
  std::array<std::uint32_t, 3> ladder;
};
constexpr SlotFamily ssb{{2400, 1800, 3000}, {1800, 2400, 3000}};
constexpr SlotFamily am{{6000, 3000, 9000}, {3000, 6000, 9000}};
constexpr SlotFamily fm{{10000, 15000, 7000}, {7000, 10000, 15000}};
constexpr SlotFamily cw{{500, 250, 1200}, {250, 500, 1200}};

const SlotFamily* g90_family_of(CatMode mode) {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return &ssb;
    case CatMode::Am: return &am;
    case CatMode::Fm: return &fm;
    case CatMode::Cw:
    case CatMode::CwR: return &cw;
    case CatMode::Other: break;
  }
  // No family means the widths are unknown: reading or setting a filter is then unsupported and
  // the ladder is empty.
  return nullptr;
}

}  // namespace

G90::G90(const boost::asio::any_io_executor& executor, CivTransport transport)
    : civ_(std::move(transport)), events_(base::broadcast<CatEvent>(cat_event_capacity).first) {
  // Started in the body, once the transport and the event sender it is given have been built.
  icom::spawn_event_task(executor, civ_, events_, "G90");
}

CatTask<std::uint64_t> G90::read_frequency() { return civ_ops::read_frequency(civ_); }
CatTask<void> G90::set_frequency(std::uint64_t hz) { return civ_ops::set_frequency(civ_, hz); }

CatTask<std::pair<CatMode, bool>> G90::read_mode() {
  auto reply = co_await civ_.query(0x04);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x04 || reply->data.empty()) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  const CatMode mode = mode_of(reply->data[0]);
  // After a refusal the mode is reported with data off, without spending another exchange.
  if (data_mode_support() == DataModeSupport::Refused) co_return std::pair{mode, false};
  auto data_mode = co_await civ_.query(0x1A, 0x06);
  if (!data_mode) {
    // Firmware without the data-mode command: never ask again.
    data_mode_.store(DataModeSupport::Refused, std::memory_order_relaxed);
    co_return std::pair{mode, false};
  }
  // The reply must begin by repeating sub-command 0x06. Anything else says nothing about support,
  // so the flag stays as it was.
  if (data_mode->data.empty() || data_mode->data[0] != 0x06) co_return std::pair{mode, false};
  data_mode_.store(DataModeSupport::Available, std::memory_order_relaxed);
  // The byte after the sub-command is the data state: 06 01 means on, 06 00 or a lone 06 means
  // off.
  co_return std::pair{mode, data_mode->data.size() > 1 && data_mode->data[1] != 0};
}

CatTask<void> G90::set_mode(CatMode mode, bool data) {
  Data code{mode_code(mode)};
  auto set = co_await civ_.command(0x06, std::move(code));
  if (!set) co_return set;
  if (data_mode_support() == DataModeSupport::Refused) co_return set;
  // Switching data on takes one more byte than switching it off.
  Data bytes = data ? Data{0x06, 0x01, 0x01} : Data{0x06, 0x00};
  auto data_set = co_await civ_.command(0x1A, std::move(bytes));
  if (data_set)
    data_mode_.store(DataModeSupport::Available, std::memory_order_relaxed);
  else if (data_set.error().kind() == CatError::Kind::Nak)
    data_mode_.store(DataModeSupport::Refused, std::memory_order_relaxed);
  // The mode itself was accepted by now, so the outcome of the data-mode command does not turn the
  // call into a failure.
  co_return CatResult<void>{};
}

CatTask<Vfo> G90::read_vfo() {
  // Answered from memory without asking the radio; a VFO change made at the radio itself is not
  // seen by this call.
  std::lock_guard lock(vfo_mutex_);
  co_return active_vfo_;
}

CatTask<void> G90::set_vfo(Vfo vfo) {
  auto selected = co_await select_vfo(civ_, vfo);
  if (!selected) co_return selected;
  // Locked only after the exchange, so the mutex is never held across a suspension. A failed
  // selection has already returned and leaves the remembered VFO as it was.
  std::lock_guard lock(vfo_mutex_);
  active_vfo_ = vfo;
  co_return selected;
}

CatTask<bool> G90::read_split() { return civ_ops::read_split(civ_); }
CatTask<void> G90::set_split(bool on) { return civ_ops::set_split(civ_, on); }
CatTask<void> G90::vfo_swap() { return civ_ops::vfo_swap(civ_); }
CatTask<bool> G90::read_ptt() { return civ_ops::read_ptt(civ_); }
CatTask<void> G90::set_ptt(bool on) { return civ_ops::set_ptt(civ_, on); }
void G90::release_at_let_go(bool armed) { civ_ops::release_at_let_go(civ_, armed); }

CatTask<float> G90::read_meter(MeterKind kind) {
  if (!CatCapabilities::lists(capabilities().meters, kind))
    co_return std::unexpected(CatError::unsupported("read_meter (this kind)"));
  co_return co_await read_fraction(civ_, 0x15, meter_sub(kind));
}

CatTask<float> G90::read_smeter() { return civ_ops::read_smeter(civ_, g90_smeter); }

CatTask<float> G90::read_level(LevelKind kind) {
  if (!CatCapabilities::lists(capabilities().readable_levels, kind))
    co_return std::unexpected(CatError::unsupported("read_level (this kind)"));
  co_return co_await read_fraction(civ_, 0x14, level_sub(kind));
}

CatTask<void> G90::set_level(LevelKind kind, float level) {
  if (!CatCapabilities::lists(capabilities().settable_levels, kind))
    co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  co_return co_await set_level_raw(civ_, kind, scaled_level(level, 255));
}

CatTask<std::uint8_t> G90::read_function(FunctionKind kind) {
  if (!CatCapabilities::lists(capabilities().readable_functions, kind))
    co_return std::unexpected(CatError::unsupported("read_function (this kind)"));
  co_return co_await civ_.read_sub_byte(0x16, function_sub(kind));
}

CatTask<void> G90::set_function(FunctionKind kind, std::uint8_t value) {
  if (!CatCapabilities::lists(capabilities().settable_functions, kind))
    co_return std::unexpected(CatError::unsupported("set_function (this kind)"));
  co_return co_await civ_ops::set_function(civ_, kind, value);
}

CatTask<std::uint32_t> G90::read_filter_bw_hz() {
  auto reply = co_await civ_.query(0x04);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x04 || reply->data.empty()) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.size() < 2) co_return std::unexpected(CatError::malformed_frame("g90: mode reply has no filter byte"));
  const SlotFamily* family = g90_family_of(mode_of(reply->data[0]));
  if (family == nullptr) co_return std::unexpected(CatError::unsupported("read_filter_bw_hz (mode)"));
  const std::uint8_t slot = reply->data[1];
  // Slots count from 1, so this check also guards the array index below. USB with slot 3 reads
  // ssb.slots[2], which is 3000 Hz.
  if (slot < 1 || slot > 3) co_return std::unexpected(CatError::malformed_frame("g90: filter slot outside FIL1..FIL3"));
  co_return family->slots[slot - 1];
}

std::span<const std::uint32_t> G90::filter_bw_ladder(CatMode mode, bool) const {
  const SlotFamily* family = g90_family_of(mode);
  // The span points into a constant table with static lifetime, so callers may keep it.
  return family ? std::span<const std::uint32_t>(family->ladder) : std::span<const std::uint32_t>{};
}

CatTask<void> G90::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  const SlotFamily* family = g90_family_of(mode);
  if (family == nullptr) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  std::uint8_t slot = 1;
  std::uint32_t best = UINT32_MAX;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::uint32_t width = family->slots[i];
    // The smaller is taken from the larger because unsigned subtraction the other way would wrap
    // to a huge distance.
    const std::uint32_t distance = width > hz ? width - hz : hz - width;
    // Strictly less, so a tie keeps the lower slot. For USB and 2100 Hz, FIL1 (2400) and FIL2
    // (1800) are both 300 away, and FIL1 is sent.
    if (distance < best) {
      best = distance;
      slot = static_cast<std::uint8_t>(i + 1);
    }
  }
  // The slot travels with the mode; the data-mode command is not sent.
  Data data{mode_code(mode), slot};
  co_return co_await civ_.command(0x06, std::move(data));
}

}  // namespace corvat::cat
