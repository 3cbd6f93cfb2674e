/*
 * Turns typed requests into CI-V commands and checks what comes back. The code tables map modes,
 * levels, meters and functions to protocol bytes; the coroutines put those bytes through
 * CivTransport. Reads pass transport errors on and refuse a reply of the wrong shape before
 * decoding it, while sets hand back the transport's own result. No state is kept here, so
 * everything lasting belongs to the transport or the driver that calls in.
 */
#include "civ_common.hpp"

#include <algorithm>

namespace corvat::cat::civ_ops {

std::uint8_t mode_code(CatMode mode) {
  switch (mode.kind) {
    case CatMode::Lsb: return 0x00;
    case CatMode::Usb: return 0x01;
    case CatMode::Am: return 0x02;
    case CatMode::Fm: return 0x05;
    case CatMode::Cw: return 0x03;
    case CatMode::CwR: return 0x07;
    case CatMode::Other: break;
  }
  // An Other mode sends its raw byte as it is, so codes without a name of their own can still be
  // set. mode_of is the inverse and must change together with this table.
  return mode.raw;
}

CatMode mode_of(std::uint8_t code) {
  switch (code) {
    case 0x00: return CatMode::Lsb;
    case 0x01: return CatMode::Usb;
    case 0x02: return CatMode::Am;
    case 0x05: return CatMode::Fm;
    case 0x03: return CatMode::Cw;
    case 0x07: return CatMode::CwR;
    default: return CatMode::other(code);
  }
}

std::uint8_t level_sub(LevelKind kind) {
  switch (kind) {
    case LevelKind::AfGain: return 0x01;
    case LevelKind::RfGain: return 0x02;
    case LevelKind::Squelch: return 0x03;
    case LevelKind::Power: return 0x0A;
    case LevelKind::Monitor: break;
  }
  // Monitor leaves the switch to reach this return, which gives the function a value on every
  // path. Without a default label, the compiler can warn when a new kind is left out.
  return 0x15;
}

std::uint8_t meter_sub(MeterKind kind) {
  switch (kind) {
    case MeterKind::Signal: return 0x02;
    case MeterKind::Power: return 0x11;
    case MeterKind::Swr: return 0x12;
    case MeterKind::Alc: break;
  }
  return 0x13;
}

std::uint8_t function_sub(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::Preamp: return 0x02;
    case FunctionKind::NoiseBlanker: return 0x22;
    case FunctionKind::NoiseReduction: return 0x40;
    case FunctionKind::SpeechProcessor: return 0x44;
    case FunctionKind::Vox: break;
  }
  return 0x46;
}

// Example: selector 0x01 and 14'074'000 Hz, ten digits 0014074000, give 01 00 40 07 14 00. The
// range is not checked here; callers compare with max_bcd_hz first.
Data with_freq(std::optional<std::uint8_t> selector, std::uint64_t hz) {
  Data data;
  if (selector) data.push_back(*selector);
  const auto bcd = civ::frame::bcd_le_freq_encode(hz);
  data.insert(data.end(), bcd.begin(), bcd.end());
  return data;
}

CatTask<std::uint64_t> read_frequency(CivTransport& civ) {
  auto reply = co_await civ.query(0x03);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x03) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  // Five bytes hold the ten BCD digits; another length is refused rather than decoded into a
  // plausible but wrong frequency.
  if (reply->data.size() != 5) co_return std::unexpected(CatError::malformed_frame("freq reply not 5 bytes"));
  co_return civ::frame::bcd_le_freq_decode(reply->data);
}

CatTask<void> set_frequency(CivTransport& civ, std::uint64_t hz) {
  // Checked before anything is sent: a value of eleven digits has no place in the five-byte field.
  if (hz > max_bcd_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 10-digit BCD"));
  Data data = with_freq(std::nullopt, hz);
  co_return co_await civ.command(0x05, std::move(data));
}

CatTask<void> select_vfo(CivTransport& civ, Vfo vfo) {
  Data data{static_cast<std::uint8_t>(vfo == Vfo::B ? 0x01 : 0x00)};
  co_return co_await civ.command(0x07, std::move(data));
}

CatTask<bool> read_split(CivTransport& civ) {
  auto reply = co_await civ.query(0x0F);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x0F) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, 0));
  if (reply->data.empty()) co_return std::unexpected(CatError::malformed_frame("split reply empty"));
  co_return reply->data[0] != 0;
}

