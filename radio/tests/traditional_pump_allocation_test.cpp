// A CAT radio's 10 ms audio pump allocates nothing per tick once it runs: the session's
// stereo blocks and the panadapter's rows are buffers the session gave back to the frame
// pool, and every other buffer keeps its size from tick to tick.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "traditional_station.hpp"

namespace corvat::radio::traditional_pump_allocation_test {
namespace {

using traditional_station::Station;

struct Counts {
  std::size_t allocations = 0;
  std::size_t blocks = 0;  // stereo blocks the session received
  std::size_t rows = 0;    // panadapter rows
};

// `ticks` ticks of a stereo card delivering 10 ms each and the operator talking while `ptt`;
// the session takes everything after each tick and gives the buffers back.
Counts run(Station& st, int ticks, bool ptt) {
  std::vector<float> card(2 * 480);
  std::vector<float> voice(480);
  for (std::size_t i = 0; i < 480; ++i) {
    card[2 * i] = card[2 * i + 1] = 0.3f * std::sin(0.13f * static_cast<float>(i));
    voice[i] = 0.2f * std::sin(0.09f * static_cast<float>(i));
  }
  std::vector<float> played(48'000);
  st.state.tx.ptt = ptt;
  Counts counts;
  testing::AllocationCounter counter;
  for (int t = 0; t < ticks; ++t) {
    st.card_rx.push(card);
    st.mic_writer->push(voice);
    st.tick();
    while (auto block = st.rx_out_rx.try_recv()) {
      ++counts.blocks;
      st.pool->put(std::move(*block));
    }
    while (auto row = st.spectrum_rx.try_recv()) {
      ++counts.rows;
      st.pool->put(std::move(row->bins));
    }
    st.card_tx.pop(played);
  }
  counts.allocations = counter.count();
  return counts;
}

TEST(TraditionalPumpAllocation, ReceivingAndTransmittingTicksAllocateNothingOfTheirOwn) {
  base::log::Capture quiet("warn");  // the transmit path's diagnostic line is text
  for (bool ptt : {false, true}) {
    SCOPED_TRACE(ptt ? "transmitting voice through the full chain" : "receiving");
    Station st(2, 2);
    (void)run(st, 300, ptt);  // buffers grow to their working size, the pool fills
    const Counts c = run(st, 500, ptt);
    EXPECT_EQ(c.blocks, 500u);
    EXPECT_EQ(c.rows, 500u * 480 / 2048);
    // The session's queues keep their values in std::deque, which takes a new chunk every
    // dozen or so values: that is all. A block or a row allocated per send would be one per send.
    EXPECT_LT(c.allocations, (c.blocks + c.rows) / 8) << c.allocations;
  }
}

}  // namespace
}  // namespace corvat::radio::traditional_pump_allocation_test
