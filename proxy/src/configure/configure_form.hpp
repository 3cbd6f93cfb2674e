// The terminal configurator's form: what it shows of the configuration file, the flat list
// of rows the cursor walks, and the configuration it writes back. Pure data and functions;
// keys are configure_keys.cpp, drawing configure_screen.cpp, the run configure_run.cpp.
//
//   FormState form = configure::fill({.loaded = config, .ports = ports, ..., .path = path});
//   configure::handle_key(form, {KeyCode::Down});
//   configure::save(form);   // writes the file, or leaves the reason in form.status
//
// Everything the form does not show is written back exactly as loaded: the configuration
// that was read stays in `base`, and saving replaces only the parts the form edits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvat/base/mac_address.hpp"
#include "corvat/config/cat_model.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::proxy::configure {

// The serial models offered, in model order; the network model lives on the LAN, not on a
// port, so the form never offers it.
inline constexpr std::array<config::CatModel, 10> offered_models = {
    config::CatModel::X6100,   config::CatModel::Qmx,    config::CatModel::Ic7300, config::CatModel::Ftdx10,
    config::CatModel::Ftdx3000, config::CatModel::Ic705, config::CatModel::Ft991a, config::CatModel::G90,
    config::CatModel::Fx4cr,   config::CatModel::Fx4crV2};

inline constexpr std::string_view no_port_choice = "(none — pick a port)";
inline constexpr std::string_view system_default_choice = "(system default)";
// A text row takes at most this many characters; more are ignored as typed.
inline constexpr std::size_t max_text_chars = 120;

enum class RowKind : std::uint8_t {
  Warning,
  CatField,
  DetectRadio,
  RemoveRadio,
  ScanPorts,
  AddRadio,
  CloudField,
  HostField,
  RemoveHost,
  AddHost,
  CompositeField,
  RemoveComposite,
  AddComposite,
  DiscoveredField,
};

// Field numbers of the kinds that have several rows, in row order.
namespace cat_field {
enum : std::uint8_t { name, model, port, baud, audio_in, audio_out, force_data, tx_gain, rx_gain, count };
}
namespace cloud_field {
enum : std::uint8_t { proxy_name, broker_url, hub_key, identity, count };
}
namespace host_field {
enum : std::uint8_t { address, name, count };
}
namespace composite_field {
enum : std::uint8_t {
  name,
  tx,
  rx_audio,
  spectrum,
  control,
  spectrum_follows,
  rx_offset,
  spectrum_offset,
  pre_tx_delay,
  hang,
  mute_rx_on_tx,
  freeze_spectrum_on_tx,
  count
};
}
namespace discovered_field {
enum : std::uint8_t { name, visible, count };
}

struct RowId {
  RowKind kind = RowKind::ScanPorts;
  std::uint8_t field = 0;
  std::size_t index = 0;
  bool operator==(const RowId&) const = default;
};

struct ScanPortsAction {
  bool operator==(const ScanPortsAction&) const = default;
};
struct DetectRadioAction {
  std::size_t row = 0;
  bool operator==(const DetectRadioAction&) const = default;
};
// Read the file again (it changed since the form was filled).
struct RereadAction {
  bool operator==(const RereadAction&) const = default;
};
using PendingAction = std::variant<std::monostate, ScanPortsAction, DetectRadioAction, RereadAction>;

struct CatRow {
  std::string name;
  std::size_t model = 0;  // into offered_models
  std::size_t port = 0;   // into FormState::ports; 0: no port chosen
  std::optional<std::uint32_t> baud;  // none: the model's default
  std::size_t audio_in = 0;
  std::size_t audio_out = 0;
  bool force_data = true;
  double tx_gain_db = 0.0;
  double rx_gain_db = 0.0;
  // The entry this row came from: its keys the form does not show are written back as
  // they were. A new row carries nothing.
  config::TraditionalConfig carried;
  // The id the composites' roles knew this radio by after the last key: a rename moves the
  // roles along (follow_renames). Empty while the row has no id (no port yet).
  std::string known_id;
};

// A network radio of the file: the form shows it nowhere and writes it back at its place.
struct NetworkEntry {
  config::TraditionalConfig entry;
  // How many of the form's CAT rows come before it in the file's [[traditional]] list.
  std::size_t serial_before = 0;
};

struct HostRow {
  std::string address;
  std::string name;
  config::ManualHost carried;  // id and rx_only_bands
};

struct CompositeRow {
  std::string name;
  std::string rx_offset_text;
  std::string spectrum_offset_text;
  std::string pre_tx_delay_text;
  std::string hang_text;
  std::optional<std::string> tx;
  std::optional<std::string> rx_audio;
  std::optional<std::string> spectrum;
  std::optional<std::string> control;
  bool mute_rx_on_tx = true;
  bool freeze_spectrum_on_tx = true;
  config::SpectrumFollows spectrum_follows = config::SpectrumFollows::Rx;
  std::optional<double> rx_cal_ppm;
  std::optional<double> spectrum_cal_ppm;
};

// One openHPSDR radio found on the LAN at start-up.
struct DiscoveredRadio {
  std::string label;  // "HermesLite @ 192.168.1.20:1024"
  base::MacAddress mac;
};

struct DiscoveredRow {
  std::string label;
  std::string name;
  base::MacAddress mac;
  bool visible = true;
};

