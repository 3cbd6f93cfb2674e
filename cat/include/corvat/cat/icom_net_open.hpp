// Opening an Icom radio on the LAN: resolve the host, run the control session, start the
// CI-V link, audio and control keeper tasks, and hand a CI-V transport over the link to a
// driver builder, which returns the transceiver (the Icom stock driver unless told otherwise).
//
//   auto rig = co_await open_icom_net(entry.net);
//   if (!rig) return "can't open radio";   // the detail is in the log
//
// The transceiver keeps `link.session`; dropping the last copy of it ends the session
// (token removal, then Disconnect on the control port).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvat/cat/civ_transport.hpp"
#include "corvat/cat/icom_net_client.hpp"
#include "corvat/cat/icom_net_end.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/config/device_entries.hpp"

namespace corvat::cat {

// Holds a network session open; dropping it raises the session's stop flag.
class IcomNetSession {
 public:
  explicit IcomNetSession(icom_net::SessionEnd end) : end_(std::move(end)) {}
  ~IcomNetSession() { end_.stop_flag().stop(); }
  IcomNetSession(const IcomNetSession&) = delete;
  IcomNetSession& operator=(const IcomNetSession&) = delete;
  const base::StopFlag& stop_flag() const noexcept { return end_.stop_flag(); }
  // How the session's streams end together, and whom they tell (`SessionEnd`).
  const icom_net::SessionEnd& end() const noexcept { return end_; }

 private:
  icom_net::SessionEnd end_;
};

struct IcomNetLink {
  icom_net::RadioCap radio;
  CivTransport civ;
  NetworkAudio audio;
  std::shared_ptr<IcomNetSession> session;
};

// Builds the transceiver over a started session (the Icom stock driver, labelled "Icom-net").
using IcomNetBuilder = std::function<std::shared_ptr<Transceiver>(IcomNetLink)>;

// The Icom stock driver over a started session: the network model's record, the serial
// radios' S-meter table, labelled "Icom-net"; it holds the session and the network audio. Its
// link loss is the session's end, and its subscribers hear when the link carries no audio.
std::shared_ptr<Transceiver> icom_net_transceiver(const boost::asio::any_io_executor& executor, IcomNetLink link);

// Starts the session's three tasks on the current executor.
boost::asio::awaitable<IcomNetLink> start_icom_net(icom_net::IcomNetClient client,
                                                    base::Clock& clock = base::default_clock());

// Every failure is logged and gives nothing.
boost::asio::awaitable<std::shared_ptr<Transceiver>> open_icom_net(config::NetCfg net, IcomNetBuilder build,
                                                                   base::Clock& clock = base::default_clock());
// With the Icom stock driver (icom_net_transceiver).
boost::asio::awaitable<std::shared_ptr<Transceiver>> open_icom_net(config::NetCfg net,
                                                                   base::Clock& clock = base::default_clock());

}  // namespace corvat::cat
