/*
 * Turns text lines from the client into radio commands and CW key events. Parsing yields a variant
 * that says what the line asks for, and the intake then acts on its type: radio commands go to one
 * queue, key events to another. Requests that would start transmitting first ask the gate and are
 * dropped with a log entry if it names a blocked frequency. Long JSON commands arrive in chunks
 * that are joined under a lock before they are read like any other JSON command.
 */
#include "dsp_control_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::proxy::dsp {
namespace {

namespace rm = radio_messages;
using rm::Mode;

using base::trim;

// A whole decimal number: an optional '+' (or '-' for signed types), digits, nothing else.
template <std::integral I>
std::optional<I> parse_integer(std::string_view s) {
  const bool negative = std::is_signed_v<I> && s.starts_with('-');
  // from_chars takes no leading plus, so it is removed here. The sign was looked at before that,
  // so "+-5" leaves "-5" as its digits and is refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  I value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value too large for the type ends here as well: "4294967296" gives nothing for a 32-bit
  // unsigned number.
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Refuses NaN because a later clamp would let it through. An infinity is accepted, and the volume
// clamp then turns it into 0 or 1.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size() || std::isnan(value)) return std::nullopt;
  return value;
}

// Splits at the first ':'; the second part is none without one.
std::pair<std::string_view, std::optional<std::string_view>> split_colon(std::string_view s) {
  const auto at = s.find(':');
  if (at == std::string_view::npos) return {s, std::nullopt};
  // A colon at the very end gives an empty second part, which is not the same as none: "7:0:1:"
  // still has a chunk, an empty one.
  return {s.substr(0, at), s.substr(at + 1)};
}

// Names must be in lower case here, since the lookup lowers only the text it is given.
constexpr std::array<std::pair<std::string_view, Mode>, 12> mode_names{{
    {"lsb", Mode::LSB},
    {"usb", Mode::USB},
    {"dsb", Mode::DSB},
    {"cwl", Mode::CWL},
    {"cwu", Mode::CWU},
    {"cw", Mode::CWU},
    {"fm", Mode::FM},
    {"nfm", Mode::FM},
    {"am", Mode::AM},
    {"sam", Mode::SAM},
    {"digl", Mode::DIGL},
    {"digu", Mode::DIGU},
}};

constexpr std::array<std::pair<std::string_view, rm::AgcMode>, 6> agc_names{{
    {"off", rm::AgcMode::Fixed},
    {"fixed", rm::AgcMode::Fixed},
    {"long", rm::AgcMode::Long},
    {"slow", rm::AgcMode::Slow},
    {"med", rm::AgcMode::Medium},
    {"medium", rm::AgcMode::Medium},
}};

// The first matching entry wins. Spaces are not removed, so callers trim the text beforehand.
template <class T, std::size_t N>
std::optional<T> look_up(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  for (const auto& [name, value] : table)
    if (name == lower) return value;
  return std::nullopt;
}

}  // namespace

// "fast" is matched here because the table has no entry for it.
std::optional<rm::AgcMode> parse_agc_mode(std::string_view text) {
  if (base::ascii_iequals(text, "fast")) return rm::AgcMode::Fast;
  return look_up(agc_names, text);
}

std::optional<Mode> parse_rx_mode(std::string_view text) { return look_up(mode_names, text); }

// No result means either that more chunks are needed or that the assembly was given up; the caller
// can't tell which. For example "7:0:2:ab" gives nothing and "7:1:2:cd" then gives "abcd". After a
// failure, chunks are refused until one with index 0 starts a new command.
std::optional<std::string> assemble_command_chunk(CommandAssembly& a, std::string_view text) {
  const auto fail = [&a]() -> std::optional<std::string> {
    a.reset();
    return std::nullopt;
  };
  const auto [id_text, r1] = split_colon(text);
  if (!r1) return fail();
  const auto [index_text, r2] = split_colon(*r1);
  if (!r2) return fail();
  const auto [count_text, chunk] = split_colon(*r2);
  if (!chunk) return fail();
  const auto id = parse_integer<std::uint32_t>(id_text);
  const auto index = parse_integer<std::uint64_t>(index_text);
  const auto count = parse_integer<std::uint64_t>(count_text);
  if (!id || !index || !count || *count == 0) return fail();

  // Index 0 always starts over, even in the middle of another command, whose text is dropped.
  // Later chunks must carry the same id and count and the exact next index. While a command is
  // active `next` stays below `count`, so an index past the end can't match.
  if (*index == 0) {
    a.id = *id;
    a.count = *count;
    a.next = 0;
    a.buf.clear();
    a.active = true;
  } else if (!a.active || *id != a.id || *count != a.count || *index != a.next) {
    return fail();
  }
  // The buffer never grows beyond the limit, so this subtraction can't wrap.
  if (chunk->size() > max_assembled_command - a.buf.size()) return fail();
  a.buf.append(*chunk);
  a.next = *index + 1;
  if (a.next != a.count) return std::nullopt;
  // Marks the command as finished, so a repeat of its last chunk is refused unless that chunk has
  // index 0.
  a.active = false;
  std::string command = std::move(a.buf);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  a.buf.clear();
  return command;
}

