/*
 * Turns the radio sections of the configuration, with their many optional fields, into entries
 * that have an id and defaults filled in: CAT radios, RTL-SDR receivers and FLEX-1500s. The list
 * functions convert each section through the single-entry ones. Only a CAT entry can be refused,
 * when it has too little to reach a radio; the other kinds always yield an entry. Ids come from
 * the configured id, then the name, then something about the device, and pass through `slugify`.
 */
#include "corvat/config/device_entries.hpp"

#include <limits>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "warning_summary.hpp"

namespace corvat::config {
namespace {

constexpr std::string_view device_entries_log_target = "corvat_config::persist";

bool has_text(const std::optional<std::string>& s) { return s && !base::trim(*s).empty(); }

// The last component of a '/'-separated path, or nothing when the path has none (it
// is empty, only separators and '.', or ends in "..").
std::optional<std::string_view> file_name(std::string_view path) {
  // Keeps the last piece that is neither empty nor ".": "/dev/ttyUSB0/" gives "ttyUSB0" and
  // "/dev/." gives "dev". The result is a view into `path`, so the caller's string must outlive
  // it.
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The warnings of one list of CAT entries; a lone entry has its own.
struct CatWarnings {
  WarningSummary incomplete{device_entries_log_target, "incomplete CAT entries skipped"};
  WarningSummary key_lines{device_entries_log_target, "CAT entries with an unrecognized cw_key_line"};
};

std::optional<CwKeyLine> cw_key_line_from(const config::TraditionalConfig& cfg, WarningSummary& warnings) {
  // Case and surrounding blanks don't matter, so " DTR " selects Dtr. Blank text turns keying off
  // silently; other text does so too but is counted as a warning, which is why the empty test
  // comes before `next()`.
  if (!cfg.cw_key_line) return std::nullopt;
  const std::string line = base::ascii_lower(base::trim(*cfg.cw_key_line));
  if (line == "dtr") return CwKeyLine::Dtr;
  if (line == "rts") return CwKeyLine::Rts;
  if (!line.empty() && warnings.next()) {
    CORVAT_WARN(device_entries_log_target,
                "config: traditional radio {} has unrecognized cw_key_line {} — disabling serial keying "
                "(expected \"dtr\" or \"rts\")",
                cfg.name ? std::string_view(*cfg.name) : std::string_view("(unnamed)"), *cfg.cw_key_line);
  }
  return std::nullopt;
}

}  // namespace

std::string TraditionalCfg::display_name() const {
  if (name) {
    const std::string_view trimmed = base::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::string port_text = port.string();
  // `port_text` has to be a named local, as `shown` may point into it. For a network radio `port`
  // holds the host, so the host appears in the brackets.
  const std::string_view shown = file_name(port_text).value_or(port_text);
  return fmt::format("{} [{}]", model.label(), shown);
}

TraditionalRadioOptions TraditionalCfg::radio_options() const {
  TraditionalRadioOptions o;
  o.audio_in = audio_in;
  o.audio_out = audio_out;
  o.iq_source = iq_source;
  o.cw_key_port = cw_key_port;
  // A network entry keeps its host in `port`, which must not be passed on as a serial device.
  if (!net) o.serial_port = port.string();
  if (power_on_timeout_secs) {
    // A timeout past what a duration holds means "wait as long as possible", not a
    // negative (instant) wait.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    // With a 64-bit count, 18446744073709551615 is cut to 9223372036854775807; a bare cast would
    // have made it -1.
    o.power_on_timeout = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min(*power_on_timeout_secs, most)));
  }
  o.tx_audio_gain_db = tx_audio_gain_db;
  o.rx_audio_gain_db = rx_audio_gain_db;
  o.force_data_mode = force_data_mode;
  o.cat_spectrum = cat_spectrum;
  o.rf_gain_poll = rf_gain_poll;
  o.power_on_connect = power_on_connect;
  o.power_off_disconnect = power_off_disconnect;
  o.cw_key_line = cw_key_line;
  return o;
}

std::string RtlEntry::display_name() const {
  if (name) {
    const std::string_view trimmed = base::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fmt::format("RTL-SDR #{}", device_index);
}

namespace persist {

std::string cat_id(const config::TraditionalConfig& cfg) {
  if (has_text(cfg.id)) return slugify(base::trim(*cfg.id));
  if (has_text(cfg.name)) return slugify(base::trim(*cfg.name));
  std::string base = cfg.radio ? *cfg.radio : std::string("cat");
  base += '-';
  if (cfg.port) {
    const std::string_view port = *cfg.port;
    const std::size_t cut = port.find_last_of("/\\");
    base += cut == std::string_view::npos ? port : port.substr(cut + 1);
  } else if (cfg.host) {
    base += *cfg.host;
  }
  return slugify(base);
}

namespace {

std::optional<TraditionalCfg> cat_entry(const config::TraditionalConfig& cfg, CatWarnings& warnings) {
  TraditionalCfg e;
  // A host decides the kind of entry: `port` and `radio` are then ignored and the model is always
  // IcomNet. Without one, both must have text, and the code further down relies on that when it
  // dereferences `radio`.
  if (has_text(cfg.host)) {
    const std::string host(base::trim(*cfg.host));
    e.net = NetCfg{
        .host = host,
        .control_port = cfg.control_port.value_or(50001),
        .username = cfg.username.value_or(""),
        .password = cfg.password.value_or(""),
    };
    e.port = host;
    e.model = CatModel::IcomNet;
  } else {
    if (!has_text(cfg.port) || !has_text(cfg.radio)) {
      if (warnings.incomplete.next()) {
        const std::string_view missing = !has_text(cfg.port) && !has_text(cfg.radio) ? "`port` and `radio`"
                                         : !has_text(cfg.port)                      ? "`port`"
                                                                                    : "`radio`";
        CORVAT_WARN(device_entries_log_target,
                    "config: skipping the CAT entry \"{}\", which has no {} — a serial rig needs both `port` (its "
                    "serial device) and `radio` (its model), a network one `host`",
                    base::loggable(cat_id(cfg)), missing);
      }
      return std::nullopt;
    }
    e.port = *cfg.port;
    // An unknown model name still gives a usable entry: the X6100 speaks plain CI-V.
    e.model = CatModel::parse(*cfg.radio).value_or(CatModel::X6100);
  }
  e.id = cat_id(cfg);
  e.name = trimmed_non_empty(cfg.name);
  e.baud = cfg.baud;
  e.audio_in = cfg.audio_in;
  e.audio_out = cfg.audio_out;
  e.force_data_mode = cfg.force_data_mode.value_or(false);
  // An explicit setting wins, a network radio defaults to on, and a serial one follows its model.
  // The name is parsed again here instead of asking `e.model`, so an unknown name, which was
  // replaced by X6100 above, leaves the spectrum off.
  if (cfg.cat_spectrum) {
    e.cat_spectrum = *cfg.cat_spectrum;
  } else if (e.net) {
    e.cat_spectrum = true;
  } else {
    const auto named = CatModel::parse(*cfg.radio);
    e.cat_spectrum = named && named->cat_spectrum_by_default();
  }
  e.rf_gain_poll = cfg.rf_gain_poll.value_or(true);
  e.tx_audio_gain_db = cfg.tx_audio_gain_db.value_or(0.0);
  e.rx_audio_gain_db = cfg.rx_audio_gain_db.value_or(0.0);
  e.cw_key_line = cw_key_line_from(cfg, warnings.key_lines);
  e.cw_key_port = trimmed_non_empty(cfg.cw_key_port);
  e.power_on_connect = cfg.power_on_connect.value_or(false);
  e.power_off_disconnect = cfg.power_off_disconnect.value_or(false);
  e.power_on_timeout_secs = cfg.power_on_timeout_secs;
  e.rx_only_bands = cfg.rx_only_bands;
  e.pre_connect = trimmed_non_empty(cfg.pre_connect);
  e.post_disconnect = trimmed_non_empty(cfg.post_disconnect);
  e.hook_timeout_secs = cfg.hook_timeout_secs;
  return e;
}

}  // namespace

std::optional<TraditionalCfg> cat_entry_from_config(const config::TraditionalConfig& cfg) {
  CatWarnings warnings;
  return cat_entry(cfg, warnings);
}

// One CatWarnings serves the whole list, so the warnings of all its entries are counted together.
// Skipped entries leave no gap: positions in the result need not match those in `cfgs`.
std::vector<TraditionalCfg> cat_entries_from_config(const std::vector<config::TraditionalConfig>& cfgs) {
  std::vector<TraditionalCfg> out;
  out.reserve(cfgs.size());
  CatWarnings warnings;
  for (const auto& cfg : cfgs) {
    if (auto e = cat_entry(cfg, warnings)) out.push_back(std::move(*e));
  }
  return out;
}

// The serial number is preferred to the index: serial "00000001" gives "rtl-00000001", while a
// section with nothing set gives "rtl-0".
std::string rtl_id(const config::RtlConfig& cfg) {
  if (has_text(cfg.id)) return slugify(base::trim(*cfg.id));
  if (has_text(cfg.name)) return slugify(base::trim(*cfg.name));
  if (has_text(cfg.serial)) return slugify(fmt::format("rtl-{}", base::trim(*cfg.serial)));
  return slugify(fmt::format("rtl-{}", cfg.device_index.value_or(0)));
}

RtlEntry rtl_entry_from_config(const config::RtlConfig& cfg) {
  RtlEntry e;
  e.id = rtl_id(cfg);
  e.name = trimmed_non_empty(cfg.name);
  e.device_index = cfg.device_index.value_or(0);
  e.serial = trimmed_non_empty(cfg.serial);
  e.frequency = cfg.frequency.value_or(100'000'000);
  e.sample_rate = cfg.sample_rate.value_or(2'400'000);
  // Tenths of a dB, halves away from zero, saturated; a NaN gain is 0.
  if (cfg.gain_db) e.gain = base::round_to<std::int32_t>(*cfg.gain_db * 10.0);
  e.ppm = cfg.ppm.value_or(0);
  e.bias_tee = cfg.bias_tee.value_or(false);
  e.dc_block = cfg.dc_block.value_or(true);
  e.rx_only_bands = cfg.rx_only_bands;
  return e;
}

std::vector<RtlEntry> rtl_entries_from_config(const std::vector<config::RtlConfig>& cfgs) {
  std::vector<RtlEntry> out;
  out.reserve(cfgs.size());
  for (const auto& cfg : cfgs) out.push_back(rtl_entry_from_config(cfg));
  return out;
}

// Returns nothing both for an absent setting and for an unknown name, but only the latter, blank
// text included, is logged. The caller picks the fallback; `flex_entry_from_config` uses Pa, which
// is what the warning's "antenna jack" promises.
std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string name = base::ascii_lower(base::trim(*text));
  if (name == "pa" || name == "ant" || name == "antenna") return FlexAntenna::Pa;
  if (name == "xvrx") return FlexAntenna::Xvrx;
  if (name == "xvtx" || name == "com" || name == "xvtx_com") return FlexAntenna::XvtxCom;
  if (name == "bite" || name == "test") return FlexAntenna::Bite;
  CORVAT_WARN(device_entries_log_target, "unknown FLEX-1500 antenna '{}', using the antenna jack", base::loggable(name));
  return std::nullopt;
}

FlexEntry flex_entry_from_config(const config::Flex1500Config& cfg) {
  FlexEntry e;
  if (has_text(cfg.id)) {
    e.id = slugify(base::trim(*cfg.id));
  } else if (has_text(cfg.name)) {
    e.id = slugify(base::trim(*cfg.name));
  } else {
    e.id = "flex1500";
  }
  e.name = trimmed_non_empty(cfg.name);
  e.frequency = cfg.frequency.value_or(14'100'000);
  e.lo_offset_hz = cfg.lo_offset_hz.value_or(3800);
  e.dc_block = cfg.dc_block.value_or(true);
  e.iq_balance = cfg.iq_balance.value_or(true);
  e.rx_antenna = parse_flex_antenna(cfg.rx_antenna).value_or(FlexAntenna::Pa);
  e.tx_antenna = parse_flex_antenna(cfg.tx_antenna).value_or(FlexAntenna::Pa);
  e.rx_only_bands = cfg.rx_only_bands;
  return e;
}

// No section is dropped, so each entry has the same position as its section.
std::vector<FlexEntry> flex_entries_from_config(const std::vector<config::Flex1500Config>& cfgs) {
  std::vector<FlexEntry> out;
  out.reserve(cfgs.size());
  for (const auto& cfg : cfgs) out.push_back(flex_entry_from_config(cfg));
  return out;
}

}  // namespace persist
}  // namespace corvat::config
