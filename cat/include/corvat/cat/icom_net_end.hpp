// How the streams of one Icom network session end together. The first stream that ends by
// itself (a socket error, the radio's disconnect, a silent radio) marks the CAT link lost with
// its cause (the driver's `LinkLoss`, so the radio task hears it) and raises the stop flag,
// which ends the others. A stream stopped by its owner gives no cause. Notices about a link
// that stays up go to the driver's event subscribers.
//
//   SessionEnd end(stop, civ.link_loss());  // a bare StopFlag converts to one of its own
//   end.report_to(driver_events);           // once the driver exists
//   end.lost("control socket error: Connection refused");
//   end.tell(CatEvent{CatEvent::AudioSilent{3}});
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/cat/link_loss.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat::icom_net {

class SessionEnd {
 public:
  // Implicit: a stream run with a plain stop flag reports its end to no one else.
  SessionEnd(base::StopFlag stop, LinkLoss link = {})  // NOLINT
      : stop_(std::move(stop)), link_(std::move(link)), events_(std::make_shared<Events>()) {}

  const base::StopFlag& stop_flag() const noexcept { return stop_; }
  // Marks the link lost (the first cause stays), then raises the stop flag.
  void lost(std::string cause) const {
    link_.lose(std::move(cause));
    stop_.stop();
  }
  std::optional<std::string> cause() const { return link_.cause(); }

  // Where notices about the link go from now on (the driver's broadcast).
  void report_to(base::BroadcastSender<CatEvent> events) const {
    std::lock_guard lock(events_->mutex);
    events_->sender.emplace(std::move(events));
  }
  void tell(CatEvent event) const {
    std::lock_guard lock(events_->mutex);
    if (events_->sender) events_->sender->send(std::move(event));
  }

 private:
  struct Events {
    std::mutex mutex;
    std::optional<base::BroadcastSender<CatEvent>> sender;
  };
  base::StopFlag stop_;
  LinkLoss link_;
  std::shared_ptr<Events> events_;
};

}  // namespace corvat::cat::icom_net