struct SelectableRadio {
  std::string id;
  std::string label;
  bool operator==(const SelectableRadio&) const = default;
};

struct FormState {
  config::ProxyConfig base;
  PendingAction pending;
  std::vector<std::string> ports;
  std::vector<std::string> audio_inputs;
  std::vector<std::string> audio_outputs;
  std::vector<CatRow> cat_rows;
  std::string proxy_name_text;
  std::string broker_url_text;
  std::string hub_key_text;
  std::vector<HostRow> hosts;
  std::vector<CompositeRow> composites;
  std::vector<DiscoveredRow> discovered;
  std::vector<std::string> kept_disabled;
  std::vector<NetworkEntry> network_entries;
  std::filesystem::path path;
  std::string status;
  std::optional<std::string> identity_key;
  // A named seed file: the identity in force over an embedded seed (identity::in_force).
  std::optional<std::filesystem::path> identity_file;
  std::vector<std::pair<std::string, std::string>> kept_names;
  std::size_t cursor = 0;
  bool saved = false;
  bool quit = false;
  // The configuration as the form first showed it: leaving with other changes asks first.
  config::ProxyConfig shown;
  // Esc was pressed once over unsaved changes; the next Esc discards them.
  bool quit_asked = false;
  // ports[1 .. found_ports] are the ports found at start-up; later ones came from the file
  // or were typed.
  std::size_t found_ports = 0;
  // Why the file at `path` could not be read, in full. Saving over it asks first and keeps
  // the old file beside it.
  std::optional<std::string> unreadable;
  // While saving over that file waits for the operator's word: what has been typed.
  std::optional<std::string> confirming;
  bool replace_confirmed = false;
  // Where that file was kept when the form was saved over it.
  std::optional<std::filesystem::path> kept_as;
  // What the loader said of the file (each a row of its own at the top of the form), and how
  // many of them name something a save leaves out: the first Ctrl+S asks.
  std::vector<std::string> warnings;
  std::size_t left_out = 0;
  // A save was told what it leaves out; the next Ctrl+S, with no key between, saves.
  bool leave_out_asked = false;
  // What the file held when the form was filled (none: it could not be read). A save over
  // a file that holds anything else now is refused: another writer (the web page, an
  // editor) saved it meanwhile, and the form offers to read it again (Ctrl+R).
  std::optional<config::FileStamp> read_as;
  bool changed_on_disk = false;
};

// The word that confirms saving over a file that could not be read.
inline constexpr std::string_view replace_word = "replace";

// What start-up gathered for the form.
struct FillInputs {
  std::optional<config::ProxyConfig> loaded;  // none: missing, unreadable or unparsable
  std::optional<std::string> unreadable;      // why the file could not be read
  std::vector<std::string> ports;             // the serial ports found, in order
  std::vector<std::string> audio_inputs;      // the sound devices found, in order
  std::vector<std::string> audio_outputs;
  std::vector<DiscoveredRadio> discovered;
  std::filesystem::path path;
  std::vector<std::string> warnings;  // the loader's, in the file's order
  std::size_t left_out = 0;           // how many of them a save leaves out
  std::optional<config::FileStamp> read_as;  // what the file held when it was read
};

FormState fill(FillInputs inputs);

std::vector<RowId> rows(const FormState& form);
// The position in rows() of a CAT radio's field.
std::size_t cat_row_position(const FormState& form, std::size_t radio, std::uint8_t field);
RowId current_row(const FormState& form);
// Moves by ±1, wrapping at both ends.
void move_cursor(FormState& form, int delta);
// The text the current row edits, or null for a row that takes no typing.
std::string* text_target(FormState& form);
std::vector<SelectableRadio> selectable_radios(const FormState& form);
// Moves the composites' roles along with a CAT radio whose id changed since the last call
// (a rename, or the model or port of a radio without a name), as a rename on the page would
// have the operator do by hand.
void follow_renames(FormState& form);

config::ProxyConfig build_config(const FormState& form);
// Checks the manual hosts and writes the file; on failure only `status` changes. Over a
// file that could not be read it first asks for `replace_word` (form.confirming).
void save(FormState& form);
// Whether leaving now would lose an edit.
bool has_changes(const FormState& form);
// Where the file that could not be read is kept: "<path>.bak", or the first of
// "<path>.bak.1", ".bak.2", … that is free.
std::filesystem::path backup_path(const std::filesystem::path& path);
// Why a composite's numeric field will not be saved as typed (named in the status line when
// the cursor leaves it, and before a save), or none.
std::optional<std::string> dropped_number(const FormState& form, std::size_t composite, std::uint8_t field);

// Why the Hub key row holds no key the cloud uplink can use (identity::parse_hub_key's
// reason), or none when it is blank or usable.
std::optional<std::string> hub_key_problem(const FormState& form);

// The position of `name` in a choice list: 0 when the name is absent or blank, else its
// first exact match, else it is appended.
std::size_t port_index(std::vector<std::string>& list, const std::optional<std::string>& name);

// The model of a row's model index.
config::CatModel row_model(const CatRow& row);
// The position of a model among offered_models; 0 (the first) for one not offered.
std::size_t model_index(config::CatModel model);

}  // namespace corvat::proxy::configure
