#include "frequency_events.hpp"

#include "../executor.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

asio::awaitable<void> frequency_event_task(base::BroadcastReceiver<KenwoodFrame> frames, base::BroadcastSender<CatEvent> events,
                                           std::string label, std::string_view log_target) {
  for (;;) {
    auto next = co_await frames.recv();
    if (next) {
      const auto text = as_text(*next);
      if (text.size() < 2 || !(text.starts_with("FA") || text.starts_with("FB"))) continue;
      auto hz = kenwood::parse_numeric_field_u64(std::span(*next).subspan(2));
      if (hz) events.send(CatEvent{CatEvent::Frequency{*hz}});
    } else if (next.error().kind == base::BroadcastError::Kind::lagged) {
      // A log site keeps the target it was first used with: one site per target.
      if (log_target == "corvat_cat::radios::qmx")
        CORVAT_WARN("corvat_cat::radios::qmx", "{} event listener lagged {} frames", label, next.error().skipped);
      else
        CORVAT_WARN("corvat_cat::radios::yaesu_newcat", "{} event listener lagged {} frames", label,
                    next.error().skipped);
    } else {
      co_return;
    }
  }
}

}  // namespace

void spawn_frequency_events(const asio::any_io_executor& executor, base::BroadcastReceiver<KenwoodFrame> frames,
                            base::BroadcastSender<CatEvent> events, std::string label, std::string_view log_target) {
  base::spawn(plain_executor(executor),
              frequency_event_task(std::move(frames), std::move(events), std::move(label), log_target));
}

}  // namespace corvat::cat
