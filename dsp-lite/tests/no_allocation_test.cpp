// The chains run on the radio task once per received block: after the first block has
// grown their buffers, a block of the same or a smaller size allocates nothing.
#include <complex>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/rx_q15.hpp"
#include "corvat/dsp-lite/tx.hpp"
#include "corvat/dsp-lite/tx_q15.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp_lite {
namespace {

using Iq = std::vector<std::complex<float>>;
using testing::complex_tone;

template <class Rx>
void switch_everything_on_rx(Rx& rx) {
  rx.set_nb_enabled(true);
  rx.set_anf_enabled(true);
  rx.set_eq_enabled(true);
  rx.set_squelch(true, 0.1f);
}
template <class Tx>
void switch_everything_on_tx(Tx& tx) {
  tx.set_vox_enabled(true);
  tx.set_eq_enabled(true);
  tx.set_leveler(true, -18.0f, 12.0f);
  tx.set_compressor_enabled(true);
  tx.set_cessb_enabled(true);
  tx.set_drive(200.0f);
  tx.set_key(true);
}
void switch_everything_on(LiteRx& rx) { switch_everything_on_rx(rx); }
void switch_everything_on(LiteRxQ15& rx) { switch_everything_on_rx(rx); }
void switch_everything_on(LiteTx& tx) { switch_everything_on_tx(tx); }
void switch_everything_on(LiteTxQ15& tx) { switch_everything_on_tx(tx); }

template <class Chain>
class NoAllocation : public ::testing::Test {};
using Chains = ::testing::Types<LiteRx, LiteRxQ15, LiteTx, LiteTxQ15>;
TYPED_TEST_SUITE(NoAllocation, Chains);

TYPED_TEST(NoAllocation, PerBlockInEveryModeWithEveryStageOn) {
  {
    testing::AllocationCounter probe;  // the counter sees what it should
    const std::vector<int> v(10);
    ASSERT_EQ(probe.count(), 1u);
  }
  for (std::size_t m = 0; m <= static_cast<std::size_t>(Mode::WFM); ++m) {
    const Mode mode = static_cast<Mode>(m);
    TypeParam chain(255);
    chain.set_mode(mode);
    switch_everything_on(chain);
    Iq block = complex_tone<float>(1024, 1000, 0.3);
    chain.process(block);  // grows the buffers once

    testing::AllocationCounter counter;
    for (std::size_t size : {1024u, 1024u, 512u, 1u, 0u, 1000u}) {
      Iq next = complex_tone<float>(size, 1000, 0.3);
      counter.reset();
      chain.process(next);
      EXPECT_EQ(counter.count(), 0u) << radio_messages::to_string(mode) << " block " << size;
    }
  }
}

}  // namespace
}  // namespace corvat::dsp_lite
