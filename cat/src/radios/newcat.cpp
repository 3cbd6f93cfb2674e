/*
 * Drives radios that speak a semicolon-terminated text protocol, with model differences supplied
 * as a frequency width, a filter model and an S-meter table. Reads go through query and pick
 * digits out of the reply, whose bytes still include the command letters. Sets get no answer:
 * frequency, mode and PTT are therefore read back before they count as done, while levels,
 * functions, filters and keying report only the send. The constructor also starts the task that
 * turns frequency reports into events. Mode codes and filter charts are translated by the local
 * helpers, which the read and set paths share.
 */
#include "corvat/cat/radios/newcat.hpp"

#include <algorithm>
#include <cmath>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "../executor.hpp"
#include "frequency_events.hpp"
#include "read_back.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view newcat_log_target = "corvat_cat::radios::yaesu_newcat";

// Chooses the width chart for a mode. The data flag matters for sideband only; CW has one family,
// and AM, FM and unknown modes give null, which callers must check.
const WidthFamily* newcat_family_of(const NewcatFilterModel& model, CatMode mode, bool data) {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb:
      return data ? &model.data : &model.ssb;
    case CatMode::Cw:
    case CatMode::CwR:
      return &model.cw;
    default:
      return nullptr;
  }
}

// A true result promises at least one entry in the two charts. set_filter_bw_hz relies on that
// when it dereferences its best match.
bool has_tables(const WidthFamily* family) {
  return family != nullptr && (!family->normal.empty() || !family->narrow.empty());
}

// Several codes fold into one mode: '4' and 'B' are both FM, '5' and 'D' both AM. A code not
// listed is kept raw inside CatMode::other, so code_of_mode can write the same byte back.
CatMode mode_of_code(std::uint8_t code, bool& data) {
  data = false;
  switch (code) {
    case '1': return CatMode::Lsb;
    case '2': return CatMode::Usb;
    case '3': return CatMode::Cw;
    case '4': return CatMode::Fm;
    case '5': return CatMode::Am;
    case '7': return CatMode::CwR;
    case '8': data = true; return CatMode::Lsb;
    case 'B': return CatMode::Fm;
    case 'C': data = true; return CatMode::Usb;
    case 'D': return CatMode::Am;
    default: return CatMode::other(code);
  }
}

// Writes one fixed code per mode, so FM goes out as '4' even if the radio had reported 'B'. The
// data flag is dropped for modes other than sideband.
char code_of_mode(CatMode mode, bool data) {
  switch (mode.kind) {
    case CatMode::Lsb: return data ? '8' : '1';
    case CatMode::Usb: return data ? 'C' : '2';
    case CatMode::Am: return '5';
    case CatMode::Fm: return '4';
    case CatMode::Cw: return '3';
    case CatMode::CwR: return '7';
    case CatMode::Other: break;
  }
  return static_cast<char>(mode.raw);
}

// How one level travels: the query text, the letters its reply starts with, the stem of the set
// command, the raw value of full scale, and the lowest raw value a set may send.
struct NewcatLevelRow {
  const char* read;
  const char* prefix;
  const char* set;
  std::uint32_t scale;
  std::uint32_t floor;
};

NewcatLevelRow newcat_level_row(LevelKind kind) {
  switch (kind) {
    case LevelKind::AfGain: return {"AG0", "AG", "AG0", 255, 0};
    case LevelKind::RfGain: return {"RG0", "RG", "RG0", 255, 0};
    case LevelKind::Squelch: return {"SQ0", "SQ", "SQ0", 100, 0};
    // The floor keeps a power set at 5 or above, so a level of 0 goes out as "PC005".
    case LevelKind::Power: return {"PC", "PC", "PC", 100, 5};
    case LevelKind::Monitor: break;
  }
  // Monitor leaves the switch to land here, which also gives the function a return for values
  // outside the enumeration.
  return {"ML1", "ML", "ML1", 100, 0};
}

}  // namespace

