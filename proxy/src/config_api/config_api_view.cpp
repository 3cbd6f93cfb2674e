// The configuration view: what is configured, and what the host offers to choose from.

#include "corvat/base/log.hpp"
#include "corvat/config/cat_model.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "cloud/cloud.hpp"
#include "identity/identity.hpp"
#include "live_config/live_config.hpp"
#include "config_api_internal.hpp"
#include "sound_devices.hpp"
#include "corvat/base/text.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;
using config::CatModel;

namespace {

bool has_text(const Text& text) { return text && !base::trim(*text).empty(); }

// The label of the model a `radio` text names; "CAT" when it names none.
std::string model_label(const Text& radio) {
  if (!radio) return "CAT";
  auto model = CatModel::parse(*radio);
  return model ? std::string(model->label()) : std::string("CAT");
}

CloudView cloud_view(const cfg::CloudConfig& cloud, const std::optional<std::string>& public_key) {
  return CloudView{
      .broker_url = cloud.broker_url,
      .proxy_name = cloud.proxy_name,
      .hub_public_key = cloud.hub_public_key,
      .insecure_open_mode = cloud.insecure_open_mode,
      .identity_file = cloud.identity_file ? Text(cfg::display(*cloud.identity_file)) : std::nullopt,
      .has_identity = public_key.has_value(),
      .identity_pubkey = public_key,
  };
}

// A file may hold thousands of keys nothing reads: every view listing each one would outgrow
// what a client may have waiting, and no page would load. The first ones show what is wrong
// and where; the log named every one when the file was read.
constexpr std::size_t warnings_shown = 100;

std::vector<std::string> shown_warnings(std::vector<std::string> warnings) {
  if (warnings.size() <= warnings_shown) return warnings;
  const auto more = warnings.size() - warnings_shown;
  warnings.resize(warnings_shown);
  warnings.push_back(fmt::format("… and {} more like these (the proxy's log named each one when it read the file)", more));
  return warnings;
}

}  // namespace

std::vector<ModelOption> model_options() {
  std::vector<ModelOption> out;
  for (CatModel model : CatModel::all()) {
    if (!model.is_serial()) continue;  // the network radio is configured by host, not picked here
    out.push_back(ModelOption{std::string(model.config_name()), std::string(model.label()), model.default_baud()});
  }
  return out;
}

std::vector<SelectableRadio> selectable_radios(const cfg::ProxyConfig& config) {
  std::vector<SelectableRadio> out;
  for (const auto& radio : config.traditional) {
    if (!has_text(radio.port)) continue;  // a network radio has no port a composite can share
    std::string label =
        has_text(radio.name) ? *radio.name : fmt::format("{} [{}]", model_label(radio.radio), *radio.port);
    out.push_back(SelectableRadio{config::persist::cat_id(radio), std::move(label), "cat"});
  }
  for (const auto& rtl : config.rtl) {
    std::string label = has_text(rtl.name) ? *rtl.name : fmt::format("RTL-SDR [#{}]", rtl.device_index.value_or(0));
    out.push_back(SelectableRadio{config::persist::rtl_id(rtl), std::move(label), "rtl"});
  }
  for (const auto& host : config.discovery.hosts) {
    if (base::trim(host.addr).empty()) continue;
    std::string label = has_text(host.name) ? *host.name : host.addr;
    out.push_back(SelectableRadio{config::radio_id(host), std::move(label), "hermes"});
  }
  return out;
}

ConfigView build_view(const cfg::ProxyConfig& config, const ViewSources& sources) {
  ConfigView view;
  auto public_key = sources.identity_public_key(config.cloud);

  for (const auto& radio : config.traditional) {
    auto document = radio;
    if (document.password) document.password = std::string(stored_password_placeholder);
    view.radios.push_back(std::move(document));
  }
  view.disabled = config.discovery.disabled;
  view.names = config.discovery.names;
  view.rx_only = config.discovery.rx_only;
  view.manual_hosts = config.discovery.hosts;
  for (const auto& composite : config.composite) view.composites.push_back(composite_document(composite));
  for (const auto& [addr, hooks] : config.discovery.hooks) view.hermes_hooks.push_back(hook_document(addr, hooks));
  view.rtl = config.rtl;
  view.flex1500 = config.flex1500;
  view.selectable_radios = selectable_radios(config);
  view.cloud = cloud_view(config.cloud, public_key);

  if (auto ports = sources.serial_ports()) {
    for (auto& port : *ports) view.ports.push_back(std::move(port.path));
  } else {
    CORVAT_WARN(log_target, "config API: serial port enumeration failed: {}", ports.error());
  }
  view.audio_in = sources.audio_devices(true);
  view.audio_out = sources.audio_devices(false);
  view.models = model_options();
  view.warnings = shown_warnings(file_warnings());
  for (auto& said : oversized_lists(config)) view.warnings.push_back(std::move(said));
  // A key that came in by a hand edit or the command line: the uplink is off because of it.
  if (config.cloud.hub_public_key) {
    if (auto key = identity::parse_hub_key(*config.cloud.hub_public_key); !key)
      view.warnings.push_back(fmt::format("{}: the cloud uplink stays off until it holds the hub's Ed25519 public key "
                                          "as 64 hex digits",
                                          hub_key_problem(key.error())));
  }
  if (sources.identity_note) {
    if (auto note = sources.identity_note(config.cloud)) view.warnings.push_back(std::move(*note));
  }
  return view;
}

ViewSources ViewSources::host() {
  return ViewSources{
      .serial_ports = [] { return devices::serial_ports(); },
      .audio_devices = [](bool capture) { return sound_devices::names(capture); },
      .identity_public_key = [](const cfg::CloudConfig& cloud) { return config_api::identity_public_key(cloud); },
      .identity_note = [](const cfg::CloudConfig& cloud) { return cloud::identity_file_note(cloud); },
  };
}

ViewSources ViewSources::scanned(const host_scan::HostDevices& devices) {
  ViewSources sources = host();
  sources.serial_ports = [&devices] { return devices.serial_ports; };
  sources.audio_devices = [&devices](bool capture) { return capture ? devices.audio_in : devices.audio_out; };
  return sources;
}

ConfigView build_view() { return build_view(CONFIG.copy(), ViewSources::host()); }

}  // namespace corvat::proxy::config_api
