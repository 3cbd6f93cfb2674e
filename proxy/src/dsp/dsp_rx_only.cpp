#include "dsp_rx_only.hpp"

#include <algorithm>
#include <utility>

#include "corvat/radio/tuning.hpp"

#include "rx_only_bands.hpp"

namespace corvat::proxy::dsp {

namespace {

// Whether a report of receiver 0 on `hz` is of these VFOs: what they receive on (RIT and reverse
// included), or the frequency of the VFO selected (a radio that reports the VFO itself).
bool receives_on(const radio::VfoState& vfo, std::uint64_t hz) {
  return vfo.rx_frequency() == hz || (vfo.active_vfo == radio::Vfo::B ? vfo.vfo_b_hz : vfo.vfo_a_hz) == hz;
}

bool same_frequencies(const radio::VfoState& a, const radio::VfoState& b) {
  return a.rx_frequency() == b.rx_frequency() && a.tx_frequency() == b.tx_frequency();
}

}  // namespace

void AskedFrequencies::ask(const radio_messages::RadioCommand& command) {
  std::lock_guard lock(mutex_);
  const auto& from = asked_.empty() ? reported_ : asked_.back().after;
  auto next = radio::tuned(from, command, reach_);
  if (!next) return;
  // A report of receiver 0 from now on may be the radio's answer to this.
  vfos_just_reported_ = false;
  if (asked_.size() >= kept) answer(1);
  asked_.push_back(Ask{command, *next, ++sent_});
}

void AskedFrequencies::done(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  // The reports before this said where the radio is: the asks past are dropped, not taken as
  // where it stands (one refused left it elsewhere).
  std::erase_if(asked_, [count](const Ask& ask) { return ask.number <= count; });
  project();
}



void AskedFrequencies::answer(std::size_t count) {
  count = std::min(count, asked_.size());
  if (count == 0) return;
  reported_ = asked_[count - 1].after;
  asked_.erase(asked_.begin(), asked_.begin() + static_cast<std::ptrdiff_t>(count));
}

void AskedFrequencies::project() {
  auto vfo = reported_;
  for (auto& ask : asked_) {
    vfo = radio::tuned(vfo, ask.command, reach_).value_or(vfo);
    ask.after = vfo;
  }
}

void AskedFrequencies::reported_rx(std::uint64_t hz) {
  std::lock_guard lock(mutex_);
  const bool repeat = std::exchange(vfos_just_reported_, false) && receives_on(reported_, hz);
  const auto last = std::ranges::find_if(asked_.rbegin(), asked_.rend(),
                                         [hz](const Ask& ask) { return receives_on(ask.after, hz); });
  if (last != asked_.rend())
    answer(static_cast<std::size_t>(asked_.rend() - last));
  else if (!repeat)
    answer(1);
  // Where the radio is now, whatever it was asked.
  if (!receives_on(reported_, hz)) radio::apply_tuning(reported_, radio_messages::cmd::SetRxFrequency{0, hz});
  project();
}

void AskedFrequencies::reported_vfos(const radio::VfoState& vfo) {
  std::lock_guard lock(mutex_);
  const auto last = std::ranges::find_if(asked_.rbegin(), asked_.rend(),
                                         [&](const Ask& ask) { return same_frequencies(ask.after, vfo); });
  if (last != asked_.rend())
    answer(static_cast<std::size_t>(asked_.rend() - last));
  else if (!same_frequencies(reported_, vfo))
    answer(1);
  reported_ = vfo;
  vfos_just_reported_ = true;
  project();
}

std::optional<std::uint64_t> AskedFrequencies::forbids(const radio::BandGate& gate, std::uint64_t rx,
                                                        std::uint64_t tx) const {
  std::lock_guard lock(mutex_);
  // Never reported: judged as not known, whatever is asked.
  if (asked_.empty() || rx == 0) return gate.forbids(rx, tx);
  for (const auto& ask : asked_) {
    if (auto in = gate.in_band(ask.after.rx_frequency())) return in;
    if (auto in = gate.in_band(ask.after.tx_frequency())) return in;
  }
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
  return frequencies_.asked->forbids(*bands_, rx, tx);
}

void RxOnlyGate::asked(const radio_messages::RadioCommand& command) const { frequencies_.asked->ask(command); }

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
