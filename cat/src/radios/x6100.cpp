/*
 * Drives the X6100 over CI-V, turning driver calls into command frames and checking the replies
 * before decoding them. Whatever the shared civ_ops helpers already cover is passed straight to
 * them; the code here adds the radio's own mode command, level steps and filter widths. Reading a
 * filter width also needs the radio's mode, and a per-VFO frequency needs to know which VFO is
 * active, so those calls make more than one exchange and stop at the first error. The methods keep
 * no copy of the radio's state.
 */
#include <algorithm>
#include <cmath>

#include "civ_common.hpp"
#include "corvat/cat/civ_events.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "corvat/cat/radios/xiegu.hpp"

namespace corvat::cat {

namespace {

using namespace civ_ops;

// The ladder rungs are widths that filter_index_hz yields exactly, so a chosen rung reads back
// unchanged: 2450 Hz is index 29, since 100 * 29 - 450 = 2450. Keep that match when adding a rung.
constexpr std::uint32_t x6100_ssb_ladder[] = {1450, 1950, 2450, 2750, 2950};
constexpr std::uint32_t x6100_am_ladder[] = {2900, 4900, 6900};
constexpr std::uint32_t x6100_cw_ladder[] = {50, 150, 250, 550, 1050, 2450};
// Highest index sent. It gives 6900 Hz in AM and FM and 2950 Hz in the other modes, the top rungs
// of the AM and SSB ladders.
constexpr std::uint32_t max_index = 34;

bool am_or_fm(CatMode mode) { return mode.kind == CatMode::Am || mode.kind == CatMode::Fm; }

// The radio's own level steps: 0..55 for AF gain, 0..100 for RF gain and squelch, 0..10
// for power.
std::uint32_t level_scale(LevelKind kind) {
  switch (kind) {
    case LevelKind::AfGain: return 55;
    case LevelKind::Power: return 10;
    default: return 100;
  }
}

}  // namespace

namespace x6100 {
// One index stands for different widths by mode: 14 is 2900 Hz in AM but 950 Hz in SSB. Outside AM
// and FM the width does not rise steadily with the index (4 gives 225 Hz, 5 gives 50 Hz), which is
// why set_filter_bw_hz searches instead of inverting the formula. The second branch starts at
// index 5, so the unsigned subtraction cannot wrap.
std::uint32_t filter_index_hz(CatMode mode, std::uint32_t index) {
  if (am_or_fm(mode)) return index * 200 + 100;
  return index <= 4 ? 50 * index + 25 : 100 * index - 450;
}
}  // namespace x6100

X6100::X6100(const boost::asio::any_io_executor& executor, CivTransport transport)
    : civ_(std::move(transport)), events_(base::broadcast<CatEvent>(cat_event_capacity).first) {
  icom::spawn_event_task(executor, civ_, events_, "X6100");
}

CatTask<std::uint64_t> X6100::read_frequency() { return civ_ops::read_frequency(civ_); }
CatTask<void> X6100::set_frequency(std::uint64_t hz) { return civ_ops::set_frequency(civ_, hz); }

CatTask<std::pair<CatMode, bool>> X6100::read_mode() {
  auto reply = co_await civ_.query(0x1A, 0x06);
  if (!reply) co_return std::unexpected(reply.error());
  // The reply carries the sub-command as its first data byte, so the mode is at position 1 and the
  // data flag at position 2. An answer to another sub-command is rejected before either is read.
  if (reply->cmd != 0x1A || reply->data.empty() || reply->data[0] != 0x06)
    co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.size() < 3) co_return std::unexpected(CatError::malformed_frame("mode reply too short"));
  co_return std::pair{mode_of(reply->data[1]), reply->data[2] != 0};
}

CatTask<void> X6100::set_mode(CatMode mode, bool data) {
  Data bytes{0x06, mode_code(mode), static_cast<std::uint8_t>(data ? 0x01 : 0x00)};
  co_return co_await civ_.command(0x1A, std::move(bytes));
}

CatTask<Vfo> X6100::read_vfo() {
  auto reply = co_await civ_.query(0x07);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x07) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.empty() || reply->data[0] > 0x01)
    co_return std::unexpected(CatError::malformed_frame("VFO reply not A/B"));
  co_return reply->data[0] == 0x01 ? Vfo::B : Vfo::A;
}

CatTask<void> X6100::set_vfo(Vfo vfo) { return select_vfo(civ_, vfo); }
CatTask<bool> X6100::read_split() { return civ_ops::read_split(civ_); }
CatTask<void> X6100::set_split(bool on) { return civ_ops::set_split(civ_, on); }

// Command 0x25 addresses the active VFO (0x00) or the other one (0x01), not A or B.
CatTask<std::uint8_t> X6100::selector(Vfo vfo) {
  // Asked afresh on each call, because the result is relative: with B active, asking for A yields
  // 0x01, and after a swap the same request yields 0x00. A stored selector would then address the
  // wrong VFO.
  auto active = co_await read_vfo();
  if (!active) co_return std::unexpected(active.error());
  co_return static_cast<std::uint8_t>(*active == vfo ? 0x00 : 0x01);
}