CatTask<void> set_split(CivTransport& civ, bool on) {
  Data data{static_cast<std::uint8_t>(on ? 0x01 : 0x00)};
  co_return co_await civ.command(0x0F, std::move(data));
}

CatTask<void> set_vfo_frequency(CivTransport& civ, std::uint8_t selector, std::uint64_t hz) {
  if (hz > max_bcd_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 10-digit BCD"));
  Data data = with_freq(selector, hz);
  co_return co_await civ.command(0x25, std::move(data));
}

CatTask<std::uint64_t> read_vfo_frequency(CivTransport& civ, std::uint8_t selector) {
  auto reply = co_await civ.query(0x25, selector);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != 0x25) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, selector));
  // The reply repeats the selector ahead of the five BCD bytes, hence six. Comparing it keeps the
  // other VFO's frequency from being taken for the one asked about, and subspan(1) then skips it.
  if (reply->data.size() != 6 || reply->data[0] != selector)
    co_return std::unexpected(CatError::malformed_frame("cmd 0x25 freq reply layout"));
  co_return civ::frame::bcd_le_freq_decode(std::span(reply->data).subspan(1));
}

CatTask<void> vfo_swap(CivTransport& civ) {
  Data data{0xB0};
  co_return co_await civ.command(0x07, std::move(data));
}

CatTask<bool> read_ptt(CivTransport& civ) {
  auto byte = co_await civ.read_sub_byte(0x1C, 0x00);
  if (!byte) co_return std::unexpected(byte.error());
  co_return *byte != 0;
}

namespace {
constexpr std::uint8_t ptt_cmd = 0x1C;
Data ptt_data(bool on) { return Data{0x00, static_cast<std::uint8_t>(on ? 0x01 : 0x00)}; }
}  // namespace

// A release goes ahead of whatever is queued for the radio; a key-down keeps its order.
CatTask<void> set_ptt(CivTransport& civ, bool on) {
  co_return co_await civ.command(ptt_cmd, ptt_data(on), ptt_lane(on));
}

// Arming leaves a PTT-off command with the transport for when it lets go; disarming replaces that
// with nothing. It is not a coroutine, so there is nothing to await.
void release_at_let_go(CivTransport& civ, bool armed) {
  if (armed)
    civ.write_at_let_go(ptt_cmd, ptt_data(false));
  else
    civ.write_nothing_at_let_go();
}

CatTask<float> read_fraction(CivTransport& civ, std::uint8_t cmd, std::uint8_t sub) {
  auto raw = co_await civ.read_pair_bcd(cmd, sub);
  if (!raw) co_return std::unexpected(raw.error());
  // Raw 128 gives about 0.50 and 255 gives 1.0; a larger BCD pair such as 300 is cut to 1.0.
  co_return std::min(static_cast<float>(*raw) / 255.0f, 1.0f);
}

CatTask<float> read_smeter(CivTransport& civ, std::span<const smeter::Point> table) {
  auto raw = co_await civ.read_pair_bcd(0x15, 0x02);
  if (!raw) co_return std::unexpected(raw.error());
  // Tables hold dB relative to S9, and S9 is taken as -73 dBm. With icom_smeter, raw 120 is 0 dB
  // and returns -73; raw 0 is -54 dB and returns -127.
  co_return smeter::interpolate(table, static_cast<float>(*raw)) - 73.0f;
}

CatTask<void> set_level_raw(CivTransport& civ, LevelKind kind, std::uint32_t raw) {
  Data data{level_sub(kind)};
  // The cap keeps the value in the radio's 0 to 255 range. Two BCD bytes carry it, high pair
  // first: 255 travels as 02 55.
  const auto digits = civ::frame::bcd_be_encode(std::min<std::uint32_t>(raw, 255), 2);
  data.insert(data.end(), digits.begin(), digits.end());
  co_return co_await civ.command(0x14, std::move(data));
}

CatTask<void> set_function(CivTransport& civ, FunctionKind kind, std::uint8_t value) {
  Data data{function_sub(kind), value};
  co_return co_await civ.command(0x16, std::move(data));
}

}  // namespace corvat::cat::civ_ops
