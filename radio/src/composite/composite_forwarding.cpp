// The composite's forwarding tasks: child events onto the merged queue, and the receive
// audio and spectrum streams from the children to the client. Blocks and rows are moved,
// and changed in place.
#include <algorithm>
#include <utility>

#include "composite/composite_core.hpp"

namespace corvat::radio::detail {

boost::asio::awaitable<void> forward_child_events(std::size_t child, base::Receiver<RadioEvent> events,
                                                  base::Sender<ChildEvent> merged) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    // Built apart from the co_await: g++ 12 copies an aggregate temporary made inside a
    // co_await expression bitwise, which corrupts a short string's inline buffer.
    ChildEvent entry{child, std::move(*event)};
    auto sent = co_await merged.send(std::move(entry));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> forward_rx_audio(base::Receiver<std::vector<float>> audio,
                                              base::Sender<std::vector<float>> sink, std::shared_ptr<TxShared> shared,
                                              bool mute) {
  for (;;) {
    auto block = co_await audio.recv();
    if (!block) break;
    // A muted block keeps its length: the client's playout keeps its pace through a transmission.
    if (mute && shared->tx_active.load()) std::ranges::fill(*block, 0.0f);
    auto sent = co_await sink.send(std::move(*block));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> drain_rx_audio(base::Receiver<std::vector<float>> audio) {
  for (;;) {
    auto block = co_await audio.recv();
    if (!block) co_return;
  }
}

boost::asio::awaitable<void> forward_spectrum(base::Receiver<spectrum::SpectrumFrame> rows,
                                              base::Sender<spectrum::SpectrumFrame> out,
                                              std::shared_ptr<TxShared> shared, bool freeze, Correction correction) {
  for (;;) {
    auto row = co_await rows.recv();
    if (!row) break;
    // The receiver's own transmitter overloads it: its rows while transmitting show nothing useful.
    if (freeze && shared->tx_active.load()) continue;
    row->center_hz = uncorrected_hz(row->center_hz, correction.offset_hz, correction.ppm);
    auto sent = co_await out.send(std::move(*row));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> forward_rows(base::Receiver<spectrum::SpectrumFrame> rows,
                                          base::Sender<spectrum::SpectrumFrame> out) {
  for (;;) {
    auto row = co_await rows.recv();
    if (!row) break;
    const auto sent = co_await out.send(std::move(*row));
    if (!sent) co_return;
  }
}

}  // namespace corvat::radio::detail
