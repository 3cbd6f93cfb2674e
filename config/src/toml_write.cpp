// Writing the configuration document.
//
// The layout is fixed so that a saved file diffs cleanly and reads like a hand-written
// one: keys in record order, unset keys left out, every table under its own header
// with one blank line before it, and arrays of two or more values spread one value
// per line with a trailing comma.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/config_file.hpp"
#include "toml_text.hpp"

namespace corvat::config {
namespace {

using Result = std::expected<std::string, Error>;

Result text_value(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected(Error{"text contains invalid UTF-8 characters"});
  return toml_text::basic_string(text);
}

Result path_value(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return std::unexpected(Error{"path contains invalid UTF-8 characters"});
  return toml_text::basic_string(path.native());
}

// TOML integers are signed 64-bit: larger unsigned values have no representation.
Result unsigned_value(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(Error{"out-of-range value for u64 type"});
  return fmt::format("{}", value);
}

std::string signed_value(std::int64_t value) { return fmt::format("{}", value); }
std::string bool_value(bool value) { return value ? "true" : "false"; }

// Zero or one element on the line; more, one per line with four spaces and a comma.
// A nested array keeps its own layout, so inner lines carry the same indent.
std::string array(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements.front() + "]";
  std::string out = "[\n";
  for (const auto& element : elements) out += "    " + element + ",\n";
  return out + "]";
}

Result band_list(const BandList& bands) {
  std::vector<std::string> elements;
  elements.reserve(bands.size());
  for (const RxOnlyBand& band : bands) {
    auto low = unsigned_value(band.low);
    if (!low) return low;
    auto high = unsigned_value(band.high);
    if (!high) return high;
    elements.push_back(array({*low, *high}));
  }
  return array(elements);
}

Result text_list(const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  elements.reserve(texts.size());
  for (const auto& text : texts) {
    auto value = text_value(text);
    if (!value) return value;
    elements.push_back(std::move(*value));
  }
  return array(elements);
}

std::string_view follows_name(SpectrumFollows follows) {
  switch (follows) {
    case SpectrumFollows::Rx: return "rx";
    case SpectrumFollows::Tx: return "tx";
    case SpectrumFollows::Fixed: return "fixed";
  }
  return "rx";
}

class Writer {
 public:
  void header(std::string_view name, bool array_of_tables = false) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_of_tables ? "[[" : "[";
    out_ += name;
    out_ += array_of_tables ? "]]\n" : "]\n";
  }

  // The key line of a value that may fail to convert; the first failure sticks.
  void line(std::string_view key, Result value) {
    if (value && !base::is_valid_utf8(key)) value = std::unexpected(Error{"text contains invalid UTF-8 characters"});
    if (!value) {
      if (!error_) error_ = value.error();
      return;
    }
    out_ += toml_text::key(key);
    out_ += " = ";
    out_ += *value;
    out_ += '\n';
  }

  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) line(key, text_value(*value));
  }
  void path(std::string_view key, const std::optional<std::filesystem::path>& value) {
    if (value) line(key, path_value(*value));
  }
  void boolean(std::string_view key, std::optional<bool> value) {
    if (value) line(key, bool_value(*value));
  }
  void unsigned_integer(std::string_view key, std::optional<std::uint64_t> value) {
    if (value) line(key, unsigned_value(*value));
  }
  void signed_integer(std::string_view key, std::optional<std::int64_t> value) {
    if (value) line(key, signed_value(*value));
  }
  void floating(std::string_view key, std::optional<double> value) {
    if (value) line(key, toml_text::float_text(*value));
  }
  void texts(std::string_view key, const std::optional<std::vector<std::string>>& value) {
    if (value) line(key, text_list(*value));
  }
  void bands(std::string_view key, const BandList& value) { line(key, band_list(value)); }
  void bands_if_any(std::string_view key, const BandList& value) {
    if (!value.empty()) bands(key, value);
  }

  Result finish() && {
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<Error> error_;
};

