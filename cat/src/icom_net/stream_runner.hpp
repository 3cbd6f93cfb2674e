// The loop every Icom network stream (control, CI-V, audio) runs once it is up: it
// serves the radio's datagrams, pings every 500 ms, sends an idle packet after 100 ms of quiet
// and asks every 100 ms for what went missing; the stream's own duties (the CI-V link's pipe
// and open resends, the audio's transmit queue, the control stream's token renewal and silence
// watch) come in as extra sources with their handlers.
//
//   struct CivLog {   // log target and stream name of its lines, and what a late tick does
//     static constexpr std::string_view target = "…", kind = "CI-V";
//     static constexpr base::MissedTick missed = base::MissedTick::burst;
//   };
//   co_await run_stream<CivLog>(stream, stop, label, on_payload,
//                               duty([&] { return reader.branch(); }, on_read));
//
// A handler returns an awaitable<bool>: false ends the loop. The payload handler gets the
// datagram of every `Payload` event; a socket or handling error, a disconnect or the stop flag
// ends the loop with its log line ("{label}: {kind} socket error: …"). The loop yields why it
// ended by itself ("{kind} socket error: …", "radio disconnected", "{kind} stream ended" when a
// handler ended it), nothing when the stop flag did. The owner then says goodbye its own way.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/icom_net_stream.hpp"

namespace corvat::cat::icom_net {

// A stream's own duty: `source()` gives what to wait on for one pass (a fresh branch object or a
// reference to a lasting one), `handle` what to do with what it yields.
template <class Source, class Handler>
struct Duty {
  Source source;
  Handler handle;
};
template <class Source, class Handler>
Duty<Source, Handler> duty(Source source, Handler handle) {
  return {std::move(source), std::move(handle)};
}

// The loop's own select sources, in the order given; the stream's duties follow from
// `first_duty` on, in the order the owner passed them.
struct RunnerSource {
  enum : std::size_t { stopped, datagram, ping, idle, retransmit, first_duty };
};

namespace stream_runner {

// Why the loop ends after one datagram; nothing while it goes on.
template <class Log, class OnPayload>
boost::asio::awaitable<std::optional<std::string>> serve(IcomStream& stream, const Received& got,
                                                         std::string_view label, OnPayload& on_payload) {
  if (got.error) {
    CORVAT_WARN(Log::target, "{}: {} socket error: {}", label, Log::kind, got.error.message());
    co_return fmt::format("{} socket error: {}", Log::kind, got.error.message());
  }
  auto [datagram, event] = co_await stream.handle_received(got.length);
  if (!event) {
    CORVAT_WARN(Log::target, "{}: {} handle error: {}", label, Log::kind, event.error().text());
    co_return fmt::format("{} handle error: {}", Log::kind, event.error().text());
  }
  if (*event == StreamEvent::Disconnect) {
    CORVAT_INFO(Log::target, "{}: {} radio disconnected", label, Log::kind);
    co_return std::string("radio disconnected");
  }
  if (*event != StreamEvent::Payload) co_return std::nullopt;
  const auto more = co_await on_payload(datagram);
  if (more) co_return std::nullopt;
  co_return fmt::format("{} stream ended", Log::kind);
}

template <std::size_t I, class Next, class First, class... Rest>
boost::asio::awaitable<bool> run_duty(Next& next, First& first, Rest&... rest) {
  if (next.index() == RunnerSource::first_duty + I)
    co_return co_await first.handle(std::move(std::get<RunnerSource::first_duty + I>(next)));
  if constexpr (sizeof...(Rest) > 0) {
    co_return co_await run_duty<I + 1>(next, rest...);
  } else {
    co_return true;
  }
}

}  // namespace stream_runner

template <class Log, class OnPayload, class... Duties>
boost::asio::awaitable<std::optional<std::string>> run_stream(IcomStream& stream, base::StopFlag stop,
                                                              std::string_view label, OnPayload on_payload,
                                                              Duties... duties) {
  using namespace std::chrono_literals;
  auto& clock = stream.clock();
  base::Interval ping(clock, 500ms, Log::missed);
  base::Interval idle(clock, 100ms, Log::missed);
  base::Interval retransmit(clock, 100ms, Log::missed);
  for (;;) {
    auto next =
        co_await base::select_fair(stop, stream.datagrams(), ping, idle, retransmit, duties.source()...);
    switch (next.index()) {
      case RunnerSource::stopped: co_return std::nullopt;
      case RunnerSource::datagram: {
        auto ended =
            co_await stream_runner::serve<Log>(stream, std::get<RunnerSource::datagram>(next), label, on_payload);
        if (ended) co_return ended;
        break;
      }
      case RunnerSource::ping: (void)co_await stream.send_ping(); break;
      case RunnerSource::idle: (void)co_await stream.send_idle_if_quiet(); break;
      case RunnerSource::retransmit: (void)co_await stream.request_retransmits(); break;
      default: {  // RunnerSource::first_duty and on
        const auto more = co_await stream_runner::run_duty<0>(next, duties...);
        if (!more) co_return fmt::format("{} stream ended", Log::kind);
      }
    }
  }
}

}  // namespace corvat::cat::icom_net
