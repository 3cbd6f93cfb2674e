// What the proxy refuses in a configuration that reads correctly: a CAT model it does not
// know, and two radios that cannot be told apart. The file loader and the configuration
// API refuse the same things, so a file the API saved always starts the proxy again.
//
//   for (const auto& p : config::problems(cfg)) log(p.section, p.index, p.key, p.reason);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/config/config.hpp"

namespace corvat::config {

struct Problem {
  std::string_view section;  // the list: "traditional" or "rtl"
  std::size_t index = 0;     // the entry in that list, from 0
  std::string_view key;      // the key at fault; empty for the entry as a whole
  std::string reason;
};

// Every problem, in the order of the lists and their entries.
std::vector<Problem> problems(const ProxyConfig& config);

// "x6100, qmx, ic7300, …": the model words a `radio` key takes.
std::string model_names();

}  // namespace corvat::config
