#include "dsp_rx_only.hpp"

#include <algorithm>

#include "rx_only_bands.hpp"

namespace corvat::proxy::dsp {

config::BandList session_rx_only_bands(const config::BandList& radio_bands) {
  config::BandList bands = rx_only::rx_only_bands();
  bands.insert(bands.end(), radio_bands.begin(), radio_bands.end());
  return bands;
}

RxOnlyGate::RxOnlyGate(config::BandList bands, TxFrequencyCells frequencies)
    : bands_(std::make_shared<const config::BandList>(std::move(bands))), frequencies_(std::move(frequencies)) {
  // One change waiting is enough: the watch reads the bands in force when it wakes.
  auto [tx, rx] = base::channel<BandsChanged>(1);
  changed_ = std::move(tx);
  changes_.emplace(std::move(rx));
}

std::shared_ptr<const config::BandList> RxOnlyGate::current() const {
  std::lock_guard lock(mutex_);
  return bands_;
}

std::optional<std::uint64_t> RxOnlyGate::blocks_tx() const {
  const auto held = current();
  const auto& bands = *held;
  if (bands.empty()) return std::nullopt;
  const std::uint64_t rx = frequencies_.rx0_freq_hz->load(std::memory_order_relaxed);
  if (rx == 0) return 0;
  const auto inside = [&](std::uint64_t hz) {
    return std::ranges::any_of(bands, [hz](const config::RxOnlyBand& b) { return b.contains(hz); });
  };
  if (inside(rx)) return rx;
  const std::uint64_t tx = frequencies_.tx_freq_hz->load(std::memory_order_relaxed);
  if (tx != 0 && inside(tx)) return tx;
  return std::nullopt;
}

config::BandList RxOnlyGate::bands() const { return *current(); }

bool RxOnlyGate::replace(config::BandList bands) {
  {
    std::lock_guard lock(mutex_);
    if (*bands_ == bands) return false;
    bands_ = std::make_shared<const config::BandList>(std::move(bands));
  }
  (void)changed_.try_send(BandsChanged{});
  return true;
}

std::optional<base::Receiver<BandsChanged>> RxOnlyGate::take_changes() {
  std::lock_guard lock(mutex_);
  return std::exchange(changes_, std::nullopt);
}

}  // namespace corvat::proxy::dsp
