/*
 * Drives a radio that speaks a Kenwood-style text protocol with two-letter commands and a menu
 * reachable by path. Queries go through query_number for numeric replies and query_flag for 0 or
 * 1, and the local tables translate modes in both directions. Frequency access without a named VFO
 * first asks the radio which one is active. Sets get no answer, so several are confirmed by
 * reading the value back, and menu items are read first and written only if they differ. open must
 * be used to get an object whose two setup commands have been sent.
 */
#include "corvat/cat/radios/qmx.hpp"

#include <algorithm>
#include <cmath>

#include "corvat/base/text.hpp"
#include "corvat/cat/ladder.hpp"
#include "corvat/cat/radios/newcat.hpp"
#include "frequency_events.hpp"
#include "read_back.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::uint32_t qmx_ssb_ladder[] = {2500, 2700, 2900, 3200};
constexpr std::uint32_t qmx_cw_ladder[] = {50, 100, 150, 200, 250, 300, 400, 500};
// The largest value eleven digits can hold; a bigger one would lengthen the command.
constexpr std::uint64_t qmx_max_hz = 99'999'999'999;
// The width of its FA and FB fields.
constexpr std::size_t qmx_digits = 11;

// Checks each sequence from its lead byte, which fixes how many continuation bytes must follow: E2
// 82 AC has lead E2, so two are needed. Leads C0, C1 and anything above F4 match no range and
// fail, as does a stray continuation byte.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    if (b < 0x80) extra = 0;
    else if (b >= 0xC2 && b <= 0xDF) extra = 1;
    else if (b >= 0xE0 && b <= 0xEF) extra = 2;
    else if (b >= 0xF0 && b <= 0xF4) extra = 3;
    else return false;
    // Must come before the continuation bytes are read, here and in the range checks below: a
    // sequence cut off at the end fails instead of reading past the span.
    if (extra > 0 && i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    // Overlong three-byte forms, surrogates and code points above U+10FFFF.
    if (extra == 2 && ((b == 0xE0 && bytes[i + 1] < 0xA0) || (b == 0xED && bytes[i + 1] > 0x9F))) return false;
    if (extra == 3 && ((b == 0xF0 && bytes[i + 1] < 0x90) || (b == 0xF4 && bytes[i + 1] > 0x8F))) return false;
    i += extra + 1;
  }
  return true;
}

// Data mode has its own code for each sideband, '9' for LSB and '6' for USB. In other modes the
// flag is dropped, so CW with data still gives '3'.
char qmx_mode_char(CatMode mode, bool data) {
  switch (mode.kind) {
    case CatMode::Lsb: return data ? '9' : '1';
    case CatMode::Usb: return data ? '6' : '2';
    case CatMode::Cw: return '3';
    case CatMode::Fm: return '4';
    case CatMode::Am: return '5';
    case CatMode::CwR: return '7';
    case CatMode::Other: break;
  }
  return static_cast<char>(mode.raw);
}

// Inverse of qmx_mode_char. An unlisted code is kept raw in CatMode::other, so that writing the
// mode back sends the same character.
std::pair<CatMode, bool> qmx_mode_of(std::uint8_t c) {
  switch (c) {
    case '1': return {CatMode::Lsb, false};
    case '9': return {CatMode::Lsb, true};
    case '2': return {CatMode::Usb, false};
    case '6': return {CatMode::Usb, true};
    case '3': return {CatMode::Cw, false};
    case '4': return {CatMode::Fm, false};
    case '5': return {CatMode::Am, false};
    case '7': return {CatMode::CwR, false};
    default: return {CatMode::other(c), false};
  }
}

// The ladder of a mode and the menu item that sets it.
std::pair<std::span<const std::uint32_t>, const char*> ladder_of(CatMode mode, bool data) {
  // Sideband in data mode has no menu item here, so it falls through to the empty ladder and null
  // path. Callers must test the path before using it.
  if ((mode.kind == CatMode::Lsb || mode.kind == CatMode::Usb) && !data) return {qmx_ssb_ladder, "SSB|Filter RX"};
  if (mode.kind == CatMode::Cw || mode.kind == CatMode::CwR) return {qmx_cw_ladder, "CW|CW passband"};
  return {{}, nullptr};
}