CatTask<void> X6100::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  // Checked before the selector is fetched, so a frequency that cannot be encoded causes no
  // traffic.
  if (hz > max_bcd_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 10-digit BCD"));
  auto sel = co_await selector(vfo);
  if (!sel) co_return std::unexpected(sel.error());
  co_return co_await civ_ops::set_vfo_frequency(civ_, *sel, hz);
}

CatTask<std::uint64_t> X6100::read_vfo_frequency(Vfo vfo) {
  auto sel = co_await selector(vfo);
  if (!sel) co_return std::unexpected(sel.error());
  co_return co_await civ_ops::read_vfo_frequency(civ_, *sel);
}

CatTask<void> X6100::vfo_swap() { return civ_ops::vfo_swap(civ_); }
CatTask<bool> X6100::read_ptt() { return civ_ops::read_ptt(civ_); }
CatTask<void> X6100::set_ptt(bool on) { return civ_ops::set_ptt(civ_, on); }
void X6100::release_at_let_go(bool armed) { civ_ops::release_at_let_go(civ_, armed); }
CatTask<float> X6100::read_meter(MeterKind kind) { return read_fraction(civ_, 0x15, meter_sub(kind)); }
CatTask<float> X6100::read_smeter() { return civ_ops::read_smeter(civ_, icom_smeter); }
CatTask<float> X6100::read_level(LevelKind kind) { return read_fraction(civ_, 0x14, level_sub(kind)); }

CatTask<void> X6100::set_level(LevelKind kind, float level) {
  if (kind == LevelKind::Monitor) co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  // Land on one of the radio's own steps, then express it on the 0..255 scale.
  const std::uint32_t scale = level_scale(kind);
  const std::uint32_t steps = scaled_level(level, scale);
  // Power step 3 of 10 is 3 * 255 / 10 = 76.5, which rounds to 77. The cap below keeps the result
  // within one byte.
  const auto raw = static_cast<std::uint32_t>(std::round(static_cast<double>(steps) * 255.0 / scale));
  co_return co_await set_level_raw(civ_, kind, std::min<std::uint32_t>(raw, 255));
}

CatTask<std::uint8_t> X6100::read_function(FunctionKind kind) {
  co_return co_await civ_.read_sub_byte(0x16, function_sub(kind));
}

CatTask<void> X6100::set_function(FunctionKind kind, std::uint8_t value) {
  // A kind missing from the capability list is refused here and nothing is sent; read_function has
  // no such gate.
  if (!CatCapabilities::lists(capabilities().settable_functions, kind))
    co_return std::unexpected(CatError::unsupported("set_function (this kind)"));
  co_return co_await civ_ops::set_function(civ_, kind, value);
}

CatTask<std::uint32_t> X6100::read_filter_bw_hz() {
  auto reply = co_await civ_.query(0x1A, 0x03);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x1A || reply->data.empty() || reply->data[0] != 0x03)
    co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.size() < 2) co_return std::unexpected(CatError::malformed_frame("filter reply too short"));
  const std::uint8_t index = reply->data[1];
  // The index alone has no width, so the current mode is read as well. If that read fails the
  // whole call fails, even though the index arrived.
  auto mode = co_await read_mode();
  if (!mode) co_return std::unexpected(mode.error());
  co_return x6100::filter_index_hz(mode->first, index);
}

// The spans point at constants with static storage, so callers may keep them. CatMode::Other has
// no ladder and gets an empty span.
std::span<const std::uint32_t> X6100::filter_bw_ladder(CatMode mode, bool) const {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return x6100_ssb_ladder;
    case CatMode::Am:
    case CatMode::Fm: return x6100_am_ladder;
    case CatMode::Cw:
    case CatMode::CwR: return x6100_cw_ladder;
    case CatMode::Other: break;
  }
  return {};
}

// The index is worked out for the mode passed in, not for one read from the radio. Pass the mode
// the radio is in, or the same index will select another width.
CatTask<void> X6100::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  if (mode.kind == CatMode::Other) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  std::uint32_t index = 0;
  if (am_or_fm(mode)) {
    // Each index covers a 200 Hz band centred on its width: 400 to 599 Hz gives index 2, which is
    // 500 Hz. Anything from 6800 Hz up lands on index 34.
    index = hz <= 100 ? 0 : std::min(hz / 200, max_index);
  } else {
    std::uint32_t best_distance = UINT32_MAX;
    for (std::uint32_t i = 0; i <= max_index; ++i) {
      const std::uint32_t width = x6100::filter_index_hz(mode, i);
      const std::uint32_t distance = width > hz ? width - hz : hz - width;
      // The strict comparison keeps the lower index on a tie: 2700 Hz is 50 Hz from both index 31
      // (2650) and index 32 (2750), and 31 is sent.
      if (distance < best_distance) {
        best_distance = distance;
        index = i;
      }
    }
  }
  Data data{0x03, static_cast<std::uint8_t>(index)};
  co_return co_await civ_.command(0x1A, std::move(data));
}

}  // namespace corvat::cat
