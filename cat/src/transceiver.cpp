/*
 * Gives Transceiver its base behaviour. Most operations answer through one helper with an
 * unsupported error that carries the operation's name, while the plain queries return empty or
 * default values. Tuning a chosen VFO does real work: it is built from read_vfo, set_vfo and
 * set_frequency, awaited strictly one after another, and switches to the other VFO and back when
 * the wanted one is not active.
 */
#include "corvat/cat/transceiver.hpp"

#include "corvat/base/log.hpp"

namespace corvat::cat {

namespace {
constexpr std::string_view transceiver_log_target = "corvat_cat::transceiver";

// A coroutine, so the refusal reaches the caller through co_await like any other outcome.
template <class T>
CatTask<T> unsupported(const char* operation) {
  co_return std::unexpected(CatError::unsupported(operation));
}

std::string_view vfo_letter(Vfo vfo) { return vfo == Vfo::A ? "A" : "B"; }
}  // namespace

std::string_view to_string(ControlLine line) noexcept { return line == ControlLine::Dtr ? "DTR" : "RTS"; }

CatTask<void> Transceiver::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  auto active = co_await read_vfo();
  if (!active) co_return std::unexpected(active.error());
  // Already on the wanted VFO: nothing is switched, so nothing has to be restored.
  if (*active == vfo) co_return co_await set_frequency(hz);
  auto selected = co_await set_vfo(vfo);
  // Stops before tuning, which could otherwise move the VFO that is still active.
  if (!selected) co_return selected;
  auto tuned = co_await set_frequency(hz);
  // Runs even when tuning failed, so that error does not leave the radio on the other VFO.
  auto restored = co_await set_vfo(*active);
  if (!restored)
    CORVAT_WARN(transceiver_log_target, "set_vfo_frequency: could not restore active VFO {}: {}", vfo_letter(*active),
                restored.error());
  // A tuning error outranks a restore error, which then appears in the log alone. After a good
  // tune, a failed restore is still returned although the frequency was set.
  if (!tuned) co_return tuned;
  co_return restored;
}

CatTask<std::uint64_t> Transceiver::read_vfo_frequency(Vfo) { return unsupported<std::uint64_t>("read_vfo_frequency"); }
CatTask<void> Transceiver::vfo_swap() { return unsupported<void>("vfo_swap"); }
CatTask<void> Transceiver::set_power(bool) { return unsupported<void>("set_power"); }
CatTask<bool> Transceiver::read_ptt() { return unsupported<bool>("read_ptt"); }
CatTask<std::uint8_t> Transceiver::read_function(FunctionKind) { return unsupported<std::uint8_t>("read_function"); }
CatTask<void> Transceiver::set_function(FunctionKind, std::uint8_t) { return unsupported<void>("set_function"); }
CatTask<std::uint32_t> Transceiver::read_filter_bw_hz() { return unsupported<std::uint32_t>("read_filter_bw_hz"); }
CatTask<void> Transceiver::send_cw_text(std::string) { return unsupported<void>("send_cw_text"); }
CatTask<void> Transceiver::set_cw_key(ControlLine, bool) { return unsupported<void>("set_cw_key"); }
CatTask<void> Transceiver::set_iq_mode(bool) { return unsupported<void>("set_iq_mode"); }
CatTask<void> Transceiver::set_cw_pitch_hz(std::uint32_t) { return unsupported<void>("set_cw_pitch_hz"); }
// For an empty ladder nearest_in_ladder returns no rung.
std::span<const std::uint32_t> Transceiver::filter_bw_ladder(CatMode, bool) const { return {}; }
CatTask<void> Transceiver::set_filter_bw_hz(CatMode, bool, std::uint32_t) {
  return unsupported<void>("set_filter_bw_hz");
}
CatTask<bool> Transceiver::read_iq_mode() { return unsupported<bool>("read_iq_mode"); }
CatTask<void> Transceiver::set_scope(bool) { return unsupported<void>("set_scope"); }
CatTask<void> Transceiver::set_scope_span(std::uint32_t) { return unsupported<void>("set_scope_span"); }
std::optional<NetworkAudio> Transceiver::take_network_audio() { return std::nullopt; }
LinkLoss Transceiver::link_loss() const { return LinkLoss{}; }
void Transceiver::release_at_let_go(bool) {}

}  // namespace corvat::cat
