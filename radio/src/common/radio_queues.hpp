// A radio object's five queues: commands in; events and the receive, monitor and transmit
// spectrum out. The object keeps the command receiver and the senders; the session takes the
// command sender and the receivers. Private to the radio library.
#pragma once

#include "corvat/base/channel.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::detail {

template <class RadioObject>
void make_radio_queues(RadioObject& radio) {
  auto [command_tx, command_rx] = base::channel<radio_messages::RadioCommand>(command_queue_capacity);
  auto [event_tx, event_rx] = base::channel<RadioEvent>(event_queue_capacity);
  auto [spectrum_tx, spectrum_rx] = base::channel<spectrum::SpectrumFrame>(spectrum_queue_capacity);
  auto [monitor_tx, monitor_rx] = base::channel<spectrum::SpectrumFrame>(spectrum_queue_capacity);
  auto [tx_spectrum_tx, tx_spectrum_rx] = base::channel<spectrum::SpectrumFrame>(spectrum_queue_capacity);
  radio.command_sender = std::move(command_tx);
  radio.command_receiver = std::move(command_rx);
  radio.event_sender = std::move(event_tx);
  radio.event_receiver = std::move(event_rx);
  radio.spectrum_sender = std::move(spectrum_tx);
  radio.spectrum_receiver = std::move(spectrum_rx);
  radio.monitor_spectrum_sender = std::move(monitor_tx);
  radio.monitor_spectrum_receiver = std::move(monitor_rx);
  radio.tx_spectrum_sender = std::move(tx_spectrum_tx);
  radio.tx_spectrum_receiver = std::move(tx_spectrum_rx);
}

}  // namespace corvat::radio::detail