// The Cw, Json and Chunk results are views into `text`, which must outlive them. A known prefix
// with a bad value gives Invalid or Ignored rather than NotTaken, so such a line still counts as
// handled.
ControlLine parse_control_line(std::string_view text) {
  const auto rest_after = [text](std::string_view prefix) -> std::optional<std::string_view> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
  };

  if (auto rest = rest_after("rx:freq:")) {
    if (auto hz = parse_integer<std::uint64_t>(trim(*rest))) return line::Command{rm::cmd::SetRxFrequency{0, *hz}};
    return line::Invalid{fmt::format("bad rx:freq value: {}", *rest)};
  }
  if (auto rest = rest_after("rx:mode:")) {
    if (auto mode = parse_rx_mode(trim(*rest))) return line::RxMode{*mode};
    return line::Invalid{fmt::format("unknown rx:mode: {}", *rest)};
  }
  if (auto rest = rest_after("rx:filter:")) {
    const auto [low_text, tail] = split_colon(*rest);
    const auto low = parse_integer<std::int32_t>(low_text);
    // Anything after a second colon is ignored: "-2800:-200:x" gives -2800 and -200. The numbers
    // are not trimmed, so a space next to either makes the line invalid.
    const auto high = tail ? parse_integer<std::int32_t>(split_colon(*tail).first) : std::nullopt;
    if (low && high) return line::RxFilter{*low, *high};
    return line::Invalid{fmt::format("bad rx:filter value: {}", *rest)};
  }
  if (auto rest = rest_after("rx:agc:")) {
    if (auto agc = parse_agc_mode(trim(*rest))) return line::Command{rm::cmd::SetAgc{0, *agc}};
    return line::Invalid{fmt::format("unknown rx:agc: {}", *rest)};
  }
  if (auto rest = rest_after("volume:")) {
    // "1.5" becomes 1.0 and "-1" becomes 0.0; text that is not a number is dropped without a
    // warning.
    if (auto volume = parse_number(trim(*rest)))
      return line::Command{rm::cmd::SetVolume{std::clamp(*volume, 0.0, 1.0)}};
    return line::Ignored{};
  }
  if (auto rest = rest_after("ptt:")) {
    const auto value = trim(*rest);
    if (value == "on") return line::Ptt{true};
    if (value == "off") return line::Ptt{false};
    return line::Invalid{fmt::format("unknown ptt value: {}", value)};
  }
  if (auto rest = rest_after("cw:")) return line::Cw{*rest};
  if (auto rest = rest_after("cmdc:")) return line::Chunk{*rest};
  if (auto rest = rest_after("cmd:")) return line::Json{*rest};
  return line::NotTaken{};
}

// "down:12" is a key-down with delta 12, while "reset" stands alone without a delta. The delta is
// checked before the state, so a line with both wrong reports the delta.
std::expected<CwEvent, std::string> parse_cw(std::string_view rest) {
  if (trim(rest) == "reset") return CwEvent::reset();
  const auto [state_text, tail] = split_colon(rest);
  if (!tail) return std::unexpected(fmt::format("malformed cw: {}", rest));
  const auto delta_text = split_colon(*tail).first;
  const auto delta = parse_integer<std::int64_t>(trim(delta_text));
  if (!delta) return std::unexpected(fmt::format("bad cw delta: {}", delta_text));
  const auto state = trim(state_text);
  if (state == "down") return CwEvent::key(true, *delta);
  if (state == "up") return CwEvent::key(false, *delta);
  return std::unexpected(fmt::format("unknown cw state: {}", state));
}

// The media state and the gate learn of the command before it is queued, so they are up to date by
// the time the radio task can receive it, and because the queue call moves it away.
boost::asio::awaitable<void> ControlIntake::send(rm::RadioCommand command) {
  media_->apply(command);
  gate_->asked(command);
  (void)co_await commands_.send(std::move(command));  // a radio task that ended takes nothing
}

