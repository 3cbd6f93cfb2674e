#include "corvat/devices/registry.hpp"

#include "corvat/base/shared_table.hpp"

namespace corvat::devices::registry {
namespace {

base::SharedTable<std::vector<config::CompositeEntry>>& composite_list() {
  static base::SharedTable<std::vector<config::CompositeEntry>> list;  // created on first use
  return list;
}

}  // namespace

void set_composites(std::vector<config::CompositeEntry> composites) { composite_list().replace(std::move(composites)); }

std::vector<config::CompositeEntry> composites() { return composite_list().copy(); }

}  // namespace corvat::devices::registry
