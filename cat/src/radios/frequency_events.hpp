// The event task of the Kenwood-style drivers: unsolicited "FA"/"FB" frames become
// CatEvent::Frequency (either VFO alike); everything else is ignored.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/cat/kenwood_frame.hpp"
#include "corvat/cat/transceiver.hpp"

namespace corvat::cat {

// Logs "{label} event listener lagged {n} frames" on `log_target` when frames are lost.
void spawn_frequency_events(const boost::asio::any_io_executor& executor, base::BroadcastReceiver<KenwoodFrame> frames,
                            base::BroadcastSender<CatEvent> events, std::string label, std::string_view log_target);

}  // namespace corvat::cat
