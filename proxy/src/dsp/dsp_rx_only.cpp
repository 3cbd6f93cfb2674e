#include "dsp_rx_only.hpp"

#include <algorithm>

#include "rx_only_bands.hpp"

namespace corvat::proxy::dsp {

config::BandList session_rx_only_bands(const config::BandList& radio_bands) {
  config::BandList bands = rx_only::rx_only_bands();
  bands.insert(bands.end(), radio_bands.begin(), radio_bands.end());
  return bands;
}

std::optional<std::uint64_t> RxOnlyGate::blocks_tx() const noexcept {
  if (bands_.empty()) return std::nullopt;
  const std::uint64_t rx = frequencies_.rx0_freq_hz->load(std::memory_order_relaxed);
  if (rx == 0) return 0;
  const auto inside = [&](std::uint64_t hz) {
    return std::ranges::any_of(bands_, [hz](const config::RxOnlyBand& b) { return b.contains(hz); });
  };
  if (inside(rx)) return rx;
  const std::uint64_t tx = frequencies_.tx_freq_hz->load(std::memory_order_relaxed);
  if (tx != 0 && inside(tx)) return tx;
  return std::nullopt;
}

}  // namespace corvat::proxy::dsp
