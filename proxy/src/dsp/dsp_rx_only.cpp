#include "dsp_rx_only.hpp"

#include <algorithm>

#include "rx_only_bands.hpp"

namespace corvat::proxy::dsp {

namespace cmd = radio_messages::cmd;

void AskedFrequencies::ask(std::uint64_t hz) {
  std::lock_guard lock(mutex_);
  if (asked_.size() >= kept) asked_.erase(asked_.begin());
  asked_.push_back(hz);
}

template <class Pred>
bool AskedFrequencies::answer_through(Pred pred) {
  const auto last = std::ranges::find_if(asked_.rbegin(), asked_.rend(), pred);
  if (last == asked_.rend()) return false;
  asked_.erase(asked_.begin(), last.base());
  return true;
}

void AskedFrequencies::reported_rx(std::uint64_t hz) {
  std::lock_guard lock(mutex_);
  if (!answer_through([hz](std::uint64_t asked) { return asked == hz; })) asked_.clear();
}

void AskedFrequencies::reported_vfos(std::uint64_t a, std::uint64_t b) {
  std::lock_guard lock(mutex_);
  (void)answer_through([a, b](std::uint64_t asked) { return asked == a || asked == b; });
}

std::optional<std::uint64_t> AskedFrequencies::first_in_band(const radio::BandGate& gate) const {
  std::lock_guard lock(mutex_);
  for (const auto hz : asked_)
    if (auto in = gate.in_band(hz)) return in;
  return std::nullopt;
}

config::BandList session_rx_only_bands(const config::BandList& radio_bands) {
  config::BandList bands = rx_only::rx_only_bands();
  bands.insert(bands.end(), radio_bands.begin(), radio_bands.end());
  return bands;
}

RxOnlyGate::RxOnlyGate(config::BandList bands, TxFrequencyCells frequencies, std::shared_ptr<radio::BandGate> shared)
    : bands_(shared ? std::move(shared) : std::make_shared<radio::BandGate>()), frequencies_(std::move(frequencies)) {
  (void)bands_->replace(std::move(bands));
  // One change waiting is enough: the watch reads the bands in force when it wakes.
  auto [tx, rx] = base::channel<BandsChanged>(1);
  changed_ = std::move(tx);
  changes_.emplace(std::move(rx));
}

std::optional<std::uint64_t> RxOnlyGate::blocks_tx() const {
  const std::uint64_t rx = frequencies_.rx0_freq_hz->load(std::memory_order_relaxed);
  const std::uint64_t tx = frequencies_.tx_freq_hz->load(std::memory_order_relaxed);
  if (const auto hz = bands_->forbids(rx, tx)) return hz;
  return frequencies_.asked->first_in_band(*bands_);
}

void RxOnlyGate::asked(const radio_messages::RadioCommand& command) const {
  std::optional<std::uint64_t> hz;
  if (const auto* f = command.get_if<cmd::SetRxFrequency>(); f && f->rx == 0) hz = f->freq;
  if (const auto* a = command.get_if<cmd::SetVfoAFrequency>()) hz = a->value;
  if (const auto* b = command.get_if<cmd::SetVfoBFrequency>()) hz = b->value;
  if (hz) frequencies_.asked->ask(*hz);
}

config::BandList RxOnlyGate::bands() const { return bands_->bands(); }

bool RxOnlyGate::replace(config::BandList bands) {
  if (!bands_->replace(std::move(bands))) return false;
  (void)changed_.try_send(BandsChanged{});
  return true;
}

std::optional<base::Receiver<BandsChanged>> RxOnlyGate::take_changes() {
  std::lock_guard lock(changes_mutex_);
  return std::exchange(changes_, std::nullopt);
}

}  // namespace corvat::proxy::dsp