// The PTT set read back: taken when the radio shows the value set; a radio that cannot say
// ("?;") is taken at its word, as before; any other failure to answer is the set's.
namespace {
template <class T>
CatResult<void> newcat_confirmed(const CatResult<T>& read_back, const T& wanted) {
  if (read_back)
    return *read_back == wanted ? CatResult<void>{} : CatResult<void>(std::unexpected(CatError::refused(read_back_differs)));
  if (read_back.error().kind() == CatError::Kind::Unsupported) return {};
  return std::unexpected(read_back.error());
}
}  // namespace

// The position counts from the start of the reply, command letters included: in "TX2" the digit is
// at position 2. The length is tested before the byte is read, so a short reply becomes a
// malformed frame error.
CatResult<std::uint8_t> reply_digit(std::span<const std::uint8_t> reply, std::size_t position) {
  if (reply.size() <= position || reply[position] < '0' || reply[position] > '9')
    return std::unexpected(CatError::malformed_frame("kenwood: expected single digit"));
  return static_cast<std::uint8_t>(reply[position] - '0');
}

// Maps 0 to 1 onto 0 to scale, rounding halves up: 0.5 of 255 is 127.5 and gives 128. Values above
// 1 are capped before the multiplication, so the result cannot exceed the scale.
std::uint32_t scaled_level(float value, std::uint32_t scale) {
  if (!(value > 0.0f)) return 0;  // negative and NaN
  const float v = std::min(value, 1.0f);
  return static_cast<std::uint32_t>(std::round(v * static_cast<float>(scale)));
}

Newcat::Newcat(const asio::any_io_executor& executor, KenwoodTransport transport,
               std::span<const smeter::Point> smeter_table, std::string label, std::uint32_t freq_digits,
               const NewcatFilterModel& filter_model, base::Clock& clock)
    : transport_(std::move(transport)),
      events_(base::broadcast<CatEvent>(cat_event_capacity).first),
      smeter_table_(smeter_table),
      filter_model_(filter_model),
      freq_digits_(freq_digits),
      clock_(clock) {
  // Subscribes through the member, since the transport parameter has been moved from by now.
  spawn_frequency_events(executor, transport_.subscribe(), events_, std::move(label), newcat_log_target, freq_digits_);
}

// Not coroutines: the transport copies the texts before the caller's views can go.
CatTask<KenwoodFrame> Newcat::query(std::string_view command, std::string_view prefix, Lane lane) {
  return transport_.request(as_bytes(command), as_bytes(prefix), lane);
}

CatTask<std::uint32_t> Newcat::query_u32(std::string_view command, std::string_view prefix) {
  // The length is taken before the first suspension, so the view is not needed once the reply
  // arrives.
  const std::size_t skip = command.size();
  auto reply = co_await query(command, prefix);
  if (!reply) co_return std::unexpected(reply.error());
  // Skips the echoed command: "AG0128" asked with "AG0" leaves "128". The minimum keeps subspan
  // within bounds when the reply is shorter than the command, leaving an empty field for the
  // parser.
  co_return kenwood::parse_numeric_field(std::span(*reply).subspan(std::min(skip, reply->size())));
}

CatTask<void> Newcat::command(std::string_view text, Lane lane) { return transport_.send(as_bytes(text), lane); }

CatTask<std::uint8_t> Newcat::query_digit(std::string_view command, std::string_view prefix, std::size_t position,
                                          Lane lane) {
  auto reply = co_await query(command, prefix, lane);
  if (!reply) co_return std::unexpected(reply.error());
  co_return reply_digit(*reply, position);
}

CatTask<std::uint64_t> Newcat::read_frequency(std::string_view prefix) {
  return read_frequency_field(transport_, prefix, freq_digits_);
}

