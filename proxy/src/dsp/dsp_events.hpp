// The radio's events as media-channel messages: state and status (0xA3) and meters (0xA2),
// each with a sub-type byte, plus the session's receive-only bands at its start and the
// radio's error texts.
//
//   std::vector<std::uint8_t> frame;
//   if (dsp::build_event_frame(event, frame)) co_await sink.send(frame);
//   co_spawn(ex, dsp::event_sender(bands, events, sink, stop, cells, clock), detached);
//
// Receiver and transmitter state records (JSON) go out at most once per second per kind; the
// updates in between are merged and the newest is sent with the next tick, carrying receiver
// 0's frequency, mode and pass band as reported since. The session's
// cells (its on-air state among them) follow each event as the radio reports it, however far
// behind the channel is: the frames wait for the channel in a queue of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/config/config.hpp"
#include "corvat/radio/events.hpp"
#include "dsp_media.hpp"
#include "dsp_rx_only.hpp"

namespace corvat::proxy::dsp {

inline constexpr std::uint8_t frame_meters = 0xA2;
inline constexpr std::uint8_t frame_events = 0xA3;
// The 0xA3 sub-type of a radio task's error for the operator: its text, UTF-8, to the end.
inline constexpr std::uint8_t frame_error = 19;

// The frame of one event, written into `out` (emptied first). False for the events that
// are not sent to the client (and for the JSON state records, which `event_sender` frames).
bool build_event_frame(const radio::RadioEvent& event, std::vector<std::uint8_t>& out);
// An `Error` event is 0xA3 19 and the operator's text in UTF-8 (at most `error_text_limit`
// bytes, cut at a character boundary). A radio's link going and coming back is told the same
// way: the session has no other text for the operator.
inline constexpr std::size_t error_text_limit = 1024;
// 0xA3 19 and the text (`out` emptied first).
void build_error_frame(std::string_view text, std::vector<std::uint8_t>& out);
// Sends the Error frame of `text` to the client (a session whose radio never started has no
// event sender); false when the send failed.
boost::asio::awaitable<bool> send_error(MediaSink& sink, std::string text);
// 0xA3 14: the count (at most 255) and that many bands, low and high as u64.
void build_band_frame(std::span<const config::RxOnlyBand> bands, std::vector<std::uint8_t>& out);

// Keeps the newest record pending; its origin survives only when every merged update had
// the same one.
template <class State>
void merge_pending(std::optional<State>& pending, State update) {
  if (pending && pending->origin != update.origin) update.origin.reset();
  pending = std::move(update);
}

// A report of receiver 0's frequency, mode or pass band that comes while a receiver record is
// held back is newer than that record, and is sent before it: the record carries it when it
// goes, so that what the page is told last is what the radio has last (a mode change followed
// by the knob's steps, its record sent a second later, would tune the page back).
void follow_pending(std::optional<radio_messages::RxState>& pending, const radio::RadioEvent& event);

// The frames the event sender holds while the channel has no room, as many as the radio's own
// event queue; those that come while it is full are dropped.
inline constexpr std::size_t frame_backlog = radio::event_queue_capacity;

// What the event sender keeps up to date for the other tasks of the session.
struct EventSenderCells {
  TxFrequencyCells frequencies;
  // The radio's dual watch, read by the audio sender (the second audio stream).
  Cell<bool> second_channel;
  // The session's media state: each event is applied to it (receiver 0's mode, pass band and
  // CW pitch as the radio reports them).
  std::shared_ptr<MediaStateCell> media;
};

boost::asio::awaitable<void> event_sender(config::BandList bands, base::Receiver<radio::RadioEvent> events,
                                          std::shared_ptr<MediaSink> sink, base::Notify stop, EventSenderCells cells,
                                          base::Clock& clock);

}  // namespace corvat::proxy::dsp
