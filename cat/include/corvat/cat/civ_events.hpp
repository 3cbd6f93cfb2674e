// The listeners on a CI-V transport's unsolicited frames that turn them into CatEvents:
// transceive frequency frames (every CI-V driver) and the Icom scope's sweeps, which the
// radio sends split into divisions (drivers whose model has a scope).
//
//   icom::spawn_event_task(executor, civ, events_tx, "IC-7300");
//   scope::spawn_assembler(executor, civ.subscribe(), events_tx, "IC-7300");
//
// Both run detached and end when the frame broadcast closes; neither sends to the radio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

namespace icom {

// The frequency a frame from the radio says it is on: a transceive frame (command 0x00 with
// exactly 5 BCD bytes), or a frequency read's answer (0x03) passed on as it came too late.
std::optional<std::uint64_t> transceive_frequency(const civ::Frame& frame);

// Subscribes to the transport's frames (the task keeps only the subscription, not the
// transport) and turns frequency frames into CatEvent::Frequency.
void spawn_event_task(const boost::asio::any_io_executor& executor, const CivTransport& transport,
                      base::BroadcastSender<CatEvent> events, std::string name);

}  // namespace icom

namespace scope {

inline constexpr std::size_t max_points = 2048;
inline constexpr std::uint8_t full_scale = 160;

// Joins the divisions of one sweep (command 0x27, sub 0x00). A division out of order,
// from another receiver or with another count abandons the sweep in progress.
class Assembler {
 public:
  Assembler() { points_.reserve(max_points); }
  // The whole sweep when `frame` completes one.
  std::optional<ScopeSweep> on_frame(const civ::Frame& frame);
 private:
  std::vector<std::uint8_t> points_;
  std::uint64_t center_ = 0;
  std::uint64_t span_ = 0;
  std::uint8_t expected_ = 0;  // 0: no sweep in progress
  std::uint8_t total_ = 0;
  std::uint8_t receiver_ = 0;
};

void spawn_assembler(const boost::asio::any_io_executor& executor, base::BroadcastReceiver<civ::Frame> frames,
                     base::BroadcastSender<CatEvent> events, std::string name);

}  // namespace scope

}  // namespace corvat::cat