// A set is never answered: the radio's own value, read back, says whether it took it (a
// silent radio would otherwise be shown a frequency it never heard of).
CatTask<void> Newcat::set_frequency(std::string_view prefix, std::uint64_t hz) {
  // Computes ten to the number of digits. With nine digits the largest frequency accepted is
  // 999999999, and 14074000 is padded to "014074000". A larger value would make the command longer
  // than the field.
  std::uint64_t limit = 1;
  for (std::uint32_t i = 0; i < freq_digits_; ++i) limit *= 10;
  if (hz > limit - 1) co_return std::unexpected(CatError::out_of_range("frequency exceeds the model's Hz field"));
  std::string text = std::string(prefix) + kenwood::zero_padded(hz, freq_digits_);
  auto sent = co_await command(text);
  if (!sent) co_return sent;
  // The prefix view is used again after the set has been sent, so the caller's text must stay
  // alive until the whole task has finished.
  const auto read = [this, prefix] { return read_frequency(prefix); };
  co_return co_await read_back_set(read, hz);
}

CatTask<std::uint8_t> Newcat::read_mode_code() {
  auto reply = co_await query("MD0", "MD");
  if (!reply) co_return std::unexpected(reply.error());
  // The frame is "MD0" plus one code character without its terminator, hence four bytes with the
  // code last.
  if (reply->size() != 4) co_return std::unexpected(CatError::malformed_frame("yaesu: MD payload not 2 bytes"));
  co_return (*reply)[3];
}

CatTask<std::pair<CatMode, bool>> Newcat::read_mode() {
  auto code = co_await read_mode_code();
  if (!code) co_return std::unexpected(code.error());
  bool data = false;
  const CatMode mode = mode_of_code(*code, data);
  co_return std::pair{mode, data};
}

// Read back as the code written: two codes may read as one mode ("4" and "B" are both FM).
CatTask<void> Newcat::set_mode(CatMode mode, bool data) {
  const char code = code_of_mode(mode, data);
  std::string text = "MD0";
  text += code;
  auto sent = co_await command(text);
  if (!sent) co_return sent;
  const auto read = [this] { return read_mode_code(); };
  co_return co_await read_back_set(read, static_cast<std::uint8_t>(code));
}

CatTask<bool> Newcat::read_ptt() {
  auto digit = co_await query_digit("TX", "TX", 2);
  if (!digit) co_return std::unexpected(digit.error());
  // Any nonzero digit counts as transmitting, not just the 1 that set_ptt sends.
  co_return *digit != 0;
}

namespace {
constexpr std::string_view newcat_ptt(bool on) { return on ? "TX1" : "TX0"; }
}  // namespace

// Unacknowledged like every set: the transmit state read back says whether the radio took it.
// A release and its read-back go ahead of whatever is queued for the radio.
CatTask<void> Newcat::set_ptt(bool on) {
  const Lane lane = ptt_lane(on);
  auto sent = co_await command(newcat_ptt(on), lane);
  if (!sent) co_return sent;
  auto digit = co_await query_digit("TX", "TX", 2, lane);
  // The digit is reduced to on or off before comparing, so a radio that answers 2 while
  // transmitting still confirms a request for on.
  CatResult<bool> keyed = digit ? CatResult<bool>(*digit != 0) : CatResult<bool>(std::unexpected(digit.error()));
  co_return newcat_confirmed(keyed, on);
}

// Armed hands the transport the "TX0" bytes, disarmed an empty span. The bytes come from a string
// literal, so they stay valid after this call.
void Newcat::release_at_let_go(bool armed) const {
  transport_.write_at_let_go(armed ? as_bytes(newcat_ptt(false)) : std::span<const std::uint8_t>{});
}

CatTask<float> Newcat::read_meter(MeterKind kind) {
  std::uint32_t raw = 0;
  if (kind == MeterKind::Signal) {
    auto value = co_await query_u32("SM0", "SM");
    if (!value) co_return std::unexpected(value.error());
    raw = *value;
  } else {
    // Kinds other than power and SWR fall through to "RM4" here; the signal meter was handled
    // above.
    const char* cmd = kind == MeterKind::Power ? "RM5" : kind == MeterKind::Swr ? "RM6" : "RM4";
    auto reply = co_await query(cmd, "RM");
    if (!reply) co_return std::unexpected(reply.error());
    // At least six bytes are needed: two letters, the meter digit and the three value digits cut
    // out below. Whatever follows them is ignored.
    if (reply->size() <= 5) co_return std::unexpected(CatError::malformed_frame("yaesu: RM reply too short"));
    auto value = kenwood::parse_numeric_field(std::span(*reply).subspan(3, 3));
    if (!value) co_return std::unexpected(value.error());
    raw = *value;
  }
  co_return std::min(static_cast<float>(raw) / 255.0f, 1.0f);
}

