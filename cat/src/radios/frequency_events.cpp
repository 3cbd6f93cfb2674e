/*
 * Gets frequencies out of Kenwood-style text frames in two ways. A background task listens to the
 * broadcast frames and republishes each well-formed FA or FB field as an event, while
 * read_frequency_field asks the radio directly and parses the answer. Both use the same width
 * check, so a damaged field yields no frequency.
 */
#include "frequency_events.hpp"

#include "../executor.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

asio::awaitable<void> frequency_event_task(base::BroadcastReceiver<KenwoodFrame> frames, base::BroadcastSender<CatEvent> events,
                                           std::string label, std::string_view log_target, std::size_t digits) {
  for (;;) {
    auto next = co_await frames.recv();
    if (next) {
      const auto text = as_text(*next);
      if (text.size() < 2 || !(text.starts_with("FA") || text.starts_with("FB"))) continue;
      // The prefix test above guarantees two characters, so this subspan stays inside the frame.
      auto hz = kenwood::parse_frequency_field(std::span(*next).subspan(2), digits);
      if (hz) events.send(CatEvent{CatEvent::Frequency{*hz}});
    } else if (next.error().kind == base::BroadcastError::Kind::lagged) {
      // A log site keeps the target it was first used with: one site per target.
      if (log_target == "corvat_cat::radios::qmx")
        CORVAT_WARN("corvat_cat::radios::qmx", "{} event listener lagged {} frames", label, next.error().skipped);
      else
        CORVAT_WARN("corvat_cat::radios::yaesu_newcat", "{} event listener lagged {} frames", label,
                    next.error().skipped);
    } else {
      // Lagging only loses frames and the loop goes on; any other receive error ends the task.
      co_return;
    }
  }
}

}  // namespace

void spawn_frequency_events(const asio::any_io_executor& executor, base::BroadcastReceiver<KenwoodFrame> frames,
                            base::BroadcastSender<CatEvent> events, std::string label, std::string_view log_target,
                            std::size_t digits) {
  // The label is moved into the task, but log_target stays a view: its characters must outlive the
  // task, as a string literal's do.
  base::spawn(plain_executor(executor),
              frequency_event_task(std::move(frames), std::move(events), std::move(label), log_target, digits));
}

CatTask<std::uint64_t> read_frequency_field(KenwoodTransport& transport, std::string_view prefix, std::size_t digits) {
  // Starting from an error lets the loop run at least once; the value itself is replaced by the
  // first parse.
  CatResult<std::uint64_t> hz = std::unexpected(CatError::timeout());
  for (int attempt = 0; attempt < 2 && !hz; ++attempt) {
    auto reply = co_await transport.request(as_bytes(prefix), as_bytes(prefix));
    // A transport error ends the read at once. Only a field that fails to parse gets the second
    // attempt, whose parse error is returned if it fails too.
    if (!reply) co_return std::unexpected(reply.error());
    hz = kenwood::parse_frequency_field(std::span(*reply).subspan(std::min<std::size_t>(2, reply->size())), digits);
    if (!hz) CORVAT_DEBUG("corvat_cat::radios::frequency", "{} dropped: {}", as_text(*reply), hz.error());
  }
  co_return hz;
}

}  // namespace corvat::cat
