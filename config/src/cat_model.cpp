/*
 * Turns the radio model names people write into CatModel values and supplies each model's fixed
 * texts and default baud rate. Two constant tables carry the data: parse searches the alias list
 * for a cleaned-up spelling, and the accessors then index the text table with the value that parse
 * stored. Adding a model therefore means an enumerator, a text row in the same position and at
 * least one alias.
 */
#include "corvat/config/cat_model.hpp"

#include <algorithm>
#include <string>

#include "corvat/base/text.hpp"

namespace corvat::config {
namespace {

// Rows must stand in the order of the CatModel::Value enumerators, because the accessors index by
// value without looking at the names. A missing row would not stop the build: std::array fills the
// gap with empty texts and baud 0.
struct ModelTexts {
  std::string_view config_name;
  // Can differ from config_name: the stock FX-4CR is "fx4cr" in the configuration but "fx4cr-v1"
  // here, and both are aliases of one model.
  std::string_view cli_value;
  std::string_view label;
  // Zero for icom-net, which is reached over the network and has no serial port.
  std::uint32_t default_baud;
  std::string_view cli_help;
};

// Indexed by CatModel::Value.
constexpr std::array<ModelTexts, CatModel::count> model_texts{{
    {"x6100", "x6100", "X6100 (CAT)", 19200,
     "Xiegu X6100, stock or alternative firmware (Icom CI-V over CDC-ACM)"},
    {"qmx", "qmx", "QMX+ (CAT)", 9600, "QRP Labs QMX / QMX+ (Kenwood TS-480-style ASCII CAT)"},
    {"ic7300", "ic7300", "IC-7300 (CAT)", 19200, "Icom IC-7300 (stock Icom CI-V over its USB CDC port)"},
    {"ftdx10", "ftdx10", "FTDX10 (CAT)", 38400,
     "Yaesu FTDX10 (Yaesu \"newcat\" ASCII CAT over its USB CDC port)"},
    {"ftdx3000", "ftdx3000", "FTDX3000 (CAT)", 38400,
     "Yaesu FTDX3000 (Yaesu \"newcat\" ASCII CAT over its built-in USB port)"},
    {"ic705", "ic705", "IC-705 (CAT)", 19200, "Icom IC-705 (Icom CI-V over its USB-C CDC port; addr 0xA4)"},
    {"ft991a", "ft991a", "FT-991A (CAT)", 38400,
     "Yaesu FT-991/FT-991A (Yaesu \"newcat\" ASCII CAT over its USB port)"},
    {"g90", "g90", "Xiegu G90 (CAT)", 19200,
     "Xiegu G90 (Icom CI-V subset over its serial COMM port; addr 0x70)"},
    {"fx4cr", "fx4cr-v1", "FX-4CR (CAT)", 115200, "FX-4CR with stock firmware (Kenwood TS-590S CAT)"},
    {"fx4cr-v2", "fx4cr-v2", "FX-4CR v2 (CAT)", 115200,
     "FX-4CR with the custom \"V2\" firmware (Kenwood TS-590S CAT)"},
    {"icom-net", "icom-net", "Icom (LAN)", 0,
     "Any Icom radio reached over the LAN/WLAN network protocol (IC-705 WLAN, IC-9700, IC-7610, "
     "IC-905, IC-R8600, or a USB rig behind an RS-BA1 server). The connection details (host, "
     "control port, username, password) live in the entry's network settings, not in a serial "
     "port; this value only carries the display label."},
}};

// Names must be lower case and no longer than the limit in parse, or they can never match.
struct Alias {
  std::string_view name;
  CatModel::Value model;
};

// Spellings operators actually write; every config name and command-line value is here.
constexpr Alias aliases[] = {
    {"x6100", CatModel::X6100},
    {"qmx", CatModel::Qmx},           {"qmx+", CatModel::Qmx},
    {"7300", CatModel::Ic7300},       {"ic7300", CatModel::Ic7300},       {"ic-7300", CatModel::Ic7300},
    {"ftdx10", CatModel::Ftdx10},     {"ftdx-10", CatModel::Ftdx10},      {"ft-dx10", CatModel::Ftdx10},
    {"3000", CatModel::Ftdx3000},     {"ftdx3000", CatModel::Ftdx3000},   {"ftdx-3000", CatModel::Ftdx3000},
    {"ft-dx3000", CatModel::Ftdx3000},
    {"705", CatModel::Ic705},         {"ic705", CatModel::Ic705},         {"ic-705", CatModel::Ic705},
    {"991", CatModel::Ft991a},        {"ft991", CatModel::Ft991a},        {"ft991a", CatModel::Ft991a},
    {"ft-991", CatModel::Ft991a},     {"ft-991a", CatModel::Ft991a},
    {"g90", CatModel::G90},           {"g-90", CatModel::G90},
    {"fx4cr", CatModel::Fx4cr},       {"fx-4cr", CatModel::Fx4cr},        {"fx4cr-v1", CatModel::Fx4cr},
    {"fx4cr-stock", CatModel::Fx4cr},
    {"fx4crv2", CatModel::Fx4crV2},   {"fx4cr-v2", CatModel::Fx4crV2},    {"fx-4cr-v2", CatModel::Fx4crV2},
    {"fx4cr-custom", CatModel::Fx4crV2},
    {"icomnet", CatModel::IcomNet},   {"icom-net", CatModel::IcomNet},    {"icom-lan", CatModel::IcomNet},
    {"icom-network", CatModel::IcomNet},
};

}  // namespace

// Accepts any letter case and surrounding blanks, but otherwise needs an exact alias: " FT-991A "
// becomes "ft-991a" and matches, while "ft 991a" gives nothing.
std::optional<CatModel> CatModel::parse(std::string_view text) noexcept {
  const std::string_view trimmed = base::trim(text);
  // No accepted name is longer than this; longer texts cannot match.
  constexpr std::size_t longest = 12;
  // The length is taken after trimming, so padding does not count. "icom-network" and
  // "fx4cr-custom" are exactly 12 characters; a longer alias needs a higher limit.
  if (trimmed.empty() || trimmed.size() > longest) return std::nullopt;
  // Short texts stay in the string's own buffer: parsing allocates nothing.
  const std::string lowered = base::ascii_lower(trimmed);
  for (const Alias& a : aliases) {
    if (a.name == lowered) return CatModel(a.model);
  }
  return std::nullopt;
}

std::string_view CatModel::config_name() const noexcept { return model_texts[value_].config_name; }
std::string_view CatModel::label() const noexcept { return model_texts[value_].label; }
std::uint32_t CatModel::default_baud() const noexcept { return model_texts[value_].default_baud; }
std::string_view CatModel::cli_value() const noexcept { return model_texts[value_].cli_value; }
std::string_view CatModel::cli_help() const noexcept { return model_texts[value_].cli_help; }

// Speaking CI-V is not enough: the X6100 and G90 use it too, yet get false here.
bool CatModel::cat_spectrum_by_default() const noexcept {
  return value_ == Ic7300 || value_ == Ic705 || value_ == IcomNet;
}

}  // namespace corvat::config