CatTask<float> Newcat::read_smeter() {
  auto raw = co_await query_u32("SM0", "SM");
  if (!raw) co_return std::unexpected(raw.error());
  // The table gives values relative to -73, so an interpolated 0 is returned as -73.
  co_return smeter::interpolate(smeter_table_, static_cast<float>(*raw)) - 73.0f;
}

CatTask<float> Newcat::read_level(LevelKind kind) {
  const NewcatLevelRow row = newcat_level_row(kind);
  auto raw = co_await query_u32(row.read, row.prefix);
  if (!raw) co_return std::unexpected(raw.error());
  // Undoes the scaling of set_level: "PC050" reads as 0.5. A raw value beyond the row's scale is
  // capped at 1.
  co_return std::min(static_cast<float>(*raw) / static_cast<float>(row.scale), 1.0f);
}

CatTask<void> Newcat::set_level(LevelKind kind, float value) {
  const NewcatLevelRow row = newcat_level_row(kind);
  // Clamping after scaling applies the row's floor. An AF level of 0.5 becomes "AG0128", and
  // values under 100 are padded to three digits.
  const std::uint32_t n = std::clamp(scaled_level(value, row.scale), row.floor, row.scale);
  std::string text = row.set + kenwood::zero_padded(n, 3);
  co_return co_await command(text);
}

CatTask<std::uint8_t> Newcat::read_function(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::Preamp: co_return co_await query_digit("PA0", "PA", 3);
    case FunctionKind::NoiseBlanker: co_return co_await query_digit("NB0", "NB", 3);
    case FunctionKind::NoiseReduction: co_return co_await query_digit("NR0", "NR", 3);
    case FunctionKind::SpeechProcessor: {
      auto digit = co_await query_digit("PR0", "PR", 3);
      if (!digit) co_return std::unexpected(digit.error());
      // This command uses 2 for on and 1 for off, matching what set_function writes, so the digit
      // is translated to the usual 1 and 0.
      co_return static_cast<std::uint8_t>(*digit == 2 ? 1 : 0);
    }
    case FunctionKind::Vox: break;
  }
  co_return co_await query_digit("VX", "VX", 2);
}

CatTask<void> Newcat::set_function(FunctionKind kind, std::uint8_t value) {
  std::string text;
  switch (kind) {
    // The preamp is the one function with more than two states: values above 2 are sent as 2,
    // while the other functions treat any nonzero value as on.
    case FunctionKind::Preamp: text = "PA0" + std::to_string(std::min<int>(value, 2)); break;
    case FunctionKind::NoiseBlanker: text = value ? "NB01" : "NB00"; break;
    case FunctionKind::NoiseReduction: text = value ? "NR01" : "NR00"; break;
    case FunctionKind::SpeechProcessor: text = value ? "PR02" : "PR01"; break;
    case FunctionKind::Vox: text = value ? "VX1" : "VX0"; break;
  }
  co_return co_await command(text);
}