template <class T>
std::optional<std::uint64_t> widen(const std::optional<T>& value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}
template <class T>
std::optional<std::int64_t> widen_signed(const std::optional<T>& value) {
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

void write_server(Writer& w, const ServerConfig& s) {
  if (s.is_empty()) return;
  w.header("server");
  w.unsigned_integer("port", widen(s.port));
  w.text("bind", s.bind);
  w.path("static_dir", s.static_dir);
  w.texts("origins", s.origins);
  w.unsigned_integer("max_sessions", s.max_sessions);
  w.boolean("tls", s.tls);
  w.path("tls_cert", s.tls_cert);
  w.path("tls_key", s.tls_key);
  w.texts("tls_sans", s.tls_sans);
}

void write_cloud(Writer& w, const CloudConfig& c) {
  if (c.is_empty()) return;
  w.header("cloud");
  w.text("broker_url", c.broker_url);
  w.text("proxy_name", c.proxy_name);
  w.text("hub_public_key", c.hub_public_key);
  w.boolean("insecure_open_mode", c.insecure_open_mode);
  w.path("identity_file", c.identity_file);
  w.text("identity_key", c.identity_key);
}

void write_traditional(Writer& w, const TraditionalConfig& t) {
  w.header("traditional", true);
  w.text("id", t.id);
  w.text("name", t.name);
  w.text("port", t.port);
  w.text("radio", t.radio);
  w.text("audio_in", t.audio_in);
  w.text("audio_out", t.audio_out);
  w.boolean("force_data_mode", t.force_data_mode);
  w.boolean("cat_spectrum", t.cat_spectrum);
  w.boolean("rf_gain_poll", t.rf_gain_poll);
  w.unsigned_integer("baud", widen(t.baud));
  w.floating("tx_audio_gain_db", t.tx_audio_gain_db);
  w.floating("rx_audio_gain_db", t.rx_audio_gain_db);
  w.text("cw_key_line", t.cw_key_line);
  w.text("cw_key_port", t.cw_key_port);
  w.boolean("power_on_connect", t.power_on_connect);
  w.boolean("power_off_disconnect", t.power_off_disconnect);
  w.unsigned_integer("power_on_timeout_secs", t.power_on_timeout_secs);
  w.text("host", t.host);
  w.unsigned_integer("control_port", widen(t.control_port));
  w.text("username", t.username);
  w.text("password", t.password);
  w.bands_if_any("rx_only_bands", t.rx_only_bands);
  w.text("pre_connect", t.pre_connect);
  w.text("post_disconnect", t.post_disconnect);
  w.unsigned_integer("hook_timeout_secs", t.hook_timeout_secs);
}

void write_composite(Writer& w, const CompositeConfig& c) {
  w.header("composite", true);
  w.text("name", c.name);
  // Always present, so that a composite still being defined keeps its place for roles.
  w.header("composite.roles");
  w.text("tx", c.roles.tx);
  w.text("rx_audio", c.roles.rx_audio);
  w.text("spectrum", c.roles.spectrum);
  w.text("control", c.roles.control);
  if (!c.tracking.is_empty()) {
    const CompositeTracking& t = c.tracking;
    w.header("composite.tracking");
    if (t.spectrum_follows) w.line("spectrum_follows", toml_text::basic_string(follows_name(*t.spectrum_follows)));
    w.signed_integer("rx_offset_hz", t.rx_offset_hz);
    w.floating("rx_cal_ppm", t.rx_cal_ppm);
    w.signed_integer("spectrum_offset_hz", t.spectrum_offset_hz);
    w.floating("spectrum_cal_ppm", t.spectrum_cal_ppm);
  }
  if (!c.tx_sequencing.is_empty()) {
    const TxSequencing& s = c.tx_sequencing;
    w.header("composite.tx_sequencing");
    w.unsigned_integer("pre_tx_delay_ms", s.pre_tx_delay_ms);
    w.unsigned_integer("hang_ms", s.hang_ms);
    w.boolean("rx_mute_on_tx", s.rx_mute_on_tx);
    w.boolean("spectrum_freeze_on_tx", s.spectrum_freeze_on_tx);
  }
}

void write_rtl(Writer& w, const RtlConfig& r) {
  w.header("rtl", true);
  w.text("id", r.id);
  w.text("name", r.name);
  w.unsigned_integer("device_index", widen(r.device_index));
  w.text("serial", r.serial);
  w.unsigned_integer("frequency", r.frequency);
  w.unsigned_integer("sample_rate", widen(r.sample_rate));
  w.floating("gain_db", r.gain_db);
  w.signed_integer("ppm", widen_signed(r.ppm));
  w.boolean("bias_tee", r.bias_tee);
  w.boolean("dc_block", r.dc_block);
  // Always written: an absent list reads back as the receive-only default band.
  w.bands("rx_only_bands", r.rx_only_bands);
}

void write_flex(Writer& w, const Flex1500Config& f) {
  w.header("flex1500", true);
  w.text("id", f.id);
  w.text("name", f.name);
  w.unsigned_integer("frequency", f.frequency);
  w.text("rx_antenna", f.rx_antenna);
  w.text("tx_antenna", f.tx_antenna);
  w.boolean("dc_block", f.dc_block);
  w.signed_integer("lo_offset_hz", widen_signed(f.lo_offset_hz));
  w.boolean("iq_balance", f.iq_balance);
  w.bands_if_any("rx_only_bands", f.rx_only_bands);
}

void write_discovery(Writer& w, const DiscoveryConfig& d) {
  if (!d.disabled.empty()) {
    w.header("discovery");
    w.line("disabled", text_list(d.disabled));
  }
  if (!d.names.empty()) {
    w.header("discovery.names");
    for (const auto& [mac, name] : d.names) w.text(mac, name);
  }
  for (const ManualHost& host : d.hosts) {
    w.header("discovery.hosts", true);
    w.text("id", host.id);
    w.line("addr", text_value(host.addr));
    w.text("name", host.name);
    w.bands_if_any("rx_only_bands", host.rx_only_bands);
  }
  if (!d.rx_only.empty()) {
    w.header("discovery.rx_only");
    for (const auto& [mac, bands] : d.rx_only) w.bands(mac, bands);
  }
  for (const auto& [addr, hooks] : d.hooks) {
    if (!base::is_valid_utf8(addr)) {
      w.line(addr, std::unexpected(Error{"text contains invalid UTF-8 characters"}));
      continue;
    }
    w.header("discovery.hooks." + toml_text::key(addr));
    w.text("pre_connect", hooks.pre_connect);
    w.text("post_disconnect", hooks.post_disconnect);
    w.unsigned_integer("hook_timeout_secs", hooks.hook_timeout_secs);
  }
}

}  // namespace

std::expected<std::string, Error> serialize(const ProxyConfig& config) {
  Writer w;
  w.bands_if_any("rx_only_bands", config.rx_only_bands);
  write_server(w, config.server);
  write_cloud(w, config.cloud);
  for (const auto& entry : config.traditional) write_traditional(w, entry);
  for (const auto& entry : config.composite) write_composite(w, entry);
  for (const auto& entry : config.rtl) write_rtl(w, entry);
  for (const auto& entry : config.flex1500) write_flex(w, entry);
  write_discovery(w, config.discovery);
  return std::move(w).finish();
}

}  // namespace corvat::config
