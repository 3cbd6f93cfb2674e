// What the proxy refuses to write into a configuration that reads correctly: a CAT model it
// does not know, and two radios that cannot be told apart. The configuration API and the
// terminal configurator refuse the same things, so what they save loads cleanly again. A
// stored file written before these rules still starts: tolerate() names each problem and
// keeps the station running.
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

// What a stored file that breaks these rules runs as, each problem's reason followed by it:
// a radio whose id another one already has is given the first free "<id>-2", "<id>-3", …
// (so both stay where they are in the list, at the addresses clients know), and a model
// word nothing knows runs as an X6100, which speaks plain CI-V, as it always did.
std::vector<Problem> tolerate(ProxyConfig& config);

// "x6100, qmx, ic7300, …": the model words a `radio` key takes.
std::string model_names();

}  // namespace corvat::config