// The width code only has meaning within a chart, so the mode and, where the model has one, the
// narrow switch are read first. The code is then looked up in that chart, and one that is not
// listed is reported as malformed.
CatTask<std::uint32_t> Newcat::read_filter_bw_hz() {
  auto mode = co_await read_mode();
  if (!mode) co_return std::unexpected(mode.error());
  const WidthFamily* family = newcat_family_of(filter_model_, mode->first, mode->second);
  if (!has_tables(family)) co_return std::unexpected(CatError::unsupported("read_filter_bw_hz (mode)"));
  bool narrow = false;
  if (filter_model_.has_narrow) {
    auto digit = co_await query_digit("NA0", "NA", 3);
    if (!digit) co_return std::unexpected(digit.error());
    narrow = *digit != 0;
  }
  auto reply = co_await query("SH0", "SH");
  if (!reply) co_return std::unexpected(reply.error());
  // Skips the two command letters and the model's parameter. With a parameter of "0", the reply
  // "SH016" leaves "16".
  const std::size_t skip = std::min(reply->size(), 2 + filter_model_.sh_param.size());
  auto code = kenwood::parse_numeric_field(std::span(*reply).subspan(skip));
  if (!code) co_return std::unexpected(code.error());
  for (const WidthCode& entry : narrow ? family->narrow : family->normal)
    if (entry.code == static_cast<std::uint8_t>(*code)) co_return entry.hz;
  co_return std::unexpected(CatError::malformed_frame("yaesu: SH index not in this mode's chart"));
}

// Searches the normal and the narrow chart for the nearest width. Modes without charts are refused
// before anything is sent.
CatTask<void> Newcat::set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) {
  const WidthFamily* family = newcat_family_of(filter_model_, mode, data);
  if (!has_tables(family)) co_return std::unexpected(CatError::unsupported("set_filter_bw_hz (mode)"));
  const WidthCode* best = nullptr;
  bool best_narrow = false;
  std::uint32_t best_distance = 0;
  for (bool narrow : {false, true}) {
    for (const WidthCode& entry : narrow ? family->narrow : family->normal) {
      const std::uint32_t distance = entry.hz > hz ? entry.hz - hz : hz - entry.hz;
      // The strict comparison keeps the earlier entry on a tie, and the normal chart is searched
      // first: between 500 and 600, a request for 550 takes whichever is listed first.
      if (best == nullptr || distance < best_distance) {
        best = &entry;
        best_narrow = narrow;
        best_distance = distance;
      }
    }
  }
  // The narrow switch goes out before the code, since it decides which chart the code belongs to.
  // If that send fails, the code is not sent, as it would select a width from the wrong chart.
  if (filter_model_.has_narrow) {
    auto switched = co_await command(best_narrow ? "NA01" : "NA00");
    if (!switched) co_return switched;
  }
  std::string text = "SH" + std::string(filter_model_.sh_param) + kenwood::zero_padded(best->code, 2);
  co_return co_await command(text);
}

std::span<const std::uint32_t> Newcat::filter_bw_ladder(CatMode mode, bool data) const {
  const WidthFamily* family = newcat_family_of(filter_model_, mode, data);
  return family ? family->ladder : std::span<const std::uint32_t>{};
}

CatTask<void> Newcat::send_cw_text(std::string text) {
  // ";" would end the frame early; control characters have no Morse form. The keyer memory
  // holds 50 characters: a UTF-8 character is counted, and cut, whole (its continuation bytes,
  // 10xxxxxx, go with it), so the radio never gets half of one.
  std::string kept;
  std::size_t characters = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || byte < 0x20 || byte == 0x7F) continue;
    const bool continuation = (byte & 0xC0) == 0x80;
    // The counter is compared before it is incremented, so fifty characters pass and the
    // fifty-first ends the loop. Characters dropped above do not count, and neither do
    // continuation bytes: a two-byte letter uses one place.
    if (!continuation && characters++ == 50) break;
    kept += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Nothing left to key means neither the load nor the play command is sent, so the memory keeps
  // its old text and that text is not played.
  if (kept.empty()) co_return CatResult<void>{};
  const std::string load = "KM5" + kept;
  auto loaded = co_await command(load);
  if (!loaded) co_return loaded;
  // The keyer memory must be written before it is played.
  co_await clock_.sleep_for(std::chrono::milliseconds(50));
  co_return co_await command("KY5");
}

CatTask<void> Newcat::vfo_swap() { co_return co_await command("SV"); }

namespace yaesu_newcat {
CatTask<void> disable_auto_info(Newcat& cat) { co_return co_await cat.command("AI0"); }
}  // namespace yaesu_newcat

}  // namespace corvat::cat
