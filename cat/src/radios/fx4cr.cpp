/*
 * Drives the radio with short text commands over a Kenwood-style transport. Getters send a query
 * and decode the reply after its prefix. The setters for mode, VFO, split and frequency send their
 * text and then hand read_back_set a matching getter, so their success rests on what the radio
 * reports. Frequency calls without a VFO first ask which one receives, which costs an extra
 * exchange. Levels and meters share one numeric query and are scaled to fractions.
 */
#include "corvat/cat/radios/fx4cr.hpp"

#include <algorithm>

#include "corvat/cat/radios/newcat.hpp"
#include "corvat/cat/smeter.hpp"
#include "frequency_events.hpp"
#include "read_back.hpp"

namespace corvat::cat {

namespace {

// These points are already absolute, so read_smeter returns the interpolated value without an
// offset: raw 9 is -73 dBm.
constexpr smeter::Point fx4cr_smeter[] = {{0, -127}, {9, -73}, {30, -13}};  // dBm
constexpr std::uint64_t fx4cr_max_hz = 99'999'999'999;
// The width of its FA and FB fields.
constexpr std::size_t fx4cr_digits = 11;

char fx4cr_mode_char(CatMode mode) {
  switch (mode.kind) {
    case CatMode::Lsb: return '1';
    case CatMode::Usb: return '2';
    case CatMode::Cw: return '3';
    case CatMode::Fm: return '4';
    case CatMode::Am: return '5';
    case CatMode::CwR: return '7';
    case CatMode::Other: break;
  }
  // An Other mode carries the radio's own character in raw. That character goes out unchanged, and
  // fx4cr_mode_of turns an unlisted one back into Other.
  return static_cast<char>(mode.raw);
}

CatMode fx4cr_mode_of(std::uint8_t c) {
  switch (c) {
    case '1': return CatMode::Lsb;
    case '2': return CatMode::Usb;
    case '3': return CatMode::Cw;
    case '4': return CatMode::Fm;
    case '5': return CatMode::Am;
    case '7': return CatMode::CwR;
    default: return CatMode::other(c);
  }
}

// The third character of a reply, when there is one.
std::optional<std::uint8_t> third(const KenwoodFrame& reply) {
  if (reply.size() < 3) return std::nullopt;
  return reply[2];
}

// One level's wire form. The command may carry a selector digit that the reply prefix leaves out,
// as with AG0 and AG. A level of 1.0 corresponds to scale, and floor is the smallest number
// set_level will send.
struct Fx4crLevelRow {
  const char* command;
  const char* prefix;
  std::uint32_t scale;
  std::uint32_t floor;
};

Fx4crLevelRow fx4cr_level_row(LevelKind kind) {
  switch (kind) {
    case LevelKind::AfGain: return {"AG0", "AG", 255, 0};
    case LevelKind::RfGain: return {"RG", "RG", 100, 0};
    case LevelKind::Squelch: return {"SQ0", "SQ", 255, 0};
    // Power is the kind meant to arrive here. Monitor would get the same row, so read_level and
    // set_level refuse it before they look a row up.
    default: return {"PC", "PC", 100, 5};
  }
}

}  // namespace

Fx4cr::Fx4cr(KenwoodTransport transport, bool custom_v2)
    : transport_(std::move(transport)),
      events_(base::broadcast<CatEvent>(cat_event_capacity).first),
      custom_v2_(custom_v2) {}

// Not coroutines: the transport copies the texts before the caller's views can go.
CatTask<KenwoodFrame> Fx4cr::query(std::string_view command, std::string_view prefix) {
  return transport_.request(as_bytes(command), as_bytes(prefix));
}

CatTask<void> Fx4cr::send(std::string_view text, Lane lane) { return transport_.send(as_bytes(text), lane); }

CatTask<std::uint32_t> Fx4cr::query_number(std::string_view command, std::string_view prefix) {
  auto reply = co_await query(command, prefix);
  if (!reply) co_return std::unexpected(reply.error());
  // As many characters as the command had are skipped, selector digit included: SM00015 in answer
  // to SM0 leaves 0015, which is 15. The min keeps a reply shorter than the command from making
  // subspan run past its end.
  co_return kenwood::parse_numeric_field(std::span(*reply).subspan(std::min(command.size(), reply->size())));
}

CatTask<Vfo> Fx4cr::receive_vfo() {
  auto reply = co_await query("FR", "FR");
  if (!reply) co_return std::unexpected(reply.error());
  // Only '1' means B; any other character, or a reply too short to have one, counts as A.
  co_return third(*reply) == '1' ? Vfo::B : Vfo::A;
}

CatTask<std::uint64_t> Fx4cr::read_frequency() {
  auto vfo = co_await receive_vfo();
  if (!vfo) co_return std::unexpected(vfo.error());
  co_return co_await read_vfo_frequency(*vfo);
}

CatTask<void> Fx4cr::set_frequency(std::uint64_t hz) {
  if (hz > fx4cr_max_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 11-digit field"));
  auto vfo = co_await receive_vfo();
  if (!vfo) co_return std::unexpected(vfo.error());
  co_return co_await set_vfo_frequency(*vfo, hz);
}

CatTask<std::pair<CatMode, bool>> Fx4cr::read_mode() {
  auto reply = co_await query("MD", "MD");
  if (!reply) co_return std::unexpected(reply.error());
  // Exactly two prefix characters and one mode character are accepted, which also makes the index
  // below valid. The data flag is always false for this driver.
  if (reply->size() != 3) co_return std::unexpected(CatError::malformed_frame("fx4cr: MD payload not 1 byte"));
  co_return std::pair{fx4cr_mode_of((*reply)[2]), false};
}

// Unacknowledged like every set but PTT: the mode, VFO, split and a VFO's frequency are read
// back and succeed only when the radio shows what was set.
CatTask<void> Fx4cr::set_mode(CatMode mode, bool) {
  const char code = fx4cr_mode_char(mode);
  const std::string command = std::string("MD") + code;
  auto sent = co_await send(command);
  if (!sent) co_return sent;
  const auto read = [this] { return read_mode(); };
  // The wanted mode is taken through its character and back, to match what read_mode will return.
  // An Other mode whose raw is '2' therefore compares as Usb. Comparing the caller's mode directly
  // would fail although the radio took the command.
  const std::pair wanted{fx4cr_mode_of(static_cast<std::uint8_t>(code)), false};
  co_return co_await read_back_set(read, wanted);
}

CatTask<Vfo> Fx4cr::read_vfo() { return receive_vfo(); }

// Receive and transmit VFO together.
CatTask<void> Fx4cr::set_vfo(Vfo vfo) {
  const bool b = vfo == Vfo::B;
  {
    auto sent = co_await send(b ? "FR1" : "FR0");
    if (!sent) co_return sent;
  }
  {
    // The transmit VFO has to follow: with FR sent alone, FT could stay on the former VFO, and
    // read_split would then report split.
    auto sent = co_await send(b ? "FT1" : "FT0");
    if (!sent) co_return sent;
  }
  const auto read = [this] { return read_vfo(); };
  co_return co_await read_back_set(read, vfo);
}

// Split is a transmit VFO other than the receive VFO.
CatTask<bool> Fx4cr::read_split() {
  auto rx = co_await query("FR", "FR");
  if (!rx) co_return std::unexpected(rx.error());
  auto tx = co_await query("FT", "FT");
  if (!tx) co_return std::unexpected(tx.error());
  // Optionals are compared, so two replies without a third character count as equal and give no
  // split, while one missing character against a present one gives split.
  co_return third(*rx) != third(*tx);
}

CatTask<void> Fx4cr::set_split(bool on) {
  auto rx = co_await receive_vfo();
  if (!rx) co_return std::unexpected(rx.error());
  // Transmit goes to B when exactly one of "receiving on B" and "split on" holds. Receiving on A
  // with split on sends FT1; receiving on B sends FT0 for on and FT1 for off.
  auto sent = co_await send((*rx == Vfo::B) != on ? "FT1" : "FT0");
  if (!sent) co_return sent;
  const auto read = [this] { return read_split(); };
  co_return co_await read_back_set(read, on);
}

CatTask<void> Fx4cr::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (hz > fx4cr_max_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 11-digit field"));
  // The field is always eleven digits wide: 7'074'000 Hz on VFO A is sent as FA00007074000. The
  // range check above keeps the number from outgrowing it.
  const std::string command = (vfo == Vfo::B ? "FB" : "FA") + kenwood::zero_padded(hz, 11);
  auto sent = co_await send(command);
  if (!sent) co_return sent;
  const auto read = [this, vfo] { return read_vfo_frequency(vfo); };
  co_return co_await read_back_set(read, hz);
}

CatTask<std::uint64_t> Fx4cr::read_vfo_frequency(Vfo vfo) {
  const std::string_view prefix = vfo == Vfo::B ? "FB" : "FA";
  co_return co_await read_frequency_field(transport_, prefix, fx4cr_digits);
}

namespace {
// TX0: transmit with the microphone's audio; RX: receive.
constexpr std::string_view fx4cr_ptt(bool on) { return on ? "TX0" : "RX"; }
}  // namespace

// A release goes ahead of whatever is queued for the radio.
CatTask<void> Fx4cr::set_ptt(bool on) { return send(fx4cr_ptt(on), ptt_lane(on)); }
void Fx4cr::release_at_let_go(bool armed) {
  // An empty text is what disarms: nothing is then left for the transport to write.
  transport_.write_at_let_go(armed ? as_bytes(fx4cr_ptt(false)) : std::span<const std::uint8_t>{});
}

CatTask<float> Fx4cr::read_meter(MeterKind kind) {
  if (kind != MeterKind::Signal) co_return std::unexpected(CatError::unsupported("read_meter (this kind)"));
  auto raw = co_await query_number("SM0", "SM");
  if (!raw) co_return std::unexpected(raw.error());
  // Full scale is 30, the last point of the S-meter table: raw 15 gives 0.5, and anything above 30
  // is held at 1.0.
  co_return std::min(static_cast<float>(*raw) / 30.0f, 1.0f);
}

CatTask<float> Fx4cr::read_smeter() {
  auto raw = co_await query_number("SM0", "SM");
  if (!raw) co_return std::unexpected(raw.error());
  co_return smeter::interpolate(fx4cr_smeter, static_cast<float>(*raw));
}

CatTask<float> Fx4cr::read_level(LevelKind kind) {
  if (kind == LevelKind::Monitor) co_return std::unexpected(CatError::unsupported("read_level (monitor)"));
  const Fx4crLevelRow row = fx4cr_level_row(kind);
  auto raw = co_await query_number(row.command, row.prefix);
  if (!raw) co_return std::unexpected(raw.error());
  co_return std::min(static_cast<float>(*raw) / static_cast<float>(row.scale), 1.0f);
}

CatTask<void> Fx4cr::set_level(LevelKind kind, float level) {
  if (kind == LevelKind::Monitor) co_return std::unexpected(CatError::unsupported("set_level (monitor)"));
  const Fx4crLevelRow row = fx4cr_level_row(kind);
  // Clamping comes after scaling, so the floor is in the radio's units. Power at level 0 becomes 5
  // and is sent as PC005, while AF gain at level 0 is sent as AG0000.
  const std::uint32_t n = std::clamp(scaled_level(level, row.scale), row.floor, row.scale);
  const std::string command = row.command + kenwood::zero_padded(n, 3);
  co_return co_await send(command);
}

}  // namespace corvat::cat
