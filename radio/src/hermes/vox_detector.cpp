/*
 * Feeds microphone samples to the VOX and keeps enough of them that an over it keys can open with
 * the start of the word. While not keyed, each read joins a short history and is tested sample by
 * sample; while keyed, the history is dropped and the read goes through whole.
 */
#include "hermes/vox_detector.hpp"

#include <algorithm>
#include <cmath>

#include "hermes/tx_sequencer.hpp"

namespace corvat::radio::detail {

VoxDetector::VoxDetector() : vox_(48'000) { heard_.reserve(onset_lead + TxSequencer::max_block); }

void VoxDetector::configure(const radio_messages::TxState& tx) {
  if (configured_ && tx.vox_threshold == threshold_ && tx.vox_delay_ms == delay_ms_) return;
  configured_ = true;
  threshold_ = tx.vox_threshold;
  delay_ms_ = tx.vox_delay_ms;
  vox_.set_enabled(true);
  // The floor turns a threshold of 0 into -200 dB instead of minus infinity.
  vox_.set_threshold_db(20.0 * std::log10(std::max(threshold_, 1e-10)));
  vox_.set_hang_ms(static_cast<double>(delay_ms_));
}

void VoxDetector::reset() {
  vox_.reset();
  heard_.clear();
  onset_from_ = 0;
}

void VoxDetector::hear(std::span<IqSample> samples, const radio_messages::TxState& tx, bool keyed) {
  configure(tx);
  if (keyed) {
    heard_.clear();
    onset_from_ = 0;
    vox_.process(samples);
    return;
  }
  if (heard_.size() > onset_lead) heard_.erase(heard_.begin(), heard_.end() - onset_lead);
  const std::size_t start = heard_.size();
  heard_.insert(heard_.end(), samples.begin(), samples.end());
  onset_from_ = heard_.size();
  // Sample by sample until it trips, to know where the sound that tripped it began.
  std::size_t k = 0;
  while (k < samples.size() && !vox_.active()) vox_.process(samples.subspan(k++, 1));
  if (!vox_.active()) return;
  const std::size_t tripped = start + (k > 0 ? k - 1 : 0);
  // With 960 samples of history and a trip on the read's 101st sample, tripped is 1060 and the
  // onset starts at 100.
  onset_from_ = tripped > onset_lead ? tripped - onset_lead : 0;
  vox_.process(samples.subspan(k));
}

}  // namespace corvat::radio::detail
