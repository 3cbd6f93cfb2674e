// How the streams of one Icom network session end together. The first stream that ends by
// itself (a socket error, the radio's disconnect, a silent radio) gives the cause and raises
// the stop flag, which ends the others; the driver's subscribers then get one
// `CatEvent::LinkLost` with that cause. A stream stopped by its owner gives no cause.
//
//   SessionEnd end(stop);                  // a bare StopFlag converts to one
//   end.report_to(driver_events);          // once the driver exists
//   end.lost("control socket error: Connection refused");
//   end.tell(CatEvent{CatEvent::AudioSilent{3}});
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat::icom_net {

class SessionEnd {
 public:
  // Implicit: a stream run with a plain stop flag reports its end to no one.
  SessionEnd(base::StopFlag stop) : stop_(std::move(stop)), state_(std::make_shared<State>()) {}  // NOLINT

  const base::StopFlag& stop_flag() const noexcept { return stop_; }
  // Where the link's events go from now on (the driver's broadcast).
  void report_to(base::BroadcastSender<CatEvent> events) const {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace(std::move(events));
  }
  // The first cause is kept and told; every call raises the stop flag.
  void lost(std::string cause) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cause) {
        state_->cause = cause;
        if (state_->events) state_->events->send(CatEvent{CatEvent::LinkLost{std::move(cause)}});
      }
    }
    stop_.stop();
  }
  // A notice about a link that stays up.
  void tell(CatEvent event) const {
    std::lock_guard lock(state_->mutex);
    if (state_->events) state_->events->send(std::move(event));
  }
  std::optional<std::string> cause() const {
    std::lock_guard lock(state_->mutex);
    return state_->cause;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::string> cause;
    std::optional<base::BroadcastSender<CatEvent>> events;
  };
  base::StopFlag stop_;
  std::shared_ptr<State> state_;
};

}  // namespace corvat::cat::icom_net
