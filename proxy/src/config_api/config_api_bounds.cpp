// What a page's save may hold beside what the file in force already holds.
//
// The document bounds keep one request from making the proxy hold, save and show much more
// than a station needs. A file written by another writer (the configurator, an editor) may
// already hold more; the page then shows the same values back, and a save that leaves them as
// they are must not be refused for them.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config_api_internal.hpp"
#include "corvat/config/keys.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

namespace {

std::size_t longest(const std::string& text) { return text.size(); }
std::size_t longest(const std::filesystem::path& path) { return path.native().size(); }

template <class V>
std::size_t longest(const V& value);

template <class V>
std::size_t longest(const std::optional<V>& value) {
  return value ? longest(*value) : 0;
}

template <class V>
std::size_t longest(const std::vector<V>& list) {
  std::size_t most = 0;
  for (const auto& item : list) most = std::max(most, longest(item));
  return most;
}

template <class V>
std::size_t longest(const std::map<std::string, V>& map) {
  std::size_t most = 0;
  for (const auto& [key, item] : map) most = std::max({most, key.size(), longest(item)});
  return most;
}

// Every text of a record, through the key tables that read and write it.
template <class V>
std::size_t longest(const V& value) {
  if constexpr (cfg::keys::Described<V>) {
    std::size_t most = 0;
    cfg::keys::for_each_key<V>([&](const auto& k) { most = std::max(most, longest(value.*(k.member))); });
    return most;
  } else {
    return 0;  // numbers, flags, bands
  }
}

struct ListCount {
  std::string_view section;
  std::size_t count;
};

}  // namespace

std::size_t text_bound(const cfg::ProxyConfig& in_force) { return std::max(max_string_bytes, longest(in_force)); }

std::vector<std::string> oversized_lists(const cfg::ProxyConfig& in_force) {
  const auto& discovery = in_force.discovery;
  const ListCount lists[] = {
      {"[[traditional]] radios", in_force.traditional.size()},
      {"[[composite]] radios", in_force.composite.size()},
      {"[[rtl]] dongles", in_force.rtl.size()},
      {"[[flex1500]] radios", in_force.flex1500.size()},
      {"hidden radios ([discovery] disabled)", discovery.disabled.size()},
      {"radio names ([discovery.names])", discovery.names.size()},
      {"receive-only lists ([discovery.rx_only])", discovery.rx_only.size()},
      {"manual hosts ([[discovery.hosts]])", discovery.hosts.size()},
      {"hooks ([discovery.hooks])", discovery.hooks.size()},
  };
  std::vector<std::string> said;
  for (const auto& [section, count] : lists) {
    if (count <= max_list_entries) continue;
    said.push_back(fmt::format("the file holds {} {}, more than the {} a save from this page can hold: no save can be "
                               "made here until the file holds fewer (`corvat-proxy configure` or an editor can "
                               "remove them)",
                               count, section, max_list_entries));
  }
  return said;
}

}  // namespace corvat::proxy::config_api
