#include "corvat/config/config_check.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/config/cat_model.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::config {
namespace {

// One configured radio as the operator tells it apart: by its id and its name.
struct Radio {
  std::string_view section;
  std::size_t index = 0;
  std::string id;
  std::optional<std::string> name;
  bool explicit_id = false;
  // The id comes from what the operator named it (`id` or `name`), not from its port or index.
  bool named() const { return explicit_id || name.has_value(); }
};

std::string entry_label(std::string_view section, std::size_t index) {
  return fmt::format("[[{}]] entry {}", section, index + 1);
}

std::vector<Radio> radios(const ProxyConfig& config) {
  std::vector<Radio> out;
  for (std::size_t i = 0; i < config.traditional.size(); ++i) {
    const auto& entry = config.traditional[i];
    out.push_back({"traditional", i, persist::cat_id(entry), persist::trimmed_non_empty(entry.name),
                   persist::trimmed_non_empty(entry.id).has_value()});
  }
  for (std::size_t i = 0; i < config.rtl.size(); ++i) {
    const auto& entry = config.rtl[i];
    out.push_back({"rtl", i, persist::rtl_id(entry), persist::trimmed_non_empty(entry.name),
                   persist::trimmed_non_empty(entry.id).has_value()});
  }
  return out;
}

// Two radios of one name look the same in every list a client shows; two of one id are
// one radio to the device list and to a composite's roles. Ids that both come from a port
// or a dongle index are left alone: such entries name no radio of their own yet.
void duplicates(const ProxyConfig& config, std::vector<Problem>& out) {
  std::map<std::string, const Radio*, std::less<>> by_name;
  std::map<std::string, const Radio*, std::less<>> by_id;
  const auto all = radios(config);
  for (const auto& radio : all) {
    if (radio.name) {
      const auto [first, fresh] = by_name.emplace(*radio.name, &radio);
      if (!fresh) {
        out.push_back({radio.section, radio.index, "name",
                       fmt::format("the radio name \"{}\" is already used by {}: give each radio its own name",
                                   *radio.name, entry_label(first->second->section, first->second->index))});
        continue;
      }
    }
    const auto [first, fresh] = by_id.emplace(radio.id, &radio);
    if (!fresh && (radio.named() || first->second->named())) {
      const std::string_view key = radio.explicit_id ? "id" : radio.name ? "name" : "";
      out.push_back({radio.section, radio.index, key,
                     fmt::format("this radio's id \"{}\" is already the id of {}: give each radio its own `name` "
                                 "or `id`",
                                 radio.id, entry_label(first->second->section, first->second->index))});
    }
  }
}

}  // namespace

std::string model_names() {
  std::string out;
  for (const auto model : CatModel::all()) {
    if (!out.empty()) out += ", ";
    out += model.config_name();
  }
  return out;
}

std::vector<Problem> problems(const ProxyConfig& config) {
  std::vector<Problem> out;
  for (std::size_t i = 0; i < config.traditional.size(); ++i) {
    const auto& radio = config.traditional[i].radio;
    // A network entry's model is fixed by its host; its `radio` text is only a label.
    if (persist::trimmed_non_empty(config.traditional[i].host)) continue;
    if (radio && !base::trim(*radio).empty() && !CatModel::parse(*radio)) {
      out.push_back({"traditional", i, "radio",
                     fmt::format("unknown radio model \"{}\", expected one of: {}", *radio, model_names())});
    }
  }
  duplicates(config, out);
  return out;
}

}  // namespace corvat::config
