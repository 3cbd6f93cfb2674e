#include "corvat/config/config_check.hpp"

#include <algorithm>
#include <map>
#include <set>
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

// The id field a distinct id is written to.
std::optional<std::string>& id_field(ProxyConfig& config, const Problem& problem) {
  return problem.section == "rtl" ? config.rtl[problem.index].id : config.traditional[problem.index].id;
}

}  // namespace

std::vector<Problem> tolerate(ProxyConfig& config) {
  auto found = problems(config);
  std::set<std::string, std::less<>> taken;
  for (const auto& radio : radios(config)) taken.insert(radio.id);
  for (auto& problem : found) {
    if (problem.key == "radio") {
      problem.reason += ". Until it names one of them, this radio runs as an X6100 (plain CI-V)";
      continue;
    }
    const auto all = radios(config);
    const auto self = std::ranges::find_if(
        all, [&](const Radio& r) { return r.section == problem.section && r.index == problem.index; });
    if (self == all.end()) continue;
    const bool clash = std::any_of(all.begin(), self, [&](const Radio& earlier) { return earlier.id == self->id; });
    if (!clash) {
      problem.reason += ". Both radios run meanwhile";
      continue;
    }
    std::string distinct;
    for (int n = 2;; ++n) {
      distinct = fmt::format("{}-{}", self->id, n);
      if (!taken.contains(distinct)) break;
    }
    taken.insert(distinct);
    id_field(config, problem) = distinct;
    problem.reason += fmt::format(". Meanwhile this radio runs with the id \"{}\"", distinct);
  }
  return found;
}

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
