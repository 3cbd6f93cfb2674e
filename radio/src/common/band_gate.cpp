/*
 * Keeps the receive-only bands as an immutable list behind a shared pointer. Readers copy the
 * pointer under the mutex and search after releasing it, so a replacement never alters a list that
 * a check is still reading.
 */
#include "corvat/radio/band_gate.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace corvat::radio {

namespace {

bool inside(const config::BandList& bands, std::uint64_t hz) {
  return std::ranges::any_of(bands, [hz](const config::RxOnlyBand& b) { return b.contains(hz); });
}

}  // namespace

BandGate::BandGate(config::BandList bands) : bands_(std::make_shared<const config::BandList>(std::move(bands))) {}

std::shared_ptr<const config::BandList> BandGate::current() const {
  std::lock_guard lock(mutex_);
  return bands_;
}

std::optional<std::uint64_t> BandGate::in_band(std::uint64_t hz) const {
  if (inside(*current(), hz)) return hz;
  return std::nullopt;
}

std::optional<std::uint64_t> BandGate::forbids(std::uint64_t rx_hz, std::uint64_t tx_hz) const {
  const auto held = current();
  const auto& bands = *held;
  if (bands.empty()) return std::nullopt;
  // With any band in force, an unset receive frequency is refused and reported as 0 Hz, whereas a
  // transmit frequency of zero is skipped below.
  if (rx_hz == 0) return 0;
  if (inside(bands, rx_hz)) return rx_hz;
  if (tx_hz != 0 && inside(bands, tx_hz)) return tx_hz;
  return std::nullopt;
}

config::BandList BandGate::bands() const { return *current(); }

bool BandGate::replace(config::BandList bands) {
  std::lock_guard lock(mutex_);
  // An equal list keeps the current pointer, so true means the bands really changed.
  if (*bands_ == bands) return false;
  bands_ = std::make_shared<const config::BandList>(std::move(bands));
  return true;
}

std::string refusal_text(std::string_view what, std::uint64_t hz) {
  return fmt::format("{} refused — {} Hz is in a receive-only band", what, hz);
}

std::string retune_refusal_text(std::uint64_t hz) {
  return fmt::format("Not retuned while transmitting: {} Hz is in a receive-only band", hz);
}

}  // namespace corvat::radio