// The one character after the two-letter prefix, when the reply has exactly that.
std::optional<std::uint8_t> single_payload(const KenwoodFrame& reply) {
  // An empty result compares unequal to any character, so callers can test for the values they
  // accept and a reply of the wrong length ends up among the malformed ones.
  if (reply.size() != 3) return std::nullopt;
  return reply[2];
}

}  // namespace

namespace qmx {
// Takes the number after the last '=' of a menu reply: "CW|CW offset=700" gives 700. Without '='
// the whole text is parsed. Text that is not valid UTF-8 or not a number gives nullopt, which
// write_menu_if_different treats as different from its target.
std::optional<std::uint32_t> parse_menu_value(std::span<const std::uint8_t> payload) {
  if (!valid_utf8(payload)) return std::nullopt;
  std::string_view text = as_text(payload);
  if (auto eq = text.rfind('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
  // The reply is the radio's own ASCII; only the digits count, so only ASCII white space goes.
  text = base::trim(text, base::WhiteSpace::ascii);
  // One leading plus sign is allowed, and it can be seen only after the white space in front of it
  // has been trimmed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto value = kenwood::parse_numeric_field(as_bytes(text));
  if (!value) return std::nullopt;
  return *value;
}
}  // namespace qmx

asio::awaitable<CatResult<std::shared_ptr<Qmx>>> Qmx::open(const asio::any_io_executor& executor,
                                                            KenwoodTransport transport) {
  // The event task starts with construction, ahead of the two commands below. If either send fails
  // the caller gets the error and no object.
  auto rig = std::make_shared<Qmx>(executor, std::move(transport));
  {
    auto sent = co_await rig->send("QB0");
    if (!sent) co_return std::unexpected(sent.error());
  }
  {
    auto sent = co_await rig->send("SS0");
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return rig;
}

Qmx::Qmx(const asio::any_io_executor& executor, KenwoodTransport transport)
    : transport_(std::move(transport)), events_(base::broadcast<CatEvent>(cat_event_capacity).first) {
  spawn_frequency_events(executor, transport_.subscribe(), events_, "QMX", "corvat_cat::radios::qmx", qmx_digits);
}

// Not coroutines: the transport copies the texts before the caller's views can go.
CatTask<KenwoodFrame> Qmx::query(std::string_view command, std::string_view prefix, Lane lane) {
  return transport_.request(as_bytes(command), as_bytes(prefix), lane);
}

CatTask<void> Qmx::send(std::string_view command, Lane lane) { return transport_.send(as_bytes(command), lane); }

// The command doubles as the reply prefix, so the number is whatever follows it. The minimum keeps
// subspan within bounds for a short reply.
CatTask<std::uint32_t> Qmx::query_number(std::string_view command) {
  auto reply = co_await query(command, command);
  if (!reply) co_return std::unexpected(reply.error());
  co_return kenwood::parse_numeric_field(std::span(*reply).subspan(std::min(command.size(), reply->size())));
}

CatTask<std::string_view> Qmx::active_vfo_command() {
  auto reply = co_await query("FR", "FR");
  if (!reply) co_return std::unexpected(reply.error());
  // Only '1' selects FB; every other reply, including one of unexpected length, selects FA. Both
  // views point at literals, so they stay valid after the task has ended.
  co_return single_payload(*reply) == '1' ? std::string_view("FB") : std::string_view("FA");
}

// Accepts exactly '0' or '1' after the letters and reports anything else with the caller's
// message. The lane lets set_ptt send its read-back with the same priority as the command.
CatTask<bool> Qmx::query_flag(std::string_view command, const char* malformed, Lane lane) {
  auto reply = co_await query(command, command, lane);
  if (!reply) co_return std::unexpected(reply.error());
  const auto c = single_payload(*reply);
  if (c != '0' && c != '1') co_return std::unexpected(CatError::malformed_frame(malformed));
  co_return c == '1';
}

// Takes two exchanges, one to learn the active VFO and one to read it. A VFO change at the radio
// between them yields the frequency of the VFO that was active before.
CatTask<std::uint64_t> Qmx::read_frequency() {
  auto prefix = co_await active_vfo_command();
  if (!prefix) co_return std::unexpected(prefix.error());
  co_return co_await read_frequency_field(transport_, *prefix, qmx_digits);
}

CatTask<void> Qmx::set_frequency(std::uint64_t hz) {
  // Tested before the first exchange, so an impossible frequency causes no traffic.
  if (hz > qmx_max_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 11-digit field"));
  auto prefix = co_await active_vfo_command();
  if (!prefix) co_return std::unexpected(prefix.error());
  // With VFO A active, 7030000 goes out as "FA00007030000".
  const std::string command = std::string(*prefix) + kenwood::zero_padded(hz, qmx_digits);
  co_return co_await send(command);
}

CatTask<std::pair<CatMode, bool>> Qmx::read_mode() {
  auto reply = co_await query("MD", "MD");
  if (!reply) co_return std::unexpected(reply.error());
  const auto c = single_payload(*reply);
  if (!c) co_return std::unexpected(CatError::malformed_frame("qmx: MD payload not 1 byte"));
  co_return qmx_mode_of(*c);
}

// Unacknowledged like every set: the VFO, split, mode and a VFO's frequency are read back and
// succeed only when the radio shows what was set.
CatTask<void> Qmx::set_mode(CatMode mode, bool data) {
  const char code = qmx_mode_char(mode, data);
  const std::string command = std::string("MD") + code;
  auto sent = co_await send(command);
  if (!sent) co_return sent;
  const auto read = [this] { return read_mode(); };
  // The expected value is derived from the code sent, not from the arguments. CW with the data
  // flag set sends '3', which reads back as CW without data; comparing with the arguments would
  // never match.
  const auto wanted = qmx_mode_of(static_cast<std::uint8_t>(code));
  co_return co_await read_back_set(read, wanted);
}

CatTask<Vfo> Qmx::read_vfo() {
  auto reply = co_await query("FR", "FR");
  if (!reply) co_return std::unexpected(reply.error());
  const auto c = single_payload(*reply);
  // Both '0' and '2' count as VFO A; an empty payload matches neither test and ends as malformed.
  if (c == '0' || c == '2') co_return Vfo::A;
  if (c == '1') co_return Vfo::B;
  co_return std::unexpected(CatError::malformed_frame("qmx: FR payload not 0/1/2"));
}

// Receive and transmit VFO together.
CatTask<void> Qmx::set_vfo(Vfo vfo) {
  // The receive side is sent first. If the second send fails, the radio may already have moved its
  // receive VFO. The check afterwards asks for FR, the receive side.
  const bool b = vfo == Vfo::B;
  {
    auto sent = co_await send(b ? "FR1" : "FR0");
    if (!sent) co_return sent;
  }
  {
    auto sent = co_await send(b ? "FT1" : "FT0");
    if (!sent) co_return sent;
  }
  const auto read = [this] { return read_vfo(); };
  co_return co_await read_back_set(read, vfo);
}

CatTask<bool> Qmx::read_split() { return query_flag("SP", "qmx: SP payload not 0/1"); }
CatTask<void> Qmx::set_split(bool on) {
  auto sent = co_await send(on ? "SP1" : "SP0");
  if (!sent) co_return sent;
  const auto read = [this] { return read_split(); };
  co_return co_await read_back_set(read, on);
}

// A frequency wider than the field would put a malformed command on the wire.
CatTask<void> Qmx::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (hz > qmx_max_hz) co_return std::unexpected(CatError::out_of_range("frequency exceeds 11-digit field"));
  const std::string command = (vfo == Vfo::B ? "FB" : "FA") + kenwood::zero_padded(hz, 11);
  auto sent = co_await send(command);
  if (!sent) co_return sent;
  // Reads the same named VFO that was written, so the check does not depend on which one is
  // active.
  const auto read = [this, vfo] { return read_vfo_frequency(vfo); };
  co_return co_await read_back_set(read, hz);
}

CatTask<std::uint64_t> Qmx::read_vfo_frequency(Vfo vfo) {
  const std::string_view prefix = vfo == Vfo::B ? "FB" : "FA";
  auto reply = co_await query(prefix, prefix);
  if (!reply) co_return std::unexpected(reply.error());
  co_return kenwood::parse_numeric_field_u64(std::span(*reply).subspan(2));
}

CatTask<bool> Qmx::read_ptt() { return query_flag("TQ", "qmx: TQ payload not 0/1"); }
// Unacknowledged like every set: the transmit state read back says whether the radio took it
// (a radio that cannot say, "?;", is taken at its word).
namespace {
constexpr std::string_view qmx_ptt(bool on) { return on ? "TQ1" : "TQ0"; }
}  // namespace

// A release and its read-back go ahead of whatever is queued for the radio.
CatTask<void> Qmx::set_ptt(bool on) {
  const Lane lane = ptt_lane(on);
  auto sent = co_await send(qmx_ptt(on), lane);
  if (!sent) co_return sent;
  auto keyed = co_await query_flag("TQ", "qmx: TQ payload not 0/1", lane);
  // A radio that does not know the query is not treated as a failed set. Other errors are
  // returned, and a state that differs from the request is a refusal.
  if (!keyed && keyed.error().kind() == CatError::Kind::Unsupported) co_return CatResult<void>{};
  if (!keyed) co_return std::unexpected(keyed.error());
  if (*keyed != on) co_return std::unexpected(CatError::refused(read_back_differs));
  co_return CatResult<void>{};
}

void Qmx::release_at_let_go(bool armed) {
  // The bytes come from a string literal and so outlive this call. Disarming passes an empty span.
  transport_.write_at_let_go(armed ? as_bytes(qmx_ptt(false)) : std::span<const std::uint8_t>{});
}

CatTask<float> Qmx::read_meter(MeterKind kind) {
  switch (kind) {
    case MeterKind::Signal: {
      auto dbm = co_await read_smeter();
      if (!dbm) co_return std::unexpected(dbm.error());
      // Maps -127 dBm to 0 and -13 dBm to 1, with values outside held at the ends; -73 dBm gives
      // 54 / 114, about 0.47.
      co_return std::clamp((*dbm + 127.0f) / 114.0f, 0.0f, 1.0f);
    }
    case MeterKind::Power: {
      auto value = co_await query_number("PC");
      if (!value) co_return std::unexpected(value.error());
      // The raw value is in tenths and full scale is 5, so 25 reads as 2.5 / 5 = 0.5 and 50 or
      // more as 1.
      co_return std::min(static_cast<float>(*value) / 10.0f / 5.0f, 1.0f);
    }
    case MeterKind::Swr: {
      auto reply = co_await query("SW", "SW");
      if (!reply) co_return std::unexpected(reply.error());
      // A reply without digits reads as zero deflection instead of a parse error.
      if (reply->size() <= 2) co_return 0.0f;
      auto v = kenwood::parse_numeric_field(std::span(*reply).subspan(2));
      if (!v) co_return std::unexpected(v.error());
      // The value is in hundredths: 100 is a ratio of 1.0 and gives 0, 200 gives 0.5, and 300 or
      // more gives 1.
      co_return std::clamp((static_cast<float>(*v) / 100.0f - 1.0f) * 0.5f, 0.0f, 1.0f);
    }
    case MeterKind::Alc: break;
  }
  // The ALC kind leaves the switch to land here; 60 is full scale, so 30 reads as 0.5.
  auto value = co_await query_number("SA");
  if (!value) co_return std::unexpected(value.error());
  co_return std::min(static_cast<float>(*value) / 60.0f, 1.0f);
}

CatTask<float> Qmx::read_smeter() {
  auto value = co_await query_number("SM");
  if (!value) co_return std::unexpected(value.error());
  // The raw reading is an offset from -122 dBm, so 49 means -73 dBm.
  co_return static_cast<float>(*value) - 122.0f;
}

CatTask<float> Qmx::read_level(LevelKind kind) {
  if (kind != LevelKind::AfGain && kind != LevelKind::RfGain)
    co_return std::unexpected(CatError::unsupported("read_level (this kind)"));
  const bool af = kind == LevelKind::AfGain;
  auto value = co_await query_number(af ? "AG" : "RG");
  if (!value) co_return std::unexpected(value.error());
  // AF gain runs to 1023 and RF gain to 100; set_level must use the same two scales for a level to
  // read back as it was set.
  co_return std::min(static_cast<float>(*value) / (af ? 1023.0f : 100.0f), 1.0f);
}

CatTask<void> Qmx::set_level(LevelKind kind, float level) {
  if (kind != LevelKind::AfGain && kind != LevelKind::RfGain)
    co_return std::unexpected(CatError::unsupported("set_level (this kind)"));
  const bool af = kind == LevelKind::AfGain;
  const std::string command =
      af ? "AG" + kenwood::zero_padded(scaled_level(level, 1023), 4) : "RG" + kenwood::zero_padded(scaled_level(level, 100), 3);
  co_return co_await send(command);
}

CatTask<std::uint8_t> Qmx::read_function(FunctionKind kind) {
  // VOX is the one function supported, here and in set_function; other kinds are refused without
  // asking the radio.
  if (kind != FunctionKind::Vox) co_return std::unexpected(CatError::unsupported("read_function (this kind)"));
  auto on = co_await query_flag("Q3", "qmx: Q3 payload not 0/1");
  if (!on) co_return std::unexpected(on.error());
  co_return static_cast<std::uint8_t>(*on ? 1 : 0);
}

CatTask<void> Qmx::set_function(FunctionKind kind, std::uint8_t value) {
  if (kind != FunctionKind::Vox) co_return std::unexpected(CatError::unsupported("set_function (this kind)"));
  co_return co_await send(value != 0 ? "Q31" : "Q30");
}

// The radio reports the width in Hz directly, so neither the mode nor a ladder is needed to read
// it.
CatTask<std::uint32_t> Qmx::read_filter_bw_hz() { return query_number("FW"); }

CatTask<void> Qmx::send_cw_text(std::string text) {
  // ";" would end the frame early; control characters have no Morse form.
  std::string command = "KY ";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || byte < 0x20 || byte == 0x7F) continue;
    command += c;
  }
  co_return co_await send(command);
}

CatTask<void> Qmx::set_iq_mode(bool on) { return send(on ? "Q91" : "Q90"); }
CatTask<bool> Qmx::read_iq_mode() { return query_flag("Q9", "qmx: Q9 payload not 0/1"); }

// Reads the item and writes only when the value differs, so repeating a setting causes no menu
// write. A failed read is returned and nothing is written. The path is taken by value because it
// must be a complete string of its own, whatever the caller passes.
CatTask<void> Qmx::write_menu_if_different(std::string path, std::uint32_t target) {
  const std::string read = "MM" + path;
  auto reply = co_await query(read, "MM");
  if (!reply) co_return std::unexpected(reply.error());
  // The two letters are skipped, and an unreadable value compares unequal to the target, so the
  // write goes ahead.
  if (qmx::parse_menu_value(std::span(*reply).subspan(2)) == target) co_return CatResult<void>{};
  // Reuses the query text, so a target of 700 for the offset item becomes "MMCW|CW offset=700".
  const std::string write = read + "=" + std::to_string(target);
  co_return co_await send(write);
}

CatTask<void> Qmx::set_cw_pitch_hz(std::uint32_t hz) { return write_menu_if_different("CW|CW offset", hz); }

std::span<const std::uint32_t> Qmx::filter_bw_ladder(CatMode mode, bool data) const {
  return ladder_of(mode, data).first;
}

CatTask<void> Qmx::set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) {
  const auto [ladder, path] = ladder_of(mode, data);
  // The null path marks modes without a filter item; it is tested here because building a string
  // from a null pointer is undefined.
  if (path == nullptr) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  const auto rung = nearest_in_ladder(ladder, hz);
  if (!rung) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (empty ladder)"));
  // The width written is that of the ladder's rung, not the one requested, so the menu gets only
  // values from the ladder.
  co_return co_await write_menu_if_different(path, rung->width_hz);
}

}  // namespace corvat::cat
