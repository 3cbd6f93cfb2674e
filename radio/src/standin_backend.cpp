// Stand-in for the DSP backends (see backend_api.hpp): the full chains' DSP objects are built
// so their tuned frequencies can be written; every setter is recorded and otherwise ignored.
#include <variant>

#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/backend_api.hpp"

namespace corvat::radio {

namespace {
// True only when the profile variant holds the Full alternative; for any other alternative both
// constructors below leave full_ null and build no DSP object.
bool is_full(const radio_messages::DspProfile& profile) {
  return std::holds_alternative<radio_messages::dsp_profile::Full>(profile);
}
}  // namespace

// The mode goes both to the RxDsp and to mode_, so the mode is remembered even when the profile
// gives no RxDsp to hold it.
RxBackend::RxBackend(const radio_messages::DspProfile& profile, radio_messages::Mode mode, std::uint32_t iq_rate,
                     std::size_t block_size)
    : full_(is_full(profile) ? std::make_unique<dsp::RxDsp>(mode, iq_rate, block_size) : nullptr), mode_(mode) {}
// Moving hands over the DSP object itself, not a copy: a pointer got from full() earlier stays
// good but now belongs to the new backend, and the moved-from one returns null.
RxBackend::RxBackend(RxBackend&&) noexcept = default;
RxBackend& RxBackend::operator=(RxBackend&&) noexcept = default;
// Defined here, where rx.hpp is included, because destroying full_ needs the complete RxDsp type.
RxBackend::~RxBackend() = default;

// Null unless the profile was Full, so callers must check it. The backend keeps ownership.
dsp::RxDsp* RxBackend::full() noexcept { return full_.get(); }

// A whole state leaves one entry: the single setters are not called for its parts, and mode_ stays
// as it was.
void RxBackend::apply_rx_state(const radio_messages::RxState&, radio_messages::FilterSize) {
  calls.emplace_back("apply_rx_state");
}
void RxBackend::set_mode(radio_messages::Mode mode) {
  mode_ = mode;
  calls.emplace_back("set_mode");
}
// Only the name is kept: set_filter(100, 2800) followed by set_filter(300, 2700) leaves two equal
// "set_filter" entries, telling order and number of calls but not values.
void RxBackend::set_filter(std::int32_t, std::int32_t) { calls.emplace_back("set_filter"); }
void RxBackend::set_filter_size(radio_messages::FilterSize) { calls.emplace_back("set_filter_size"); }
void RxBackend::set_cw_pitch(std::uint32_t) { calls.emplace_back("set_cw_pitch"); }
void RxBackend::set_nr_mode(radio_messages::NrMode) { calls.emplace_back("set_nr_mode"); }
void RxBackend::set_nr_reduction(double) { calls.emplace_back("set_nr_reduction"); }
void RxBackend::set_nr_strength(float) { calls.emplace_back("set_nr_strength"); }
void RxBackend::set_nr_release_ms(float) { calls.emplace_back("set_nr_release_ms"); }
void RxBackend::set_nr_threshold_db(float) { calls.emplace_back("set_nr_threshold_db"); }
void RxBackend::set_nr_knee_db(float) { calls.emplace_back("set_nr_knee_db"); }
void RxBackend::set_nb_enabled(bool) { calls.emplace_back("set_nb_enabled"); }
void RxBackend::set_nb_threshold(double) { calls.emplace_back("set_nb_threshold"); }
void RxBackend::set_anf_enabled(bool) { calls.emplace_back("set_anf_enabled"); }
void RxBackend::set_agc_mode(radio_messages::AgcMode) { calls.emplace_back("set_agc_mode"); }
void RxBackend::set_agc_decay_ms(float) { calls.emplace_back("set_agc_decay_ms"); }
void RxBackend::set_agc_target_db(float) { calls.emplace_back("set_agc_target_db"); }
void RxBackend::set_agc_fixed_gain_db(double) { calls.emplace_back("set_agc_fixed_gain_db"); }
void RxBackend::set_squelch(bool, double) { calls.emplace_back("set_squelch"); }

// block_size_ is kept because set_mode must pass it to the TxDsp again on each change.
TxBackend::TxBackend(const radio_messages::DspProfile& profile, radio_messages::Mode mode, std::size_t block_size)
    : full_(is_full(profile) ? std::make_unique<dsp::TxDsp>(mode, block_size) : nullptr),
      mode_(mode),
      block_size_(block_size) {}
TxBackend::TxBackend(TxBackend&&) noexcept = default;
TxBackend& TxBackend::operator=(TxBackend&&) noexcept = default;
TxBackend::~TxBackend() = default;

dsp::TxDsp* TxBackend::full() noexcept { return full_.get(); }

void TxBackend::apply_tx_state(const radio_messages::TxState&, double, radio_messages::FilterSize) {
  calls.emplace_back("apply_tx_state");
}
void TxBackend::set_mode(radio_messages::Mode mode) {
  mode_ = mode;
  // This setter also reaches the DSP object when there is one. The entry is added after that call,
  // so an exception from it would leave mode_ changed and nothing recorded.
  if (full_) full_->set_mode(mode, block_size_);
  calls.emplace_back("set_mode");
}
void TxBackend::set_tx_filter(std::int32_t, std::int32_t) { calls.emplace_back("set_tx_filter"); }
void TxBackend::set_tx_filter_size(radio_messages::FilterSize) { calls.emplace_back("set_tx_filter_size"); }
void TxBackend::set_cw_pitch(double) { calls.emplace_back("set_cw_pitch"); }
void TxBackend::set_cessb(bool) { calls.emplace_back("set_cessb"); }
void TxBackend::set_cw_rise_time_ms(double) { calls.emplace_back("set_cw_rise_time_ms"); }

}  // namespace corvat::radio
