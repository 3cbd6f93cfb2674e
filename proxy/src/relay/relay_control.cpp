// The control channel: one line per text message. Every text message is a keepalive; pings
// are answered, listeners' transmit lines are dropped, mode and stream-setting lines change
// the session, and the rest goes to the DSP session or the passthrough relay.
#include <bit>
#include <charconv>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "relay.hpp"

namespace corvat::proxy::relay {
namespace {

// Carries a control message from raw bytes to its effect on the session. on_control_message stamps
// the keepalive and answers pings, then hands other text to handle_control_text, which tests it in
// a fixed order: the listener block, the mode, compact and stream-setting lines, the DSP session,
// and last the passthrough handler. The flags set here live on the session, and on_media_message
// reads the same dsp_mode to decide whether binary frames go to the radio or to the DSP session.
constexpr std::string_view relay_control_log_target = "corvat_proxy::relay";

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Lines a listener may not send, whatever they would do: a listener only receives, so every
// JSON command is refused, not only those that would key the transmitter, and so is leaving
// DSP mode. Which commands transmit is the command table's own rule.
bool is_listener_blocked(std::string_view line) {
  return starts_with(line, "ptt:") || starts_with(line, "cw:") || starts_with(line, "cmd:") ||
         starts_with(line, "cmdc:") || line == "mode:passthrough";
}

// Accepts a whole decimal number or nothing: "48k", "-1", "" and 4294967296 all give none. One
// leading '+' is removed first because std::from_chars does not accept it.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (starts_with(text, "+")) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// `bitrate` is set for the Opus entries alone; `name` is matched exactly, so "PCM" or "opus" finds
// no entry.
struct CodecChoice {
  std::string_view name;
  AudioCodec codec;
  std::optional<std::uint32_t> bitrate;
};
constexpr std::array<CodecChoice, 5> codec_choices{{
    {"pcm", AudioCodec::Pcm, std::nullopt},
    {"ulaw", AudioCodec::Ulaw, std::nullopt},
    {"opus32", AudioCodec::Opus, 32000},
    {"opus64", AudioCodec::Opus, 64000},
    {"adaptive", AudioCodec::AdaptivePcm, std::nullopt},
}};

std::optional<bool> parse_flag(std::string_view value) {
  if (value == "1" || value == "true" || value == "on") return true;
  if (value == "0" || value == "false" || value == "off") return false;
  return std::nullopt;
}

// The line must already be known to start with "proxy:config:", since the prefix is cut off by
// length alone. A malformed line leaves the current settings as they were.
void apply_stream_settings(PeerSession& session, const std::string& line) {
  auto settings = parse_stream_settings(std::string_view(line).substr(std::string_view("proxy:config:").size()));
  if (!settings) {
    CORVAT_WARN(relay_control_log_target, "malformed proxy:config command: {}", base::loggable(line));
    return;
  }
  session.media->apply(*settings);
  CORVAT_INFO(relay_control_log_target, "proxy config: codec={} waterfall={} bins={} rate={}Hz", settings->codec_name,
              settings->waterfall, settings->bins, settings->rate_hz);
}

}  // namespace

// All four keys are required, in any order. Unknown keys and pieces without '=' are skipped, and a
// repeated key takes its last value. One bad value rejects the whole line, but out-of-range
// numbers are clamped: "codec=opus32,waterfall=1,bins=1000,rate=60" gives 512 bins at 30 Hz.
std::optional<dsp::StreamChoice> parse_stream_settings(std::string_view settings) {
  std::optional<std::string_view> codec, waterfall, bins, rate;
  while (true) {
    const auto comma = settings.find(',');
    const auto piece = base::trim(settings.substr(0, comma));
    if (const auto eq = piece.find('='); !piece.empty() && eq != std::string_view::npos) {
      const auto key = base::trim(piece.substr(0, eq));
      const auto value = base::trim(piece.substr(eq + 1));
      if (key == "codec") codec = value;
      if (key == "waterfall") waterfall = value;
      if (key == "bins") bins = value;
      if (key == "rate") rate = value;
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last piece would be
    // parsed forever.
    if (comma == std::string_view::npos) break;
    settings.remove_prefix(comma + 1);
  }
  if (!codec || !waterfall || !bins || !rate) return std::nullopt;
  dsp::StreamChoice out;
  const auto choice = std::ranges::find(codec_choices, *codec, &CodecChoice::name);
  const auto flag = parse_flag(*waterfall);
  const auto bin_count = parse_u32(*bins);
  const auto frame_rate = parse_u32(*rate);
  if (choice == codec_choices.end() || !flag || !bin_count || !frame_rate) return std::nullopt;
  out.codec_name = choice->name;
  out.codec = choice->codec;
  out.opus_bitrate = choice->bitrate;
  out.waterfall = *flag;
  // Clamped first, then rounded down to a power of two. Both bounds are powers of two, so the
  // result stays in range: 0 gives 32, 1000 gives 512, 5000 gives 4096.
  out.bins = std::bit_floor(std::clamp<std::uint32_t>(*bin_count, 32, 4096));
  out.rate_hz = std::clamp<std::uint32_t>(*frame_rate, 1, 30);
  return out;
}

boost::asio::awaitable<void> on_control_message(Session session, webrtc::DataChannel control,
                                                webrtc::Message message) {
  if (message.binary) {
    CORVAT_DEBUG(relay_control_log_target, "unexpected binary on control channel (ignored)");
    co_return;
  }
  // Stamped before the text is looked at, so even a blocked or unknown line holds off
  // session_watchdog's 30 s timeout; a binary message has returned above and does not.
  session->last_keepalive_ms.store(now_ms(session->clock));
  std::string text = base::utf8_lossy(message.data);
  if (text == "ping") co_return;
  // The rest of the line is echoed unchanged: "ping:42" is answered "pong:42". A bare "ping" gets
  // no answer and counts only as a keepalive.
  if (text.size() > 4 && starts_with(text, "ping:")) {
    auto pong = webrtc::Message::text("pong:" + text.substr(5));
    auto sent = co_await control.send(std::move(pong));
    if (!sent) CORVAT_DEBUG(relay_control_log_target, "pong send failed (control DC closing?): {}", sent.error().text());
    co_return;
  }
  co_await handle_control_text(std::move(session), std::move(text));
}

boost::asio::awaitable<void> handle_control_text(Session session, std::string line) {
  if (session->read_only.load() && is_listener_blocked(line)) {
    CORVAT_WARN(relay_control_log_target, "listener session: blocked transmit control '{}'",
                base::loggable(line.substr(0, line.find(':'))));
    co_return;
  }
  if (line == "mode:dsp") {
    session->dsp_mode.store(true);
    CORVAT_INFO(relay_control_log_target, "server-side DSP mode enabled");
    co_return;
  }
  if (line == "mode:passthrough") {
    // A refused line still ends here, with dsp_mode left as it was.
    if (session->broker_relayed.load()) {
      CORVAT_WARN(relay_control_log_target,
                  "cloud session: refusing mode:passthrough — server-side DSP is mandatory for broker-relayed "
                  "sessions");
    } else {
      session->dsp_mode.store(false);
      CORVAT_INFO(relay_control_log_target, "server-side DSP mode disabled (passthrough)");
    }
    co_return;
  }
  if (line == "compact:on" || line == "compact:off") {
    const bool on = line == "compact:on";
    session->compact_iq.store(on);
    CORVAT_INFO(relay_control_log_target, "compact IQ mode {}", on ? "enabled" : "disabled");
    co_return;
  }
  if (starts_with(line, "proxy:config:")) {
    apply_stream_settings(*session, line);
    co_return;
  }
  if (session->dsp_mode.load()) {
    if (starts_with(line, "connect:")) {
      co_await dsp_connect(session, std::move(line));
      co_return;
    }
    // Held to the end of this block, because release_session takes `dsp` out under the same lock;
    // the session therefore cannot vanish while the command runs. `dsp` is tested only once the
    // lock is held.
    auto held = co_await session->dsp_lock.lock();
    if (session->dsp) {
      // The line is passed without being moved, since one that is not taken is still needed below.
      const bool taken = co_await dsp::handle_text_command(*session->dsp, session, line);
      if (taken) co_return;
    }
  }
  // In DSP mode a "connect:" has already returned, so a line arriving here from that branch can
  // only be logged as unexpected.
  co_await handle_passthrough_text(std::move(session), std::move(line));
}

}  // namespace corvat::proxy::relay
