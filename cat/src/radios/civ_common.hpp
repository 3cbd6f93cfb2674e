// The CI-V exchanges that the Icom-dialect drivers (Icom stock, X6100) share: same
// commands, same sub-commands, same reply checks.
#pragma once

#include <span>
#include <vector>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/smeter.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat::civ_ops {

using Data = std::vector<std::uint8_t>;

inline constexpr std::uint64_t max_bcd_hz = 9'999'999'999;
inline constexpr smeter::Point icom_smeter[] = {{0, -54},  {10, -48}, {30, -36}, {60, -24},
                                                {90, -12}, {120, 0},  {241, 64}};

std::uint8_t mode_code(CatMode mode);
CatMode mode_of(std::uint8_t code);
std::uint8_t level_sub(LevelKind kind);
std::uint8_t meter_sub(MeterKind kind);
std::uint8_t function_sub(FunctionKind kind);
// [selector] followed by the 5 BCD bytes of hz, least significant pair first.
Data with_freq(std::optional<std::uint8_t> selector, std::uint64_t hz);

CatTask<std::uint64_t> read_frequency(CivTransport& civ);
CatTask<void> set_frequency(CivTransport& civ, std::uint64_t hz);
CatTask<void> select_vfo(CivTransport& civ, Vfo vfo);
CatTask<bool> read_split(CivTransport& civ);
CatTask<void> set_split(CivTransport& civ, bool on);
// Command 0x25: the active VFO is selector 0x00, the other one 0x01.
CatTask<void> set_vfo_frequency(CivTransport& civ, std::uint8_t selector, std::uint64_t hz);
CatTask<std::uint64_t> read_vfo_frequency(CivTransport& civ, std::uint8_t selector);
CatTask<void> vfo_swap(CivTransport& civ);
CatTask<bool> read_ptt(CivTransport& civ);
CatTask<void> set_ptt(CivTransport& civ, bool on);
// Transceiver::release_at_let_go for a CI-V radio: its PTT off.
void release_at_let_go(CivTransport& civ, bool armed);
// A BCD pair reading (0 to 9999; the radios send 0 to 255) over 255, at most 1.0.
CatTask<float> read_fraction(CivTransport& civ, std::uint8_t cmd, std::uint8_t sub);
CatTask<float> read_smeter(CivTransport& civ, std::span<const smeter::Point> table);
CatTask<void> set_level_raw(CivTransport& civ, LevelKind kind, std::uint32_t raw);
CatTask<void> set_function(CivTransport& civ, FunctionKind kind, std::uint8_t value);

}  // namespace corvat::cat::civ_ops