boost::asio::awaitable<bool> ControlIntake::handle_line(std::string_view text) {
  auto parsed = parse_control_line(text);
  // By type, never by position: a new kind of line cannot take another's branch.
  if (std::holds_alternative<line::NotTaken>(parsed)) co_return false;
  // Invalid lines are only logged and still return true, which keeps them from being passed on as
  // unknown.
  if (const auto* invalid = std::get_if<line::Invalid>(&parsed)) {
    CORVAT_WARN(log_target, "{}", base::loggable(invalid->warning));
  } else if (auto* command = std::get_if<line::Command>(&parsed)) {
    co_await send(std::move(command->command));
  } else if (const auto* mode = std::get_if<line::RxMode>(&parsed)) {
    co_await send(rm::cmd::SetRxMode{0, mode->mode});
  } else if (const auto* filter = std::get_if<line::RxFilter>(&parsed)) {
    co_await send(rm::cmd::SetRxFilterCustom{0, filter->low, filter->high});
  } else if (const auto* ptt = std::get_if<line::Ptt>(&parsed)) {
    co_await handle_ptt(ptt->on);
  } else if (const auto* cw = std::get_if<line::Cw>(&parsed)) {
    co_await handle_cw(cw->rest);
  } else if (const auto* json = std::get_if<line::Json>(&parsed)) {
    co_await handle_command_json(json->text);
  } else if (const auto* chunk = std::get_if<line::Chunk>(&parsed)) {
    std::optional<std::string> complete;
    {
      // The lock ends with this block, before the next co_await. A suspended coroutine may resume
      // on another thread, and a std::mutex must be released by the thread that took it.
      std::lock_guard lock(assembly_mutex_);
      complete = assemble_command_chunk(assembly_, chunk->rest);
    }
    // `complete` owns the joined text and lives in this coroutine until the call is done, so
    // passing a view of it is valid.
    if (complete) co_await handle_command_json(*complete);
  }
  co_return true;  // line::Ignored too
}

// Only switching on asks the gate; switching off passes regardless, so a transmission can be ended
// even on a blocked frequency.
boost::asio::awaitable<void> ControlIntake::handle_ptt(bool on) {
  if (on) {
    if (const auto hz = gate_->blocks_tx()) {
      CORVAT_INFO(log_target, "proxy: {}", radio::refusal_text("PTT", *hz));
      co_return;
    }
  }
  // In CW, through the CW queue behind the key changes the client sent before it (they wait
  // out the jitter allowance): a release sent just after the last key-up must not cut that
  // element short. Both directions go that way, so an off and an on keep their order.
  if (media_->load()->receive.is_cw) {
    // Asked all the same: the on-air watch watches a key-down on its way.
    media_->apply(rm::RadioCommand{rm::cmd::SetPtt{on}});
    (void)co_await cw_.send(CwEvent::ptt(on));
    // The request travels as a CW event on this path, so it must not go to the command queue too.
    co_return;
  }
  co_await send(rm::cmd::SetPtt{on});
}

boost::asio::awaitable<void> ControlIntake::handle_cw(std::string_view rest) {
  auto event = parse_cw(rest);
  if (!event) {
    CORVAT_WARN(log_target, "{}", base::loggable(event.error()));
    co_return;
  }
  // Only a key-down is refused: the frequency may move into a band while the key is down,
  // and the browser must still be able to let it go.
  if (event->starts_keying()) {
    if (const auto hz = gate_->blocks_tx()) {
      CORVAT_INFO(log_target, "proxy: {}", radio::refusal_text("CW", *hz));
      co_return;
    }
  }
  (void)co_await cw_.send(*event);
}

// Applies the same transmit check as the PTT and CW lines, so a JSON command that starts a
// transmission can't bypass it. Text that fails to parse is logged by its error and size, not its
// content.
boost::asio::awaitable<void> ControlIntake::handle_command_json(std::string_view text) {
  auto read = rm::RadioCommand::from_json(text);
  if (!read) {
    CORVAT_WARN(log_target, "bad cmd JSON: {} — {} bytes", base::loggable(read.error().text()), text.size());
    co_return;
  }
  rm::RadioCommand& command = *read;
  if (command.starts_transmission()) {
    if (const auto hz = gate_->blocks_tx()) {
      std::string shown;
      rm::append_log_text(shown, command);
      CORVAT_INFO(log_target, "proxy: {}", base::loggable(radio::refusal_text(shown, *hz)));
      co_return;
    }
  }
  // Logged by sample count and rate, since the samples themselves could fill megabytes of log.
  if (const auto* loop = command.get_if<rm::cmd::LoadTxLoopBuffer>()) {
    CORVAT_DEBUG(log_target, "proxy: forwarding LoadTxLoopBuffer ({} samples @ {} Hz)", loop->samples.size(),
                 loop->sample_rate);
  } else {
    CORVAT_DEBUG(log_target, "proxy: forwarding RadioCommand {}", [&] {
      std::string shown;
      rm::append_log_text(shown, command);
      return shown;
    }());
  }
  // Comes last because the move empties the command that the log lines above still read.
  co_await send(std::move(command));
}

}  // namespace corvat::proxy::dsp
