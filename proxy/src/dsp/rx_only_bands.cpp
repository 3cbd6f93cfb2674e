/*
 * Keeps one receive-only band list for the whole process: setting it swaps the entire list, and
 * reading returns a copy the caller may extend.
 */
#include "rx_only_bands.hpp"

#include "corvat/base/shared_table.hpp"

namespace corvat::proxy::rx_only {
namespace {

base::SharedTable<config::BandList>& band_table() {
  static base::SharedTable<config::BandList> table;  // created on first use
  return table;
}

}  // namespace

void set_rx_only_bands(config::BandList bands) { band_table().replace(std::move(bands)); }

config::BandList rx_only_bands() { return band_table().copy(); }

}  // namespace corvat::proxy::rx_only
