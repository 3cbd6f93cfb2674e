/*
 * Decides whether a session may transmit where it is tuned, from the process-wide bands joined
 * with the radio's own, and tells apart the commands that key the transmitter.
 */
#include "dsp_rx_only.hpp"

#include <algorithm>

#include "corvat/proxy/rx_only_bands.hpp"

namespace corvat::proxy::dsp {

namespace rm = radio_messages;

config::BandList session_rx_only_bands(const config::BandList& radio_bands) {
  config::BandList bands = rx_only::rx_only_bands();
  bands.insert(bands.end(), radio_bands.begin(), radio_bands.end());
  return bands;
}

bool command_transmits(const rm::RadioCommand& command) noexcept {
  if (command.starts_transmission()) return true;
  // Switching VOX off and releasing a paddle do not count as transmitting, so keying can still be
  // ended.
  if (const auto* vox = command.get_if<rm::cmd::SetVoxEnabled>()) return vox->value;
  if (const auto* paddle = command.get_if<rm::cmd::KeyerPaddleEvent>())
    return paddle->value == rm::PaddleEvent::DitDown || paddle->value == rm::PaddleEvent::DashDown;
  if (const auto* tx = command.get_if<rm::cmd::ApplyTxState>())
    return tx->value.ptt || tx->value.tune_enabled || tx->value.vox_enabled;
  return false;
}

std::optional<std::uint64_t> RxOnlyGate::blocks_tx() const noexcept {
  if (bands_.empty()) return std::nullopt;
  const std::uint64_t rx = frequencies_.rx0_freq_hz->load(std::memory_order_relaxed);
  // An unset receive frequency blocks as well, reported as 0, so callers must test for a value and
  // not for a nonzero number.
  if (rx == 0) return 0;
  const auto inside = [&](std::uint64_t hz) {
    return std::ranges::any_of(bands_, [hz](const config::RxOnlyBand& b) { return b.contains(hz); });
  };
  if (inside(rx)) return rx;
  const std::uint64_t tx = frequencies_.tx_freq_hz->load(std::memory_order_relaxed);
  // An unset transmit frequency is skipped, leaving the decision to the receive frequency.
  if (tx != 0 && inside(tx)) return tx;
  return std::nullopt;
}

}  // namespace corvat::proxy::dsp
